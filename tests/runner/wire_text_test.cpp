#include "runner/WireText.h"

#include <gtest/gtest.h>

#include <string>

#include "RecordingExecutor.h"
#include "runner/ScriptRunner.h"

using namespace std::string_literals;

namespace qm::test {
namespace {

// A backslash right before a line end would join two lines at the server: it is doubled, and
// nothing else is touched.
TEST(WireText, BackslashBeforeCrIsDoubled) {
    struct {
        QByteArray in;
        QByteArray out;
    } const cases[] = {
        {"a\\\r\nb", "a\\\\\r\nb"}, {"a\\\nb", "a\\\nb"}, {"a\\b\r", "a\\b\r"},
        {"\\\\\r", "\\\\\\\r"},     {"x\\", "x\\"},       {"'\\\r'\\\r", "'\\\\\r'\\\\\r"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeLineJoins(c.in), c.out) << c.in.toStdString();
        EXPECT_EQ(statementWireText(c.in), c.out) << c.in.toStdString();
    }
}

// A batch's lines end in CR LF before the joiners are looked for, so a backslash before a lone
// LF or CR, or at the end of an unfinished last line, is doubled too.
TEST(WireText, BatchLinesAreJoinedThenEscaped) {
    EXPECT_EQ(batchWireText("print 'x\\\ny'"), QByteArray("print 'x\\\\\r\ny'\r\n"));
    EXPECT_EQ(batchWireText("print 'x\\\ry'\r\n"), QByteArray("print 'x\\\\\r\ny'\r\n"));
    EXPECT_EQ(batchWireText("select 'a\\'"), QByteArray("select 'a\\'\r\n"));
    EXPECT_EQ(batchWireText("x\\"), QByteArray("x\\\\\r\n"));
}

// What the plan shows (scriptWireBatches) is what the runner hands its connection, byte for byte.
TEST(WireText, RunnerSendsTheBatchesThePlanShows) {
    const QByteArray script =
        "PRINT 'x\\\r\ny'\r\nGO\r\nselect 1\nGO 2 -- twice\r\n/* GO */ select '\\\r\nGO'\rselect 3\\"s
            .c_str();
    RecordingExecutor executor;
    ScriptRunner runner(&executor);
    runner.setScript(QString::fromUtf8(script).split(QStringLiteral("\r\n")));
    const std::vector<QByteArray> shown = runner.batchesToSend();
    runner.run();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(executor.executed, shown);
    EXPECT_EQ(shown.front(), QByteArray("PRINT 'x\\\\\r\ny'\r\n"));
    EXPECT_EQ(shown, scriptWireBatches(runner.scriptText()));
}

}  // namespace
}  // namespace qm::test
