// quillmark baseline as an operator runs it: the program as a child process against the local
// TDS test server, whose record shows what was sent.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <memory>
#include <optional>
#include <vector>

#include "PlanProcessFixture.h"
#include "QtPrinters.h"
#include "TdsTestServer.h"
#include "TempFolder.h"
#include "catalogue/FileMD5.h"

namespace qm {
namespace {
using namespace plan_process;

// Baseline records what the database already holds without sending any script batch; the next
// run starts after it.
TEST(PlanProcessTest, BaselineRecordsWithoutRunningAndTheNextRunGoesOnFromThere) {
    // The constructor has already written 7 to patch.ver, the release that --all records further
    // down. Rows pile up in this one server from run to run, so each count below builds on the one
    // before.
    Release r;
    r.dir.writeSet(QStringLiteral("A"),
                   {{QStringLiteral("s1.sql"), "create table tA (n int null)\r\n"},
                    {QStringLiteral("s2.sql"), "insert into tA (n) values (2)\r\n"},
                    {QStringLiteral("s3.sql"), "insert into tA (n) values (3)\r\n"}});
    // This shares its file name with A\s1.sql but not its text, so a lookup by name alone would
    // take it as already recorded.
    r.dir.writeSet(QStringLiteral("B"),
                   {{QStringLiteral("s1.sql"), "create table tB (n int null)\r\n"}});
    // Stopped at the confirmation: nothing is recorded.
    const Result noTerminal = r.run(QStringLiteral("baseline"), {QStringLiteral("--all")});
    // Only the exit code is checked here. That nothing was recorded shows after the next run, when
    // the patchfile column holds two names and not four.
    EXPECT_EQ(noTerminal.exitCode, 2) << noTerminal.describe();

    const Result through =
        r.run(QStringLiteral("baseline"),
              {QStringLiteral("--through"), QStringLiteral("A\\s2.sql"), QStringLiteral("--yes")});
    ASSERT_EQ(through.exitCode, 0) << through.describe();
    // This has to be read before the next run, because only the batches of the last login's
    // connection are returned. The value 2 belongs to s2.sql alone, so its insert can be told from
    // the one in s3.sql.
    for (const QString& batch : r.lastSessionBatches()) {
        EXPECT_FALSE(batch.contains(QStringLiteral("create table tA")) ||
                     batch.contains(QStringLiteral("values (2)")))
            << "a script batch was sent: " << batch.toStdString();
    }
    const QStringList logged = messages(through.out);
    for (const char* script : {"A\\s1.sql", "A\\s2.sql"}) {
        // The program names scripts with a backslash, while the file on disk needs a slash:
        // A\s1.sql is read as A/s1.sql. The fingerprint comes from the file itself, so the log
        // must show the md5 of what is in the folder.
        const QString md5 = FileMD5(r.dir.path(QString::fromUtf8(script).replace(u'\\', u'/')));
        EXPECT_TRUE(logged.contains(
            QStringLiteral("Script marcado como aplicado (baseline) por WS-TESTE\\ana: ") +
            QString::fromUtf8(script) + QStringLiteral(" (md5 ") + md5 + u')'))
            << through.describe();
    }
    EXPECT_FALSE(logged.filter(QStringLiteral("Log salvo em: ")).isEmpty());
    // --through includes the script it names and stops there: s2.sql is in, s3.sql is not.
    EXPECT_EQ(r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")),
              (QStringList{QStringLiteral("s1.sql"), QStringLiteral("s2.sql")}));
    EXPECT_EQ(r.column(QStringLiteral("tPatchJournal"), QStringLiteral("resolvedby")),
              (QStringList{QStringLiteral("WS-TESTE\\ana"), QStringLiteral("WS-TESTE\\ana")}));
    // A null in closed marks a row still open. The check above has already asked for two rows, so
    // this loop does not pass merely for want of any.
    for (const QJsonObject& row : r.rows(QStringLiteral("tPatchJournal"))) {
        EXPECT_FALSE(row.value(QStringLiteral("closed")).isNull()) << "a journal row left open";
    }
    EXPECT_TRUE(r.rows(QStringLiteral("tPatchVer")).empty()) << "--through records no release";
    EXPECT_TRUE(r.rows(QStringLiteral("tA")).empty());

    // Again: nothing new up to there; with --all the rest and the release.
    const Result all =
        r.run(QStringLiteral("baseline"), {QStringLiteral("--all"), QStringLiteral("--yes")});
    ASSERT_EQ(all.exitCode, 0) << all.describe();
    // The two rows from --through stay as they were and the run appends what was left, s3.sql and
    // then B\s1.sql, which makes four.
    EXPECT_EQ(r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")),
              (QStringList{QStringLiteral("s1.sql"), QStringLiteral("s2.sql"),
                           QStringLiteral("s3.sql"), QStringLiteral("s1.sql")}))
        << "B\\s1.sql shares A\\s1.sql's name, not its text: recorded under its own "
           "fingerprint";
    EXPECT_EQ(r.column(QStringLiteral("tPatchVer"), QStringLiteral("patchver")),
              QStringList{QStringLiteral("7")});

    // Nothing left to record: it says so, asks nothing, records nothing and saves no log.
    const struct {
        QStringList args;
        // The whole message without its timestamp, since it is looked up as a complete entry of
        // the list and not as part of one.
        QString line;
    } nothingLeft[] = {
        {{QStringLiteral("--all"), QStringLiteral("--yes")},
         QStringLiteral("Nada a marcar como aplicado (baseline): nenhum script a registrar, e o "
                        "release 7 já está registrado.")},
        {{QStringLiteral("--through"), QStringLiteral("B\\s1.sql"), QStringLiteral("--yes")},
         QStringLiteral("Nada a marcar como aplicado (baseline): nenhum script a registrar até "
                        "B\\s1.sql.")},
    };
    // Both counts are taken after the last run that records something, so whatever either case
    // below adds would show as a difference.
    const qsizetype journalRows = r.rows(QStringLiteral("tPatchJournal")).size();
    const qsizetype logsBefore =
        QDir(r.dir.path(QStringLiteral("logs"))).entryList(QDir::Files).size();
    for (const auto& c : nothingLeft) {
        const Result again = r.run(QStringLiteral("baseline"), c.args);
        EXPECT_EQ(again.exitCode, 0) << again.describe();
        const QStringList said = messages(again.out);
        EXPECT_TRUE(said.contains(c.line)) << again.describe();
        // filter matches part of a line, so a size of 1 means the expected line is the only one
        // about the baseline, with no line for a script beside it.
        EXPECT_TRUE(said.filter(QStringLiteral("(baseline)")).size() == 1) << again.describe();
        EXPECT_TRUE(said.filter(QStringLiteral("Log salvo em: ")).isEmpty()) << again.describe();
        EXPECT_FALSE(again.err.contains("[s/N]")) << again.describe();
    }
    EXPECT_EQ(r.column(QStringLiteral("tPatchVer"), QStringLiteral("patchver")),
              QStringList{QStringLiteral("7")});
    EXPECT_EQ(r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")).size(), 4);
    // rows returns a std::vector, whose size is unsigned, hence the cast of the signed count.
    EXPECT_EQ(r.rows(QStringLiteral("tPatchJournal")).size(), size_t(journalRows));
    EXPECT_EQ(QDir(r.dir.path(QStringLiteral("logs"))).entryList(QDir::Files).size(), logsBefore);

    // A script added under the same release: the script is recorded, the release not again.
    r.dir.writeSet(QStringLiteral("C"),
                   {{QStringLiteral("s1.sql"), "create table tD (n int null)\r\n"}});
    const Result added =
        r.run(QStringLiteral("baseline"), {QStringLiteral("--all"), QStringLiteral("--yes")});
    ASSERT_EQ(added.exitCode, 0) << added.describe();
    EXPECT_TRUE(messages(added.out).filter(QStringLiteral("Release marcado")).isEmpty())
        << added.describe();
    // A second record of the release would make this list 7, 7.
    EXPECT_EQ(r.column(QStringLiteral("tPatchVer"), QStringLiteral("patchver")),
              QStringList{QStringLiteral("7")});
    EXPECT_EQ(r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")).size(), 5);

    // A script edited since is what the next run runs; nothing else.
    r.dir.write(QStringLiteral("A/s3.sql"), "create table tC (n int null)\r\n");
    // A\s3.sql was recorded with the md5 of its old text, so the new text matches no record and
    // counts as not applied. The other four scripts still match theirs.
    const Result next = r.run(QStringLiteral("patch"), {QStringLiteral("--yes")});
    ASSERT_EQ(next.exitCode, 0) << next.describe();
    const QStringList recorded = r.column(QStringLiteral("tQuillmark"), QStringLiteral("md5"));
    // Five rows from the baselines and one from this run: the edited script gets a new row and its
    // old one stays.
    EXPECT_EQ(recorded.size(), 6);
    // The newest row is the last, at index 5. value gives an empty string when the list is
    // shorter, so a wrong count fails here without ending the program.
    EXPECT_EQ(recorded.value(5), FileMD5(r.dir.path(QStringLiteral("A/s3.sql"))));
    EXPECT_TRUE(r.rows(QStringLiteral("tA")).empty()) << "no script before it ran";
}

// --all on a database that holds a newer release records the scripts but not the older release,
// which would become the database's newest.
TEST(PlanProcessTest, BaselineLeavesANewerReleaseOfTheDatabase) {
    Release r;
    r.dir.writeSet(QStringLiteral("A"),
                   {{QStringLiteral("s1.sql"), "create table tA (n int)\r\n"}});
    // This replaces the 7 from the constructor, so that the database gets release 8 first.
    r.dir.write(QStringLiteral("patch.ver"), "8\r\n");
    // An assertion, because the rest of the test means nothing unless the database holds release
    // 8.
    ASSERT_EQ(r.run(QStringLiteral("baseline"), {QStringLiteral("--all"), QStringLiteral("--yes")})
                  .exitCode,
              0);
    r.dir.write(QStringLiteral("patch.ver"), "7\r\n");
    // A new script gives the second run something to record, which tells a release left out from a
    // run that did nothing at all.
    r.dir.writeSet(QStringLiteral("B"),
                   {{QStringLiteral("s2.sql"), "create table tB (n int)\r\n"}});
    const Result older =
        r.run(QStringLiteral("baseline"), {QStringLiteral("--all"), QStringLiteral("--yes")});
    EXPECT_EQ(older.exitCode, 0) << older.describe();
    EXPECT_TRUE(messages(older.out).contains(
        QStringLiteral("Release não marcado: o banco está com o patch 8")))
        << older.describe();
    // Had the older release been recorded too, the column would hold 8 and 7.
    EXPECT_EQ(r.column(QStringLiteral("tPatchVer"), QStringLiteral("patchver")),
              QStringList{QStringLiteral("8")});
    EXPECT_EQ(r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")),
              (QStringList{QStringLiteral("s1.sql"), QStringLiteral("s2.sql")}));
}

// A script the baseline cannot record as it is refuses the whole baseline.
TEST(PlanProcessTest, BaselineWithAMissingScriptRecordsNothing) {
    Release r;
    // The missing script stands between two good ones, so a baseline that recorded as it went
    // would leave s1.sql behind before it reached gone.sql.
    r.dir.writeSet(QStringLiteral("A"),
                   {{QStringLiteral("s1.sql"), "create table tA (n int null)\r\n"},
                    {QStringLiteral("gone.sql"), QByteArray()},
                    {QStringLiteral("s3.sql"), "insert into tA (n) values (3)\r\n"}});
    const Result all =
        r.run(QStringLiteral("baseline"), {QStringLiteral("--all"), QStringLiteral("--yes")});
    EXPECT_EQ(all.exitCode, 2) << all.describe();
    EXPECT_TRUE(
        messages(all.out).contains(QStringLiteral("Atenção, arquivo faltando: A\\gone.sql")))
        << all.describe();
    // s1.sql comes before the missing script and is still not recorded, so the scripts are checked
    // before the first row is written.
    EXPECT_TRUE(r.rows(QStringLiteral("tQuillmark")).empty());
    EXPECT_TRUE(r.rows(QStringLiteral("tPatchVer")).empty());
    // Up to a script before the missing one, it goes through.
    const Result first =
        r.run(QStringLiteral("baseline"),
              {QStringLiteral("--through"), QStringLiteral("A\\s1.sql"), QStringLiteral("--yes")});
    // gone.sql is still missing, but it lies beyond the script named, so it does not count. The
    // refused run before has left nothing that stands in the way.
    EXPECT_EQ(first.exitCode, 0) << first.describe();
    EXPECT_EQ(r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")),
              QStringList{QStringLiteral("s1.sql")});
}

}  // namespace
}  // namespace qm
