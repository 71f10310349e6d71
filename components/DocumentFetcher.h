#pragma once

#include "server/DocumentServer.h"

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <memory>

namespace dv {

// Fetches one document's file from the server into the temporary folder.
// Created for one fetch and dropped after it.
class DocumentFetcher {
public:
    // Streams the file into tempFolder + fileName, readable by its owner only.
    // Returns false with `message` filled when the name is unusable, there is
    // no server or the user cancels; a failing server throws ServerError. On
    // any failure no file is left behind (an older copy of the same name is
    // removed too, so a stale file is never shown as the new one).
    bool FetchDocumentFile(std::shared_ptr<DocumentServer>& server, QString& message, const QString& tempFolder,
                           const QString& fileName, const QString& visitKey1, const QString& visitKey2,
                           const QString& hn, const QDateTime& visitDate, int32_t visitKind, const QString& visitNumber,
                           const QString& name, int32_t docClass);
};

// A document file name as the server gives them: 1 to 100 letters, digits,
// ".", "-" and "_", not starting with "."; so it stays inside the folder it
// is put in and holds nothing a command line would read as syntax.
bool IsSafeDocumentFileName(const QString& fileName);

// Makes the temporary folder when it is missing (a cleaner of old temporary
// files may have taken it), for its owner only, as start-up made it; its
// parents as needed. False when it cannot be made.
bool MakeTempFolder(const QString& folder);

// The folder (not a link to one) belongs to this account and no other
// account may write in it: what is fetched there stays as it came.
bool IsOwnFolder(const QString& folder);

// Progress is shown once a fetch takes longer than this (ms).
inline constexpr int kFetchProgressDelayMs = 700;
// Pending window events run at least this often during a fetch (ms).
inline constexpr int kFetchPumpMs = 30;

} // namespace dv
