// The quillmark program run as a child process, as a deployment script runs it, against the local
// TDS test server (see CliProcessFixture.h). patch and the run journal: what a stop, a kill or a
// lost server leaves behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <vector>

#include "CliProcessFixture.h"
#include "QtPrinters.h"
#include "catalogue/FileMD5.h"

namespace qm {
namespace {

using namespace cli_process;

// A server whose state starts empty each time, on the plain or the encrypted wire.
TdsTestServer::Options freshState(const TempFolder& dir, bool encrypted) {
    TdsTestServer::Options options = keptState(dir);
    options.encryption =
        encrypted ? TdsTestServer::Encryption::Required : TdsTestServer::Encryption::NotSupported;
    QFile::remove(options.stateFile);
    return options;
}

// The client killed (SIGKILL) during a script's second batch, after its first committed: the
// script's journal row stays open, status says interrupted, the next run refuses naming it and
// runs nothing, and --rerun-interrupted runs it, records it and closes the row.
TEST_F(CliProcessTest, KilledClientLeavesTheScriptInterruptedUntilTheOperatorDecides) {
    if (program().underWine()) {
        GTEST_SKIP() << "the process under wine is the launcher's, not the program's";
    }
    TdsTestServer db(keptState(dir));
    const QString state = db.options().stateFile;
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "create table tK (n int null)\r\n"},
                                 {QStringLiteral("s2.sql"),
                                  "insert into tK (n) values (1)\r\nGO\r\n"
                                  "if (select count(*) from tK) < 2 waitfor delay '00:00:30'\r\n"},
                                 {QStringLiteral("s3.sql"), "select 3\r\n"}});
    const QStringList patchArgs = QStringList{QStringLiteral("patch")} + connection(db);
    bool killed = false;
    const Result first = run(
        patchArgs + QStringList{QStringLiteral("--yes")}, password(),
        [&](const QByteArray&, QProcess& p) {
            if (!killed && hasBatch(db.batches(), QStringLiteral("if (select count(*)"))) {
                killed = true;
                kill(static_cast<pid_t>(p.processId()), SIGKILL);
            }
        },
        {}, operatorAccount());
    ASSERT_TRUE(killed) << first.describe();
    waitForDisconnects(db);
    EXPECT_EQ(stateRows(state, QStringLiteral("tK")).size(), 1u);
    EXPECT_EQ(columnOf(stateRows(state, QStringLiteral("tQuillmark")), "patchfile"),
              QStringList{QStringLiteral("s1.sql")});
    const std::vector<QJsonObject> open = openJournalRows(state);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].value(QStringLiteral("patchfile")).toString(), QStringLiteral("s2.sql"));
    EXPECT_EQ(open[0].value(QStringLiteral("md5")).toString(),
              FileMD5(dir.path(QStringLiteral("A/s2.sql"))));
    EXPECT_EQ(open[0].value(QStringLiteral("workstation")).toString(), QStringLiteral("WS-TESTE"));
    EXPECT_EQ(open[0].value(QStringLiteral("account")).toString(), QStringLiteral("ana"));
    const QString logFile = open[0].value(QStringLiteral("logfile")).toString();
    EXPECT_TRUE(logFile.startsWith(program().shown(dir.path(QStringLiteral("logs/127.0.0.1_")))))
        << logFile.toStdString();

    const Result status = run(QStringList{QStringLiteral("status")} + connection(db), password());
    ASSERT_EQ(status.exitCode, 0) << status.describe();
    const QStringList lines = status.outLines();
    ASSERT_EQ(lines.size(), 4) << status.describe();
    const QStringList fields = lines[1].split(u'\t');
    ASSERT_EQ(fields.size(), 7) << lines[1].toStdString();
    EXPECT_EQ(fields.mid(0, 3), (QStringList{QStringLiteral("interrupted"), QStringLiteral("A"),
                                             QStringLiteral("s2.sql")}));
    EXPECT_TRUE(QDateTime::fromString(fields[3], Qt::ISODate).isValid()) << fields[3].toStdString();
    EXPECT_EQ(fields.mid(4),
              (QStringList{QStringLiteral("WS-TESTE"), QStringLiteral("ana"), logFile}));
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral("\tinterrupted=1\trunning=0")))
        << lines[3].toStdString();
    const Result json = run(QStringList{QStringLiteral("status")} + connection(db) +
                                QStringList{QStringLiteral("--json")},
                            password());
    const QJsonObject s2 =
        QJsonDocument::fromJson(json.out)[QStringLiteral("scripts")][1].toObject();
    EXPECT_EQ(s2.value(QStringLiteral("state")).toString(), QStringLiteral("interrupted"));
    EXPECT_EQ(s2.value(QStringLiteral("interruptedAt")).toString(), fields[3]);
    EXPECT_EQ(s2.value(QStringLiteral("workstation")).toString(), QStringLiteral("WS-TESTE"));
    EXPECT_EQ(s2.value(QStringLiteral("log")).toString(), logFile);

    // --yes alone does not answer the question: refused before any confirmation, nothing run.
    const qsizetype before = db.batches().size();
    const Result refused = run(patchArgs + QStringList{QStringLiteral("--yes")}, password());
    EXPECT_EQ(refused.exitCode, 2) << refused.describe();
    const QStringList errLines = Result::lines(refused.err);
    EXPECT_FALSE(refused.err.contains("[s/N]")) << refused.describe();
    EXPECT_TRUE(errLines.contains(QStringLiteral("A\\s2.sql"))) << refused.describe();
    EXPECT_TRUE(errLines.contains(QStringLiteral("Executar novamente ?"))) << refused.describe();
    ASSERT_FALSE(errLines.isEmpty());
    EXPECT_TRUE(errLines.last().startsWith(
        QStringLiteral("Refused: a script was interrupted in an earlier run;")))
        << refused.describe();
    EXPECT_TRUE(refused.err.contains("--rerun-interrupted")) << refused.describe();
    EXPECT_TRUE(messages(refused.outLines())
                    .contains(QStringLiteral("Patch cancelado: existe script interrompido.")))
        << refused.describe();
    EXPECT_FALSE(hasBatch(db.batches().mid(before), QStringLiteral("insert into tK")));
    EXPECT_FALSE(hasBatch(db.batches().mid(before), QStringLiteral("select 3")));
    EXPECT_EQ(openJournalRows(state).size(), 1u);

    const Result rerun =
        run(patchArgs + QStringList{QStringLiteral("--yes"), QStringLiteral("--rerun-interrupted")},
            password());
    EXPECT_EQ(rerun.exitCode, 0) << rerun.describe();
    EXPECT_EQ(stateRows(state, QStringLiteral("tK")).size(), 2u) << "the operator's choice";
    EXPECT_EQ(columnOf(stateRows(state, QStringLiteral("tQuillmark")), "patchfile"),
              (QStringList{QStringLiteral("s1.sql"), QStringLiteral("s2.sql"),
                           QStringLiteral("s3.sql")}));
    EXPECT_TRUE(openJournalRows(state).empty());
}

// A stop (SIGTERM) or a time-out in a script, plain and encrypted, and what its row says after:
// closed, and the next run runs the script without asking, only when nothing of it stays in the
// database: what it sent before its transaction only set session options, and the server's
// replies showed that transaction open to the rollback. Anything committed on the way (before
// BEGIN TRAN, or a COMMIT and a new transaction) leaves the row open.
TEST_F(CliProcessTest, AStoppedScriptWhoseWorkWasAllRolledBackIsNotInterrupted) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    struct Case {
        const char* name;
        QByteArray script;
        bool timeOut;  // --batch-timeout 1 instead of a stop
        int rowsLeft;  // tW rows committed before the cut
        bool interrupted;
    };
    const QByteArray wait = "waitfor delay '00:00:20'\r\n";
    const std::vector<Case> cases = {
        {"options, then a transaction",
         "set nocount on\r\nset xact_abort off\r\nGO\r\n-- the work\r\nbegin tran\r\n"
         "insert into tW values (1)\r\n" +
             wait + "commit\r\n",
         false, 0, false},
        {"a transaction over batches with rows between",
         "begin transaction\r\ninsert into tW values (1)\r\nGO\r\nselect * from tW\r\nGO\r\n" +
             wait + "commit\r\n",
         false, 0, false},
        {"timed out, the script goes on and leaves the transaction open",
         "begin tran\r\ninsert into tW values (1)\r\n" + wait + "GO\r\nselect 1\r\n", true, 0,
         false},
        {"a statement before BEGIN TRAN",
         "insert into tW values (1)\r\nbegin tran\r\ninsert into tW values (2)\r\n" + wait +
             "commit\r\n",
         false, 1, true},
        {"a commit, then another transaction",
         "begin tran\r\ninsert into tW values (1)\r\ncommit\r\nbegin tran\r\n"
         "insert into tW values (2)\r\n" +
             wait + "commit\r\n",
         false, 1, true},
    };
    for (const bool encrypted : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(encrypted ? "encrypted: " : "plain: ") + c.name);
            const TdsTestServer::Options options = freshState(dir, encrypted);
            TdsTestServer db(options);
            Workspace w;
            w.addSet(QStringLiteral("A"),
                     {{QStringLiteral("s1.sql"), "create table tW (n int)\r\n"},
                      {QStringLiteral("s2.sql"), c.script}});
            QStringList args = QStringList{QStringLiteral("patch")} + w.defaultConnection(db) +
                               QStringList{QStringLiteral("--yes")};
            if (c.timeOut) {
                args << QStringLiteral("--batch-timeout") << QStringLiteral("1");
            }
            bool stopped = false;
            const Result first =
                run(args, db.options().password, [&](const QByteArray&, QProcess& p) {
                    if (!c.timeOut && !stopped &&
                        !db.batches().filter(QStringLiteral("waitfor delay")).isEmpty()) {
                        QThread::msleep(300);
                        stopped = true;
                        kill(static_cast<pid_t>(p.processId()), SIGTERM);
                    }
                });
            EXPECT_EQ(first.exitCode, c.timeOut ? 1 : 4) << first.describe();
            EXPECT_EQ(stateRows(options.stateFile, QStringLiteral("tW")).size(),
                      static_cast<size_t>(c.rowsLeft));
            EXPECT_EQ(openJournalRows(options.stateFile).size(), c.interrupted ? 1u : 0u)
                << first.describe();
            EXPECT_EQ(first.out.contains("Nada do script ficou no banco"), !c.interrupted)
                << first.describe();
            const Result status = run(QStringList{QStringLiteral("status")} +
                                          w.defaultConnection(db) + QStringList{"--json"},
                                      db.options().password);
            EXPECT_EQ(QJsonDocument::fromJson(status.out)[QStringLiteral("scripts")][1]
                          .toObject()
                          .value(QStringLiteral("state"))
                          .toString(),
                      c.interrupted ? QStringLiteral("interrupted") : QStringLiteral("new"))
                << status.describe();
        }
    }
}

// What the program takes as "nothing of the script stays" is checked on the data: each text runs
// as a real script, stopped at its slow batch (or leaving its transaction open), then the same
// run again. A value an autocommit statement inserted is never there twice, and the row is
// closed only where nothing committed; texts the program cannot read as the server does keep it
// open even where nothing committed.
TEST_F(CliProcessTest, NothingStaysIsDecidedOnlyWhereNothingCanHaveStayed) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    struct Case {
        const char* name;
        QByteArray script;  // stopped once its waitfor reached the server, if it has one
        bool closed;        // the row closed after the first run
        bool bothWires;
    };
    const QByteArray work = "begin tran\r\ninsert into tW values (2)\r\n";
    const QByteArray slow = "GO\r\nwaitfor delay '00:00:20'\r\n";
    const std::vector<Case> cases = {
        {"a nested comment hides the statement before BEGIN TRAN",
         "/* header\r\n   /* inner note */\r\n   BEGIN TRAN was removed from here\r\n*/\r\n"
         "insert into tW values (1)\r\nbegin tran\r\ninsert into tW values (2)\r\n",
         false, true},
        {"a line comment hides the end of a nested one",
         "/* /* */ SET NOCOUNT ON -- */ INSERT INTO tW VALUES (1) waitfor delay '00:00:20'\r\n",
         false, true},
        {"three nested levels before the options",
         "/* a /* b /* c */ b */ a */ set nocount on\r\n" + work + slow, false, false},
        {"a line comment inside a block comment hides nothing",
         "/* x -- */ insert into tW values (1) -- */\r\n" + work + slow, false, false},
        {"a block comment mark inside a line comment",
         "-- /* a note\r\nset nocount on\r\n" + work + slow, true, true},
        {"an end mark inside a string inside a comment",
         "/* 'it */' */ insert into tW values (1) --'\r\n" + work + slow, false, false},
        {"a no-break space between the words", "set nocount\xc2\xa0on\r\n" + work + slow, false,
         false},
        {"options the grammar knows",
         "set xact_abort on\r\nset transaction isolation level serializable;\r\n" + work + slow,
         true, false},
        {"an option it does not know", "set noexec off\r\n" + work + slow, false, false},
        {"BEGIN TRY", "begin try\r\ninsert into tW values (1)\r\nend try\r\n" + work + slow, false,
         false},
        {"BEGIN DISTRIBUTED TRAN", "begin distributed tran\r\ninsert into tW values (2)\r\n" + slow,
         false, false},
        {"a savepoint in the transaction",
         "begin tran\r\nsave tran s1\r\ninsert into tW values (2)\r\n" + slow, true, false},
        {"EXEC('commit') inside the transaction",
         "begin tran\r\ninsert into tW values (1)\r\nexec('commit')\r\n" + slow, false, true},
    };
    for (const bool encrypted : {false, true}) {
        for (const Case& c : cases) {
            if (encrypted && !c.bothWires) {
                continue;
            }
            SCOPED_TRACE(std::string(encrypted ? "encrypted: " : "plain: ") + c.name);
            const TdsTestServer::Options options = freshState(dir, encrypted);
            TdsTestServer db(options);
            Workspace w;
            w.addSet(QStringLiteral("A"),
                     {{QStringLiteral("s1.sql"), "create table tW (n int)\r\n"},
                      {QStringLiteral("s2.sql"), c.script}});
            const QStringList args = QStringList{QStringLiteral("patch")} +
                                     w.defaultConnection(db) + QStringList{QStringLiteral("--yes")};
            const bool stop = c.script.contains("waitfor");
            auto runOnce = [&] {
                const qsizetype waitsBefore = db.batches().filter(QStringLiteral("waitfor")).size();
                bool stopped = false;
                return run(args, db.options().password, [&](const QByteArray&, QProcess& p) {
                    if (stop && !stopped &&
                        db.batches().filter(QStringLiteral("waitfor")).size() > waitsBefore) {
                        QThread::msleep(300);
                        stopped = true;
                        kill(static_cast<pid_t>(p.processId()), SIGTERM);
                    }
                });
            };
            auto values = [&](int n) {
                int count = 0;
                for (const QJsonObject& row : stateRows(options.stateFile, QStringLiteral("tW"))) {
                    count += row.value(QStringLiteral("n")).toInt() == n ? 1 : 0;
                }
                return count;
            };
            const Result first = runOnce();
            const bool committed = !stateRows(options.stateFile, QStringLiteral("tW")).empty();
            const size_t open = openJournalRows(options.stateFile).size();
            EXPECT_EQ(open, c.closed ? 0u : 1u) << first.describe();
            EXPECT_FALSE(committed && open == 0) << "a row closed although work committed\n"
                                                 << first.describe();
            EXPECT_EQ(first.out.contains("Nada do script ficou no banco"), c.closed)
                << first.describe();
            const Result second = runOnce();
            EXPECT_LE(values(1), 1) << "applied twice\n" << second.describe();
            EXPECT_EQ(values(2), 0) << second.describe();
        }
    }
}

// The server dropping the connection in the middle of a batch: the script's row stays open in
// the database, and the restarted server's status says interrupted.
TEST_F(CliProcessTest, ServerDroppingTheConnectionLeavesTheScriptInterrupted) {
    const TdsTestServer::Options options = keptState(dir);
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"), "create table tD (n int null)\r\n"},
            {QStringLiteral("s2.sql"),
             "insert into tD (n) values (1)\r\nGO\r\nWAITFOR DELAY '00:00:20'\r\n"}});
    QStringList args;
    {
        TdsTestServer db(options);
        bool dropped = false;
        const Result result =
            run(QStringList{QStringLiteral("patch")} + connection(db) +
                    QStringList{QStringLiteral("--yes")},
                password(), [&](const QByteArray&, QProcess&) {
                    if (!dropped && hasBatch(db.batches(), QStringLiteral("WAITFOR"))) {
                        dropped = true;
                        db.stop();
                    }
                });
        ASSERT_TRUE(dropped) << result.describe();
        EXPECT_EQ(result.exitCode, 4) << result.describe();
    }
    const std::vector<QJsonObject> open = openJournalRows(options.stateFile);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].value(QStringLiteral("patchfile")).toString(), QStringLiteral("s2.sql"));
    EXPECT_EQ(stateRows(options.stateFile, QStringLiteral("tD")).size(), 1u);

    TdsTestServer again(options);
    const Result status =
        run(QStringList{QStringLiteral("status")} + connection(again), password());
    ASSERT_EQ(status.exitCode, 0) << status.describe();
    EXPECT_TRUE(status.outLines().value(1).startsWith(QStringLiteral("interrupted\tA\ts2.sql\t")))
        << status.describe();
}

}  // namespace
}  // namespace qm
