// The quillmark program run as a child process, as a deployment script runs it, against the local
// TDS test server (see CliProcessFixture.h). patch --json: the one document on standard output.
#include <gtest/gtest.h>

#include <signal.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <optional>
#include <utility>
#include <vector>

#include "CliProcessFixture.h"
#include "QtPrinters.h"
#include "session/tracking/PatchLock.h"

namespace qm {
namespace {

using namespace cli_process;

// patch --json: the log on standard error, and standard output one document and nothing else.
QJsonObject patchDocument(const Result& result) {
    // fromJson accepts one document with nothing but whitespace around it, so a stray log line or
    // a second document fails here. The check is an EXPECT because ASSERT cannot be used in a
    // function that returns a value; on a parse error the caller gets an empty object and its own
    // checks fail as well.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(result.out, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << result.describe();
    return document.object();
}

// Takes one key from every script, in array order, so that a whole column can be compared with one
// list. A null, a boolean and a missing key all come out as the text "null", so the result cannot
// tell them apart. An empty array gives an empty list.
QStringList field(const QJsonArray& scripts, const char* name) {
    QStringList values;
    for (const QJsonValue& s : scripts) {
        const QJsonValue v = s.toObject().value(QString::fromUtf8(name));
        // Numbers need their own branch: toString() on a JSON number would return the default, and
        // a count of 1 would read "null".
        values << (v.isDouble() ? QString::number(v.toInt()) : v.toString(QStringLiteral("null")));
    }
    return values;
}

// Each listed script with its state before the run and what the run did with it, the totals
// and the release before and after, as the tracking tables now hold them.
TEST_F(CliProcessTest, PatchJsonReportsEachScriptOfTheRun) {
    // This run records s1.sql, so that the next one finds it applied. patch.ver is raised to 9
    // only afterwards, which makes releaseBefore (7) and releaseAfter (9) differ.
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    ASSERT_EQ(patch().exitCode, 0);
    dir.write(QStringLiteral("patch.ver"), "9\r\n");
    // s2.sql has a bad second batch and still counts as applied; s3.sql leaves its transaction
    // open and is not recorded; s4.sql shows that the run goes on after both.
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"), "select 1\r\n"},
            {QStringLiteral("s2.sql"), "print 'first'\r\nprint 'second'\r\nGO\r\nno statement\r\n"},
            {QStringLiteral("s3.sql"), "begin tran\r\nselect 3\r\n"},
            {QStringLiteral("s4.sql"), "select 4\r\n"}});
    const QStringList json{QStringLiteral("--yes"), QStringLiteral("--json")};
    const Result result = patch(json);
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    const QJsonObject doc = patchDocument(result);
    const QJsonArray scripts = doc.value(QStringLiteral("scripts")).toArray();
    EXPECT_EQ(field(scripts, "script"), (QStringList{"s1.sql", "s2.sql", "s3.sql", "s4.sql"}));
    EXPECT_EQ(field(scripts, "before"), (QStringList{"applied", "new", "new", "new"}));
    EXPECT_EQ(field(scripts, "result"),
              (QStringList{"alreadyApplied", "applied", "unrecorded", "applied"}));
    // The 1 of s2.sql is its batch "no statement". s3.sql has no bad statement: its 1 goes with
    // the reason leftTransactionOpen.
    EXPECT_EQ(field(scripts, "failedBatches"), (QStringList{"0", "1", "1", "0"}));
    EXPECT_EQ(field(scripts, "reason"),
              (QStringList{"null", "null", "leftTransactionOpen", "null"}));
    // The newest printed text is kept, so "second" replaces "first", and the error of the batch
    // that follows does not replace it.
    EXPECT_EQ(field(scripts, "lastMessage"), (QStringList{"null", "second", "null", "null"}));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"))
                    .match(scripts[0].toObject().value(QStringLiteral("appliedAt")).toString())
                    .hasMatch());
    // The whole object is compared, so an extra or missing total fails too. The results add up to
    // the scripts, 2 + 1 + 1 = 4, and failedBatches is 1 from s2.sql plus 1 from s3.sql.
    EXPECT_EQ(doc.value(QStringLiteral("totals")).toObject(),
              (QJsonObject{{QStringLiteral("scripts"), 4},
                           {QStringLiteral("applied"), 2},
                           {QStringLiteral("alreadyApplied"), 1},
                           {QStringLiteral("unrecorded"), 1},
                           {QStringLiteral("interrupted"), 0},
                           {QStringLiteral("notRun"), 0},
                           {QStringLiteral("unknown"), 0},
                           {QStringLiteral("failedBatches"), 2}}));
    // A key missing from the document gives an undefined value, which equals none of these, so
    // absence fails like a wrong value. The run counts as "finished" despite its errors; reason
    // and exitCode carry the failure.
    for (const auto& [key, value] : std::vector<std::pair<const char*, QJsonValue>>{
             {"server", server.host()},
             {"database", QStringLiteral("dbVantorel")},
             {"release", 9},
             {"releaseBefore", 7},
             {"releaseAfter", 9},
             {"versionRecorded", true},
             {"changed", true},
             {"outcome", QStringLiteral("finished")},
             {"reason", QStringLiteral("failedBatches")},
             {"message", QStringLiteral("Total de erros: 2")},
             {"exitCode", 1},
             {"exitMeaning", QStringLiteral("finished with failed batches")}}) {
        EXPECT_EQ(doc.value(QString::fromUtf8(key)), value) << key;
    }
    const QString logFile = doc.value(QStringLiteral("logFile")).toString();
    EXPECT_EQ(logFile, savedLogPath(Result::lines(result.err))) << "the log goes to standard error";
    EXPECT_TRUE(readFile(program().onHost(logFile)).contains("Total de erros: 2"));
    // Compared as text, which is also time order as long as both stamps have a fixed width and
    // start with the year. Equal stamps pass, since a run can end within the second it began.
    EXPECT_LE(doc.value(QStringLiteral("startedAt")).toString(),
              doc.value(QStringLiteral("endedAt")).toString());
    EXPECT_EQ(Observer(server).scriptNames(), (QStringList{"s1.sql", "s2.sql", "s4.sql"}));

    // Nothing left to run: the version is recorded again, but nothing changed.
    dir.write(QStringLiteral("A.patch"), "s1.sql\r\ns2.sql\r\ns4.sql\r\n");
    // s3.sql is left out of the list because it was not recorded: listed, it would run again and
    // the results would not all be alreadyApplied.
    const QJsonObject again = patchDocument(patch(json));
    EXPECT_EQ(field(again.value(QStringLiteral("scripts")).toArray(), "result"),
              (QStringList{"alreadyApplied", "alreadyApplied", "alreadyApplied"}));
    EXPECT_EQ(again.value(QStringLiteral("releaseBefore")), QJsonValue(9));
    EXPECT_EQ(again.value(QStringLiteral("changed")), QJsonValue(false));
}

// Every outcome ends with the document, saying why, with no script run that was not.
TEST_F(CliProcessTest, PatchJsonReportsRefusalsLoginFailuresAndStops) {
    // One run with its expected ending; before and results hold one entry per listed script. Rows
    // that give no s2 get kLongScript, which gives the signal a batch to arrive in.
    struct Case {
        const char* name;
        std::optional<QString> password;  // nullopt: none at all
        bool holdLock;
        bool signalDuringS2;
        int exitCode;
        const char* outcome;
        const char* reason;
        QStringList before;
        QStringList results;
        QByteArray s2 = kLongScript;
    };
    const QStringList news{"new", "new", "new"};
    const QStringList notRun{"notRun", "notRun", "notRun"};
    // The text field() returns for a null state: without a login the tracking tables cannot be
    // read, though the scripts are still listed.
    const QStringList unknown{"null", "null", "null"};
    const std::vector<Case> cases{
        {"run lock held", QStringLiteral("Qm-test-7"), true, false, 2, "refused", "lockHeld", news,
         notRun},
        {"wrong password", QStringLiteral("wrong"), false, false, 3, "loginFailed", "loginFailed",
         unknown, notRun},
        // Refused before the program folder is read: no script listed.
        {"no password", std::nullopt, false, false, 2, "refused", "noPassword", {}, {}},
        // Its work was all in the transaction the stop rolled back: nothing of it stays.
        {"signal during a script",
         QStringLiteral("Qm-test-7"),
         false,
         true,
         4,
         "stopped",
         "signal",
         news,
         {"applied", "unrecorded", "notRun"}},
        {"signal during a script that committed a batch",
         QStringLiteral("Qm-test-7"),
         false,
         true,
         4,
         "stopped",
         "signal",
         news,
         {"applied", "interrupted", "notRun"},
         "create table tStopped (a int)\r\nGO\r\nWAITFOR DELAY '00:00:30'\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signalDuringS2 && program().underWine()) {
            continue;  // POSIX signals reach a program under wine as console events
        }
        // A workspace per case, so that scripts recorded and batches sent in one case cannot
        // satisfy the checks of another.
        Workspace t;
        t.addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                       {QStringLiteral("s2.sql"), c.s2},
                                       {QStringLiteral("s3.sql"), "select 3\r\n"}});
        // The lock works on the holder's connection, so the holder is declared first and destroyed
        // last. Both outlive the run below, which must find the lock taken.
        std::optional<Observer> holder;
        std::optional<PatchLock> lock;
        if (c.holdLock) {
            holder.emplace(t.server);
            lock.emplace(holder->connection());
            ASSERT_TRUE(lock->acquire());
        }
        // The callback can be called many times during the run; the flag limits it to one signal.
        // Waiting until the server has the WAITFOR batch means that s1.sql is done and, in the
        // last case, that the create table batch before it has been committed, hence "interrupted"
        // instead of "unrecorded".
        bool sent = false;
        const Result result = run(t.patchArgs({QStringLiteral("--yes"), QStringLiteral("--json")}),
                                  c.password, [&](const QByteArray&, QProcess& p) {
                                      if (c.signalDuringS2 && !sent &&
                                          hasBatch(t.server.batches(), QStringLiteral("WAITFOR"))) {
                                          sent = true;
                                          kill(static_cast<pid_t>(p.processId()), SIGTERM);
                                      }
                                  });
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        const QJsonObject doc = patchDocument(result);
        EXPECT_EQ(doc.value(QStringLiteral("exitCode")).toInt(), c.exitCode);
        EXPECT_EQ(doc.value(QStringLiteral("outcome")).toString(), QString::fromUtf8(c.outcome));
        EXPECT_EQ(doc.value(QStringLiteral("reason")).toString(), QString::fromUtf8(c.reason));
        EXPECT_FALSE(doc.value(QStringLiteral("message")).toString().isEmpty());
        const QJsonArray scripts = doc.value(QStringLiteral("scripts")).toArray();
        EXPECT_EQ(field(scripts, "before"), c.before);
        EXPECT_EQ(field(scripts, "result"), c.results);
        EXPECT_EQ(doc.value(QStringLiteral("versionRecorded")), QJsonValue(false));
        // Compared with each other and not with a number, because the cases without a login have
        // no release to read.
        EXPECT_EQ(doc.value(QStringLiteral("releaseAfter")),
                  doc.value(QStringLiteral("releaseBefore")));
        // 1 in the two signal cases, for s1.sql, and 0 in the others, so changed is expected to be
        // true just where the signal was sent.
        const int applied = static_cast<int>(c.results.count(QStringLiteral("applied")));
        EXPECT_EQ(doc.value(QStringLiteral("changed")), QJsonValue(applied > 0));
        // Only what the document calls applied is recorded.
        if (c.password == t.password()) {
            EXPECT_EQ(Observer(t.server).scriptNames().size(), applied);
        }
        // A run that got as far as its lock saves its log; the document names it.
        const QString logFile = doc.value(QStringLiteral("logFile")).toString();
        EXPECT_EQ(logFile, savedLogPath(Result::lines(result.err)));
        // signalDuringS2 stands for "got past the lock" here: the other three cases end before or
        // at it. A null logFile reads as an empty string.
        EXPECT_EQ(!logFile.isEmpty(), c.signalDuringS2) << result.describe();
    }
}

// patch --json keeps its promise of one document also when the arguments are refused; other
// commands, and patch without --json, print nothing on standard output then.
TEST_F(CliProcessTest, PatchJsonReportsRefusedArguments) {
    // A command line refused before any run. An empty message marks the cases that must leave
    // standard output empty.
    struct Case {
        QStringList args;
        const char* message;  // in the document, and on standard error; empty: no document
        const char* server;
    };
    const QString json = QStringLiteral("--json");
    // --json stands before the refused argument in some cases and after it in others, as with
    // --bogus, so it has to be honoured wherever it is. The last two cases lack one half of the
    // condition each: --json, then the patch command.
    const std::vector<Case> cases{
        {{"patch", json, "--server", "db01"}, "give either --user NAME or --windows-auth", "db01"},
        {{"patch", "--server", "db01", "--user", "u", "--port", "0", json},
         "--port needs a number from 1 to 65535",
         "db01"},
        {{"patch", "--server", "db01", "--bogus", json}, "unknown option --bogus", "db01"},
        {{"patch", json, "--user", "u", "--password", "secret"}, "--password is not accepted", ""},
        {{"patch", "--server", "db01"}, "", ""},
        {{"status", json, "--server", "db01"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Result result = run(c.args, std::nullopt);
        EXPECT_EQ(result.exitCode, 2) << result.describe();
        if (*c.message == 0) {
            EXPECT_TRUE(result.out.isEmpty()) << result.describe();
            continue;
        }
        EXPECT_TRUE(result.err.contains(c.message)) << result.describe();
        const QJsonObject doc = patchDocument(result);
        EXPECT_EQ(doc.value(QStringLiteral("outcome")).toString(), QStringLiteral("refused"));
        // No password is given to these runs either, so badArguments instead of noPassword shows
        // that the arguments are judged first.
        EXPECT_EQ(doc.value(QStringLiteral("reason")).toString(), QStringLiteral("badArguments"));
        EXPECT_TRUE(doc.value(QStringLiteral("message"))
                        .toString()
                        .startsWith(QString::fromUtf8(c.message)));
        EXPECT_EQ(doc.value(QStringLiteral("exitCode")).toInt(), 2);
        // The server is reported as far as it was given, even beside a refused argument; without
        // --server the value reads as an empty string.
        EXPECT_EQ(doc.value(QStringLiteral("server")).toString(), QString::fromUtf8(c.server));
        EXPECT_EQ(doc.value(QStringLiteral("scripts")).toArray().size(), 0);
        // isNull() is false for a missing key, so logFile must be present with an explicit null.
        EXPECT_TRUE(doc.value(QStringLiteral("logFile")).isNull());
        // Matters for the --password case: the refusal may name the option but must not repeat its
        // value in the document.
        EXPECT_FALSE(result.out.contains("secret"));
    }
}

}  // namespace
}  // namespace qm
