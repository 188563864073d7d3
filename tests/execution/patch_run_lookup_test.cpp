// The patch run's lookups: names the server takes for one, fingerprints changed since the
// read, names that need quoting.
#include "PatchRunFixture.h"

namespace qm {
namespace patchrun {
namespace {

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

}  // namespace
}  // namespace patchrun
}  // namespace qm
