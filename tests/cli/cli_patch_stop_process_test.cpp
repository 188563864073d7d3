// The quillmark program run as a child process, as a deployment script runs it, against the local
// TDS test server (see CliProcessFixture.h). patch stopped: signals, Ctrl+C and batch time-outs.
#include <gtest/gtest.h>

#include <signal.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "CliProcessFixture.h"
#include "QtPrinters.h"
#include "session/tracking/PatchLock.h"

namespace qm {
namespace {

using namespace cli_process;

// A signal while a batch runs stops the run as Abort does: the batch is cancelled at the server,
// what it left open rolled back, the lock released, the script left unrecorded, the stop logged
// and the log saved; the exit code is 4.
TEST_F(CliProcessTest, SignalDuringABatchCancelsItAndStopsTheRun) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Workspace t;
        t.addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                       {QStringLiteral("s2.sql"), kLongScript},
                                       {QStringLiteral("s3.sql"), "select 3\r\n"}});
        bool sent = false;
        const Result result = run(t.patchArgs(), t.password(), [&](const QByteArray&, QProcess& p) {
            if (!sent && hasBatch(t.server.batches(), QStringLiteral("WAITFOR"))) {
                sent = true;
                kill(static_cast<pid_t>(p.processId()), signal);
            }
        });
        ASSERT_TRUE(sent) << result.describe();
        EXPECT_EQ(result.exitCode, 4) << result.describe();
        EXPECT_TRUE(result.err.contains("stopped on request")) << result.describe();

        // The attention reached the server and was answered before anything else was sent.
        bool attention = false;
        for (const QJsonObject& r : t.server.records()) {
            attention =
                attention || r.value(QStringLiteral("event")) == QStringLiteral("attention");
        }
        EXPECT_TRUE(attention);
        const QStringList batches = t.server.batches();
        const QStringList after =
            batches.mid(batches.indexOf(QRegularExpression(QStringLiteral("^WAITFOR.*"))));
        EXPECT_TRUE(hasBatch(after, QStringLiteral("select @@trancount")))
            << after.join(u'\n').toStdString();
        EXPECT_TRUE(hasBatch(after, PatchLock::releaseStatement()));
        EXPECT_FALSE(hasBatch(after, QStringLiteral("select 3")));
        EXPECT_EQ(batches.filter(QStringLiteral("tQuillmark] (patchfile")).size(), 1)
            << "only s1 recorded";
        EXPECT_FALSE(hasBatch(after, QStringLiteral("insert into [dbVantorel].[dbo].[tPatchVer]")));

        const QStringList out = messages(result.outLines());
        EXPECT_TRUE(
            out.contains(QStringLiteral("A transação aberta pelo script interrompido foi "
                                        "desfeita (rollback, @@trancount = 1).")))
            << result.describe();
        const QString path = savedLogPath(result.outLines());
        ASSERT_FALSE(path.isEmpty()) << result.describe();
        EXPECT_TRUE(readFile(path).contains("stopped on request"));
        EXPECT_EQ(readFile(path), printedBeforeSave(result.outLines()));
    }
}

// --batch-timeout: a batch running longer is cancelled at the server and counted as a failed
// batch with its text in the log; the run goes on and finishes.
TEST_F(CliProcessTest, BatchTimeoutCancelsTheBatchAndTheRunGoesOn) {
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"), "WAITFOR DELAY '00:00:30'\r\nGO\r\nselect 2\r\n"},
            {QStringLiteral("s2.sql"), "WAITFOR DELAY '00:00:00.2'\r\n"}});
    const Result result =
        patch({QStringLiteral("--yes"), QStringLiteral("--batch-timeout"), QStringLiteral("1")});
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    const QStringList out = messages(result.outLines());
    EXPECT_TRUE(out.contains(QStringLiteral("WAITFOR DELAY '00:00:30'"))) << result.describe();
    EXPECT_TRUE(
        out.contains(QStringLiteral("EZSQLException: The batch ran longer than the batch "
                                    "time-out of 1 seconds and was cancelled")))
        << result.describe();
    EXPECT_TRUE(out.contains(QStringLiteral("Total de erros: 1")));
    EXPECT_TRUE(out.contains(QStringLiteral("FIM!")));
    const QStringList batches = server.batches();
    EXPECT_TRUE(hasBatch(batches, QStringLiteral("select 2")));
    EXPECT_TRUE(hasBatch(batches, QStringLiteral("WAITFOR DELAY '00:00:00.2'")));
    EXPECT_EQ(batches.filter(QStringLiteral("tQuillmark] (patchfile")).size(), 2);
    EXPECT_EQ(server.records(QStringLiteral("attention")).size(), 1u);
}

// The attentions the server received: when (milliseconds since the epoch) and whether each
// cut a running batch.
std::vector<std::pair<qint64, bool>> attentionsOf(const TdsTestServer& target) {
    std::vector<std::pair<qint64, bool>> out;
    for (const QJsonObject& r : target.records(QStringLiteral("attention"))) {
        out.emplace_back(static_cast<qint64>(r.value(QStringLiteral("at")).toDouble() * 1000),
                         r.value(QStringLiteral("cut")).toBool());
    }
    return out;
}

int recordsOf(const QStringList& batches, const QString& script) {
    int n = 0;
    for (const QString& b : batches) {
        n += b.contains(QStringLiteral("tQuillmark] (patchfile")) && b.contains(script) ? 1 : 0;
    }
    return n;
}

// A stop during a batch whose reply streams (a statement loop answered DONEINPROC by
// DONEINPROC): the attention reaches the server within a second, the server cuts the batch, the
// log says so, the script stays unrecorded and the program ends within the close bound.
TEST_F(CliProcessTest, SignalWhileTheReplyStreamsCutsTheBatchAtOnce) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    // Strict encryption too, where the program's library has it: its TLS 1.3 records go
    // through the same read tap.
    for (const char* wire : {"plain", "encrypted", "strict"}) {
        SCOPED_TRACE(wire);
        const bool strict = std::strcmp(wire, "strict") == 0;
        const bool encrypted = std::strcmp(wire, "plain") != 0;
        if (strict && !programLibraryIsAtLeast15()) {
            continue;
        }
        TdsTestServer::Options options;
        options.streamMs = 20;
        options.encryption = encrypted && !strict ? TdsTestServer::Encryption::Required
                                                  : TdsTestServer::Encryption::NotSupported;
        options.strict = strict ? TdsTestServer::Strict::Forced : TdsTestServer::Strict::Off;
        const TdsTestServer streaming(options);
        Workspace w;
        const QStringList connection =
            strict
                ? w.secureConnection(streaming) +
                      QStringList{QStringLiteral("--encrypt"), QStringLiteral("strict"),
                                  QStringLiteral("--ca-file"), program().shown(streaming.caFile())}
                : w.defaultConnection(streaming);
        w.addSet(QStringLiteral("A"),
                 {{QStringLiteral("s1.sql"),
                   "create table tS (a int)\r\nGO\r\ninsert into tS values (1) "
                   "waitfor delay '00:00:20' insert into tS values (2)\r\n"},
                  {QStringLiteral("s2.sql"), "select 2\r\n"}});
        qint64 signalledAt = 0;
        QElapsedTimer sinceSignal;
        const Result result =
            run(QStringList{QStringLiteral("patch")} + connection + QStringList{"--yes"},
                streaming.options().password, [&](const QByteArray&, QProcess& p) {
                    if (signalledAt == 0 &&
                        hasBatch(streaming.batches(), QStringLiteral("insert into tS"))) {
                        QThread::msleep(500);
                        signalledAt = QDateTime::currentMSecsSinceEpoch();
                        sinceSignal.start();
                        kill(static_cast<pid_t>(p.processId()), SIGTERM);
                    }
                });
        ASSERT_NE(signalledAt, 0) << result.describe();
        EXPECT_LT(sinceSignal.elapsed(), 10000) << "the program must end within the close bound";
        EXPECT_EQ(result.exitCode, 4) << result.describe();
        const auto attentions = attentionsOf(streaming);
        ASSERT_EQ(attentions.size(), 1u) << result.describe();
        EXPECT_TRUE(attentions[0].second);
        EXPECT_LT(attentions[0].first - signalledAt, 1000);
        EXPECT_TRUE(messages(result.outLines())
                        .contains(QStringLiteral("Exception: The run was stopped on request; the "
                                                 "running batch was cancelled")))
            << result.describe();
        const QStringList batches = streaming.batches();
        EXPECT_EQ(recordsOf(batches, QStringLiteral("s1.sql")), 0);
        EXPECT_FALSE(hasBatch(batches, QStringLiteral("select 2")));
        EXPECT_EQ(streaming.lastLogin().value("session_encrypted").toBool(), encrypted);
    }
}

// A stop that reaches the server after it completed the script's last batch, while the reply is
// still on its way: the batch is logged as completed, the script recorded in the same round trip
// as the session's restore, the run stops before the next script (exit 4), and the next run
// finds the script applied.
TEST_F(CliProcessTest, SignalAfterTheLastBatchCompletedRecordsTheScript) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        TdsTestServer::Options options;
        options.replyDelayMs = 1200;
        options.encryption = encrypted ? TdsTestServer::Encryption::Required
                                       : TdsTestServer::Encryption::NotSupported;
        const TdsTestServer late(options);
        Workspace w;
        w.addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "create table tDone (a int)\r\n"},
                                       {QStringLiteral("s2.sql"), "select 2\r\n"}});
        const QStringList args =
            QStringList{QStringLiteral("patch")} + w.defaultConnection(late) + QStringList{"--yes"};
        bool signalled = false;
        const Result stopped =
            run(args, late.options().password, [&](const QByteArray&, QProcess& p) {
                if (!signalled && hasBatch(late.batches(), QStringLiteral("create table tDone"))) {
                    QThread::msleep(300);
                    signalled = true;
                    kill(static_cast<pid_t>(p.processId()), SIGTERM);
                }
            });
        ASSERT_TRUE(signalled) << stopped.describe();
        EXPECT_EQ(stopped.exitCode, 4) << stopped.describe();
        const auto attentions = attentionsOf(late);
        ASSERT_EQ(attentions.size(), 1u) << stopped.describe();
        EXPECT_FALSE(attentions[0].second) << "the batch had ended at the server";
        EXPECT_FALSE(stopped.out.contains("cancelled")) << stopped.describe();
        EXPECT_TRUE(stopped.out.contains("stopped on request")) << stopped.describe();
        EXPECT_EQ(recordsOf(late.batches(), QStringLiteral("s1.sql")), 1) << stopped.describe();
        EXPECT_FALSE(hasBatch(late.batches(), QStringLiteral("select 2")));

        const Result again = run(args, late.options().password);
        EXPECT_EQ(again.exitCode, 0) << again.describe();
        EXPECT_EQ(late.batches().filter(QStringLiteral("create table tDone")).size(), 1)
            << "the script must not run twice";
        EXPECT_TRUE(again.out.contains("s1.sql j\xc3\xa1 executado em")) << again.describe();
    }
}

// --batch-timeout against a batch the server completed before the time-out's attention
// reached it: not a failed batch; against one still streaming, the server cuts it and it is
// counted as a failed batch (the script is then recorded with its failed batch, as any). On a
// plain session and on an encrypted one, where the client library sends the attention.
TEST_F(CliProcessTest, BatchTimeoutCountsOnlyABatchTheServerCut) {
    const struct {
        const char* name;
        int streamMs;
        int replyDelayMs;
        QByteArray script;
        int errors;
        int recorded;  // records of the script
    } cases[] = {
        {"completed, reply late", 0, 1500, "create table tT (a int)\r\n", 0, 1},
        {"streaming", 20, 0, "create table tT (a int) waitfor delay '00:00:06'\r\n", 1, 1},
    };
    for (const bool encrypted : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (encrypted ? ", encrypted" : ", plain"));
            TdsTestServer::Options options;
            options.streamMs = c.streamMs;
            options.replyDelayMs = c.replyDelayMs;
            options.encryption = encrypted ? TdsTestServer::Encryption::Required
                                           : TdsTestServer::Encryption::NotSupported;
            const TdsTestServer target(options);
            Workspace w;
            w.addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), c.script}});
            const Result result =
                run(QStringList{QStringLiteral("patch")} + w.defaultConnection(target) +
                        QStringList{"--yes", "--batch-timeout", "1"},
                    target.options().password);
            EXPECT_EQ(target.lastLogin().value("session_encrypted").toBool(), encrypted);
            EXPECT_EQ(result.exitCode, c.errors == 0 ? 0 : 1) << result.describe();
            EXPECT_TRUE(
                messages(result.outLines())
                    .contains(QStringLiteral("Total de erros: ") + QString::number(c.errors)))
                << result.describe();
            EXPECT_EQ(result.out.contains("was cancelled"), c.errors == 1) << result.describe();
            EXPECT_EQ(recordsOf(target.batches(), QStringLiteral("s1.sql")), c.recorded);
            // The tool's own table checks at login run as scripts too and may draw attentions of
            // their own; only the script's batch may be cut.
            const auto attentions = attentionsOf(target);
            EXPECT_FALSE(attentions.empty()) << result.describe();
            EXPECT_EQ(std::count_if(attentions.begin(), attentions.end(),
                                    [](const auto& a) { return a.second; }),
                      c.errors);
        }
    }
}

// A second signal while the first one's cancel waits for a server that does not answer ends
// the process at once: stopped, and no log saved.
TEST_F(CliProcessTest, SecondSignalEndsTheProcessAtOnce) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), kLongScript}});
    int sent = 0;
    QElapsedTimer clock;
    const Result result = run(patchArgs(), password(), [&](const QByteArray&, QProcess& p) {
        if (sent == 0 && hasBatch(server.batches(), QStringLiteral("WAITFOR"))) {
            server.suspend();
            kill(static_cast<pid_t>(p.processId()), SIGTERM);
            sent = 1;
            clock.start();
        } else if (sent == 1 && clock.elapsed() > 500) {
            kill(static_cast<pid_t>(p.processId()), SIGTERM);
            sent = 2;
        }
    });
    server.resume();
    ASSERT_EQ(sent, 2) << result.describe();
    EXPECT_EQ(result.exitCode, 4) << result.describe();
    EXPECT_TRUE(savedLogPath(result.outLines()).isEmpty()) << result.describe();
    EXPECT_TRUE(logFiles().isEmpty());
}

// Before the run (here: a login the server does not answer) a signal ends the program as
// refused.
TEST_F(CliProcessTest, SignalBeforeTheRunEndsItAsRefused) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    server.suspend();
    QElapsedTimer clock;
    clock.start();
    bool sent = false;
    const Result result = run(patchArgs(), password(), [&](const QByteArray&, QProcess& p) {
        if (!sent && clock.elapsed() > 500) {
            sent = true;
            kill(static_cast<pid_t>(p.processId()), SIGTERM);
        }
    });
    server.resume();
    ASSERT_TRUE(sent);
    EXPECT_EQ(result.exitCode, 2) << result.describe();
    EXPECT_TRUE(logFiles().isEmpty());
}

// On a terminal Ctrl+C during a batch stops the run the same way, and the terminal keeps its
// echo.
TEST_F(CliProcessTest, CtrlCOnTheTerminalStopsTheRun) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), kLongScript}});
    const QByteArray prompt = "Password for quillmark on 127.0.0.1: ";
    const TerminalRun run =
        runOnTerminal(QStringList{QStringLiteral("patch")} + connection(server),
                      {{prompt, password().toUtf8() + "\n"},
                       {"[s/N] ", "s\n"},
                       {"[s/N] ", "s\n"},
                       {dir.path(QStringLiteral("A/s1.sql")).toUtf8(), "\x03"}});
    const std::string screen = run.screen.toStdString();
    EXPECT_EQ(run.exitCode, 4) << screen;
    EXPECT_TRUE(run.screen.contains("stopped on request")) << screen;
    EXPECT_TRUE(run.screen.contains("Log salvo em: ")) << screen;
    EXPECT_FALSE(run.screen.contains("FIM!")) << screen;
    EXPECT_EQ(logFiles().size(), 1);
    EXPECT_TRUE(run.echoAtEnd);
}

// --batch-timeout watches the scripts' batches only: the login's own statements (the tracking
// tables' bootstrap, the version read) answered after 1.5 s do not fail the login.
TEST_F(CliProcessTest, BatchTimeoutLeavesTheLoginsOwnStatementsAlone) {
    TdsTestServer::Options slow;
    slow.replyDelayMs = 1500;
    Workspace t;
    TdsTestServer slowServer(slow);
    // A script batch that runs for longer than the time-out at the server (a reply that is only
    // late would be a batch the server finished, which is not cut).
    t.addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "WAITFOR DELAY '00:00:04'\r\n"}});
    const Result result =
        run(QStringList{QStringLiteral("patch")} + t.connection(slowServer) +
                QStringList{QStringLiteral("--yes"), QStringLiteral("--batch-timeout"),
                            QStringLiteral("1")},
            slowServer.options().password);
    const QStringList out = messages(result.outLines());
    EXPECT_TRUE(out.contains(QStringLiteral("Login OK!"))) << result.describe();
    // The script's own batch is still bounded.
    EXPECT_TRUE(
        out.contains(QStringLiteral("EZSQLException: The batch ran longer than the batch "
                                    "time-out of 1 seconds and was cancelled")))
        << result.describe();
    EXPECT_TRUE(out.contains(QStringLiteral("FIM!"))) << result.describe();
    EXPECT_EQ(result.exitCode, 1) << result.describe();
}

// Signals once the run has finished (FIM! written, the log being saved, the logout waiting for
// the server) change nothing: the run's own exit code stands and the version stays recorded.
TEST_F(CliProcessTest, SignalsAfterTheRunFinishedLeaveItsExitCode) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\nGO\r\nnot sql\r\n"}});
    // Replies a little late, so the logout after "FIM!" is still waiting when the output is seen.
    TdsTestServer::Options late;
    late.replyDelayMs = 300;
    TdsTestServer target(late);
    int sent = 0;
    QElapsedTimer clock;
    const Result result = run(QStringList{QStringLiteral("patch")} + connection(target) +
                                  QStringList{QStringLiteral("--yes")},
                              target.options().password, [&](const QByteArray& out, QProcess& p) {
                                  if (sent == 0 && out.contains("FIM!")) {
                                      // The logout then waits for the server while the signals
                                      // arrive.
                                      target.suspend();
                                      kill(static_cast<pid_t>(p.processId()), SIGTERM);
                                      sent = 1;
                                      clock.start();
                                  } else if (sent == 1 && clock.elapsed() > 300) {
                                      kill(static_cast<pid_t>(p.processId()), SIGINT);
                                      sent = 2;
                                  } else if (sent == 2 && clock.elapsed() > 600) {
                                      target.resume();
                                      sent = 3;
                                  }
                              });
    target.resume();
    ASSERT_EQ(sent, 3) << result.describe();
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    EXPECT_EQ(logFiles().size(), 1);
    EXPECT_EQ(column(target, QStringLiteral("select patchver from tPatchVer"),
                     QStringLiteral("patchver")),
              QStringList{QStringLiteral("7")});
}

// The handlers are in place before the libraries initialise: a signal that arrives then ends the
// program as refused (2), not by the signal.
TEST_F(CliProcessTest, SignalWhileTheProgramStartsEndsItAsRefused) {
    if (program().underWine()) {
        GTEST_SKIP() << "preloading is for this system's own programs";
    }
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    QProcessEnvironment preload;
    preload.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUILLMARK_SIGNAL_AT_START));
    const Result result = run(patchArgs(), password(), {}, {}, preload);
    EXPECT_EQ(result.exitCode, 2) << result.describe();
    EXPECT_FALSE(loggedIn());
}

}  // namespace
}  // namespace qm
