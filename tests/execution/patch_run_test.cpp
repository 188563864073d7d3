// The whole patch run, driven through the main window object's handlers against the local TDS
// test server with the real client library; the dialogs are answered by the recording window.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "FormFixture.h"
#include "QtPrinters.h"
#include "RecordingWindowOps.h"
#include "TdsTestServer.h"
#include "TempFolder.h"
#include "catalogue/FileMD5.h"
#include "common/Error.h"
#include "common/TextLines.h"
#include "console/TForm1.h"
#include "session/connection/Connection.h"
#include "session/tracking/PatchLock.h"
#include "session/connection/Query.h"
#include "session/tracking/RunJournal.h"
#include "session/tracking/SessionReset.h"
#include "session/tracking/TrackingStore.h"

namespace qm {
namespace {

using test::RecordingWindowOps;
using test::TdsTestServer;
using test::TempFolder;

const QString kEquals(47, QChar(u'='));
// Stands for the statement that reads what is pending (its text is the tracking view's).
const QString kPendingRead = QStringLiteral("<pending read>");
// Stands for the round trip that writes the first script's journal row (it names the run's log).
const QString kJournalRow = QStringLiteral("<journal row>");
// Stands for the round trip that cleared the not-started mark of a row written ahead, which
// runs no longer send.
const QString kJournalStart = QStringLiteral("<journal start>");

struct ScriptRow {
    QString patchfile;
    QString md5;
};

// A session of the test's own, to read what the run left in the tracking tables.
class Observer {
public:
    explicit Observer(const TdsTestServer& server) {
        m_conn.HostName = server.host();
        m_conn.Security.encryption = Encryption::Optional;  // the server offers none
        m_conn.Port = server.port();
        m_conn.User = server.options().user;
        m_conn.Password = server.options().password;
        m_conn.connect();
    }

    std::vector<ScriptRow> scripts() {
        std::vector<ScriptRow> rows;
        open(QStringLiteral("select * from tQuillmark"));
        for (int i = 0; i < m_query.RecordCount(); ++i) {
            rows.push_back({m_query.field(i, QStringLiteral("patchfile")).toString(),
                            m_query.field(i, QStringLiteral("md5")).toString()});
        }
        m_query.Close();
        return rows;
    }

    std::vector<int> versions() {
        return ints(QStringLiteral("select * from tPatchVer"), "patchver");
    }

    // One int column of every row a select returns.
    std::vector<int> ints(const QString& sql, const char* column) {
        std::vector<int> rows;
        open(sql);
        for (int i = 0; i < m_query.RecordCount(); ++i) {
            rows.push_back(m_query.field(i, QString::fromUtf8(column)).toInt());
        }
        m_query.Close();
        return rows;
    }

    // One column of every row a select returns, as read.
    std::vector<QVariant> values(const QString& sql, const char* column) {
        std::vector<QVariant> rows;
        open(sql);
        for (int i = 0; i < m_query.RecordCount(); ++i) {
            rows.push_back(m_query.field(i, QString::fromUtf8(column)));
        }
        m_query.Close();
        return rows;
    }

    Connection& connection() { return m_conn; }

private:
    void open(const QString& sql) {
        m_query.clearSQL();
        m_query.addSQL(sql);
        m_query.Open();
    }

    Connection m_conn;
    Query m_query{m_conn};
};

class PatchRunTest : public test::FormFixture {
protected:
    PatchRunTest() : FormFixture({.loginResetsWindow = true}) {}

    // The messages logged since the last login, one per AddLog: the timestamp taken off, and
    // the lines of a message that spans several joined again with CR LF.
    QStringList messages() const {
        static const QRegularExpression stamp(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d -> "));
        QStringList out;
        const QStringList lines = memo1.lines();
        for (qsizetype i = memoStart; i < lines.size(); ++i) {
            QString line = lines[i];
            if (stamp.match(line).hasMatch() || out.isEmpty()) {
                out << line.remove(stamp);
            } else {
                out.last() += QStringLiteral("\r\n") + line;
            }
        }
        return out;
    }

    // The batches the server received since the last login, each without its final line break,
    // leaving out the statement the logout itself sends.
    QStringList runBatches() const {
        QStringList out;
        const QStringList all = server.batches();
        for (qsizetype i = runStart; i < all.size(); ++i) {
            const QString batch =
                QString(all[i]).remove(QRegularExpression(QStringLiteral("\\r\\n$")));
            if (batch == QStringLiteral("if @@trancount > 0 rollback")) {
                continue;
            }
            out << (batch.startsWith(QStringLiteral("select v.n, ")) ? kPendingRead
                    : batch.startsWith(
                          QStringLiteral("insert into [dbVantorel].[dbo].[tPatchJournal]"))
                        ? kJournalRow
                    : batch.startsWith(QStringLiteral(
                          "update [dbVantorel].[dbo].[tPatchJournal] set notstarted = null"))
                        ? kJournalStart
                        : batch);
        }
        return out;
    }

    qsizetype countOf(const QStringList& list, const QString& item) const {
        return std::count(list.begin(), list.end(), item);
    }

    QString path(const QString& set, const QString& name) const {
        return dir.path(set + QStringLiteral("/") + name);
    }

    QString lookup(const QString& name, const QString& md5) const {
        return QStringLiteral("select * from tQuillmark where patchfile = N'%1' and md5 = N'%2'")
            .arg(QString(name).replace(u'\'', QStringLiteral("''")), md5);
    }
    QString record(const QString& name, const QString& md5) const {
        return QStringLiteral(
                   "insert into [dbVantorel].[dbo].[tQuillmark] (patchfile, md5) values (N'%1', "
                   "N'%2')")
            .arg(QString(name).replace(u'\'', QStringLiteral("''")), md5);
    }
    // The round trip after a script that ran: the session restored and, with nothing left open,
    // the script recorded and its journal row closed; the next script's row may follow.
    QString restore(const QString& set, const QString& name, const QString& md5) const {
        return restoreSessionStatement(journal::recordAndCloseBlock(record(name, md5), set, name));
    }
    // Whether any batch sent the record of the script.
    static bool recorded(const QStringList& batches, const QString& record) {
        return std::any_of(batches.begin(), batches.end(),
                           [&](const QString& b) { return b.contains(record); });
    }
    static QString recordVersion(int v) {
        return QStringLiteral("insert into [dbVantorel].[dbo].[tPatchVer] (patchver) values (%1)")
            .arg(v);
    }
};

TEST_F(PatchRunTest, OneScriptRunsBetweenThePendingReadAndItsRecord) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "print 'one'\r\nGO\r\nselect 1\r\n"}});
    showAndLogin();
    const QString md5 = FileMD5(path(QStringLiteral("A"), QStringLiteral("s1.sql")));
    patch();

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
    EXPECT_EQ(log.mid(0, head.size()), head);
    ASSERT_GT(log.size(), head.size());
    EXPECT_TRUE(log[head.size()].startsWith(QStringLiteral("Log salvo em: ")));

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

TEST_F(PatchRunTest, EmptyCatalogueStillRecordsTheVersionAndSavesTheLog) {
    showAndLogin();
    patch();

    EXPECT_EQ(runBatches(),
              (QStringList{PatchLock::acquireStatement(), QStringLiteral("USE dbVantorel"),
                           recordVersion(7), PatchLock::releaseStatement()}))
        << "no script, nothing pending to read";
    const QStringList log = messages();
    ASSERT_GE(log.size(), 9);
    EXPECT_EQ(log.mid(5, 3), (QStringList{QString(), QStringLiteral("Total de erros: 0"),
                                          QStringLiteral("FIM!")}));
    ASSERT_TRUE(log[8].startsWith(QStringLiteral("Log salvo em: ")));
    EXPECT_TRUE(QFile::exists(log[8].mid(14)));
    EXPECT_EQ(ops.progressMaximum, 0);
    EXPECT_EQ(ops.loginFlagValue, 0);
    EXPECT_EQ(Observer(server).versions(), std::vector<int>{7});
}

TEST_F(PatchRunTest, SavedFileEndsWithFimAndLeavesOutTheLaterLines) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    showAndLogin();
    patch();

    const QStringList memo = memo1.lines();
    qsizetype saved = 0;
    while (saved < memo.size() && !memo[saved].contains(QStringLiteral(" -> Log salvo em: "))) {
        ++saved;
    }
    ASSERT_LT(saved, memo.size());
    const QString file = memo[saved].section(QStringLiteral("Log salvo em: "), 1);
    EXPECT_TRUE(file.startsWith(dir.path(QStringLiteral("logs/127.0.0.1_"))));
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
    login();
    patch();

    const QStringList batches = runBatches();
    EXPECT_EQ(countOf(batches, QStringLiteral("select 1")), 0);
    EXPECT_EQ(countOf(batches, QStringLiteral("select 2")), 0);
    EXPECT_EQ(batches.mid(batches.size() - 3),
              (QStringList{QStringLiteral("USE dbVantorel"), recordVersion(7),
                           PatchLock::releaseStatement()}));

    const QStringList log = messages();
    static const QRegularExpression applied(QStringLiteral(
        "^Patch: (s1|s2)\\.sql já executado em: \\d+ \\w+ \\d{4}( \\d\\d:\\d\\d:\\d\\d)?$"));
    for (int block = 0; block < 2; ++block) {
        const qsizetype at = 5 + block * 4;
        ASSERT_GT(log.size(), at + 3);
        EXPECT_EQ(log[at], QString());
        EXPECT_TRUE(applied.match(log[at + 1]).hasMatch()) << log[at + 1].toStdString();
        EXPECT_TRUE(log[at + 1].contains(block == 0 ? u"s1.sql" : u"s2.sql"));
        EXPECT_EQ(log[at + 2], QString());
        EXPECT_EQ(log[at + 3], kEquals);
    }
    EXPECT_EQ(log[13], QString());
    EXPECT_EQ(log[14], QStringLiteral("Total de erros: 0"));

    Observer observer(server);
    EXPECT_EQ(observer.scripts().size(), 2u);
    EXPECT_EQ(observer.versions(), (std::vector<int>{7, 7}));
}

TEST_F(PatchRunTest, ChangedScriptRunsAgainAndIsRecordedTwice) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    showAndLogin();
    const QString first = FileMD5(path(QStringLiteral("A"), QStringLiteral("s1.sql")));
    patch();

    dir.write(QStringLiteral("A/s1.sql"), "select 11\r\n");
    const QString second = FileMD5(path(QStringLiteral("A"), QStringLiteral("s1.sql")));
    ASSERT_NE(first, second);
    login();
    patch();

    EXPECT_EQ(countOf(runBatches(), QStringLiteral("select 11")), 1);
    const std::vector<ScriptRow> rows = Observer(server).scripts();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].patchfile, QStringLiteral("s1.sql"));
    EXPECT_EQ(rows[0].md5, first);
    EXPECT_EQ(rows[1].patchfile, QStringLiteral("s1.sql"));
    EXPECT_EQ(rows[1].md5, second);
}

TEST_F(PatchRunTest, SameScriptInTwoSetsRunsOnce) {
    addSet(QStringLiteral("A"), {{QStringLiteral("common.sql"), "select 5\r\n"}});
    addSet(QStringLiteral("B"), {{QStringLiteral("common.sql"), "select 5\r\n"}});
    showAndLogin();
    patch();

    EXPECT_EQ(countOf(runBatches(), QStringLiteral("select 5")), 1);
    EXPECT_EQ(Observer(server).scripts().size(), 1u);
    const QStringList log = messages();
    EXPECT_TRUE(log.contains(path(QStringLiteral("A"), QStringLiteral("common.sql"))));
    EXPECT_FALSE(log.contains(path(QStringLiteral("B"), QStringLiteral("common.sql"))));
    EXPECT_EQ(log.filter(QStringLiteral("Patch: common.sql já executado em: ")).size(), 1);
    EXPECT_EQ(ops.progressMaximum, 4);
}

struct SameNameCase {
    const char* name;
    const char* first;  // in set A
    const char* later;  // in set B, with the same content
    bool same;          // the database's collation takes the two for one name
};

const SameNameCase kSameNameCases[] = {
    {"CaseAndTrailingBlanks", "Common.sql", "COMMON.SQL  ", true},
    {"SharpS", "straße.sql", "STRASSE.sql", true},
    {"Ligatures", "Æther_cœur.sql", "aether_coeur.sql", true},
    {"AccentsCount", "café.sql", "cafe.sql", false},
};

class SameNameTest : public PatchRunTest, public testing::WithParamInterface<SameNameCase> {};

// Whether a later line was recorded by an earlier one of the run under a name the server takes
// for its own is decided from the pending read, with no lookup, as a lookup would decide it.
TEST_P(SameNameTest, LaterLineIsDecidedAsTheServersLookupWouldWithoutOne) {
    const SameNameCase& c = GetParam();
    const QString first = QString::fromUtf8(c.first);
    const QString later = QString::fromUtf8(c.later);
    addSet(QStringLiteral("A"), {{first, "select 5\r\n"}});
    addSet(QStringLiteral("B"), {{later, "select 5\r\n"}});
    showAndLogin();
    const QString md5 = FileMD5(path(QStringLiteral("A"), first));
    patch();

    // A later line the run will find recorded gets no journal row; one it will run has its row
    // written, as started, in the round trip that records the first, and nothing but its batch
    // follows that round trip.
    QStringList expected = {PatchLock::acquireStatement(), kPendingRead, kJournalRow,
                            QStringLiteral("select 5")};
    if (c.same) {
        expected << restore(QStringLiteral("A"), first, md5);
    } else {
        expected << restore(QStringLiteral("A"), first, md5) + QStringLiteral("\r\n") + kJournalRow
                 << QStringLiteral("select 5") << restore(QStringLiteral("B"), later, md5);
    }
    expected << QStringLiteral("USE dbVantorel") << recordVersion(7)
             << PatchLock::releaseStatement();
    QStringList batches = runBatches();
    // The later line's row rides in the first one's round trip.
    const QString ahead =
        restore(QStringLiteral("A"), first, md5) + QStringLiteral("\r\ninsert into ");
    if (batches.size() > 4 && batches[4].startsWith(ahead)) {
        batches[4] =
            restore(QStringLiteral("A"), first, md5) + QStringLiteral("\r\n") + kJournalRow;
    }
    EXPECT_EQ(batches, expected);

    Observer observer(server);
    EXPECT_EQ(observer.scripts().size(), c.same ? 1u : 2u);
    const QStringList skipped = messages().filter(QStringLiteral(" já executado em: "));
    if (c.same) {
        const std::vector<QVariant> at =
            observer.values(QStringLiteral("select datahora from tQuillmark"), "datahora");
        ASSERT_EQ(at.size(), 1u);
        EXPECT_EQ(skipped, QStringList{QStringLiteral("Patch: ") + later +
                                       QStringLiteral(" já executado em: ") +
                                       TrackingStore::recordedTimeText(at[0])});
    } else {
        EXPECT_TRUE(skipped.isEmpty()) << skipped.join(u'\n').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SameNameTest, testing::ValuesIn(kSameNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Numbered sets reuse their file names with other contents: every script runs once, in as many
// round trips as its batches and its record, with no lookup; a script whose content an earlier
// set already ran under its name is not run again. A second run sends nothing per script.
TEST_F(PatchRunTest, NamesRepeatedAcrossSetsCostNoLookups) {
    const QStringList names = {QStringLiteral("s000.sql"), QStringLiteral("s001.sql"),
                               QStringLiteral("s002.sql")};
    for (const char* set : {"A", "B", "C"}) {
        std::vector<std::pair<QString, QByteArray>> scripts;
        for (const QString& name : names) {
            const bool reused = QByteArray(set) == "C" && name == names[1];
            const QByteArray tag = reused ? QByteArray("A") : QByteArray(set);
            scripts.emplace_back(name, "print '" + tag + name.toUtf8() + "'\r\nGO\r\nselect 1\r\n");
        }
        addSet(QString::fromLatin1(set), scripts);
    }
    showAndLogin();
    patch();

    QStringList batches = runBatches();
    EXPECT_EQ(batches.filter(QStringLiteral("from tQuillmark where")), QStringList());
    const int scriptsRun = 8;  // nine lines, one of them a script set A already ran
    // Lock and read, the first script's journal row, then each script's batches and record; the
    // row of each later one rides in the record of the one before.
    EXPECT_EQ(batches.size(), 2 + 1 + scriptsRun * 3 + 3) << batches.join(u'\n').toStdString();
    EXPECT_EQ(countOf(batches, kJournalStart), 0);
    EXPECT_EQ(batches.filter(QStringLiteral("print 'As001.sql'")).size(), 1);
    EXPECT_EQ(messages().filter(QStringLiteral("Patch: s001.sql já executado em: ")).size(), 1);
    EXPECT_EQ(Observer(server).scripts().size(), 8u);

    login();
    patch();
    batches = runBatches();
    EXPECT_EQ(batches, (QStringList{PatchLock::acquireStatement(), kPendingRead,
                                    QStringLiteral("USE dbVantorel"), recordVersion(7),
                                    PatchLock::releaseStatement()}));
    EXPECT_EQ(messages().filter(QStringLiteral(" já executado em: ")).size(), 9);
}

// A file rewritten after the pending read read it is looked up on its own, and the lookup sees
// what the run recorded under a name the server takes for its own.
TEST_F(PatchRunTest, FileChangedSinceTheReadIsLookedUpOnItsOwn) {
    addSet(QStringLiteral("A"), {{QStringLiteral("straße.sql"), "select 5\r\n"}});
    addSet(QStringLiteral("B"), {{QStringLiteral("strasse.sql"), "select 6\r\n"}});
    showAndLogin();
    const QString md5 = FileMD5(path(QStringLiteral("A"), QStringLiteral("straße.sql")));
    ops.onCatchUp = [&] {
        if (ops.statusTexts.value(0) == QStringLiteral("straße.sql")) {
            dir.write(QStringLiteral("B/strasse.sql"), "select 5\r\n");
        }
    };
    patch();

    const QStringList batches = runBatches();
    EXPECT_EQ(countOf(batches, lookup(QStringLiteral("strasse.sql"), md5)), 1);
    EXPECT_EQ(countOf(batches, QStringLiteral("select 5")), 1);
    EXPECT_EQ(countOf(batches, QStringLiteral("select 6")), 0);
    EXPECT_EQ(Observer(server).scripts().size(), 1u);
    EXPECT_EQ(messages().filter(QStringLiteral("Patch: strasse.sql já executado em: ")).size(), 1);
}

TEST_F(PatchRunTest, NameWithApostropheIsLookedUpAndRecordedIntact) {
    const QString name = QStringLiteral("d'Ávila's fix.sql");
    addSet(QStringLiteral("A"), {{name, "select 3\r\n"}});
    showAndLogin();
    const QString md5 = FileMD5(path(QStringLiteral("A"), name));
    patch();

    const QStringList batches = runBatches();
    EXPECT_TRUE(recorded(server.batches(), QStringLiteral("(0, N'A', N'd''Ávila''s fix.sql', N'") +
                                               md5 + QStringLiteral("')")))
        << "the pending read names it intact";
    EXPECT_TRUE(recorded(batches, record(name, md5)));
    const std::vector<ScriptRow> rows = Observer(server).scripts();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].patchfile, name);

    login();
    patch();
    EXPECT_EQ(countOf(runBatches(), QStringLiteral("select 3")), 0);
    EXPECT_EQ(messages()
                  .filter(QStringLiteral("Patch: ") + name + QStringLiteral(" já executado"))
                  .size(),
              1);
}

struct GuardCase {
    const char* name;
    int patchVersion;  // written to patch.ver before the second run
    bool dialogShown;
    MsgButton answer;
    bool runs;
};

class VersionGuardTest : public PatchRunTest, public testing::WithParamInterface<GuardCase> {};

TEST_P(VersionGuardTest, ShownOnlyForAnOlderReleaseAndYesRecordsIt) {
    const GuardCase& c = GetParam();
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    showAndLogin();
    patch();  // the database now holds release 7

    dir.write(QStringLiteral("patch.ver"), QByteArray::number(c.patchVersion) + "\r\n");
    dir.write(QStringLiteral("A/s1.sql"), "select 42\r\n");
    ops.dialogs.clear();
    showAndLogin();
    ASSERT_EQ(form->DbPatchVersion, 7);
    ASSERT_EQ(form->PatchVersion, c.patchVersion);

    if (c.dialogShown) {
        ops.answer(c.answer);
    }
    if (c.runs) {
        ops.answer(mbOK);
        ops.answer(mbYes);
    }
    form->btnPatchClick();
    EXPECT_TRUE(ops.answers.empty());

    const bool shown = !ops.dialogs.empty() && ops.dialogs[0].title == QStringLiteral("Atenção");
    EXPECT_EQ(shown, c.dialogShown);
    if (shown) {
        EXPECT_EQ(ops.dialogs[0].text,
                  QStringLiteral("O banco está com o patch 7\r\rDeseja realmente continuar ?"));
        EXPECT_EQ(ops.dialogs[0].kind, MsgKind::Confirmation);
        EXPECT_EQ(ops.dialogs[0].buttons, mbYes | mbCancel);
    }
    EXPECT_EQ(countOf(runBatches(), QStringLiteral("select 42")), c.runs ? 1 : 0);
    EXPECT_EQ(ops.loginFlagValue, 0);

    const std::vector<int> versions = Observer(server).versions();
    EXPECT_EQ(versions.back(), c.runs ? c.patchVersion : 7);
    EXPECT_EQ(versions.size(), c.runs ? 2u : 1u);
    if (c.runs) {
        // The next login reads the release just recorded, lower or not.
        login();
        EXPECT_EQ(form->DbPatchVersion, c.patchVersion);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionGuardTest,
                         testing::Values(GuardCase{"Equal", 7, false, mbNone, true},
                                         GuardCase{"Newer", 8, false, mbNone, true},
                                         GuardCase{"OlderYes", 5, true, mbYes, true},
                                         GuardCase{"OlderCancel", 5, true, mbCancel, false}),
                         [](const testing::TestParamInfo<GuardCase>& info) {
                             return info.param.name;
                         });

struct CancelCase {
    const char* name;
    std::vector<MsgButton> answers;  // the last one refuses
    QString refusedText;
};

class CancelTest : public PatchRunTest, public testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, LogsOutWithNothingRunAndNothingTouched) {
    const CancelCase& c = GetParam();
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    showAndLogin();
    form->PatchVersion = 3;  // below the 7 the database is given next
    form->DbPatchVersion = 7;
    form->ErrorCount = 99;
    ops.setProgress(50, 17, 1);
    for (MsgButton b : c.answers) {
        ops.answer(b);
    }
    form->btnPatchClick();

    EXPECT_TRUE(ops.answers.empty());
    ASSERT_FALSE(ops.dialogs.empty());
    EXPECT_TRUE(ops.dialogs.back().text.startsWith(c.refusedText));
    EXPECT_TRUE(runBatches().isEmpty()) << runBatches().join(u'\n').toStdString();
    EXPECT_EQ(form->ErrorCount, 99);
    EXPECT_EQ(ops.progressMaximum, 50);
    EXPECT_EQ(ops.progressPosition, 17);
    EXPECT_EQ(ops.loginFlagValue, 0);
    EXPECT_FALSE(messages().contains(QStringLiteral("Inciando patch !!!")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CancelTest,
    testing::Values(
        CancelCase{"VersionGuard", {mbCancel}, QStringLiteral("O banco está")},
        CancelCase{"CentralOffline", {mbYes, mbCancel}, QStringLiteral("Atenção, a central")},
        CancelCase{"Backup", {mbYes, mbOK, mbCancel}, QStringLiteral("Atenção, é recomendado")}),
    [](const testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

TEST_F(PatchRunTest, DialogsCarryTheirTextsKindsAndButtons) {
    showAndLogin();
    patch();
    ASSERT_EQ(ops.dialogs.size(), 2u);
    EXPECT_FALSE(ops.dialogs[0].title.has_value());
    EXPECT_EQ(
        ops.dialogs[0].text,
        QStringLiteral("Atenção, a central cliente deve estar fora do ar para executar o patch !"));
    EXPECT_EQ(ops.dialogs[0].kind, MsgKind::Information);
    EXPECT_EQ(ops.dialogs[0].buttons, mbOK | mbCancel);
    EXPECT_FALSE(ops.dialogs[1].title.has_value());
    EXPECT_EQ(
        ops.dialogs[1].text,
        QStringLiteral("Atenção, é recomendado fazer um backup antes de iniciar o patch !!!\r\r"
                       "Continua a execução do patch ?"));
    EXPECT_EQ(ops.dialogs[1].kind, MsgKind::Confirmation);
    EXPECT_EQ(ops.dialogs[1].buttons, mbYes | mbCancel);
}

TEST_F(PatchRunTest, MissingNodeStopsTheRunAndKeepsTheOperatorLoggedIn) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    dir.write(QStringLiteral("B.patch"), "gone.sql\r\n");
    dir.mkdir(QStringLiteral("B"));
    showAndLogin();
    ASSERT_TRUE(form->tv.anyMissing());
    form->DbPatchVersion = 9;  // the version guard comes first
    ops.answer(mbYes);
    ops.answer(mbOK);
    form->btnPatchClick();

    ASSERT_EQ(ops.dialogs.size(), 2u);
    EXPECT_EQ(ops.dialogs[1].text, QStringLiteral("Atenção, existe arquivo faltando !"));
    EXPECT_EQ(ops.dialogs[1].kind, MsgKind::Error);
    EXPECT_EQ(ops.dialogs[1].buttons, mbOK);
    EXPECT_FALSE(ops.dialogs[1].title.has_value());
    EXPECT_TRUE(runBatches().isEmpty());
    EXPECT_EQ(ops.loginFlagValue, 1);
    EXPECT_EQ(messages(), QStringList{QStringLiteral("Atenção, arquivo faltando: B\\gone.sql")});
}

// A listed name that leads out of the program folder is refused as a missing file, with where
// it leads, both when it did so at the login and when a link was turned outside since.
TEST_F(PatchRunTest, ScriptLeadingOutOfTheProgramFolderIsRefusedAsMissing) {
    const test::TempFolder outside;
    const QString secret = outside.write(QStringLiteral("x.sql"), "drop table tQuillmark\r\n");
    addSet(QStringLiteral("A"), {{QStringLiteral("in.sql"), "select 1\r\n"}});
    dir.write(QStringLiteral("A.patch"), "in.sql\r\nturned.sql\r\nout.sql\r\n");
    dir.write(QStringLiteral("A/turned.sql"), "select 2\r\n");
    ASSERT_TRUE(QFile::link(secret, dir.path(QStringLiteral("A/out.sql"))));
    showAndLogin();
    ASSERT_TRUE(QFile::remove(dir.path(QStringLiteral("A/turned.sql"))));
    ASSERT_TRUE(QFile::link(secret, dir.path(QStringLiteral("A/turned.sql"))));
    ops.answer(mbOK);
    form->btnPatchClick();

    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::MissingFiles);
    ASSERT_EQ(ops.dialogs.size(), 1u);
    EXPECT_EQ(ops.dialogs[0].text, QStringLiteral("Atenção, existe arquivo faltando !"));
    const QString leads = QStringLiteral(" (leva para fora da pasta do programa, a ") +
                          QFileInfo(secret).canonicalFilePath() + u')';
    EXPECT_EQ(messages(),
              (QStringList{QStringLiteral("Atenção, arquivo faltando: A\\turned.sql") + leads,
                           QStringLiteral("Atenção, arquivo faltando: A\\out.sql") + leads}));
    EXPECT_TRUE(runBatches().isEmpty()) << runBatches().join(u'\n').toStdString();
}

// Every script a run cannot take is named, in catalogue order, before the refusal: a missing
// file, text that does not decode exactly (with the offset of its first bad byte), a name the
// table cannot hold. The missing file's dialog comes first; nothing reaches the server.
TEST_F(PatchRunTest, ScriptsThatCannotRunAreEachNamedBeforeTheRefusal) {
    addSet(QStringLiteral("A"),
           {{QStringLiteral("ok.sql"), "select 1\r\n"},
            {QStringLiteral("ansi.sql"), "\xEF\xBB\xBFselect 'revis\xE3o'\r\n"},
            {QStringLiteral("seta→.sql"), "select 3\r\n"}});
    dir.write(QStringLiteral("B.patch"), "gone.sql\r\n");
    dir.mkdir(QStringLiteral("B"));
    showAndLogin();
    const ScriptTracking& ansi = form->Tracking.at(2);
    EXPECT_EQ(ansi.state, ScriptState::Undecodable);
    EXPECT_EQ(ansi.undecodableAt, 16);
    EXPECT_EQ(form->Tracking.summary().undecodableCount, 1);
    EXPECT_EQ(form->Tracking.summary().toRun, 1) << "only ok.sql would run";
    ops.answer(mbOK);
    form->btnPatchClick();

    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::MissingFiles);
    ASSERT_EQ(ops.dialogs.size(), 1u);
    EXPECT_EQ(ops.dialogs[0].text, QStringLiteral("Atenção, existe arquivo faltando !"));
    EXPECT_EQ(
        messages(),
        (QStringList{QStringLiteral("Atenção, o script não pode ser decodificado: A\\ansi.sql "
                                    "(o byte 16 do arquivo não segue a codificação que a sua "
                                    "marca indica)"),
                     QStringLiteral("Atenção, o script não pode ser registrado: A\\seta→.sql "
                                    "(nome com caracteres que tQuillmark.patchfile "
                                    "(varchar(128)) não guarda exatamente)"),
                     QStringLiteral("Atenção, arquivo faltando: B\\gone.sql")}));
    EXPECT_TRUE(runBatches().isEmpty()) << runBatches().join(u'\n').toStdString();
    EXPECT_EQ(ops.loginFlagValue, 1);
}

// A file that goes away after the login is looked at again before the run: it is named as
// unreadable, with the open error, and the run is refused before it asks or sends anything.
TEST_F(PatchRunTest, ScriptGoneSinceTheLoginIsNamedAndTheRunRefused) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                 {QStringLiteral("s2.sql"), "select 2\r\n"}});
    showAndLogin();
    const QString gone = path(QStringLiteral("A"), QStringLiteral("s2.sql"));
    ASSERT_TRUE(QFile::remove(gone));
    ops.answer(mbOK);
    form->btnPatchClick();

    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::MissingFiles);
    ASSERT_EQ(ops.dialogs.size(), 1u);
    EXPECT_EQ(ops.dialogs[0].text,
              QStringLiteral("Atenção, existe script que não pode ser lido !"));
    EXPECT_TRUE(runBatches().isEmpty()) << runBatches().join(u'\n').toStdString();
    const QStringList log = messages();
    ASSERT_EQ(log.size(), 1) << log.join(u'\n').toStdString();
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("Atenção, o script não pode ser lido: A\\s2.sql "
                                                 "(EFOpenError: Unable to open file \"") +
                                  gone))
        << log[0].toStdString();
    EXPECT_TRUE(Observer(server).scripts().empty());
}

TEST_F(PatchRunTest, FailingBatchesAreCountedLoggedAndSkipped) {
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"),
             "raiserror('first', 16, 1)\r\nGO\r\nselect 1\r\nGO\r\nraiserror('second', 16, 1)\r\n"
             "GO\r\nnot sql at all\r\nGO\r\nselect 2\r\n"}});
    showAndLogin();
    const QString md5 = FileMD5(path(QStringLiteral("A"), QStringLiteral("s1.sql")));
    patch();

    EXPECT_EQ(form->ErrorCount, 3);
    const QStringList log = messages();
    const qsizetype at = log.indexOf(path(QStringLiteral("A"), QStringLiteral("s1.sql")));
    ASSERT_GE(at, 0);
    ASSERT_GT(log.size(), at + 7);
    // Six log lines: each failed batch as cut, then the error's text form.
    EXPECT_EQ(log[at + 1], QStringLiteral("raiserror('first', 16, 1)"));
    EXPECT_TRUE(log[at + 2].startsWith(QStringLiteral("EZSQLException: ")));
    EXPECT_TRUE(log[at + 2].endsWith(QStringLiteral("\r\nfirst"))) << log[at + 2].toStdString();
    EXPECT_EQ(log[at + 3], QStringLiteral("raiserror('second', 16, 1)"));
    EXPECT_TRUE(log[at + 4].startsWith(QStringLiteral("EZSQLException: ")));
    EXPECT_TRUE(log[at + 4].endsWith(QStringLiteral("\r\nsecond"))) << log[at + 4].toStdString();
    EXPECT_EQ(log[at + 5], QStringLiteral("not sql at all"));
    EXPECT_TRUE(log[at + 6].startsWith(QStringLiteral("EZSQLException: ")));
    EXPECT_TRUE(log[at + 6].contains(QStringLiteral("Incorrect syntax near")))
        << log[at + 6].toStdString();
    EXPECT_EQ(log[at + 7], kEquals);
    EXPECT_TRUE(log.contains(QStringLiteral("Total de erros: 3")));
    // Every batch was tried, and the script is recorded in spite of its failures.
    EXPECT_EQ(countOf(runBatches(), QStringLiteral("select 2")), 1);
    EXPECT_TRUE(recorded(runBatches(), record(QStringLiteral("s1.sql"), md5)));
}

// A transaction a script leaves open is undone right after it, so the records, the later
// scripts and the version never ride in it and survive the logout. All the script did was in
// it, so its journal row is closed with the rollback and the next run runs it without asking.
TEST_F(PatchRunTest, ScriptLeavingATransactionOpenIsRolledBackCountedAndNotRecorded) {
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s0.sql"), "create table t (n int null)\r\n"},
            {QStringLiteral("s1.sql"),
             "begin tran\r\nGO\r\nbegin transaction insert into t (n) values (1)\r\n"},
            {QStringLiteral("s2.sql"), "insert into t (n) values (2)\r\n"},
            {QStringLiteral("s3.sql"),
             "begin tran\r\nGO\r\ninsert into t (n) values (3)\r\nGO\r\ncommit\r\n"}});
    showAndLogin();
    const QString open = path(QStringLiteral("A"), QStringLiteral("s1.sql"));
    const QString md5 = FileMD5(open);
    patch();

    EXPECT_EQ(form->ErrorCount, 1);
    EXPECT_EQ(ops.statusTexts[2], QStringLiteral("ErrorCount: 1"));
    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::Finished);
    const QStringList log = messages();
    const qsizetype at = log.indexOf(open);
    ASSERT_GE(at, 0);
    ASSERT_GT(log.size(), at + 2);
    EXPECT_EQ(log[at + 1],
              QStringLiteral("Erro: o script deixou uma transação aberta (@@trancount = 2); a "
                             "transação foi desfeita (rollback)."));
    EXPECT_EQ(log[at + 2],
              QStringLiteral("Nada do script ficou no banco: tudo o que ele fez estava na "
                             "transação desfeita (o texto abre a transação antes de qualquer "
                             "outro comando, e as respostas do servidor mostram seu início sem "
                             "fim até o rollback); a próxima execução o executa de novo."));
    EXPECT_EQ(log[at + 3], kEquals);
    EXPECT_TRUE(log.contains(QStringLiteral("Total de erros: 1")));
    // The record rides in the restoring round trip, which leaves it out with a transaction open.
    const QStringList batches = runBatches();
    const QString guarded =
        QStringLiteral("if @@trancount = 0 ") +
        journal::recordAndCloseBlock(record(QStringLiteral("s1.sql"), md5), QStringLiteral("A"),
                                     QStringLiteral("s1.sql"));
    EXPECT_TRUE(std::any_of(batches.begin(), batches.end(), [&](const QString& b) {
        return b.contains(guarded) && b.contains(QStringLiteral("if @@trancount > 0 rollback"));
    }));
    EXPECT_EQ(ops.loginFlagValue, 0);

    // After the logout: the open script's insert is gone, everything after it is there.
    Observer observer(server);
    EXPECT_EQ(observer.ints(QStringLiteral("select n from t order by n"), "n"),
              (std::vector<int>{2, 3}));
    QStringList recorded;
    for (const ScriptRow& row : observer.scripts()) {
        recorded << row.patchfile;
    }
    EXPECT_EQ(recorded, (QStringList{QStringLiteral("s0.sql"), QStringLiteral("s2.sql"),
                                     QStringLiteral("s3.sql")}));
    EXPECT_EQ(observer.versions(), std::vector<int>{7});

    // The next run tries the unrecorded script again, without asking.
    login();
    ops.answer(mbOK);
    ops.answer(mbYes);
    form->btnPatchClick();
    ASSERT_EQ(ops.dialogs.size(), 2u);
    EXPECT_TRUE(messages().contains(open));
    EXPECT_EQ(form->ErrorCount, 1);
}

// What a script leaves on the session (another database, IMPLICIT_TRANSACTIONS, an open
// transaction elsewhere) never reaches the next script or the records: after the run the
// database holds what the log reports, and a second run does what the first one's log implies.
struct LeftoverCase {
    const char* name;
    QByteArray first;      // the script that leaves something behind
    int errors;            // of the first run
    const char* warning;   // a line in the first script's block, or nullptr
    QStringList recorded;  // tQuillmark's names after the first run
    QStringList rerun;     // the scripts the second run runs again
};

class LeftoverTest : public PatchRunTest, public testing::WithParamInterface<LeftoverCase> {};

const char* const kImplicitWarning =
    "Aviso: o script deixou IMPLICIT_TRANSACTIONS ligado; a opção foi desligada.";

TEST_P(LeftoverTest, NextScriptAndRecordsMeetACleanSession) {
    const LeftoverCase& c = GetParam();
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), c.first},
                                 {QStringLiteral("s2.sql"), "create table t2 (n int null)\r\n"},
                                 {QStringLiteral("s3.sql"), "insert into t2 (n) values (3)\r\n"}});
    showAndLogin();
    patch();

    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::Finished);
    EXPECT_EQ(form->ErrorCount, c.errors);
    const QStringList log = messages();
    EXPECT_TRUE(log.contains(QStringLiteral("Total de erros: %1").arg(c.errors)));
    const qsizetype at = log.indexOf(path(QStringLiteral("A"), QStringLiteral("s1.sql")));
    ASSERT_GE(at, 0);
    const qsizetype end = log.indexOf(kEquals, at);
    const QStringList block = log.mid(at + 1, end - at - 1);
    EXPECT_EQ(block.contains(QString::fromUtf8(kImplicitWarning)), c.warning != nullptr);
    EXPECT_EQ(block.filter(QStringLiteral("Erro: o script deixou uma transação aberta")).size(),
              c.errors);
    for (const char* later : {"s2.sql", "s3.sql"}) {
        const qsizetype from = log.indexOf(path(QStringLiteral("A"), QString::fromUtf8(later)));
        ASSERT_GE(from, 0);
        EXPECT_EQ(log[from + 1], kEquals) << later << " is blamed for nothing";
    }

    // After the logout: the later scripts' work is in dbVantorel and recorded with the version.
    {
        Observer observer(server);
        EXPECT_EQ(observer.ints(QStringLiteral("select n from t2"), "n"), std::vector<int>{3});
        QStringList names;
        for (const ScriptRow& row : observer.scripts()) {
            names << row.patchfile;
        }
        EXPECT_EQ(names, c.recorded);
        EXPECT_EQ(observer.versions(), std::vector<int>{7});
    }

    // A script left unrecorded may have run in part: the second run asks before running it,
    // ahead of the confirmations.
    login();
    if (!c.rerun.isEmpty()) {
        ops.answer(mbYes);
    }
    ops.answer(mbOK);
    ops.answer(mbYes);
    form->btnPatchClick();
    EXPECT_TRUE(ops.answers.empty());
    const QStringList second = messages();
    for (const char* script : {"s1.sql", "s2.sql", "s3.sql"}) {
        const QString name = QString::fromUtf8(script);
        const bool ranAgain = second.contains(path(QStringLiteral("A"), name));
        EXPECT_EQ(ranAgain, c.rerun.contains(name)) << script;
        EXPECT_EQ(second.filter(QStringLiteral("Patch: %1 já executado em: ").arg(name)).size(),
                  ranAgain ? 0 : 1);
    }
}

const LeftoverCase kLeftoverCases[] = {
    {"UseMasterAtTheEnd",
     "create table t1 (n int null)\r\nGO\r\nUSE master\r\n",
     0,
     nullptr,
     {"s1.sql", "s2.sql", "s3.sql"},
     {}},
    {"OtherDatabaseWithATransactionOpen",
     "USE master\r\nGO\r\nbegin tran\r\ncreate table t1 (n int null)\r\n",
     1,
     nullptr,
     {"s2.sql", "s3.sql"},
     {"s1.sql"}},
    {"ImplicitTransactionsOnAtTheEnd",
     "create table t1 (n int null)\r\nGO\r\nSET IMPLICIT_TRANSACTIONS ON\r\n",
     0,
     kImplicitWarning,
     {"s1.sql", "s2.sql", "s3.sql"},
     {}},
    {"ImplicitTransactionsOnWithWorkOpen",
     "SET IMPLICIT_TRANSACTIONS ON\r\nGO\r\ncreate table t1 (n int null)\r\n",
     1,
     kImplicitWarning,
     {"s2.sql", "s3.sql"},
     {"s1.sql"}},
};

INSTANTIATE_TEST_SUITE_P(Table, LeftoverTest, testing::ValuesIn(kLeftoverCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A name that tQuillmark.patchfile (varchar(128)) would not give back as listed would make the
// script run unrecorded on every run: such a run is refused before anything runs, like one with
// a missing file, naming the script and why.
TEST_F(PatchRunTest, UnrecordableNamesRefuseTheRunBeforeAnythingRuns) {
    const QString tooLong = QString(125, u'x') + QStringLiteral(".sql");
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                 {tooLong, "select 2\r\n"},
                                 {QStringLiteral("seta→.sql"), "select 3\r\n"}});
    showAndLogin();
    EXPECT_EQ(form->Tracking.summary().unrecordableCount, 2);
    ops.answer(mbOK);
    form->btnPatchClick();

    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::MissingFiles);
    ASSERT_EQ(ops.dialogs.size(), 1u) << "refused before the confirmations";
    EXPECT_EQ(ops.dialogs[0].text,
              QStringLiteral("Atenção, existe script que não pode ser registrado !"));
    EXPECT_EQ(ops.dialogs[0].kind, MsgKind::Error);
    EXPECT_EQ(
        messages(),
        (QStringList{QStringLiteral("Atenção, o script não pode ser registrado: A\\") + tooLong +
                         QStringLiteral(" (nome com mais de 128 caracteres, "
                                        "tQuillmark.patchfile é varchar(128))"),
                     QStringLiteral("Atenção, o script não pode ser registrado: A\\seta→.sql "
                                    "(nome com caracteres que tQuillmark.patchfile "
                                    "(varchar(128)) não guarda exatamente)")}));
    EXPECT_TRUE(runBatches().isEmpty()) << runBatches().join(u'\n').toStdString();
    EXPECT_EQ(ops.loginFlagValue, 1) << "the operator stays logged in";
    Observer observer(server);
    EXPECT_TRUE(observer.scripts().empty());
    EXPECT_TRUE(observer.versions().empty());
}

// The view of the login may be empty (its read failed) or older than the run: the run checks
// again once it holds the lock.
TEST_F(PatchRunTest, UnrecordableNameFoundAfterTheLockReleasesItAndRunsNothing) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                 {QStringLiteral("seta→.sql"), "select 3\r\n"}});
    showAndLogin();
    form->Tracking.clear();
    ops.answer(mbOK);
    ops.answer(mbYes);
    ops.answer(mbOK);
    form->btnPatchClick();

    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::MissingFiles);
    EXPECT_EQ(runBatches(), (QStringList{PatchLock::acquireStatement(), kPendingRead,
                                         PatchLock::releaseStatement()}));
    EXPECT_TRUE(messages().contains(QStringLiteral(
        "Atenção, o script não pode ser registrado: A\\seta→.sql (nome com caracteres que "
        "tQuillmark.patchfile (varchar(128)) não guarda exatamente)")));
    EXPECT_EQ(ops.loginFlagValue, 1);
    EXPECT_TRUE(Observer(server).scripts().empty());
}

// A second run on a database whose patch lock another session holds runs and records nothing.
TEST_F(PatchRunTest, AnotherRunHoldingTheLockRefusesThisOne) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    showAndLogin();
    Observer other(server);
    PatchLock held(other.connection());
    ASSERT_TRUE(held.acquire());
    runStart = server.batches().size();  // from here on only this window's session talks
    ops.answer(mbOK);
    ops.answer(mbYes);
    ops.answer(mbOK);
    form->btnPatchClick();
    EXPECT_TRUE(ops.answers.empty());

    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::LockHeld);
    ASSERT_EQ(ops.dialogs.size(), 3u);
    EXPECT_EQ(ops.dialogs[2].text,
              QStringLiteral("Atenção, outro patch está em execução neste banco !"));
    EXPECT_EQ(ops.dialogs[2].kind, MsgKind::Error);
    EXPECT_EQ(ops.dialogs[2].buttons, mbOK);
    EXPECT_EQ(messages(),
              QStringList{QStringLiteral("Atenção, outro patch está em execução neste banco !")});
    EXPECT_EQ(runBatches(), QStringList{PatchLock::acquireStatement()});
    EXPECT_EQ(ops.loginFlagValue, 1) << "the operator stays logged in";
    EXPECT_TRUE(other.scripts().empty());
    EXPECT_TRUE(other.versions().empty());

    held.release();
    ops.dialogs.clear();
    patch();
    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::Finished);
    EXPECT_EQ(countOf(runBatches(), QStringLiteral("select 1")), 1);
    EXPECT_EQ(other.versions(), std::vector<int>{7});
}

// A run stopped by an error gives the lock back although the operator stays logged in.
TEST_F(PatchRunTest, StoppedRunReleasesTheLock) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "drop table tQuillmark\r\n"}});
    showAndLogin();
    ops.answer(mbOK);
    ops.answer(mbYes);
    EXPECT_THROW(form->btnPatchClick(), DatabaseError);

    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::Stopped);
    EXPECT_EQ(ops.loginFlagValue, 1);
    EXPECT_TRUE(runBatches().contains(PatchLock::releaseStatement()));
    Observer other(server);
    PatchLock next(other.connection());
    EXPECT_TRUE(next.acquire()) << "another run may start while this session stays open";
}

// During the run panel 2 shows the count from before the current script; at the end, the total.
TEST_F(PatchRunTest, StatusPanelTwoLagsDuringTheRunAndEndsWithTheTotal) {
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"), "raiserror('a', 16, 1)\r\nGO\r\nraiserror('b', 16, 1)\r\n"},
            {QStringLiteral("s2.sql"), "raiserror('c', 16, 1)\r\n"}});
    showAndLogin();
    std::vector<QStringList> atCatchUp;
    ops.onCatchUp = [&] { atCatchUp.push_back(ops.statusTexts.mid(0, 3)); };
    patch();

    ASSERT_EQ(atCatchUp.size(), 4u);  // the log page, one per script node, the logout
    EXPECT_EQ(atCatchUp[1], (QStringList{QStringLiteral("s1.sql"), QStringLiteral("Running"),
                                         QStringLiteral("ErrorCount: 0")}));
    EXPECT_EQ(atCatchUp[2], (QStringList{QStringLiteral("s2.sql"), QStringLiteral("Running"),
                                         QStringLiteral("ErrorCount: 2")}));
    EXPECT_EQ(form->ErrorCount, 3);
    EXPECT_EQ(ops.statusTexts.mid(0, 3),
              (QStringList{QString(), QString(), QStringLiteral("ErrorCount: 3")}));
}

// A script file that disappears between its fingerprint and its loading has not run: the
// error is logged and counted, and the script is left unrecorded for the next run.
TEST_F(PatchRunTest, VanishedScriptIsCountedAndNotRecorded) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                 {QStringLiteral("s2.sql"), "select 2\r\n"}});
    showAndLogin();
    const QString gone = path(QStringLiteral("A"), QStringLiteral("s1.sql"));
    const QString md5 = FileMD5(gone);
    ops.onCatchUp = [&] {
        if (ops.statusTexts[0] == QStringLiteral("s1.sql")) {
            QFile::remove(gone);
        }
    };
    patch();

    EXPECT_EQ(form->ErrorCount, 1);
    const QStringList log = messages();
    const qsizetype at = log.indexOf(gone);
    ASSERT_GE(at, 0);
    ASSERT_GT(log.size(), at + 3);
    EXPECT_TRUE(
        log[at + 1].startsWith(QStringLiteral("EFOpenError: Unable to open file \"") + gone))
        << log[at + 1].toStdString();
    EXPECT_EQ(log[at + 2], kEquals);
    EXPECT_TRUE(log.contains(QStringLiteral("Total de erros: 1")));

    const QStringList batches = runBatches();
    EXPECT_FALSE(recorded(batches, record(QStringLiteral("s1.sql"), md5)));
    EXPECT_EQ(countOf(batches, QStringLiteral("select 2")), 1);
    const std::vector<ScriptRow> rows = Observer(server).scripts();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].patchfile, QStringLiteral("s2.sql"));
    EXPECT_EQ(Observer(server).versions(), std::vector<int>{7});
    EXPECT_EQ(ops.loginFlagValue, 0);
}

// The server going away mid-run stops the run; the operator keeps the log of what was done.
TEST_F(PatchRunTest, ServerGoneStopsTheRunWithTheLogSaved) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                 {QStringLiteral("s2.sql"), "SHUTDOWN\r\n"},
                                 {QStringLiteral("s3.sql"), "select 3\r\n"}});
    showAndLogin();
    ops.answer(mbOK);
    ops.answer(mbYes);
    try {
        form->btnPatchClick();
        FAIL() << "the run should have stopped";
    } catch (const Error& e) {
        // Refused when the server's close came before the next statement, of an unknown end
        // when it came while that statement waited for its reply.
        EXPECT_EQ(e.kind(), kind::Database);
        const QStringList log = messages();
        const qsizetype error = log.lastIndexOf(e.text());
        ASSERT_GE(error, 0) << log.join(u'\n').toStdString();
        ASSERT_GT(log.size(), error + 1);
        ASSERT_TRUE(log[error + 1].startsWith(QStringLiteral("Log salvo em: ")));
        QFile file(log[error + 1].mid(14));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray saved = file.readAll();
        EXPECT_TRUE(saved.contains(e.text().toUtf8()));
        EXPECT_FALSE(saved.contains("Total de erros"));
    }
    EXPECT_EQ(ops.loginFlagValue, 1);
    EXPECT_FALSE(messages().contains(QStringLiteral("FIM!")));
    EXPECT_EQ(countOf(runBatches(), QStringLiteral("select 3")), 0);
    EXPECT_FALSE(runBatches().contains(recordVersion(7)));
}

// A stop whose cancel the server never acknowledges: the patch run learns it from the error's
// type, stops with one line saying the batch may have run to its end, records nothing for the
// script and runs nothing after it.
TEST_F(PatchRunTest, StopTheServerNeverAcknowledgesLeavesTheScriptUnrecordedWithItsOwnLine) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                 {QStringLiteral("s2.sql"),
                                  "create table tLong (a int)\r\nwaitfor delay '00:00:20'\r\n"},
                                 {QStringLiteral("s3.sql"), "select 3\r\n"}});
    showAndLogin();
    form->DBConn.CancelTimeout = std::chrono::milliseconds(1500);
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done && server.batches().filter(QStringLiteral("waitfor delay")).isEmpty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!done) {
            server.suspend();
            form->RunStop.ask();
        }
    });
    ops.answer(mbOK);
    ops.answer(mbYes);
    bool unsettled = false;
    try {
        form->btnPatchClick();
    } catch (const UnsettledBatchError&) {
        unsettled = true;
    } catch (const Error& e) {
        ADD_FAILURE() << e.text().toStdString();
    }
    done = true;
    stopper.join();
    server.resume();
    EXPECT_TRUE(unsettled);
    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::Stopped);
    const QStringList log = messages();
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Exception: The run was stopped on request; the server did not confirm that the running "
        "batch was cancelled: it may have run to its end at the server, and the run lock is held "
        "there until it does")))
        << log.join(u'\n').toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral(
        "Exception: The run was stopped on request; the running batch was cancelled")));
    EXPECT_EQ(countOf(runBatches(), QStringLiteral("select 3")), 0);
    Observer other(server);
    const std::vector<ScriptRow> rows = other.scripts();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].patchfile, QStringLiteral("s1.sql"));
}

// When the log cannot be saved either, the error that stopped the run is the one shown.
TEST_F(PatchRunTest, ServerGoneWithAnUnwritableLogFolderShowsTheServerError) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "SHUTDOWN\r\n"}});
    dir.write(QStringLiteral("logs"), "a file where the folder should be");
    showAndLogin();
    ops.answer(mbOK);
    ops.answer(mbYes);
    // Refused, or of an unknown end, as the server's close came before or after the next
    // statement left.
    EXPECT_THROW(form->btnPatchClick(), Error);
    const QStringList log = messages();
    EXPECT_TRUE(log.filter(QRegularExpression(QStringLiteral("^EZSQLException: "))).size() >= 1);
    EXPECT_TRUE(log.filter(QStringLiteral("Log salvo em: ")).isEmpty());
    EXPECT_EQ(ops.loginFlagValue, 1);
}

// The demo folder that ships with the sources runs as it promises: every script but the one
// batch meant to fail goes through, and everything is recorded.
TEST_F(PatchRunTest, ShippedDemoFolderRunsWithOneFailingBatch) {
    const QDir demo(QStringLiteral(QUILLMARK_SOURCE_DIR "/examples/demo"));
    for (const QString& file :
         demo.entryList(QDir::Files) +
             QStringList{QStringLiteral("01_base"), QStringLiteral("02_reports")}) {
        const QFileInfo info(demo.filePath(file));
        const QStringList names =
            info.isDir() ? QDir(info.filePath()).entryList(QDir::Files) : QStringList{QString()};
        for (const QString& name : names) {
            const QString relative = name.isEmpty() ? file : file + QStringLiteral("/") + name;
            QFile source(demo.filePath(relative));
            ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << relative.toStdString();
            dir.write(relative, source.readAll());
        }
    }
    showAndLogin();
    patch();

    EXPECT_EQ(form->ErrorCount, 1) << messages().join(u'\n').toStdString();
    const QStringList log = messages();
    EXPECT_TRUE(log.contains(QStringLiteral("Total de erros: 1")));
    EXPECT_EQ(log.filter(QStringLiteral("Falha de demonstração")).size(), 2);  // batch and error
    Observer observer(server);
    EXPECT_EQ(observer.scripts().size(), 6u);
    EXPECT_EQ(observer.versions(), std::vector<int>{12022});
}

}  // namespace
}  // namespace qm
