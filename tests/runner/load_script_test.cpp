/*
 * Checks how a script file becomes the runner's text: its encoding is settled from a leading mark
 * or from the bytes, the content turned into UTF-8, and every line ended with CR LF. The table
 * covers files that load; the tests after it cover a load that fails, which must leave the
 * previous script in place, and a loaded script run through to the executor.
 */
#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>

#include <string>

#include "RecordingExecutor.h"
#include "runner/ScriptRunner.h"

using namespace std::string_literals;

namespace {

struct LoadCase {
    const char* name;
    std::string file;
    std::string text;  // the script text after loading
};

class LoadFromFile : public testing::TestWithParam<LoadCase> {
protected:
    // The file is closed, and so flushed, when the QFile goes out of scope at return; the caller
    // can then read the full content from the path.
    QString write(const QByteArray& content) {
        const QString path = m_dir.filePath(QStringLiteral("script.sql"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    QTemporaryDir m_dir;
};

TEST_P(LoadFromFile, ReplacesScriptWithTheFileLines) {
    const LoadCase& c = GetParam();
    qm::ScriptRunner runner;
    // A line already present shows that loading replaces the script instead of adding to it, also
    // for an empty file.
    runner.setScript({"old line"});
    runner.loadFromFile(write(bytes(c.file)));
    EXPECT_EQ(runner.scriptText(), bytes(c.text));
}

// In "OneBadByteDecodesTheWholeFile" the byte C3 before "(" is not valid UTF-8, so the whole file
// is read as Windows-1252: C3 becomes C3 83, FF becomes C3 BF and 80 becomes the euro sign, E2 82
// AC. In the UTF-16 rows the last line has no break in the file and still gains CR LF.
const LoadCase kLoadCases[] = {
    {"EmptyFile", "", ""},
    {"CrLfKept", "a\r\nb\r\n", "a\r\nb\r\n"},
    {"LastLineWithoutBreak", "a\r\nb", "a\r\nb\r\n"},
    {"LoneLfAndCr", "a\nb\rc\r\n", "a\r\nb\r\nc\r\n"},
    {"BlankLastLineKept", "a\n\n", "a\r\n\r\n"},
    {"Utf8MarkDropped", "\xEF\xBB\xBFselect 'caf\xC3\xA9'\n", "select 'caf\xC3\xA9'\r\n"},
    {"Utf16LeDecoded", "\xFF\xFEG\0O\0\n\0\xE9\0"s, "GO\r\n\xC3\xA9\r\n"},
    {"Utf16BeDecoded", "\xFE\xFF\0G\0O\0\r\0\n\0\xE9"s, "GO\r\n\xC3\xA9\r\n"},
    {"NulBytesKept", "a\0b\n"s, "a\0b\r\n"s},
    {"Utf8WithoutMarkUnchanged", "select 'a\xC3\xA7\xC3\xA3o \xE2\x82\xAC'\n",
     "select 'a\xC3\xA7\xC3\xA3o \xE2\x82\xAC'\r\n"},
    // Not UTF-8 and no mark: saved in the Windows code page, every byte decoded from it.
    {"AnsiDecoded", "select 'manuten\xE7\xE3o \x80'\r\n",
     "select 'manuten\xC3\xA7\xC3\xA3o \xE2\x82\xAC'\r\n"},
    {"OneBadByteDecodesTheWholeFile", "select '\xC3(\xFF\x80'\n",
     "select '\xC3\x83(\xC3\xBF\xE2\x82\xAC'\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, LoadFromFile, testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadScript, MissingFileLeavesScriptAsItWas) {
    QTemporaryDir dir;
    qm::ScriptRunner runner;
    runner.setScript({"select 1"});
    try {
        runner.loadFromFile(dir.filePath(QStringLiteral("missing.sql")));
        FAIL() << "loaded a missing file";
    } catch (const qm::Error& e) {
        // The kind tells a file that cannot be opened from one whose text cannot be converted.
        EXPECT_EQ(e.kind(), qm::kind::OpenFile);
    }
    EXPECT_EQ(runner.scriptText(), "select 1\r\n");
}

TEST(LoadScript, FolderIsNotAScript) {
    QTemporaryDir dir;
    qm::ScriptRunner runner;
    EXPECT_THROW(runner.loadFromFile(dir.path()), qm::Error);
}

// A mark followed by bytes it does not describe (here a Windows-1252 byte after a UTF-8 mark) is
// refused at loading, should the file have changed since the pending view was read: the script
// stays as it was and nothing reaches the executor.
TEST(LoadScript, MarkedTextThatDoesNotDecodeIsRefused) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("marked.sql"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\xEF\xBB\xBFselect '\xE9'\n");
    file.close();
    qm::test::RecordingExecutor db;
    qm::ScriptRunner runner(&db);
    runner.setScript({"select 1"});
    try {
        runner.loadFromFile(path);
        FAIL() << "loaded text that does not decode";
    } catch (const qm::Error& e) {
        EXPECT_EQ(e.kind(), qm::kind::Convert);
        EXPECT_TRUE(e.message().contains(path)) << e.text().toStdString();
        // The position counts from 0 at the start of the file, mark included: 3 bytes of mark and
        // 8 of "select '" put E9 at byte 11. The space after the number keeps 110 or 111 from
        // matching.
        EXPECT_TRUE(e.message().contains(QStringLiteral("byte 11 "))) << e.text().toStdString();
    }
    EXPECT_EQ(runner.scriptText(), "select 1\r\n");
    EXPECT_TRUE(db.executed.empty());
}

TEST(LoadScript, AnsiScriptReachesTheExecutorAsUtf8) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ansi.sql"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Neither E9 nor FF can stand here in UTF-8, so the file is decoded as Windows-1252. The
    // separator is in lower case and the last line is open.
    file.write("insert t values ('\xE9\xFF')\ngo\nselect 1");
    file.close();
    qm::test::RecordingExecutor db;
    qm::ScriptRunner runner(&db);
    runner.loadFromFile(path);
    runner.run();
    EXPECT_EQ(db.executed, (std::vector<QByteArray>{"insert t values ('\xC3\xA9\xC3\xBF')\r\n",
                                                    "select 1\r\n"}));
}

}  // namespace
