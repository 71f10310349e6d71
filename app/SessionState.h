#pragma once

#include "server/DocumentServer.h"

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <memory>

namespace dv {

class LogonDialog;

// The one process-wide session record; every part reads and writes it.
struct SessionState {
    std::shared_ptr<DocumentServer> Server;
    LogonDialog* LogonPrompt = nullptr;
    QString ServerHost;
    QString UserName;
    QString Password; // memory only, never stored or logged
    // The user the last server object held, kept while no object holds it
    // (after a failed creation) so that the next object gets it: a remote
    // log-on gives the server its user without touching UserName and
    // Password.
    bool HandedUserKept = false;
    QString HandedUserName;
    QString HandedPassword; // memory only, never stored or logged
    bool DialogAccepted = false;
    QString TempFolder; // ends in "/"
    bool ImageShown = false;
    QString CurrentHN;
    QString PatientName;
    int16_t VisitCount = 0;

    // The current visit.
    int32_t VisitId = 0;
    int32_t VisitOnline = 0;
    QString VisitServerHost;
    QString VisitKey1;
    QString VisitKey2;
    int32_t VisitKind = 0;
    QString VisitNumber;
    QDateTime VisitDate;
};

extern SessionState Session;

// Forgets the current patient, visit and document and empties the patient
// areas of the main window.
void ClearPatientState();

} // namespace dv
