/*
 * Drives the script runner against executors that record, fail or stop. The path under test runs
 * from setScript(), which joins the lines, through run(), which opens the executor, cuts the text
 * at GO and executes the batches in order. When an execution fails, the error handler is given the
 * batch's index and picks the action that decides how the run goes on; with no handler the run
 * ends there. A failure of open() or of the hook before the first batch goes straight to the
 * caller. The batches stay readable after the run.
 */
#include "runner/ScriptRunner.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "RecordingExecutor.h"

using namespace std::string_literals;

namespace {

using qm::ErrorAction;
using qm::ScriptRunner;
using qm::test::RecordingExecutor;

// The break follows every line instead of standing between lines, so an empty list gives empty
// text and not a lone break. The text is UTF-8: U+00E9 comes out as C3 A9.
TEST(ScriptRunnerScript, LinesAreJoinedWithCrLfAfterEveryLine) {
    ScriptRunner runner;
    runner.setScript({"select 1", "", "GO"});
    EXPECT_EQ(runner.scriptText(), "select 1\r\n\r\nGO\r\n");
    EXPECT_EQ(runner.script(), (QStringList{"select 1", "", "GO"}));
    runner.setScript({QStringLiteral("select N'\u00e9'")});
    EXPECT_EQ(runner.scriptText(), "select N'\xC3\xA9'\r\n");
    runner.setScript({});
    EXPECT_EQ(runner.scriptText(), "");
}

// What is sent and what is kept differ. The second batch is kept as "insert t values (1)\nselect
// 2", its inner LF untouched and its trailing blanks cut, while the executor gets it with CR LF
// after both lines.
TEST(ScriptRunnerRun, ExecutesNormalisedBatchesAndKeepsThemAsCut) {
    RecordingExecutor db;
    ScriptRunner runner(&db);
    runner.setScript({"create table t (a int)", "GO", "insert t values (1)\nselect 2  ", ""});
    runner.run();
    EXPECT_EQ(db.opens, 1);
    EXPECT_EQ(db.executed, (std::vector<QByteArray>{"create table t (a int)\r\n",
                                                    "insert t values (1)\r\nselect 2\r\n"}));
    ASSERT_EQ(runner.batchCount(), 2);
    EXPECT_EQ(runner.batchText(0), "create table t (a int)\r\n");
    EXPECT_EQ(runner.batchText(1), "insert t values (1)\nselect 2");
    // An index past the last batch gives empty text instead of failing.
    EXPECT_EQ(runner.batchText(2), "");
}

TEST(ScriptRunnerRun, EmptyOrBlankScriptExecutesNothing) {
    for (const QStringList& lines : {QStringList{}, QStringList{"  ", "\t", "GO", ""}}) {
        RecordingExecutor db;
        // Makes the first execution fail, so a blank batch sent by mistake would show up in the
        // handler count as well.
        db.failCalls = {1};
        ScriptRunner runner(&db);
        int handlerCalls = 0;
        runner.setOnError(
            [&](ScriptRunner&, int, const qm::Error&, ErrorAction&) { ++handlerCalls; });
        runner.setScript(lines);
        runner.run();
        // The connection is opened even when there turns out to be nothing to execute.
        EXPECT_EQ(db.opens, 1);
        EXPECT_TRUE(db.executed.empty());
        EXPECT_EQ(runner.batchCount(), 0);
        EXPECT_EQ(handlerCalls, 0);
    }
}

// The second run replaces the list of batches instead of adding to it, and opens the executor
// again.
TEST(ScriptRunnerRun, CutsAgainOnEveryRun) {
    RecordingExecutor db;
    ScriptRunner runner(&db);
    runner.setScript({"a", "GO", "b"});
    runner.run();
    runner.setScript({"c"});
    runner.run();
    EXPECT_EQ(db.opens, 2);
    ASSERT_EQ(runner.batchCount(), 1);
    EXPECT_EQ(runner.batchText(0), "c");
    EXPECT_EQ(db.executed.back(), "c\r\n");
}

TEST(ScriptRunnerRun, OpenFailureReachesCallerBeforeAnyBatch) {
    RecordingExecutor db;
    db.openFailure = QStringLiteral("DBError : [20009] : Unable to connect");
    ScriptRunner runner(&db);
    bool handlerCalled = false;
    runner.setOnError([&](ScriptRunner&, int, const qm::Error&, ErrorAction& action) {
        handlerCalled = true;
        // Would let the run go on if the handler were asked, so the exception below shows that a
        // failed open is not open to skipping.
        action = ErrorAction::eaSkip;
    });
    runner.setScript({"select 1"});
    try {
        runner.run();
        FAIL() << "run returned";
    } catch (const qm::DatabaseError& e) {
        EXPECT_EQ(e.message(), db.openFailure);
    }
    EXPECT_TRUE(db.executed.empty());
    EXPECT_FALSE(handlerCalled);
}

TEST(ScriptRunnerRun, WithoutConnectionFailsInsteadOfCrashing) {
    // Built without an executor: the runner can still hold a script, and run() reports the lack as
    // an error.
    ScriptRunner runner;
    runner.setScript({"select 1"});
    EXPECT_THROW(runner.run(), qm::Error);
}

// Error actions: a three-batch script whose executions fail as listed; the handler answers
// with the listed actions in turn.
struct ActionCase {
    const char* name;
    // Numbers of the executions that fail, from 1, with retries counted: {2, 3} makes the second
    // batch fail twice when it is retried.
    std::set<int> failCalls;
    std::optional<std::vector<ErrorAction>> answers;  // no handler when absent
    std::vector<QByteArray> executed;
    // Batch indexes from 0, one entry per call of the handler, so a retried batch that fails again
    // is listed again.
    std::vector<int> handledIndexes;
    QString thrown;  // the run's error message, empty when it returns
};

class ErrorActions : public testing::TestWithParam<ActionCase> {};

TEST_P(ErrorActions, DecideHowTheRunGoesOn) {
    const ActionCase& c = GetParam();
    RecordingExecutor db;
    db.failCalls = c.failCalls;
    ScriptRunner runner(&db);
    std::vector<int> handled;
    if (c.answers) {
        runner.setOnError(
            [&](ScriptRunner& processor, int index, const qm::Error& e, ErrorAction& action) {
                EXPECT_EQ(&processor, &runner);
                // The action arrives set to eaFail, so a handler that leaves it alone ends the run
                // with the error.
                EXPECT_EQ(action, ErrorAction::eaFail);
                EXPECT_EQ(e.kind(), qm::kind::Database);
                // A failing execution is recorded before it throws, so the count is already its
                // own number.
                EXPECT_EQ(e.message(),
                          QStringLiteral("failure of execution %1").arg(db.executed.size()));
                // All the batches are cut before the first is executed: even a failure of the
                // first sees three.
                EXPECT_EQ(processor.batchCount(), 3);
                // A prefix test, because the executed text ends in CR LF while the last batch, as
                // kept, has no line end.
                EXPECT_TRUE(db.executed.back().startsWith(processor.batchText(index)));
                // The answers are used in turn and start over when they run out, so a single
                // kRetry answers every failure. A row's list must not be empty, as its size is the
                // divisor.
                action = (*c.answers)[handled.size() % c.answers->size()];
                handled.push_back(index);
            });
    }
    runner.setScript({"a", "GO", "b", "GO", "c"});
    QString thrown;
    try {
        runner.run();
    } catch (const qm::DatabaseError& e) {
        // text() puts the class name before the message, which is why the expected strings start
        // with "EZSQLException: ".
        thrown = e.text();
    }
    EXPECT_EQ(db.executed, c.executed);
    EXPECT_EQ(handled, c.handledIndexes);
    EXPECT_EQ(thrown, c.thrown);
    EXPECT_EQ(runner.batchCount(), 3);  // still readable after the run
}

// These must stay above kActionCases: objects at namespace scope in one file are initialised in
// the order they are defined, and the rows copy these values.
const QByteArray A = "a\r\n", B = "b\r\n", C = "c\r\n";
const auto kFail = ErrorAction::eaFail;
const auto kAbort = ErrorAction::eaAbort;
const auto kSkip = ErrorAction::eaSkip;
const auto kRetry = ErrorAction::eaRetry;

// In "RetryUntilItSucceeds" A is execution 1, B fails as 2 and 3 and succeeds as 4, and C is 5, so
// the handler hears of index 1 twice. In "RetryThenFail" C fails as 3 and is retried, then fails
// as 4, and it is that second failure the caller gets.
const ActionCase kActionCases[] = {
    {"AllSucceed", {}, std::vector{kFail}, {A, B, C}, {}, ""},
    {"NoHandlerFirstFailureEnds",
     {2},
     std::nullopt,
     {A, B},
     {},
     "EZSQLException: failure of execution 2"},
    {"FailRaisesSameMessage",
     {2},
     std::vector{kFail},
     {A, B},
     {1},
     "EZSQLException: failure of execution 2"},
    {"AbortEndsQuietly", {1}, std::vector{kAbort}, {A}, {0}, ""},
    {"SkipGoesOn", {1, 3}, std::vector{kSkip}, {A, B, C}, {0, 2}, ""},
    {"RetryUntilItSucceeds", {2, 3}, std::vector{kRetry}, {A, B, B, B, C}, {1, 1}, ""},
    {"RetryThenFail",
     {3, 4},
     std::vector{kRetry, kFail},
     {A, B, C, C},
     {2, 2},
     "EZSQLException: failure of execution 4"},
    {"RetryThenSkip", {1, 2}, std::vector{kRetry, kSkip}, {A, A, B, C}, {0, 0}, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, ErrorActions, testing::ValuesIn(kActionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A NUL byte would end the batch for the client library, which takes C strings: such a batch is
// never sent and fails through the handler, naming the line (from 1, within the batch).
struct NulCase {
    const char* name;
    // Split at LF into the runner's lines, so the GO lines and the NUL bytes keep their places.
    std::string script;
    std::vector<QByteArray> executed;
    int index;  // of the refused batch
    int line;
};

class NulBatches : public testing::TestWithParam<NulCase> {};

TEST_P(NulBatches, AreRefusedAndTheRunGoesOn) {
    const NulCase& c = GetParam();
    RecordingExecutor db;
    ScriptRunner runner(&db);
    std::vector<std::pair<int, QString>> handled;
    runner.setOnError([&](ScriptRunner&, int index, const qm::Error& e, ErrorAction& action) {
        handled.emplace_back(index, e.text());
        action = ErrorAction::eaSkip;
    });
    runner.setScript(QString::fromUtf8(bytes(c.script)).split(u'\n'));
    runner.run();
    // The refused batch is absent here, and the batches around it are still sent because the
    // handler skips.
    EXPECT_EQ(db.executed, c.executed);
    const QString message =
        QStringLiteral("EZSQLException: Batch not sent: it holds a NUL byte at line %1.")
            .arg(c.line);
    EXPECT_EQ(handled, (std::vector<std::pair<int, QString>>{{c.index, message}}));
}

const NulCase kNulCases[] = {
    {"FirstLine", "select 'a\0b'\nGO\nselect 2"s, {"select 2\r\n"}, 0, 1},
    {"ThirdLineOfTheMiddleBatch",
     "select 1\nGO\n-- x\n\nselect '\0'\nselect 3\nGO\nselect 4"s,
     {"select 1\r\n", "select 4\r\n"},
     1,
     3},
    // Counted as whitespace: between two statements it stays in the batch.
    {"BetweenStatementsOfTheTail", "select 1\nGO\nselect 2\n\0select 3"s, {"select 1\r\n"}, 1, 2},
    // At either end of a batch it is not trimmed away as whitespace.
    {"AtTheStartOfABatch", "\0select 1\nGO\nselect 2"s, {"select 2\r\n"}, 0, 1},
    {"AtTheEndOfTheTail", "select 1\nGO\nselect 2\n\0"s, {"select 1\r\n"}, 1, 2},
    {"AloneBetweenTwoGo",
     "select 1\nGO\n\0\nGO\nselect 2"s,
     {"select 1\r\n", "select 2\r\n"},
     1,
     2},
};

INSTANTIATE_TEST_SUITE_P(Table, NulBatches, testing::ValuesIn(kNulCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NulBatches, WithoutHandlerTheRunEndsThere) {
    RecordingExecutor db;
    ScriptRunner runner(&db);
    // The explicit length carries the text past its NUL, where a C string would end.
    runner.setScript({QStringView(u"select '\0'", 11).toString(), "GO", "select 2"});
    try {
        runner.run();
        FAIL() << "run returned";
    } catch (const qm::DatabaseError& e) {
        EXPECT_EQ(e.message(), "Batch not sent: it holds a NUL byte at line 1.");
    }
    // The second batch is not sent either: with no handler the refusal ends the run as a failed
    // execution would.
    EXPECT_TRUE(db.executed.empty());
}

// Executors that fail with something other than a database error.
class ThrowingExecutor : public qm::BatchExecutor {
public:
    explicit ThrowingExecutor(bool plainStd) : m_plainStd(plainStd) {}
    void open() override {}
    // Throws either a standard exception or a plain qm::Error, neither of them the DatabaseError
    // that run() is expected to give its caller.
    void execute(const QByteArray&) override {
        if (m_plainStd) {
            throw std::runtime_error("socket closed");
        }
        throw qm::Error(qm::kind::Library, QStringLiteral("socket closed"));
    }

private:
    bool m_plainStd;
};

// Whatever execute() throws here, the handler sees the bare message and the caller catches a
// DatabaseError. The handler leaves the action at its preset eaFail, so the run ends after the
// first failure.
TEST(ScriptRunnerRun, OtherErrorsArePassedOnAsDatabaseErrors) {
    for (bool plainStd : {false, true}) {
        ThrowingExecutor db(plainStd);
        ScriptRunner runner(&db);
        QString seen;
        runner.setOnError(
            [&](ScriptRunner&, int, const qm::Error& e, ErrorAction&) { seen = e.message(); });
        runner.setScript({"select 1"});
        try {
            runner.run();
            FAIL() << "run returned";
        } catch (const qm::DatabaseError& e) {
            EXPECT_EQ(e.text(), "EZSQLException: socket closed");
        }
        EXPECT_EQ(seen, "socket closed");
    }
}

}  // namespace

namespace {

// Stops the way the connection does when a stop is seen before a batch leaves.
class StopBeforeExecutor : public RecordingExecutor {
public:
    // executed.size() + 1 is the number of the execution about to start. The check comes before
    // the recording, so a stopped batch does not count as executed; a stopAt of 0 never matches.
    void execute(const QByteArray& utf8Text) override {
        if (static_cast<int>(executed.size()) + 1 == stopAt) {
            throw qm::StopBeforeBatchError(QStringLiteral("stopped before the next batch"));
        }
        RecordingExecutor::execute(utf8Text);
    }
    int stopAt = 0;  // 1-based number of the execution stopped before it leaves
};

// The hook before the first batch runs once, just before the first batch that is sent (a batch
// refused for a NUL byte is not); what it throws ends the run as no failed batch; a stop before
// the first batch leaves the run with nothing sent.
TEST(ScriptRunnerRun, BeforeFirstBatchHookAndWhatWasSent) {
    StopBeforeExecutor db;
    ScriptRunner runner(&db);
    std::vector<size_t> hookSaw;  // batches executed when the hook ran
    runner.setBeforeFirstBatch([&] { hookSaw.push_back(db.executed.size()); });
    runner.setOnError(
        [](ScriptRunner&, int, const qm::Error&, ErrorAction& a) { a = ErrorAction::eaSkip; });
    runner.setScript(
        {QStringView(u"select '\0'", 11).toString(), "GO", "select 2", "GO", "select 3"});
    runner.run();
    // A single entry of 0 proves two things: the hook ran once, and nothing had been executed by
    // then. The refused first batch did not trigger it.
    EXPECT_EQ(hookSaw, std::vector<size_t>{0});
    EXPECT_TRUE(runner.anyBatchSent());
    EXPECT_EQ(db.executed, (std::vector<QByteArray>{"select 2\r\n", "select 3\r\n"}));

    // Stopped at 1, nothing has left; stopped at 2, "select 1" has already gone, so the run counts
    // as having sent something.
    const struct {
        int stopAt;
        bool sent;
    } stops[] = {{1, false}, {2, true}};
    for (const auto& c : stops) {
        SCOPED_TRACE(c.stopAt);
        StopBeforeExecutor stopping;
        stopping.stopAt = c.stopAt;
        ScriptRunner again(&stopping);
        again.setScript({"select 1", "GO", "select 2"});
        // Caught through StopError, the base that StopBeforeBatchError shares with other stops a
        // caller may want to handle alike.
        EXPECT_THROW(again.run(), qm::StopError);
        EXPECT_EQ(again.anyBatchSent(), c.sent);
    }

    RecordingExecutor plain;
    ScriptRunner failing(&plain);
    int handled = 0;
    failing.setOnError([&](ScriptRunner&, int, const qm::Error&, ErrorAction& a) {
        ++handled;
        a = ErrorAction::eaSkip;
    });
    // Throws the same type a failed batch gives, with a handler that would skip it. That the error
    // still reaches the caller shows that the hook is not treated as part of a batch.
    failing.setBeforeFirstBatch([] { throw qm::DatabaseError(QStringLiteral("journal")); });
    failing.setScript({"select 1"});
    EXPECT_THROW(failing.run(), qm::DatabaseError);
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(plain.executed.empty());
    EXPECT_FALSE(failing.anyBatchSent());
}

}  // namespace
