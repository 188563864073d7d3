// The texts the tracking store sends and shows: the bootstrap script, the quoting of names
// and fingerprints, and the recorded time.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QVariant>
#include <cstdlib>

#include "TdsTestServer.h"
#include "runner/ScriptRunner.h"
#include "session/connection/Connection.h"
#include "session/connection/Query.h"
#include "session/tracking/TrackingSql.h"
#include "session/tracking/TrackingStore.h"

namespace qm {
namespace {

// The recorded time follows the regional settings; pin them before Qt reads them.
const bool kLocalePinned = [] {
    // Runs while this file's globals are initialised, ahead of the test bodies; the bool only
    // gives the lambda a place to run. The final 1 overwrites a value the environment already
    // holds, and LC_ALL outranks LANG, so the locale of the machine running the tests does not
    // change the date texts. RecordedTime asserts that the pinning took hold.
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("LANG", "C.UTF-8", 1);
    return true;
}();

// Spelled out apart from the store, so a change to its script shows up as a difference here. Three
// leading lines are followed by a block per table of 19 lines plus its columns: 3 + (19 + 4) + (19
// + 3) = 48. The empty strings are lines of the script too; dropping one shifts the fixed indexes
// the tests use.
QStringList expectedBootstrap() {
    const QString t3 = QStringLiteral("   ");
    const QString tab = QStringLiteral("\t");
    QStringList lines;
    // Appends to the captured list, so the order of the calls is the order of the tables in the
    // script. The columns bring their own commas, since the last one has none.
    auto block = [&](const QString& table, const QStringList& columns) {
        lines << QStringLiteral(
                     "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = "
                     "N'%1')")
                     .arg(table)
              << QStringLiteral("BEGIN") << QString()
              << t3 + QStringLiteral(
                          "/****** Object:  Table [dbo].[%1]    Script Date: 10/02/2022 "
                          "22:35:31 ******/")
                          .arg(table)
              << t3 + QStringLiteral("SET ANSI_NULLS ON") << QString()
              << t3 + QStringLiteral("SET QUOTED_IDENTIFIER ON") << QString()
              << t3 + QStringLiteral("SET ANSI_PADDING ON") << QString()
              << t3 + QStringLiteral("CREATE TABLE [dbo].[%1](").arg(table);
        for (const QString& column : columns) {
            lines << tab + column;
        }
        // The 1 in the constraint's name goes in as %2: written straight after %1 it would read as
        // marker %11. For tQuillmark the result is [DF_tQuillmark1_datahora], while the journal's
        // constraint has no such digit.
        lines << t3 + QStringLiteral(") ON [PRIMARY]") << QString()
              << t3 + QStringLiteral("SET ANSI_PADDING OFF") << QString()
              << t3 + QStringLiteral(
                          "ALTER TABLE [dbo].[%1] ADD  CONSTRAINT [DF_%1%2_datahora]  "
                          "DEFAULT (getdate()) FOR [datahora]")
                          .arg(table, QStringLiteral("1"))
              << QString() << QStringLiteral("END") << QString();
    };
    lines << QStringLiteral("USE [dbVantorel]") << QStringLiteral("GO") << QString();
    block(QStringLiteral("tQuillmark"), {QStringLiteral("[id] [int] IDENTITY(1,1) NOT NULL,"),
                                         QStringLiteral("[patchfile] [varchar](128) NULL,"),
                                         QStringLiteral("[md5] [varchar](50) NULL,"),
                                         QStringLiteral("[datahora] [datetime] NULL")});
    block(QStringLiteral("tPatchVer"),
          {QStringLiteral("[id] [int] IDENTITY(1,1) NOT NULL,"),
           QStringLiteral("[patchver] [int] NULL,"), QStringLiteral("[datahora] [datetime] NULL")});
    return lines;
}

// The run journal's table, created after the two tracking tables, which stay as they were.
QStringList expectedJournal() {
    // Without the blank lines the older blocks have inside them; only the last entry is empty. The
    // two COL_LENGTH checks stand after END, so they are reached whether or not the table was just
    // created, and on a fresh table both find their column and add nothing.
    return {
        QStringLiteral("IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = "
                       "N'tPatchJournal')"),
        QStringLiteral("BEGIN"),
        QStringLiteral("   SET ANSI_NULLS ON"),
        QStringLiteral("   SET QUOTED_IDENTIFIER ON"),
        QStringLiteral("   SET ANSI_PADDING ON"),
        QStringLiteral("   CREATE TABLE [dbo].[tPatchJournal]("),
        QStringLiteral("\t[id] [int] IDENTITY(1,1) NOT NULL,"),
        QStringLiteral("\t[patchfile] [varchar](128) NULL,"),
        QStringLiteral("\t[md5] [varchar](50) NULL,"),
        QStringLiteral("\t[datahora] [datetime] NULL,"),
        QStringLiteral("\t[workstation] [nvarchar](128) NULL,"),
        QStringLiteral("\t[account] [nvarchar](128) NULL,"),
        QStringLiteral("\t[logfile] [nvarchar](400) NULL,"),
        QStringLiteral("\t[closed] [datetime] NULL,"),
        QStringLiteral("\t[resolvedby] [nvarchar](260) NULL,"),
        QStringLiteral("\t[patchset] [nvarchar](260) NULL,"),
        QStringLiteral("\t[notstarted] [bit] NULL"),
        QStringLiteral("   ) ON [PRIMARY]"),
        QStringLiteral("   SET ANSI_PADDING OFF"),
        QStringLiteral("   ALTER TABLE [dbo].[tPatchJournal] ADD  CONSTRAINT "
                       "[DF_tPatchJournal_datahora]  DEFAULT (getdate()) FOR [datahora]"),
        QStringLiteral("END"),
        // A table made by an earlier release gets the columns it lacks; its rows keep them null.
        QStringLiteral("IF COL_LENGTH(N'dbo.tPatchJournal', N'patchset') IS NULL"),
        QStringLiteral("   ALTER TABLE [dbo].[tPatchJournal] ADD [patchset] [nvarchar](260) NULL"),
        QStringLiteral("IF COL_LENGTH(N'dbo.tPatchJournal', N'notstarted') IS NULL"),
        QStringLiteral("   ALTER TABLE [dbo].[tPatchJournal] ADD [notstarted] [bit] NULL"),
        QString(),
    };
}

TEST(BootstrapScript, IsTheFortyEightLinesWithTheirIndentsThenTheJournal) {
    const QStringList actual = TrackingStore::bootstrapScript();
    const QStringList expected = expectedBootstrap() + expectedJournal();
    // Checks the expected list itself, so that a slip in the helper is not taken for one in the
    // store. The next size check has to be fatal, because the loop indexes both lists by the same
    // i.
    ASSERT_EQ(expectedBootstrap().size(), 48);
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].toStdString(), expected[i].toStdString()) << "line " << i + 1;
    }
    // The doubled blanks that a retyped line most easily loses.
    EXPECT_TRUE(
        actual[22].contains(QStringLiteral("ADD  CONSTRAINT [DF_tQuillmark1_datahora]  DEFAULT")));
    // Index 29 is the Object line of the second block: that block starts at 3 + 23 = 26 and its
    // comment is the fourth line. In the same way index 22 above is the first block's ALTER TABLE,
    // 3 + 11 + 4 columns + 4.
    EXPECT_TRUE(actual[29].contains(QStringLiteral("Object:  Table [dbo].[tPatchVer]    Script")));
}

// Run through the bootstrap runner, the script reaches the server as two batches: the USE line,
// then both blocks without the blank lines around them.
TEST(BootstrapScript, ReachesTheServerAsTwoBatches) {
    test::TdsTestServer server;
    Connection conn;
    conn.HostName = server.host();
    conn.Security.encryption = Encryption::Optional;  // the server offers none
    conn.Port = server.port();
    conn.User = server.options().user;
    conn.Password = server.options().password;
    conn.connect();
    // Counted after connecting, so that whatever the connection itself sent stays out of the
    // comparison.
    const qsizetype before = server.batches().size();

    ScriptRunner tQuillmark(&conn);
    tQuillmark.setScript(TrackingStore::bootstrapScript());
    tQuillmark.run();

    // The runner consumes GO as a separator. From the 74 expected lines, mid(3, 70) drops USE, GO
    // and the blank after them at the front and the one blank line at the end; the blank lines
    // between the two blocks stay in the batch. Each batch ends with its own CR LF, which join
    // does not add.
    const QStringList lines = expectedBootstrap() + expectedJournal();
    const QStringList sent = server.batches().mid(before);
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].toStdString(), "USE [dbVantorel]\r\n");
    EXPECT_EQ(sent[1].toStdString(),
              (lines.mid(3, lines.size() - 4).join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"))
                  .toStdString());
    EXPECT_TRUE(sent[1].startsWith(QStringLiteral("IF NOT EXISTS")));
    EXPECT_TRUE(sent[1].endsWith(QStringLiteral("[notstarted] [bit] NULL\r\n")));

    // The journal's columns as the server made them; a second run changes nothing.
    Query query(conn);
    query.addSQL(QStringLiteral("select * from tPatchJournal"));
    query.Open();
    EXPECT_EQ(query.columnNames(),
              (QStringList{"id", "patchfile", "md5", "datahora", "workstation", "account",
                           "logfile", "closed", "resolvedby", "patchset", "notstarted"}));
    query.Close();
    tQuillmark.run();
    query.Open();
    EXPECT_EQ(query.RecordCount(), 0);
}

// Both texts are UTF-8. A value with a NUL cannot be given here, as fromUtf8 on a plain pointer
// stops at the first one; the nchar test below builds its strings from QChar instead.
struct LiteralCase {
    const char* value;
    const char* literal;
};

class TextLiteral : public testing::TestWithParam<LiteralCase> {};

TEST_P(TextLiteral, DoublesSingleQuotesOnly) {
    EXPECT_EQ(textLiteral(QString::fromUtf8(GetParam().value)).toStdString(), GetParam().literal);
}

// Each quote of the value becomes two inside the delimiting pair: a''b' has two and then one,
// which gives four and then two, and the closing delimiter makes the last run three. Backslashes,
// double quotes, brackets and %1 come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Values, TextLiteral,
    testing::Values(LiteralCase{"s1.sql", "N's1.sql'"}, LiteralCase{"", "N''"},
                    LiteralCase{"d'Ávila.sql", "N'd''Ávila.sql'"}, LiteralCase{"'", "N''''"},
                    LiteralCase{"a''b'", "N'a''''b'''"},
                    LiteralCase{"x'; drop table tQuillmark --", "N'x''; drop table tQuillmark --'"},
                    LiteralCase{"back\\slash \"dq\" [b] %1 ;", "N'back\\slash \"dq\" [b] %1 ;'"},
                    LiteralCase{"0CC175B9C0F1B6A831C399E269772661",
                                "N'0CC175B9C0F1B6A831C399E269772661'"}));

// A NUL would end the command's text at the library, half a surrogate pair has no UTF-8 form:
// each goes as nchar(code), the rest as before; a whole pair goes as it is.
TEST(TextLiteral, CharactersTheCommandCannotCarryGoAsNchar) {
    const QChar nul(u'\0');
    // The text is cut at each such character and the pieces are joined with +, empty pieces
    // included, so two NULs alone give three N'' around two nchar(0). The codes are decimal:
    // 0xD800 is 55296 and 0xDC00 is 56320.
    const struct {
        QString value;
        QString literal;
    } cases[] = {
        {QStringLiteral("bad") + nul + QStringLiteral("name's.sql"),
         QStringLiteral("N'bad' + nchar(0) + N'name''s.sql'")},
        {QString(nul) + nul, QStringLiteral("N'' + nchar(0) + N'' + nchar(0) + N''")},
        {QStringLiteral("x") + QChar(0xD800), QStringLiteral("N'x' + nchar(55296) + N''")},
        {QString(QChar(0xDC00)) + QStringLiteral("'"),
         QStringLiteral("N'' + nchar(56320) + N''''")},
        {QString::fromUtf8("pair \xF0\x9F\x98\x80.sql"),
         QString::fromUtf8("N'pair \xF0\x9F\x98\x80.sql'")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textLiteral(c.value), c.literal);
    }
}

struct TimeCase {
    QVariant datahora;
    const char* text;
};

class RecordedTime : public testing::TestWithParam<TimeCase> {};

TEST_P(RecordedTime, ShortDateAndLongTimeUnlessMidnight) {
    // The expected texts hold only in the C locale; if something read the settings before they
    // were pinned, this stops the case with a clear cause instead of a puzzling date.
    ASSERT_EQ(QLocale::system().name(), QStringLiteral("C"));
    EXPECT_EQ(TrackingStore::recordedTimeText(GetParam().datahora).toStdString(), GetParam().text);
}

// A null value gives an empty text. One second past midnight is enough to show the time, as the
// 1999 case has it, while 997 milliseconds are not.
INSTANTIATE_TEST_SUITE_P(
    Values, RecordedTime,
    testing::Values(
        TimeCase{QVariant(), ""},
        TimeCase{QVariant(QDateTime(QDate(2024, 3, 7), QTime(13, 5, 9))), "7 Mar 2024 13:05:09"},
        TimeCase{QVariant(QDateTime(QDate(2024, 3, 7), QTime(0, 0, 0))), "7 Mar 2024"},
        // Only hours, minutes and seconds decide; the milliseconds of a datetime do not.
        TimeCase{QVariant(QDateTime(QDate(2024, 3, 7), QTime(0, 0, 0, 997))), "7 Mar 2024"},
        TimeCase{QVariant(QDateTime(QDate(1999, 12, 31), QTime(0, 0, 1))), "31 Dec 1999 00:00:01"},
        TimeCase{QVariant(QDateTime(QDate(2022, 10, 2), QTime(23, 59, 59))),
                 "2 Oct 2022 23:59:59"}));

}  // namespace
}  // namespace qm
