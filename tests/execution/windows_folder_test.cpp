// Release folders as Windows teams make them (ANSI text, "\" between folders, names in another
// letter case or not UTF-8, stray bytes), patched through the main window object with the real
// client library against the local TDS test server.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QRegularExpression>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FormFixture.h"
#include "QtPrinters.h"
#include "RecordingWindowOps.h"
#include "SpecialFiles.h"
#include "TdsTestServer.h"
#include "TempFolder.h"
#include "common/Error.h"
#include "common/TextLines.h"
#include "console/TForm1.h"
#include "session/connection/Connection.h"
#include "session/connection/Query.h"

using namespace std::string_literals;

namespace qm {
namespace {

using test::RecordingWindowOps;
using test::TdsTestServer;
using test::TempFolder;

// The fingerprint as recorded: MD5 of the raw bytes, upper-case hexadecimal.
QString md5Of(const QByteArray& bytes) {
    return QString::fromLatin1(
        QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}

class WindowsFolderTest : public test::FormFixture {
protected:
    // The error FormShow stops at, as the window shows it; nothing when the folder loads.
    std::optional<QString> showError() {
        try {
            show();
            return std::nullopt;
        } catch (const Error& e) {
            return e.text();
        }
    }

    void showLoginAndPatch() {
        ASSERT_EQ(showError(), std::nullopt);
        login();
        patch();
    }

    // Rows of a select, each row's columns joined with "|", read through a session of our own.
    QStringList rows(const QString& sql, const QStringList& columns) const {
        Connection conn;
        conn.HostName = server.host();
        conn.Security.encryption = Encryption::Optional;  // the server offers none
        conn.Port = server.port();
        conn.User = server.options().user;
        conn.Password = server.options().password;
        conn.connect();
        Query query(conn);
        query.addSQL(sql);
        query.Open();
        QStringList out;
        for (int i = 0; i < query.RecordCount(); ++i) {
            QStringList fields;
            for (const QString& column : columns) {
                fields << query.field(i, column).toString();
            }
            out << fields.join(u'|');
        }
        return out;
    }

    QStringList runBatches() const { return server.batches().mid(runStart); }

    // The log without timestamps.
    QStringList log() const {
        static const QRegularExpression stamp(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d -> "));
        QStringList out;
        for (QString line : memo1.lines()) {
            out << line.remove(stamp);
        }
        return out;
    }
};

TEST_F(WindowsFolderTest, AnsiScriptsBackslashesAndCaseDifferencesPatchEveryStatementIntact) {
    const QByteArray insertAnsi =
        "insert into tWin (origem, v, n) values ('ansi', 'manuten\xE7\xE3o', "
        "'manuten\xE7\xE3o')\r\n"
        "GO\r\n"
        "insert into tWin (origem, v, n) values ('ansi N', 'manuten\xE7\xE3o', "
        "N'manuten\xE7\xE3o')\r\n";
    const QByteArray insertUtf8 =
        "insert into tWin (origem, v, n) values ('utf8', 'manuten\xC3\xA7\xC3\xA3o', "
        "N'manuten\xC3\xA7\xC3\xA3o')\r\n";
    const QByteArray insertCase = "insert into tWin (origem, v, n) values ('case', 'x', N'x')\r\n";
    const QByteArray insertRaw =
        "insert into tWin (origem, v, n) values ('raw name', 'pe\xE7"
        "a', N'pe\xE7"
        "a')\r\n";
    const QByteArray create =
        "create table tWin (origem varchar(20), v varchar(40), n nvarchar(40))\r\n";
    // An ANSI list, its set folder in another case, one script in a subfolder written with "\".
    dir.write(
        QStringLiteral("01_base.patch"),
        "001 tabela.sql\r\n006 manuten\xE7\xE3o.sql\r\nsub\\002 nested.sql\r\nScript.SQL\r\n");
    dir.write(QStringLiteral("01_Base/001 tabela.sql"), create);
    dir.write(QStringLiteral("01_Base/006 manutenção.sql"), insertAnsi);
    dir.write(QStringLiteral("01_Base/Sub/002 nested.sql"), insertUtf8);
    dir.write(QStringLiteral("01_Base/script.sql"), insertCase);
    // A list file and folder whose names on disk are Windows-1252 bytes.
    dir.writeRaw(
        "02_pe\xE7"
        "as.patch",
        "pe\xE7"
        "a.sql\r\n");
    dir.writeRaw(
        "02_pe\xE7"
        "as/pe\xE7"
        "a.sql",
        insertRaw);

    showLoginAndPatch();

    EXPECT_TRUE(log().contains(QStringLiteral("Total de erros: 0")))
        << log().join(u'\n').toStdString();
    EXPECT_EQ(
        rows(QStringLiteral("select origem, v, n from dbVantorel.dbo.tWin"), {"origem", "v", "n"}),
        (QStringList{QStringLiteral("ansi|manutenção|manutenção"),
                     QStringLiteral("ansi N|manutenção|manutenção"),
                     QStringLiteral("utf8|manutenção|manutenção"), "case|x|x",
                     QStringLiteral("raw name|peça|peça")}));
    // The server's record of what it was sent: the characters of the ANSI file, whole.
    EXPECT_TRUE(runBatches().contains(
        QStringLiteral("insert into tWin (origem, v, n) values ('ansi N', 'manutenção', "
                       "N'manutenção')\r\n")));
    // Recorded under the names as listed, fingerprinted over the raw bytes.
    EXPECT_EQ(
        rows(QStringLiteral("select patchfile, md5 from dbVantorel.dbo.tQuillmark"),
             {"patchfile", "md5"}),
        (QStringList{"001 tabela.sql|" + md5Of(create),
                     QStringLiteral("006 manutenção.sql|") + md5Of(insertAnsi),
                     "sub\\002 nested.sql|" + md5Of(insertUtf8), "Script.SQL|" + md5Of(insertCase),
                     QStringLiteral("peça.sql|") + md5Of(insertRaw)}));
}

TEST_F(WindowsFolderTest, BatchWithNulIsNotSentButCountedLoggedAndTheRestRuns) {
    dir.write(QStringLiteral("a.patch"), "nul.sql\r\n");
    dir.write(QStringLiteral("a/nul.sql"),
              QByteArray::fromStdString("create table tNul (a int)\r\nGO\r\n"
                                        "insert into tNul values (2)\r\nselect 'cut\0here'\r\n"
                                        "GO\r\ninsert into tNul values (3)\r\n"s));

    showLoginAndPatch();

    EXPECT_EQ(form->ErrorCount, 1);
    const QStringList lines = log();
    const qsizetype at = lines.indexOf(
        QStringLiteral("EZSQLException: Batch not sent: it holds a NUL byte at line 2."));
    ASSERT_GE(at, 1) << lines.join(u'\n').toStdString();
    // The failed batch is logged whole, NUL and all, before its error.
    const QString nulLine = QStringView(u"select 'cut\0here'", 17).toString();
    EXPECT_TRUE(lines.mid(0, at).contains(nulLine)) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Total de erros: 1")));
    for (const QString& batch : runBatches()) {
        EXPECT_FALSE(batch.contains(QStringLiteral("cut"))) << batch.toStdString();
    }
    EXPECT_EQ(rows(QStringLiteral("select a from dbVantorel.dbo.tNul"), {"a"}), QStringList{"3"});
    EXPECT_EQ(
        rows(QStringLiteral("select patchfile from dbVantorel.dbo.tQuillmark"), {"patchfile"}),
        QStringList{"nul.sql"});
}

// A FIFO where a list file, a script or the version file is expected never blocks the start.
TEST_F(WindowsFolderTest, FifoInEachRoleNeverHangs) {
    const struct {
        const char* fifo;
        QString error;  // of the first-show sequence, %1 the FIFO; empty when it succeeds
        int nodes;
        bool missing;  // the set and its script
    } cases[] = {
        {"b.patch", "EFOpenError: Unable to open file \"%1\": Not a regular file", 2, false},
        {"a/s.sql", "", 2, true},
        {"patch.ver", "EInOutError: Not a regular file", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fifo);
        TempFolder folder;
        folder.write(QStringLiteral("a.patch"), "s.sql\r\n");
        folder.mkdir(QStringLiteral("a"));
        if (QByteArray(c.fifo) != "patch.ver") {
            folder.write(QStringLiteral("patch.ver"), "7\r\n");
        }
        if (QByteArray(c.fifo) != "a/s.sql") {
            folder.write(QStringLiteral("a/s.sql"), "select 1\r\n");
        }
        const QString fifo = folder.path(QString::fromLatin1(c.fifo));
        test::makeFifo(fifo);
        RecordingWindowOps fifoOps;
        TForm1 fifoForm(fifoOps, memo1, memo2);
        QString error;
        EXPECT_TRUE(test::finishesWithin(std::chrono::seconds(5),
                                         [&] {
                                             try {
                                                 fifoForm.FormShow(
                                                     folder.path(QStringLiteral("quillmark")));
                                             } catch (const Error& e) {
                                                 error = e.text();
                                             }
                                         },
                                         {fifo}));
        EXPECT_EQ(error, c.error.contains(u'%') ? QString(c.error).arg(fifo) : c.error);
        ASSERT_EQ(fifoForm.tv.count(), c.nodes);
        EXPECT_EQ(fifoForm.tv.node(0).state, c.missing ? nsMissing : nsPresent);
        EXPECT_EQ(fifoForm.tv.node(1).state, c.missing ? nsMissing : nsPresent);
    }
}

}  // namespace
}  // namespace qm
