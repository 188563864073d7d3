// A link that goes silent under a long script batch (no FIN, no reset: every packet dropped) is
// noticed by the session's TCP keep-alive and reported as a lost connection whose batch may have
// run to its end, the script's journal row left open; a server that answers keep-alive probes
// is never cut, however long its batch runs. The link is cut with nftables inside a network
// namespace of the test's own, so it needs root; it is skipped, saying why, without.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include "QtPrinters.h"
#include "TdsTestServer.h"
#include "TempFolder.h"

namespace qm {
namespace {

using test::TdsTestServer;
using test::TempFolder;

// Runs a tool to its end; its output when it failed.
QString runTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        return program + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + QStringLiteral(": ") +
               QString::fromUtf8(p.readAll()) + p.errorString();
    }
    return QString();
}

// Why the test cannot cut a link here, or empty when it can: it then runs in a network
// namespace of its own, with its loopback up.
QString enterOwnNetwork() {
    if (geteuid() != 0) {
        return QStringLiteral("cutting a link needs root (a network namespace and nftables)");
    }
    const QString nft = QStandardPaths::findExecutable(QStringLiteral("nft"));
    const QString ip = QStandardPaths::findExecutable(QStringLiteral("ip"));
    if (nft.isEmpty() || ip.isEmpty()) {
        return QStringLiteral("nft or ip is not installed (Debian's nftables, iproute2)");
    }
    if (unshare(CLONE_NEWNET) != 0) {
        return QStringLiteral("no network namespace could be made here");
    }
    return runTool(ip, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                        QStringLiteral("up")});
}

// Every packet to and from the port dropped: the link is silent both ways.
QString cutLink(const TempFolder& dir, int port) {
    const QString rules = dir.write(
        QStringLiteral("cut.nft"),
        QStringLiteral("table inet cut {\n chain out {\n  type filter hook output priority 0;\n"
                       "  tcp dport %1 drop\n  tcp sport %1 drop\n }\n}\n")
            .arg(port)
            .toUtf8());
    return runTool(QStandardPaths::findExecutable(QStringLiteral("nft")),
                   {QStringLiteral("-f"), rules});
}

// The rows of the journal the server keeps in its state file that are still open.
std::vector<QJsonObject> openJournalRows(const QString& stateFile) {
    std::vector<QJsonObject> open;
    for (const QJsonObject& row :
         TdsTestServer::tableRows(stateFile, QStringLiteral("tPatchJournal"))) {
        if (row.value(QStringLiteral("closed")).isNull()) {
            open.push_back(row);
        }
    }
    return open;
}

TEST(DeadLink, ASilentLinkUnderALongBatchIsReportedLostAndTheRowStaysOpen) {
    if (const QString why = enterOwnNetwork(); !why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    TempFolder dir;
    TdsTestServer::Options options;
    options.stateFile = dir.path(QStringLiteral("state.json"));
    TdsTestServer server(options);
    dir.write(QStringLiteral("patch.ver"), "7\r\n");
    dir.writeSet(QStringLiteral("A"),
                 {{QStringLiteral("s1.sql"), "print 'one'\r\n"},
                  {QStringLiteral("s2.sql"), "print 'two'\r\nwaitfor delay '00:10:00'\r\n"}});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("QUILLMARK_PASSWORD"), server.options().password);
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(
        QStringLiteral(QUILLMARK_EXECUTABLE),
        {QStringLiteral("patch"), QStringLiteral("--server"), server.host(),
         QStringLiteral("--port"), QString::number(server.port()), QStringLiteral("--user"),
         server.options().user, QStringLiteral("--dir"), dir.path(), QStringLiteral("--encrypt"),
         QStringLiteral("optional"), QStringLiteral("--yes")});
    ASSERT_TRUE(program.waitForStarted(10000));
    program.closeWriteChannel();
    QElapsedTimer clock;
    clock.start();
    while (server.batches().filter(QStringLiteral("waitfor delay")).isEmpty() &&
           clock.elapsed() < 30000) {
        program.waitForFinished(50);
    }
    ASSERT_FALSE(server.batches().filter(QStringLiteral("waitfor delay")).isEmpty())
        << program.readAll().toStdString();
    // Longer than the keep-alive's first probe: a server still at work is not cut.
    program.waitForFinished(35000);
    ASSERT_EQ(program.state(), QProcess::Running) << "the batch was cut while the link was up";
    ASSERT_EQ(cutLink(dir, server.port()), QString());
    // The keep-alive gives up after its probes; without it the program would wait for ever.
    if (!program.waitForFinished(120000)) {
        program.kill();
        program.waitForFinished(5000);
        FAIL() << "the program still waited on the silent link after two minutes";
    }
    const QString out = QString::fromUtf8(program.readAll());
    EXPECT_EQ(program.exitCode(), 4) << out.toStdString();
    EXPECT_TRUE(
        out.contains(QStringLiteral("The connection to the server was lost while the "
                                    "batch ran: it may have run to its end at the server")))
        << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("Nada do script ficou no banco")))
        << out.toStdString();
    const std::vector<QJsonObject> open = openJournalRows(options.stateFile);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].value(QStringLiteral("patchfile")).toString(), QStringLiteral("s2.sql"));
}

}  // namespace
}  // namespace qm
