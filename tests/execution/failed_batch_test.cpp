// A failed batch of a run is counted, logged with its text and the server's error, told to the
// observer, and skipped.
#include <gtest/gtest.h>

#include <QStringList>

#include "common/Error.h"
#include "common/RunLog.h"
#include "common/TextLines.h"
#include "execution/FailedBatch.h"
#include "execution/PatchRunObserver.h"
#include "runner/BatchCutter.h"
#include "runner/ScriptRunner.h"

namespace qm {
namespace {

struct BatchesSeen : PatchRunObserver {
    void scriptStarting(int) override {}
    void scriptAlreadyApplied(int) override {}
    void scriptEnded(int, bool, bool) override {}
    void batchFailed(int batch, const QString& error) override {
        failed << QStringLiteral("%1 %2").arg(batch).arg(error);
    }
    QStringList failed;
};

TEST(FailedBatchTest, EachFailureIsCountedLoggedToldAndSkipped) {
    LoadedScript script;
    script.text = QByteArrayLiteral("select 1\r\nGO\r\nselect * from missing_table\r\nGO\r\n");
    script.batches = cutBatches(script.text);
    ScriptRunner runner;
    runner.adopt(std::move(script));
    MemoryLines lines;
    RunLog log(lines, [] { return QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)); });
    int32_t errors = 1;
    BatchesSeen seen;
    const DatabaseError e(QStringLiteral("Invalid object name 'missing_table'."));
    ErrorAction action = ErrorAction::eaFail;
    FailedBatch(log, errors, &seen)(runner, 1, e, action);
    EXPECT_EQ(action, ErrorAction::eaSkip);
    EXPECT_EQ(errors, 2);
    const QString all = lines.lines().join(u'\n');
    EXPECT_TRUE(all.contains(QStringLiteral("select * from missing_table"))) << all.toStdString();
    EXPECT_FALSE(all.contains(QStringLiteral("select 1"))) << all.toStdString();
    EXPECT_TRUE(all.contains(e.text())) << all.toStdString();
    EXPECT_EQ(seen.failed, QStringList{QStringLiteral("1 ") + e.text()});

    // Nobody listening: still counted and logged.
    action = ErrorAction::eaFail;
    FailedBatch(log, errors, nullptr)(runner, 0, e, action);
    EXPECT_EQ(errors, 3);
    EXPECT_EQ(action, ErrorAction::eaSkip);
    EXPECT_TRUE(lines.lines().join(u'\n').contains(QStringLiteral("select 1")));
}

}  // namespace
}  // namespace qm
