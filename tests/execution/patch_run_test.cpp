// The whole patch run, driven through the main window object's handlers against the local TDS
// test server with the real client library: its course from the pending read to the log.
#include "PatchRunFixture.h"

namespace qm {
namespace patchrun {
namespace {

TEST_F(PatchRunTest, OneScriptRunsBetweenThePendingReadAndItsRecord) {
    // The GO line splits the text into two batches, so the server is expected to get "print 'one'"
    // and "select 1", with neither GO nor the closing line breaks.
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "print 'one'\r\nGO\r\nselect 1\r\n"}});
    showAndLogin();
    // Taken from the file on disk, because restore() below needs this fingerprint to spell out the
    // statement that follows the script's batches.
    const QString md5 = FileMD5(path(QStringLiteral("A"), QStringLiteral("s1.sql")));
    patch();

    // The whole list is compared, so a batch that is extra, missing or out of place fails the
    // test. The lock comes before the first read and goes after recordVersion(7), which keeps both
    // the scripts and the version record inside it.
    const QStringList expected = {PatchLock::acquireStatement(),
                                  kPendingRead,
                                  kJournalRow,
                                  QStringLiteral("print 'one'"),
                                  QStringLiteral("select 1"),
                                  restore(QStringLiteral("A"), QStringLiteral("s1.sql"), md5),
                                  QStringLiteral("USE dbVantorel"),
                                  recordVersion(7),
                                  PatchLock::releaseStatement()};
    EXPECT_EQ(runBatches(), expected);

    const QStringList log = messages();
    const QStringList head = {QStringLiteral("Inciando patch !!!"),
                              QString(),
                              QStringLiteral("Executando !!!"),
                              QString(),
                              QString(),
                              path(QStringLiteral("A"), QStringLiteral("s1.sql")),
                              kEquals,
                              QString(),
                              QString(),
                              QStringLiteral("Total de erros: 0"),
                              QStringLiteral("FIM!")};
    // Only the first 11 lines are compared word for word. The twelfth names the saved log file,
    // which differs from run to run, so just its beginning is checked.
    EXPECT_EQ(log.mid(0, head.size()), head);
    // An ASSERT, because the next line indexes log[head.size()] and a shorter log would be read
    // past its end.
    ASSERT_GT(log.size(), head.size());
    EXPECT_TRUE(log[head.size()].startsWith(QStringLiteral("Log salvo em: ")));

    // One script makes a maximum of 2, two scripts make 4 in SameScriptInTwoSetsRunsOnce, and an
    // empty catalogue makes 0: two steps for a script. The position must reach the maximum by the
    // end.
    EXPECT_EQ(ops.progressMaximum, 2);
    EXPECT_EQ(ops.progressPosition, 2);
    EXPECT_EQ(ops.progressStep, 1);
    EXPECT_EQ(ops.statusTexts.mid(0, 3),
              (QStringList{QString(), QString(), QStringLiteral("ErrorCount: 0")}));
    EXPECT_EQ(ops.loginFlagValue, 0);
    EXPECT_EQ(ops.dialogs.size(), 2u);
    EXPECT_EQ(ops.calls.mid(0, 2),
              (QStringList{QStringLiteral("showLogPage"), QStringLiteral("catchUp")}));
}

// With no script there is no pending read and no journal row, but the lock is still taken and
// version 7 is still recorded under it.
TEST_F(PatchRunTest, EmptyCatalogueStillRecordsTheVersionAndSavesTheLog) {
    showAndLogin();
    patch();

    EXPECT_EQ(runBatches(),
              (QStringList{PatchLock::acquireStatement(), QStringLiteral("USE dbVantorel"),
                           recordVersion(7), PatchLock::releaseStatement()}))
        << "no script, nothing pending to read";
    const QStringList log = messages();
    ASSERT_GE(log.size(), 9);
    // The five opening lines stay as in a run with scripts. The path, the kEquals line and one
    // blank are gone, so the total moves from index 9 to 6 and FIM! from 10 to 7.
    EXPECT_EQ(log.mid(5, 3), (QStringList{QString(), QStringLiteral("Total de erros: 0"),
                                          QStringLiteral("FIM!")}));
    ASSERT_TRUE(log[8].startsWith(QStringLiteral("Log salvo em: ")));
    // "Log salvo em: " is 14 characters long, so mid(14) leaves the bare file path.
    EXPECT_TRUE(QFile::exists(log[8].mid(14)));
    EXPECT_EQ(ops.progressMaximum, 0);
    EXPECT_EQ(ops.loginFlagValue, 0);
    EXPECT_EQ(Observer(server).versions(), std::vector<int>{7});
}

TEST_F(PatchRunTest, SavedFileEndsWithFimAndLeavesOutTheLaterLines) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    showAndLogin();
    patch();

    // Read from the memo itself and not through messages(), because the file holds the lines with
    // what stands before " -> ", and the comparison below needs them whole.
    const QStringList memo = memo1.lines();
    qsizetype saved = 0;
    // Looks for the save line. If there is none, saved ends at memo.size() and the ASSERT_LT stops
    // the test before memo[saved] is read.
    while (saved < memo.size() && !memo[saved].contains(QStringLiteral(" -> Log salvo em: "))) {
        ++saved;
    }
    ASSERT_LT(saved, memo.size());
    // section() from field 1 takes everything after the first separator, which drops the line's
    // prefix along with the words.
    const QString file = memo[saved].section(QStringLiteral("Log salvo em: "), 1);
    EXPECT_TRUE(file.startsWith(dir.path(QStringLiteral("logs/127.0.0.1_"))));
    // Opened without the Text flag, so the line ends arrive as the bytes on disk and the \r\n can
    // be checked on every platform.
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    EXPECT_TRUE(bytes.endsWith(" -> FIM!\r\n"));
    // Everything up to FIM! is in the file; the save line and what followed it are not.
    EXPECT_EQ(QString::fromUtf8(bytes),
              memo.mid(0, saved).join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
    EXPECT_GT(memo.size(), saved + 1) << "the logout adds its own line after the save";
}

TEST_F(PatchRunTest, EverythingAlreadyAppliedLogsBlocksAndRecordsTheVersion) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                 {QStringLiteral("s2.sql"), "select 2\r\n"}});
    showAndLogin();
    patch();
    // A run leaves the login flag at 0, so the second patch needs a login of its own. The first
    // one fills the journal that the second finds.
    login();
    patch();

    const QStringList batches = runBatches();
    // The scripts were sent by the first run, so a count of 0 relies on runBatches() giving the
    // batches of the latest run alone.
    EXPECT_EQ(countOf(batches, QStringLiteral("select 1")), 0);
    EXPECT_EQ(countOf(batches, QStringLiteral("select 2")), 0);
    EXPECT_EQ(batches.mid(batches.size() - 3),
              (QStringList{QStringLiteral("USE dbVantorel"), recordVersion(7),
                           PatchLock::releaseStatement()}));

    const QStringList log = messages();
    static const QRegularExpression applied(QStringLiteral(
        "^Patch: (s1|s2)\\.sql já executado em: \\d+ \\w+ \\d{4}( \\d\\d:\\d\\d:\\d\\d)?$"));
    // Each applied script logs a block of four lines starting at index 5: s1 takes 5 to 8 and s2
    // takes 9 to 12. That puts the closing blank at 13 and the total at 14.
    for (int block = 0; block < 2; ++block) {
        const qsizetype at = 5 + block * 4;
        ASSERT_GT(log.size(), at + 3);
        EXPECT_EQ(log[at], QString());
        EXPECT_TRUE(applied.match(log[at + 1]).hasMatch()) << log[at + 1].toStdString();
        // The pattern accepts either name, so this check ties the first block to s1 and the second
        // to s2.
        EXPECT_TRUE(log[at + 1].contains(block == 0 ? u"s1.sql" : u"s2.sql"));
        EXPECT_EQ(log[at + 2], QString());
        EXPECT_EQ(log[at + 3], kEquals);
    }
    EXPECT_EQ(log[13], QString());
    EXPECT_EQ(log[14], QStringLiteral("Total de erros: 0"));

    Observer observer(server);
    // The second run adds no script row, so the two rows are those of the first run, while the
    // version is recorded once by each run.
    EXPECT_EQ(observer.scripts().size(), 2u);
    EXPECT_EQ(observer.versions(), (std::vector<int>{7, 7}));
}

// The name stays the same and only the content changes, so the fingerprint must be what makes the
// script pending again.
TEST_F(PatchRunTest, ChangedScriptRunsAgainAndIsRecordedTwice) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    showAndLogin();
    const QString first = FileMD5(path(QStringLiteral("A"), QStringLiteral("s1.sql")));
    patch();

    // Overwrites the file between the runs. The first fingerprint has to be taken before this line
    // and the second after it, as both are read from disk.
    dir.write(QStringLiteral("A/s1.sql"), "select 11\r\n");
    const QString second = FileMD5(path(QStringLiteral("A"), QStringLiteral("s1.sql")));
    // Guards the setup: with equal fingerprints the second run would rightly pass the script over
    // and the checks below would mean nothing.
    ASSERT_NE(first, second);
    login();
    patch();

    EXPECT_EQ(countOf(runBatches(), QStringLiteral("select 11")), 1);
    // The new row is added after the old one, which keeps its first fingerprint, so the journal
    // shows both contents that ran.
    const std::vector<ScriptRow> rows = Observer(server).scripts();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].patchfile, QStringLiteral("s1.sql"));
    EXPECT_EQ(rows[0].md5, first);
    EXPECT_EQ(rows[1].patchfile, QStringLiteral("s1.sql"));
    EXPECT_EQ(rows[1].md5, second);
}

// Both sets hold a file of the same name and the same bytes. The one in A runs and is recorded,
// and by the time B is reached the script counts as applied within the same run.
TEST_F(PatchRunTest, SameScriptInTwoSetsRunsOnce) {
    addSet(QStringLiteral("A"), {{QStringLiteral("common.sql"), "select 5\r\n"}});
    addSet(QStringLiteral("B"), {{QStringLiteral("common.sql"), "select 5\r\n"}});
    showAndLogin();
    patch();

    EXPECT_EQ(countOf(runBatches(), QStringLiteral("select 5")), 1);
    EXPECT_EQ(Observer(server).scripts().size(), 1u);
    const QStringList log = messages();
    // A script that runs logs its full path, one that is passed over logs only the "já executado
    // em" line, so the paths tell which copy ran.
    EXPECT_TRUE(log.contains(path(QStringLiteral("A"), QStringLiteral("common.sql"))));
    EXPECT_FALSE(log.contains(path(QStringLiteral("B"), QStringLiteral("common.sql"))));
    EXPECT_EQ(log.filter(QStringLiteral("Patch: common.sql já executado em: ")).size(), 1);
    // Two scripts at two steps each: the copy that did not run moves the progress bar as well.
    EXPECT_EQ(ops.progressMaximum, 4);
}

// The demo folder that ships with the sources runs as it promises: every script but the one
// batch meant to fail goes through, and everything is recorded.
TEST_F(PatchRunTest, ShippedDemoFolderRunsWithOneFailingBatch) {
    const QDir demo(QStringLiteral(QUILLMARK_SOURCE_DIR "/examples/demo"));
    // entryList(QDir::Files) gives only the files at the top of the demo folder, so the two script
    // folders are added by name. A further folder in the demo would have to be added here to be
    // copied.
    for (const QString& file :
         demo.entryList(QDir::Files) +
             QStringList{QStringLiteral("01_base"), QStringLiteral("02_reports")}) {
        const QFileInfo info(demo.filePath(file));
        // A plain file gets a list with one empty name, so the inner loop runs once for it and
        // relative stays the file's own name. For a folder it becomes, for example, "01_base/"
        // followed by the script's name.
        const QStringList names =
            info.isDir() ? QDir(info.filePath()).entryList(QDir::Files) : QStringList{QString()};
        for (const QString& name : names) {
            const QString relative = name.isEmpty() ? file : file + QStringLiteral("/") + name;
            QFile source(demo.filePath(relative));
            ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << relative.toStdString();
            // The run works on a copy in the temporary folder, where its logs folder is made too,
            // so the demo in the source tree stays as it is.
            dir.write(relative, source.readAll());
        }
    }
    showAndLogin();
    patch();

    // The whole log is printed on failure, since the count alone would not say which batch went
    // wrong.
    EXPECT_EQ(form->ErrorCount, 1) << messages().join(u'\n').toStdString();
    const QStringList log = messages();
    EXPECT_TRUE(log.contains(QStringLiteral("Total de erros: 1")));
    EXPECT_EQ(log.filter(QStringLiteral("Falha de demonstração")).size(), 2);  // batch and error
    Observer observer(server);
    // The script with the failing batch is among the six recorded, and the version is recorded
    // once in spite of the error.
    EXPECT_EQ(observer.scripts().size(), 6u);
    EXPECT_EQ(observer.versions(), std::vector<int>{12022});
}

}  // namespace
}  // namespace patchrun
}  // namespace qm
