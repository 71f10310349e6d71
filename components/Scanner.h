#pragma once

#include <QImage>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QVector>
#include <functional>

namespace dv {

// A scanner as SANE names it.
struct ScannerDevice {
    QString name; // e.g. "test:0"
    QString description;
};

// Device options applied in order before a scan, by SANE option name
// ("mode", "resolution", "source", ...).
using ScanOptions = QVector<QPair<QString, QVariant>>;

struct ScanOutcome {
    bool ok = false;
    bool cancelled = false;   // the user stopped it; no message needed
    bool noDocuments = false; // the feeder is empty
    QImage page;              // with the resolution it was scanned at, when the device says
    QString message;          // why it failed
};

// The scanners SANE can see; on failure an empty list and `message` says why.
QVector<ScannerDevice> ListScanners(QString* message = nullptr);

// Acquires one page. `progress` gets bytes read and the expected total (0 when
// unknown) and may stop the scan by returning false. Never throws.
ScanOutcome ScanPage(const QString& deviceName, const ScanOptions& options,
                     const std::function<bool(qint64 done, qint64 total)>& progress = {});

} // namespace dv
