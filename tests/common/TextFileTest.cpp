#include <gtest/gtest.h>

#include <QFile>
#include <QStringEncoder>

#include <chrono>
#include <functional>

#include "SpecialFiles.h"
#include "TempFolder.h"
#include "common/DiskPath.h"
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
    {"NotUtf8IsWindows1252",
     "006 manuten\xE7\xE3o.sql\r\n"
     "\x93x\x94 \x80 \x85\r\n",
     {QStringLiteral("006 manutenção.sql"), QStringLiteral("\u201Cx\u201D € …")}},
    // One bad byte decides for the whole file: valid sequences elsewhere are not kept as UTF-8.
    {"OneBadByteDecodesTheWholeFile", "caf\xC3\xA9\n\xE9", {QStringLiteral("cafÃ©"), "é"}},
    {"UndefinedWindows1252BytesAreC1Controls",
     "\x81\x8D\x8F\x90\x9D|\x9F\xFF",
     {QStringLiteral("\u0081\u008D\u008F\u0090\u009D|\u0178\u00FF")}},
    {"OverlongUtf8IsNotUtf8", "\xC0\xAF", {QStringLiteral("À¯")}},
    {"EncodedSurrogateIsNotUtf8", "\xED\xA0\x80", {QStringLiteral("í\u00A0€")}},
    {"SequenceCutAtTheEndIsNotUtf8", "a\xE2\x82", {QStringLiteral("a\u00E2\u201A")}},
    {"FourByteUtf8Kept", "\xF0\x9F\x98\x80", {QStringLiteral("\U0001F600")}},
    {"AboveTheLastCodePointIsNotUtf8", "\xF4\x90\x80\x80", {QStringLiteral("ô\u0090€€")}},
    // A mark says what the file is: bad bytes after a UTF-8 mark stay UTF-8 errors.
    {"Utf8MarkKeepsUtf8ForBadBytes",
     "\xEF\xBB\xBF"
     "a\xFF",
     {QStringLiteral("a\uFFFD")}},
    {"Utf8MarkNotAtStartIsText",
     "a\n\xEF\xBB\xBF"
     "b",
     {"a", QStringLiteral("\uFEFFb")}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TextReadingRule, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Check, BoundariesOfWellFormedUtf8) {
    const struct {
        const char* bytes;
        bool valid;
    } cases[] = {
        {"plain ascii", true},   {"\xC2\x80", true},          {"\xDF\xBF", true},
        {"\xE0\xA0\x80", true},  {"\xED\x9F\xBF", true},      {"\xEE\x80\x80", true},
        {"\xEF\xBF\xBF", true},  {"\xF0\x90\x80\x80", true},  {"\xF4\x8F\xBF\xBF", true},
        {"\x80", false},         {"\xC1\xBF", false},         {"\xE0\x9F\xBF", false},
        {"\xED\xBF\xBF", false}, {"\xF0\x8F\xBF\xBF", false}, {"\xF5\x80\x80\x80", false},
        {"\xC3(", false},        {"\xE2\x82", false},         {"\xFE", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << QByteArray(c.bytes).toHex().toStdString();
    }
}

// Valid UTF-8 is never decoded again; anything else comes back as the UTF-8 of its
// Windows-1252 characters, which is itself left alone from then on.
TEST(Utf8Check, ToUtf8KeepsValidTextAndConvertsTheRest) {
    const QByteArray valid("select 'manuten\xC3\xA7\xC3\xA3o'\r\n");
    EXPECT_EQ(decodeToUtf8(valid), valid);
    const QByteArray ansi("select 'manuten\xE7\xE3o' -- \x80\r\n");
    const QByteArray utf8 = decodeToUtf8(ansi);
    EXPECT_EQ(utf8, QByteArray("select 'manuten\xC3\xA7\xC3\xA3o' -- \xE2\x82\xAC\r\n"));
    EXPECT_EQ(decodeToUtf8(utf8), utf8);
}

// The conversion that works in the file's own buffer gives what the character decoder gives,
// for every byte.
TEST(Utf8Check, Windows1252InPlaceAgreesWithTheDecoderForEveryByte) {
    QByteArray all;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    EXPECT_EQ(decodeToUtf8(all), decodeWindows1252(all).toUtf8());
}

// UTF-16 is decoded in pieces; a surrogate pair across a piece's end stays one character, in
// both byte orders.
TEST(Utf8Check, Utf16PiecesNeverSplitASurrogatePair) {
    const qsizetype before = (qsizetype(8) << 20) / 2 - 1;  // code units ahead of the pair
    const QString text = QString(before, u'a') + QString::fromUtf8("\xF0\x9F\x98\x80") + u'b';
    const QByteArray expected = QByteArray(before, 'a') + "\xF0\x9F\x98\x80" + "b";
    for (const auto order : {QStringEncoder::Utf16LE, QStringEncoder::Utf16BE}) {
        QStringEncoder encoder(order, QStringEncoder::Flag::WriteBom);
        const QByteArray file = encoder(text);
        EXPECT_EQ(decodeToUtf8(file), expected);
    }
}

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

// Nothing but a regular file is read: a FIFO would block the reader until a writer comes and a
// device could be endless. Each one, also behind a link, fails at once as a file that cannot be
// opened.
TEST(OpeningRule, OnlyRegularFilesAreRead) {
    TempFolder dir;
    const struct {
        const char* name;
        std::function<void(const QString&)> make;
    } cases[] = {
        {"list.patch", test::makeFifo},
        {"socket.sql", test::makeSocket},
        {"zero.sql", [](const QString& path) { test::makeLink("/dev/zero", path); }},
        {"null.sql", [](const QString& path) { test::makeLink("/dev/null", path); }},
        {"linked.patch",
         [&dir](const QString& path) {
             test::makeFifo(dir.path(QStringLiteral("fifo")));
             test::makeLink(dir.path(QStringLiteral("fifo")), path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.path(QString::fromLatin1(c.name));
        c.make(path);
        const bool inTime = test::finishesWithin(
            std::chrono::seconds(5),
            [&] {
                try {
                    readTextLines(path);
                    ADD_FAILURE() << "read a file that is not a regular file";
                } catch (const Error& e) {
                    EXPECT_EQ(e.text(), QStringLiteral("EFOpenError: Unable to open file "
                                                       "\"%1\": Not a regular file")
                                            .arg(path));
                }
            },
            {path, dir.path(QStringLiteral("fifo"))});
        EXPECT_TRUE(inTime);
    }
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

// A script of the program folder is read only as the file it is: never through a link, wherever
// the link leads, and never from outside the folder, however its path gets there.
TEST(ReadFileWithin, RefusesLinksAndFilesOutsideTheFolder) {
    const TempFolder outside;
    const QString secret = outside.write(QStringLiteral("etc/x.sql"), "secret");
    const TempFolder dir;
    const QString app = dir.mkdir(QStringLiteral("app")) + u'/';
    dir.write(QStringLiteral("app/s/in.sql"), "in");
    ASSERT_TRUE(
        QFile::link(app + QStringLiteral("s/in.sql"), app + QStringLiteral("s/in-link.sql")));
    ASSERT_TRUE(QFile::link(secret, app + QStringLiteral("s/out-link.sql")));
    ASSERT_TRUE(
        QFile::link(outside.path(QStringLiteral("etc")), app + QStringLiteral("s/out-dir")));
    ASSERT_TRUE(QFile::link(app + QStringLiteral("s"), app + QStringLiteral("s/in-dir")));
    const FolderBounds folder(app);
    const struct {
        const char* name;
        const char* path;
        const char* refusal;  // null: read
    } cases[] = {
        {"a file of the folder", "s/in.sql", nullptr},
        {"through a folder link that stays inside", "s/in-dir/in.sql", nullptr},
        {"a link to a file of the folder", "s/in-link.sql", "é um link"},
        {"a link to a file outside", "s/out-link.sql", "é um link"},
        {"through a folder link to outside", "s/out-dir/x.sql", "leva para fora da pasta"},
        {"dot-dot to outside", "../../../../../../../../../../../", "leva para fora da pasta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString path = app + QString::fromUtf8(c.path);
        if (QByteArrayView(c.path).startsWith("../")) {
            path += QString(secret).remove(0, 1);
        }
        try {
            const QByteArray bytes = readFileWithin(path, folder);
            EXPECT_EQ(c.refusal, nullptr) << "read: " << bytes.toStdString();
            EXPECT_EQ(bytes, QByteArray("in"));
        } catch (const Error& e) {
            ASSERT_NE(c.refusal, nullptr) << e.text().toStdString();
            EXPECT_EQ(e.kind(), kind::OpenFile);
            EXPECT_TRUE(e.message().contains(QString::fromUtf8(c.refusal)))
                << e.text().toStdString();
        }
    }
    // Without the folder, a link is followed as before.
    EXPECT_EQ(readWholeFile(app + QStringLiteral("s/in-link.sql")), QByteArray("in"));
}

}  // namespace
}  // namespace qm
