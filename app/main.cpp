/*
 * Names the Qt application, then runs the event loop unless StartUp returns false, which means
 * exit status 0.
 */
#include "app/StartUp.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("docviewer"));
    QApplication::setOrganizationName(QStringLiteral("Tormel"));
    if (!dv::StartUp())
        return 0;
    return QApplication::exec();
}
