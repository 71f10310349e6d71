#pragma once

#include "appserver/ServerMain.h"

#include <QImage>
#include <QString>
#include <QStringList>

namespace dv::appserver {

struct DemoAccount {
    QString name;
    QString password;
    QString rights;
};

struct DemoSummary {
    int patients = 0;
    int visits = 0;
    int offlineVisits = 0;
    int documents = 0;
    int pagesQueued = 0; // image pages waiting for text recognition
    QVector<DemoAccount> accounts;
};

// Fills an empty database with a demo site: patients with Thai and Latin
// names, OPD and IPD visits over ten years, scanned pages (300 dpi A4 1-bit
// CCITT G4 TIFF, some greyscale and colour), objects (PDF, text, CSV, flat
// ODF text), old visits off-line, and accounts with fresh random passwords.
// Needs a QGuiApplication (it draws text). Throws std::runtime_error.
DemoSummary BuildDemoSite(const Database& db, int patients);

// Kinds of form page of the demo site, and one of them as the site stores
// it: A4 at 300 dpi with its English title, Thai title and ruled fields.
int DemoFormPageCount();
QImage DemoFormPage(int index);

} // namespace dv::appserver
