// docserver check: what is wrong with a configuration, before serving it.

#include "appserver/AdminArgs.h"
#include "appserver/ConfigCheck.h"
#include "appserver/ConfigFile.h"

namespace dv::appserver {

// The result is 1 for an unreadable configuration or at least one problem; notes are printed but
// leave it at 0, so a script can test the exit code alone.
int CheckCommand(const Args& a)
{
    // Only a label for the closing lines; LoadConfig works out from the arguments itself what to
    // read.
    const QString where =
        a.Has(QStringLiteral("--config")) ? a.Value(QStringLiteral("--config")) : QStringLiteral("the data folder");
    ServerConfig config;
    // A configuration that fails to load is reported as a problem on the normal output, like the
    // findings below, rather than thrown.
    try {
        config = LoadConfig(a);
    } catch (const std::exception& e) {
        Out() << "problem: " << QString::fromUtf8(e.what()) << Qt::endl;
        Out() << where << ": the configuration cannot be read" << Qt::endl;
        return 1;
    }
    const ConfigFindings f = CheckConfig(config);
    for (const QString& p : f.problems)
        Out() << "problem: " << p << Qt::endl;
    for (const QString& n : f.notes)
        Out() << "note: " << n << Qt::endl;
    if (!f.problems.isEmpty()) {
        Out() << where << ": " << f.problems.size() << (f.problems.size() == 1 ? " problem" : " problems") << Qt::endl;
        return 1;
    }
    Out() << where << ": no problems" << Qt::endl;
    return 0;
}

} // namespace dv::appserver
