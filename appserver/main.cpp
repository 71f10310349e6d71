#include "appserver/Admin.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <memory>

int main(int argc, char* argv[])
{
    // The demo draws pages and PDFs, which needs fonts and so a GUI
    // application; it draws off-screen, without a display.
    bool demo = false;
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "demo") == 0)
            demo = true;
    // With TZ unset the C library checks /etc/localtime on every local-time
    // conversion (several per search); naming it reads it once. Set before
    // any thread starts.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    std::unique_ptr<QCoreApplication> app;
    if (demo) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("docserver"));
    return dv::appserver::RunCommand(QCoreApplication::arguments().mid(1));
}
