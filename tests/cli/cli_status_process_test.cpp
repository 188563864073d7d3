// The quillmark program run as a child process, as a deployment script runs it, against the local
// TDS test server (see CliProcessFixture.h). status: each script's state, read and changing
// nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>

#include "CliProcessFixture.h"
#include "QtPrinters.h"

namespace qm {
namespace {

using namespace cli_process;

// status reads the tracking table and prints each script's state; it sends the server nothing
// but reads after its login.
TEST_F(CliProcessTest, StatusPrintsEachScriptsStateAndChangesNothing) {
    // Both scripts are applied first, so that the edits below can turn s2.sql into a changed
    // script while s1.sql stays applied.
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                 {QStringLiteral("s2.sql"), "select 2\r\n"}});
    ASSERT_EQ(patch().exitCode, 0);
    // The second run finds s1.sql already recorded and logs when it was applied. The prefix
    // searched for is 31 characters long, so mid(31) leaves just the date and time. If the line is
    // absent the lambda gives an empty string, which the assertion after it stops on.
    const QString appliedAt = [&] {
        for (const QString& line : messages(patch().outLines())) {
            if (line.startsWith(QStringLiteral("Patch: s1.sql já executado em: "))) {
                return line.mid(31);
            }
        }
        return QString();
    }();
    ASSERT_FALSE(appliedAt.isEmpty());
    // From here the folder holds one case for each state: s2.sql differs from what was recorded,
    // s3.sql is listed but never ran, s4.sql is listed without a file, and the apostrophe in
    // it's.sql must survive being put into a statement.
    dir.write(QStringLiteral("A/s2.sql"), "select 22\r\n");
    dir.write(QStringLiteral("A.patch"), "s1.sql\r\ns2.sql\r\ns3.sql\r\ns4.sql\r\n");
    dir.write(QStringLiteral("A/s3.sql"), "select 3\r\n");
    dir.write(QStringLiteral("B.patch"), "it's.sql\r\n");
    dir.write(QStringLiteral("B/it's.sql"), "select 4\r\n");

    // The server has already logged the batches of both patch runs. Remembering the count lets the
    // check further down look at the status run's batches alone.
    const qsizetype before = server.batches().size();
    const QStringList logsBefore = logFiles();
    const Result text = run(QStringList{QStringLiteral("status")} + connection(server), password());
    ASSERT_EQ(text.exitCode, 0) << text.describe();
    // The time in ISO 8601, the same moment the run log gave in the regional form.
    const QStringList textLines = text.outLines();
    ASSERT_FALSE(textLines.isEmpty()) << text.describe();
    // Fields are separated by tabs: state, set, script, then the time, so section 3 is the time of
    // s1.sql.
    const QString iso = textLines[0].section(u'\t', 3);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"))
                    .match(iso)
                    .hasMatch())
        << iso.toStdString();
    const QDateTime at = QDateTime::fromString(iso, Qt::ISODate);
    // A program under wine has regional settings of its own.
    if (!program().underWine()) {
        EXPECT_TRUE(
            appliedAt.startsWith(QLocale::system().toString(at.date(), QLocale::ShortFormat)))
            << appliedAt.toStdString();
    }
    // Only minutes and seconds are compared, since a regional format may write the hour in 12-hour
    // form.
    EXPECT_TRUE(appliedAt.contains(at.time().toString(QStringLiteral("mm:ss"))))
        << appliedAt.toStdString();
    // Comparing the whole list also fixes the order of the lines and rules out extra output.
    // to_run=3 is the one changed script plus the two new ones; the missing script is not counted.
    EXPECT_EQ(text.outLines(),
              (QStringList{
                  QStringLiteral("applied\tA\ts1.sql\t") + iso,
                  QStringLiteral("changed\tA\ts2.sql"), QStringLiteral("new\tA\ts3.sql"),
                  QStringLiteral("missing\tA\ts4.sql"), QStringLiteral("new\tB\tit's.sql"),
                  QStringLiteral(
                      "summary\tapplied=1\tchanged=1\tnew=2\tmissing=1\tto_run=3\tunrecordable=0\t"
                      "undecodable=0\tinterrupted=0\trunning=0")}))
        << text.describe();
    EXPECT_TRUE(text.err.contains("Login OK!")) << "the log goes to standard error";

    // After the login's table check, nothing but reads (and the logout's guard).
    const QStringList sent = server.batches().mid(before);
    // Searches backwards for the last table check. With no such batch, or none sent at all, the
    // index ends at -1 and the assertion below fails instead of the loop passing over the wrong
    // batches.
    qsizetype check = sent.size() - 1;
    while (check >= 0 && !sent[check].contains(QStringLiteral("IF NOT EXISTS"))) {
        --check;
    }
    ASSERT_GE(check, 0) << sent.join(u'\n').toStdString();
    for (const QString& batch : sent.mid(check + 1)) {
        EXPECT_TRUE(batch.startsWith(QStringLiteral("select ")) ||
                    batch.startsWith(QStringLiteral("if @@trancount > 0 rollback")))
            << batch.toStdString();
    }
    EXPECT_EQ(logFiles(), logsBefore) << "status saves no log";

    const Result json =
        run(QStringList{QStringLiteral("status"), QStringLiteral("--json")} + connection(server),
            password());
    ASSERT_EQ(json.exitCode, 0) << json.describe();
    // Output that is not pure JSON parses to an empty object, so a log line mixed into standard
    // output would show up as a script count of 0.
    const QJsonObject document = QJsonDocument::fromJson(json.out).object();
    const QJsonArray scripts = document.value(QStringLiteral("scripts")).toArray();
    ASSERT_EQ(scripts.size(), 5) << json.describe();
    // Equality on the whole object means an added or renamed key fails here too.
    EXPECT_EQ(scripts[0].toObject(),
              (QJsonObject{{QStringLiteral("state"), QStringLiteral("applied")},
                           {QStringLiteral("set"), QStringLiteral("A")},
                           {QStringLiteral("script"), QStringLiteral("s1.sql")},
                           {QStringLiteral("appliedAt"), iso}}));
    EXPECT_EQ(scripts[4].toObject().value(QStringLiteral("script")).toString(),
              QStringLiteral("it's.sql"));
    EXPECT_EQ(document.value(QStringLiteral("summary")).toObject(),
              (QJsonObject{{QStringLiteral("applied"), 1},
                           {QStringLiteral("changed"), 1},
                           {QStringLiteral("new"), 2},
                           {QStringLiteral("missing"), 1},
                           {QStringLiteral("toRun"), 3},
                           {QStringLiteral("unrecordable"), 0},
                           {QStringLiteral("undecodable"), 0},
                           {QStringLiteral("interrupted"), 0},
                           {QStringLiteral("running"), 0}}));
    EXPECT_EQ(document.value(QStringLiteral("release")).toInt(), 7);
    // The value comes from the server, where the patch run at the top recorded it; status itself
    // records no version.
    EXPECT_EQ(document.value(QStringLiteral("databaseRelease")).toInt(), 7);
}

// While a run holds the lock, the script it is running is running, not interrupted; once the
// run is killed, the same row is an interruption.
TEST_F(CliProcessTest, StatusDuringARunSaysRunning) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        // A new server and workspace for each pass keep the journal row left by the killed run out
        // of the next one.
        TdsTestServer::Options options;
        options.encryption = encrypted ? TdsTestServer::Encryption::Required
                                       : TdsTestServer::Encryption::NotSupported;
        TdsTestServer db(options);
        Workspace w;
        // The 30-second wait keeps the run inside s2.sql long enough for a whole status run to
        // start and finish beside it.
        w.addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                       {QStringLiteral("s2.sql"), "waitfor delay '00:00:30'\r\n"}});
        const QStringList target = w.defaultConnection(db);
        QStringList during;
        bool killed = false;
        const Result patch = run(
            QStringList{QStringLiteral("patch")} + target + QStringList{QStringLiteral("--yes")},
            password(), [&](const QByteArray&, QProcess& p) {
                // The batch stays in the server's list once seen, so the flag keeps a later call
                // from starting status and killing again.
                if (!killed && hasBatch(db.batches(), QStringLiteral("waitfor delay"))) {
                    killed = true;
                    during =
                        run(QStringList{QStringLiteral("status")} + target, password()).outLines();
                    // The kill has to come after the nested status run, which needs the lock still
                    // held. SIGKILL cannot be caught, so the program gets no chance to close its
                    // journal row.
                    kill(static_cast<pid_t>(p.processId()), SIGKILL);
                }
            });
        // Without this, a run that never reached the waiting batch would leave the list empty and
        // the indexing below out of range.
        ASSERT_TRUE(killed) << patch.describe();
        // One line for each of the two scripts, then the summary.
        ASSERT_EQ(during.size(), 3) << during.join(u'\n').toStdString();
        EXPECT_TRUE(during[1].startsWith(QStringLiteral("running\tA\ts2.sql\t")))
            << during[1].toStdString();
        EXPECT_TRUE(during[2].endsWith(QStringLiteral("\tinterrupted=0\trunning=1")));
        // The lock belongs to the killed program's session, so status must not ask before the
        // server has noticed that the connection is gone, or s2.sql could still be reported as
        // running.
        waitForDisconnects(db);
        const Result after = run(QStringList{QStringLiteral("status")} + target, password());
        // value(1) gives an empty string when there is no second line, so a failed status run is
        // reported with its output rather than crashing the test.
        EXPECT_TRUE(
            after.outLines().value(1).startsWith(QStringLiteral("interrupted\tA\ts2.sql\t")))
            << after.describe();
    }
}

}  // namespace
}  // namespace qm
