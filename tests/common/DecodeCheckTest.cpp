// The check that keeps a script whose text would not reach the server exactly from running.
#include <gtest/gtest.h>

#include <QStringEncoder>
#include <optional>

#include "common/DecodeCheck.h"
#include "common/TextFile.h"

namespace qm {
namespace {

struct DecodeCase {
    const char* name;
    QByteArray bytes;
    std::optional<qint64> badAt;
};

QByteArray raw(const char* data, qsizetype size) {
    return QByteArray(data, size);
}

const DecodeCase kCases[] = {
    {"UnmarkedUtf8", "update tA set tag = 'ação'", std::nullopt},
    {"UnmarkedWindows1252", "-- revis\xE3o 2\r\n", std::nullopt},
    {"Utf8MarkAndUtf8", "\xEF\xBB\xBFselect '\xC3\xA7\xF0\x9F\x98\x80'", std::nullopt},
    // The case seen: a file with a mark edited as "ANSI" text; E3 is followed by 'o'.
    {"Utf8MarkThenWindows1252Byte",
     "\xEF\xBB\xBFupdate tA set tag = 'changed'\r\n-- nota: revis\xE3o 2\r\nwhere tag = 'target'",
     48},
    {"Utf8MarkThenCutSequenceAtTheEnd", "\xEF\xBB\xBFselect 1 \xE2\x82", 12},
    {"Utf8MarkThenOverlongForm",
     "\xEF\xBB\xBF"
     "a\xC0\xAF",
     4},
    {"Utf8MarkThenEncodedSurrogate",
     "\xEF\xBB\xBF"
     "ab\xED\xA0\x80",
     5},
    {"Utf8MarkThenAboveTheLastCodePoint", "\xEF\xBB\xBF\xF4\x90\x80\x80", 3},
    {"Utf8MarkThenLoneContinuation", "\xEF\xBB\xBFx\x80", 4},
    {"Utf8MarkAlone", "\xEF\xBB\xBF", std::nullopt},
    {"Utf16LEWithAPair", raw("\xFF\xFEs\0\x3D\xD8\x00\xDE", 8), std::nullopt},
    {"Utf16BEWithAPair", raw("\xFE\xFF\0s\xD8\x3D\xDE\x00", 8), std::nullopt},
    {"Utf16LEHighSurrogateAlone", raw("\xFF\xFEs\0\x3D\xD8x\0", 8), 4},
    {"Utf16LEHighSurrogateAtTheEnd", raw("\xFF\xFEs\0\x3D\xD8", 6), 4},
    {"Utf16BELowSurrogateAlone", raw("\xFE\xFF\0s\xDE\x00\0x", 8), 4},
    {"Utf16LETwoHighSurrogates", raw("\xFF\xFE\x3D\xD8\x3D\xD8\x00\xDE", 8), 2},
    {"Utf16LEOddFinalByte", raw("\xFF\xFEs\0q\0l", 7), 6},
    {"Utf16BEOddFinalByte", raw("\xFE\xFF\0s\0", 5), 4},
    {"Utf16LEMarkAndOneByte", raw("\xFF\xFE\x41", 3), 2},
    {"Utf16HighSurrogateBeforeAnOddByte", raw("\xFF\xFE\x3D\xD8x", 5), 2},
    {"TwoBytesWithoutMark", "ab", std::nullopt},
    {"Empty", "", std::nullopt},
};

class DecodeCheckTest : public ::testing::TestWithParam<DecodeCase> {};

// Whole, and fed in pieces cut at every position (as the fingerprint's read hands them over),
// the check finds the same first bad byte.
TEST_P(DecodeCheckTest, FindsTheFirstBadByteHoweverTheFileIsCut) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(firstUndecodableByte(c.bytes), c.badAt);
    for (qsizetype cut = 0; cut <= c.bytes.size(); ++cut) {
        for (qsizetype second = cut; second <= c.bytes.size(); ++second) {
            DecodeCheck check;
            check.add(QByteArrayView(c.bytes).first(cut));
            check.add(QByteArrayView(c.bytes).sliced(cut, second - cut));
            check.add(QByteArrayView(c.bytes).sliced(second));
            ASSERT_EQ(check.finish(), c.badAt) << "pieces cut at " << cut << " and " << second;
        }
    }
}

// Marked text that passes the check comes back byte for byte when its characters are encoded
// again as its mark names; text that fails does not, so the check refuses exactly the files the
// decoding would change.
TEST_P(DecodeCheckTest, PassesExactlyWhatDecodesWithoutChange) {
    const DecodeCase& c = GetParam();
    const struct {
        QByteArray mark;
        QStringEncoder::Encoding encoding;
    } forms[] = {{"\xFF\xFE", QStringEncoder::Utf16LE},
                 {"\xFE\xFF", QStringEncoder::Utf16BE},
                 {"\xEF\xBB\xBF", QStringEncoder::Utf8}};
    for (const auto& form : forms) {
        if (c.bytes.startsWith(form.mark)) {
            QStringEncoder encoder(form.encoding, QStringEncoder::Flag::Stateless);
            const QByteArray again = form.mark + QByteArray(encoder(decodeText(c.bytes)));
            EXPECT_EQ(again == c.bytes, !c.badAt.has_value()) << again.toHex().toStdString();
            return;
        }
    }
    EXPECT_FALSE(c.badAt.has_value()) << "text without a mark always decodes";
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeCheckTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm
