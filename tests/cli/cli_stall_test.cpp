// The program's own statements against a server that stops answering at one of them (the host
// stalled: not even an attention is answered), at every statement a run sends: without a signal
// the reply time-out ends the run as a lost connection, with its log saved; a stop sends the
// attention at once and the program ends within the 10 seconds closing may take.
#include <gtest/gtest.h>

#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <optional>
#include <thread>
#include <vector>

#include "QtPrinters.h"
#include "TdsTestServer.h"
#include "TempFolder.h"

namespace qm {
namespace {

using test::TdsTestServer;
using test::TempFolder;

constexpr int kReplyTimeout = 10;  // the least the program takes: the login time-out

struct Point {
    const char* name;
    const char* command;   // patch or status
    const char* fault;     // N:TEXT of the batch the server stalls at, after running it
    int silentExit;        // the exit code when the reply time-out ends it
    int stopExit;          // the exit code when a signal stops it during the stall
    bool runLogSaved;      // a run was under way: its log is saved
    bool attentionOnStop;  // the stop cancels the statement at the server
    const char* told;      // a line the output must hold when the time-out ended it
};

const QString kMayHave = QStringLiteral(
    "did not answer the program's statement within 10 seconds; the connection was dropped: it "
    "may have been carried out at the server");

// Before the run (the login's statements, the pending read and the lock, taken before the
// scripts run) a signal ends the program at once as refused.
const Point kPoints[] = {
    {"bootstrap", "patch", "1:INFORMATION_SCHEMA.TABLES", 3, 2, false, false, nullptr},
    {"version read", "patch", "1:select * from tPatchVer order by datahora desc", 3, 2, false,
     false, nullptr},
    {"status read", "status", "1:from (values ", 4, 2, false, false, nullptr},
    {"pending read", "patch", "2:from (values ", 4, 2, true, false, nullptr},
    {"run lock", "patch", "1:sp_getapplock", 4, 2, true, false, nullptr},
    {"first journal row", "patch", "1:insert into [dbVantorel].[dbo].[tPatchJournal]", 4, 4, true,
     true, nullptr},
    {"record after the script", "patch", "1:select @@trancount as trancount", 4, 4, true, true,
     "Atenção, o registro do script s1.sql não foi confirmado pelo servidor: pode ter sido "
     "gravado ou não; o próximo login mostra qual."},
    {"release record", "patch", "1:insert into [dbVantorel].[dbo].[tPatchVer]", 4, 4, true, true,
     "Atenção, o registro da versão 7 não foi confirmado pelo servidor: pode ter sido gravado ou "
     "não; o próximo login mostra qual."},
    // Everything is recorded by then: the run keeps its exit code.
    {"lock release", "patch", "1:sp_releaseapplock", 0, 0, true, true,
     "Logout não confirmado pelo servidor: a conexão já estava perdida."},
    {"logout", "patch", "1:=if @@trancount > 0 rollback", 0, 0, true, false, nullptr},
};

struct Outcome {
    int exitCode = -1;
    QString out;  // standard output and error, or standard output alone with `separate`
    QString err;
    qint64 afterFault = -1;   // ms from the fault to the program's end
    qint64 afterSignal = -1;  // ms from the signal to the program's end
    bool logFile = false;
    int unansweredAttentions = 0;
};

// A program folder of two scripts in one set, and its server.
struct Target {
    explicit Target(const TdsTestServer::Options& options) : server(options) {
        dir.write(QStringLiteral("patch.ver"), "7\r\n");
        dir.writeSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "print 'one'\r\n"},
                                           {QStringLiteral("s2.sql"), "print 'two'\r\n"}});
    }

    QStringList arguments(const QString& command, const QStringList& extra) const {
        QStringList args{command,
                         QStringLiteral("--server"),
                         server.host(),
                         QStringLiteral("--port"),
                         QString::number(server.port()),
                         QStringLiteral("--user"),
                         server.options().user,
                         QStringLiteral("--dir"),
                         dir.path()};
        args << (server.options().encryption == TdsTestServer::Encryption::Required
                     ? QStringList{QStringLiteral("--ca-file"), server.caFile()}
                     : QStringList{QStringLiteral("--encrypt"), QStringLiteral("optional")});
        if (command == QLatin1String("patch")) {
            args << QStringLiteral("--yes");
        }
        return args + extra;
    }

    // Runs the program to its end; with `stop`, SIGTERM goes to it once the server met its fault.
    Outcome run(const QString& command, const QStringList& extra, bool stop = false,
                bool separate = false) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("QUILLMARK_PASSWORD"), server.options().password);
        QProcess process;
        process.setProcessEnvironment(env);
        if (!separate) {
            process.setProcessChannelMode(QProcess::MergedChannels);
        }
        process.start(QStringLiteral(QUILLMARK_EXECUTABLE), arguments(command, extra));
        Outcome o;
        if (!process.waitForStarted(10000)) {
            ADD_FAILURE() << "quillmark did not start";
            return o;
        }
        process.closeWriteChannel();
        QElapsedTimer clock;
        clock.start();
        std::optional<qint64> faultAt;
        std::optional<qint64> signalAt;
        QByteArray out;
        QByteArray err;
        while (!process.waitForFinished(50) && clock.elapsed() < 90000) {
            out += process.readAllStandardOutput();
            err += process.readAllStandardError();
            if (!faultAt && !server.records(QStringLiteral("fault")).empty()) {
                faultAt = clock.elapsed();
                if (stop) {
                    kill(static_cast<pid_t>(process.processId()), SIGTERM);
                    signalAt = clock.elapsed();
                }
            }
        }
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
            ADD_FAILURE() << "quillmark did not end within 90 seconds";
        }
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        const qint64 end = clock.elapsed();
        if (!faultAt && !server.records(QStringLiteral("fault")).empty()) {
            faultAt = end;  // met and over between two looks
        }
        o.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        o.out = QString::fromUtf8(out);
        o.err = QString::fromUtf8(err);
        o.afterFault = faultAt ? end - *faultAt : -1;
        o.afterSignal = signalAt ? end - *signalAt : -1;
        o.logFile = !QDir(dir.path(QStringLiteral("logs"))).entryList(QDir::Files).isEmpty();
        for (const QJsonObject& a : server.records(QStringLiteral("attention"))) {
            o.unansweredAttentions += a.value(QStringLiteral("unanswered")).toBool() ? 1 : 0;
        }
        return o;
    }

    TdsTestServer server;
    TempFolder dir;
};

TdsTestServer::Options faulty(const QString& fault, bool encrypted) {
    TdsTestServer::Options options;
    options.fault = fault;
    options.encryption =
        encrypted ? TdsTestServer::Encryption::Required : TdsTestServer::Encryption::NotSupported;
    return options;
}

Outcome runAt(const Point& point, bool encrypted, bool stop) {
    const Target target(
        faulty(QStringLiteral("stall:after:") + QLatin1String(point.fault), encrypted));
    return target.run(QLatin1String(point.command),
                      {QStringLiteral("--reply-timeout"), QString::number(kReplyTimeout)}, stop);
}

// Each point on a server of its own, all at once: most of the time is the bounds passing.
std::vector<Outcome> runAll(bool encrypted, bool stop) {
    std::vector<Outcome> outcomes(std::size(kPoints));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(kPoints); ++i) {
        threads.emplace_back([&, i] { outcomes[i] = runAt(kPoints[i], encrypted, stop); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return outcomes;
}

void expectTimeOutEnds(bool encrypted) {
    const std::vector<Outcome> outcomes = runAll(encrypted, false);
    for (size_t i = 0; i < std::size(kPoints); ++i) {
        const Point& p = kPoints[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(std::string(p.name) + "\n" + o.out.toStdString());
        ASSERT_GE(o.afterFault, 0) << "the server never stalled";
        EXPECT_EQ(o.exitCode, p.silentExit);
        // The bound holds, and the program did not give up before it.
        EXPECT_GE(o.afterFault, (kReplyTimeout - 1) * 1000);
        EXPECT_LE(o.afterFault, (kReplyTimeout + 8) * 1000);
        EXPECT_EQ(o.logFile, p.runLogSaved);
        if (p.runLogSaved) {
            EXPECT_TRUE(o.out.contains(QStringLiteral("Log salvo em: ")));
        }
        const bool afterFinish = p.silentExit == 0;
        if (!afterFinish) {
            EXPECT_TRUE(o.out.contains(kMayHave) ||
                        o.out.contains(QStringLiteral("did not answer within 10 seconds after")))
                << "what may have happened at the server is told";
            EXPECT_FALSE(o.out.contains(QStringLiteral("FIM!")));
        } else {
            EXPECT_TRUE(o.out.contains(QStringLiteral("FIM!")));
            EXPECT_TRUE(o.out.contains(QStringLiteral("Logout não confirmado pelo servidor")));
        }
        if (p.told != nullptr) {
            EXPECT_TRUE(o.out.contains(QString::fromUtf8(p.told)));
        }
        EXPECT_FALSE(o.out.contains(QStringLiteral("Logout OK!")))
            << "no logout happened at a server that did not answer";
    }
}

void expectStopEnds(bool encrypted) {
    const std::vector<Outcome> outcomes = runAll(encrypted, true);
    for (size_t i = 0; i < std::size(kPoints); ++i) {
        const Point& p = kPoints[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(std::string(p.name) + "\n" + o.out.toStdString());
        ASSERT_GE(o.afterSignal, 0) << "the server never stalled";
        EXPECT_EQ(o.exitCode, p.stopExit);
        EXPECT_LE(o.afterSignal, 10500) << "a stop ends the program within 10 seconds";
        EXPECT_EQ(o.unansweredAttentions, p.attentionOnStop ? 1 : 0)
            << "the statement is cancelled at the server at once";
        if (p.stopExit == 4) {
            EXPECT_TRUE(o.logFile) << "the stopped run's log is saved";
        }
        EXPECT_FALSE(o.out.contains(QStringLiteral("Logout OK!")));
    }
}

TEST(CliStallTest, ReplyTimeOutEndsAStalledRunOnPlainSessions) {
    expectTimeOutEnds(false);
}

TEST(CliStallTest, ReplyTimeOutEndsAStalledRunOnEncryptedSessions) {
    expectTimeOutEnds(true);
}

TEST(CliStallTest, StopEndsAStalledRunOnPlainSessions) {
    expectStopEnds(false);
}

TEST(CliStallTest, StopEndsAStalledRunOnEncryptedSessions) {
    expectStopEnds(true);
}

// The link drops right after the server ran a statement, before its reply: the run reports what
// it knows (never the opposite of the database), and the next login reads what is there.
struct Drop {
    const char* name;
    const char* fault;
    int exitCode;
    const char* told;             // a line of the run's log
    const char* s1Result;         // patch --json's result for s1.sql
    const char* versionRecorded;  // patch --json's versionRecorded, as JSON text
    const char* changed;          // patch --json's changed, as JSON text
    const char* s1After;          // status's state of s1.sql afterwards
    // s2.sql's, none of whose batches left: its row rides in s1's record, and a link that drops
    // there leaves it open, as the run cannot tell the server that nothing of s2 ran.
    const char* s2After;
    int releaseAfter;  // status's databaseRelease afterwards
};

const Drop kDrops[] = {
    {"after the record's round trip", "drop:after:1:select @@trancount as trancount", 4,
     "Atenção, o registro do script s1.sql não foi confirmado pelo servidor: pode ter sido "
     "gravado ou não; o próximo login mostra qual.",
     "unknown", "false", "\"unknown\"", "applied", "interrupted", 0},
    {"after a batch that ran", "drop:after:1:print 'one'", 4,
     "Exception: The connection to the server was lost while the batch ran: it may have run to "
     "its end at the server",
     "interrupted", "false", "false", "interrupted", "new", 0},
    {"after the release record", "drop:after:1:insert into [dbVantorel].[dbo].[tPatchVer]", 4,
     "Atenção, o registro da versão 7 não foi confirmado pelo servidor: pode ter sido gravado ou "
     "não; o próximo login mostra qual.",
     "applied", "\"unknown\"", "true", "applied", "applied", 7},
    {"at the logout after FIM!", "drop:before:1:=if @@trancount > 0 rollback", 0,
     "Logout não confirmado pelo servidor", "applied", "true", "true", "applied", "applied", 7},
};

QString jsonText(const QJsonValue& value) {
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

void expectDropsTold(bool encrypted) {
    struct Seen {
        Outcome run;
        Outcome status;
    };
    std::vector<Seen> seen(std::size(kDrops));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(kDrops); ++i) {
        threads.emplace_back([&, i] {
            const Target target(faulty(QLatin1String(kDrops[i].fault), encrypted));
            seen[i].run =
                target.run(QStringLiteral("patch"), {QStringLiteral("--json")}, false, true);
            seen[i].status =
                target.run(QStringLiteral("status"), {QStringLiteral("--json")}, false, true);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < std::size(kDrops); ++i) {
        const Drop& d = kDrops[i];
        const Seen& s = seen[i];
        SCOPED_TRACE(std::string(d.name) + "\n" + s.run.err.toStdString() +
                     s.run.out.toStdString());
        ASSERT_GE(s.run.afterFault, 0) << "the link never dropped";
        EXPECT_EQ(s.run.exitCode, d.exitCode);
        EXPECT_TRUE(s.run.err.contains(QString::fromUtf8(d.told)));
        EXPECT_FALSE(s.run.err.contains(QStringLiteral("Logout OK!")));
        EXPECT_FALSE(s.run.err.contains(QStringLiteral("Total de erros: 1")))
            << "a cut link is not a failed batch";
        const QJsonObject report = QJsonDocument::fromJson(s.run.out.toUtf8()).object();
        EXPECT_EQ(report[QStringLiteral("scripts")][0][QStringLiteral("result")].toString(),
                  QLatin1String(d.s1Result));
        EXPECT_EQ(jsonText(report[QStringLiteral("versionRecorded")]),
                  QLatin1String(d.versionRecorded));
        EXPECT_EQ(jsonText(report[QStringLiteral("changed")]), QLatin1String(d.changed));
        if (QLatin1String(d.versionRecorded) == QLatin1String("\"unknown\"")) {
            EXPECT_TRUE(report[QStringLiteral("releaseAfter")].isNull());
        }
        // The next login reads what the database holds.
        EXPECT_EQ(s.status.exitCode, 0) << s.status.err.toStdString();
        const QJsonObject status = QJsonDocument::fromJson(s.status.out.toUtf8()).object();
        EXPECT_EQ(status[QStringLiteral("scripts")][0][QStringLiteral("state")].toString(),
                  QLatin1String(d.s1After));
        EXPECT_EQ(status[QStringLiteral("scripts")][1][QStringLiteral("state")].toString(),
                  QLatin1String(d.s2After));
        EXPECT_EQ(status[QStringLiteral("databaseRelease")].toInt(), d.releaseAfter);
    }
}

TEST(CliStallTest, DroppedLinksAreToldAsTheDatabaseHasThemOnPlainSessions) {
    expectDropsTold(false);
}

TEST(CliStallTest, DroppedLinksAreToldAsTheDatabaseHasThemOnEncryptedSessions) {
    expectDropsTold(true);
}

}  // namespace
}  // namespace qm
