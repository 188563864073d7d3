/*
 * Checks that line ends are brought to CR LF and that such text is split back into lines. Each row
 * goes through the copying join, the in-place join and the test for already joined text, which
 * must agree with one another.
 */
#include "runner/LineBreaks.h"

#include <gtest/gtest.h>

#include <string>

#include "RecordingExecutor.h"

using namespace std::string_literals;

namespace {

struct JoinCase {
    const char* name;
    std::string text;
    std::string joined;
};

class JoinLines : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinLines, EveryLineEndsWithCrLf) {
    const JoinCase& c = GetParam();
    EXPECT_EQ(qm::joinLinesCrLf(bytes(c.text)), bytes(c.joined));
    // Text counts as joined exactly when joining would leave it unchanged.
    EXPECT_EQ(qm::isCrLfJoined(bytes(c.text)), c.text == c.joined);
    QByteArray inPlace = bytes(c.text);
    qm::joinLinesCrLfInPlace(inPlace);
    EXPECT_EQ(inPlace, bytes(c.joined));
}

// CR LF is one break, but "\n\r" is two and gives "\r\n\r\n". An open last line gains a break;
// empty text gains none.
const JoinCase kJoinCases[] = {
    {"Empty", "", ""},
    {"NoBreakGainsOne", "select 1", "select 1\r\n"},
    {"EndingWithCrLfUnchanged", "a\r\nb\r\n", "a\r\nb\r\n"},
    {"LoneLf", "a\nb\n", "a\r\nb\r\n"},
    {"LoneCr", "a\rb", "a\r\nb\r\n"},
    {"CrCrIsTwoBreaks", "a\r\rb", "a\r\n\r\nb\r\n"},
    {"LfCrIsTwoBreaks", "\n\r", "\r\n\r\n"},
    {"BlankLinesKept", "a\r\n\r\n", "a\r\n\r\n"},
    {"NulBytesKept", "a\0b"s, "a\0b\r\n"s},
    {"MixedBreaksAndLastLineOpen", "a\r\nb\nc\rd", "a\r\nb\r\nc\r\nd\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, JoinLines, testing::ValuesIn(kJoinCases),
                         [](const auto& info) { return std::string(info.param.name); });

// CR LF alone splits, so "b\nc" stays one line, and a final break adds no empty line.
TEST(SplitCrLfLines, GivesTheLinesBack) {
    EXPECT_EQ(qm::splitCrLfLines("a\r\n\r\nb\nc\r\n"), (QList<QByteArray>{"a", "", "b\nc"}));
    EXPECT_EQ(qm::splitCrLfLines("a\r\nb"), (QList<QByteArray>{"a", "b"}));
    EXPECT_TRUE(qm::splitCrLfLines("").isEmpty());
}

}  // namespace
