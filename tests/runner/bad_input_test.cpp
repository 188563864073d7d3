// Hostile and huge scripts: each must be cut in one linear pass without recursion. A quadratic
// scan shows up here as a run that never finishes within the test time-out.
#include <gtest/gtest.h>

#include <string>

#include "RecordingExecutor.h"
#include "runner/BatchCutter.h"
#include "runner/ScriptRunner.h"

namespace {

QByteArray repeated(const QByteArray& piece, qsizetype times) {
    QByteArray out;
    out.reserve(piece.size() * times);
    for (qsizetype i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

constexpr qsizetype MB = 1024 * 1024;

TEST(BadInput, HundredMegabyteUnterminatedComment) {
    const QByteArray text =
        "select 1\r\n/*" + repeated("GO\r\n*/*", 100 * MB / 7).replace("*/", "*x");
    const qm::BatchList batches = qm::cutBatches(text);
    ASSERT_EQ(batches.count(), 1);
    // An equal size shows that the open comment is kept to its last byte.
    EXPECT_EQ(batches.size(0), text.size());
}

TEST(BadInput, MillionGoLines) {
    EXPECT_EQ(qm::cutBatches(repeated("GO\r\n", 1000000)).count(), 0);

    qm::test::RecordingExecutor db;
    qm::ScriptRunner runner(&db);
    QStringList lines;
    for (int i = 0; i < 1000000; ++i) {
        // Each GO ends one batch, so the last of the million has index 999999 and keeps the line
        // break before its GO.
        lines << QStringLiteral("x") << QStringLiteral("GO");
    }
    runner.setScript(lines);
    runner.run();
    EXPECT_EQ(runner.batchCount(), 1000000);
    EXPECT_EQ(runner.batchText(999999), "x\r\n");
    EXPECT_EQ(db.executed.size(), 1000000u);
}

TEST(BadInput, FiftyMegabyteSingleLine) {
    const QByteArray line = "select '" + QByteArray(50 * MB, 'a') + "'";
    qm::test::RecordingExecutor db;
    qm::ScriptRunner runner(&db);
    runner.setScript({QString::fromLatin1(line)});
    runner.run();
    ASSERT_EQ(db.executed.size(), 1u);
    // The line went in without a line break, yet the executed text ends in CR LF.
    EXPECT_EQ(db.executed[0], line + "\r\n");
}

// Texts that make a naive scanner look ahead to the end of the text at every unit.
struct HugeCase {
    const char* name;
    QByteArray piece;
    qsizetype times;
    int batches;
};

class HugeRepeats : public testing::TestWithParam<HugeCase> {};

TEST_P(HugeRepeats, CutInOnePass) {
    const HugeCase& c = GetParam();
    EXPECT_EQ(qm::cutBatches(repeated(c.piece, c.times)).count(), c.batches);
}

// Batch counts follow from the pieces. "--c", a lone CR, then GO gives one batch per copy, as the
// CR ends the comment. In "1GO " the GO is glued to an integer and never splits. DoubledQuotes
// holds one opening quote and an even number after it, which pair up and leave the string open.
// The explicit length 8 keeps the NUL inside the piece.
const HugeCase kHugeCases[] = {
    {"LineCommentsWithLoneCr", "--c\rGO\r", 4000000, 4000000},
    {"StarsInOpenComment", "/*" + QByteArray(20 * MB, '*'), 1, 1},
    {"DoubledQuotes", "'" + QByteArray(20 * MB, '\''), 1, 1},
    {"OpenBrackets", "[", 20 * MB, 1},
    {"ClosingBracketQuotes", "]]", 10 * MB, 1},
    {"InvalidUtf8AndNul", QByteArray("\xFF\x80\0\xC3\x80GO ", 8), 4 * MB, 4 * 1024 * 1024},
    {"DigitsBeforeGo", "1GO ", 4 * MB, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, HugeRepeats, testing::ValuesIn(kHugeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
