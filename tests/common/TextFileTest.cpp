#include <gtest/gtest.h>

#include "TempFolder.h"
#include "common/Error.h"
#include "common/TextFile.h"

namespace qm {
namespace {

using test::TempFolder;

struct ReadCase {
    const char* name;
    QByteArray bytes;
    QStringList lines;
};

class TextReadingRule : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TextReadingRule, GivesTheExpectedLines) {
    const ReadCase& c = GetParam();
    TempFolder dir;
    const QString path = dir.write(QStringLiteral("list.patch"), c.bytes);
    EXPECT_EQ(readTextLines(path), c.lines);
}

QByteArray bytes(const char* data, qsizetype size) {
    return QByteArray(data, size);
}

const ReadCase kReadCases[] = {
    {"EmptyFileHasNoLines", "", {}},
    {"LastLineWithoutEnd", "a\r\nb", {"a", "b"}},
    {"CrLf", "a\r\nb\r\n", {"a", "b"}},
    {"LoneCr", "a\rb\r", {"a", "b"}},
    {"LoneLf", "a\nb\n", {"a", "b"}},
    {"MixedEndsGiveSameLines", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
    {"LfCrIsTwoEnds", "a\n\rb", {"a", "", "b"}},
    {"EmptyLinesKept", "a\r\n\r\n\nb\r\n", {"a", "", "", "b"}},
    {"SingleLineEnd", "\n", {""}},
    {"BlanksKept", "  a \t\r\n", {"  a \t"}},
    {"Utf8WithoutMark", "n\xC3\xA3o\n", {QStringLiteral("não")}},
    {"Utf8MarkDropped",
     "\xEF\xBB\xBF"
     "x.sql\r\ny.sql\r\n",
     {"x.sql", "y.sql"}},
    {"SecondUtf8MarkIsText", "\xEF\xBB\xBF\xEF\xBB\xBFx", {QStringLiteral("\uFEFFx")}},
    {"SecondUtf16MarkIsText", bytes("\xFF\xFE\xFF\xFEx\0", 6), {QStringLiteral("\uFEFFx")}},
    {"Utf8MarkOnly", "\xEF\xBB\xBF", {}},
    {"Utf16LeMark",
     bytes("\xFF\xFE"
           "a\0\r\0\n\0\xE3\0"
           "b\0",
           12),
     {"a", QStringLiteral("ãb")}},
    {"Utf16BeMark", bytes("\xFE\xFF\0a\0\n\0b", 8), {"a", "b"}},
    {"Utf16LeOddLengthEndsInReplacement",
     bytes("\xFF\xFE"
           "a\0b",
           5),
     {QStringLiteral("a\uFFFD")}},
    {"Utf16LeMarkOnly", "\xFF\xFE", {}},
    {"NulBytesStayInTheLine", bytes("a\0b\n", 4), {QStringView(u"a\0b", 3).toString()}},
    {"InvalidUtf8BecomesReplacement",
     "a\xFF"
     "b\n",
     {QStringLiteral("a\uFFFDb")}},
    {"Utf8MarkNotAtStartIsText",
     "a\n\xEF\xBB\xBF"
     "b",
     {"a", QStringLiteral("\uFEFFb")}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TextReadingRule, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextReadingRule, JoiningTheLinesNeverKeepsALineEnd) {
    const QStringList lines = splitLines(QStringLiteral("x\r\r\n\n\ry\r"));
    EXPECT_EQ(lines, (QStringList{"x", "", "", "", "y"}));
}

TEST(OpeningRule, MissingFileGivesTheOpenError) {
    TempFolder dir;
    const QString path = dir.path(QStringLiteral("absent.sql"));
    try {
        readTextLines(path);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), QStringLiteral("EFOpenError"));
        EXPECT_EQ(
            e.message(),
            QStringLiteral("Unable to open file \"%1\": No such file or directory").arg(path));
        EXPECT_EQ(e.text(), QStringLiteral("EFOpenError: ") + e.message());
    }
}

TEST(OpeningRule, FolderCannotBeOpened) {
    TempFolder dir;
    const QString path = dir.mkdir(QStringLiteral("old.patch"));
    try {
        InputFile file(path);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), QStringLiteral("EFOpenError"));
        EXPECT_EQ(e.message(),
                  QStringLiteral("Unable to open file \"%1\": Is a directory").arg(path));
    }
}

TEST(OpeningRule, NameWithNulNeverOpensAShorterName) {
    TempFolder dir;
    dir.write(QStringLiteral("a"), "content");
    const QString path = dir.path(QStringView(u"a\0b", 3).toString());
    EXPECT_THROW(InputFile file(path), Error);
}

TEST(OpeningRule, UnreadableFileGivesTheOpenError) {
    TempFolder dir;
    const QString path = dir.write(QStringLiteral("locked.sql"), "x");
    QFile::setPermissions(path, QFileDevice::Permissions());
    if (QFile(path).open(QIODevice::ReadOnly)) {
        GTEST_SKIP() << "running with rights that ignore file permissions";
    }
    try {
        InputFile file(path);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Unable to open file \"%1\": Permission denied").arg(path));
    }
}

}  // namespace
}  // namespace qm
