// The read ahead after a script that ran: the applied scripts after it are passed over with
// their fingerprints kept, the next one is held, and its row rides only when the run knows it
// runs next.
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "TempFolder.h"
#include "catalogue/CatalogueTree.h"
#include "catalogue/FileMD5.h"
#include "execution/ReadAhead.h"
#include "execution/RunDecisions.h"
#include "session/tracking/TrackingView.h"

namespace qm {
namespace {

// Sets up a catalogue, its files and a tracking view for the tests to fill. A list given to
// view.assign() is indexed by catalogue row: entry 0 belongs to the set itself and entries 1 to 4
// to its scripts, which is why each list begins with an empty entry.
class ReadAheadTest : public testing::Test {
protected:
    // Set a: 1 001 (ran), 2 002 (applied), 3 003 (new), 4 004 (new; its file is missing).
    void SetUp() override {
        const int a = tv.addSet(QStringLiteral("a"));
        for (const char* name : {"001.sql", "002.sql", "003.sql", "004.sql"}) {
            tv.addScript(a, QString::fromLatin1(name));
        }
        // Each file selects its own name, so no two have the same fingerprint and a mix-up between
        // scripts shows in the checks.
        for (const char* name : {"001.sql", "002.sql", "003.sql"}) {
            folder.write(QStringLiteral("a/") + QString::fromLatin1(name),
                         QByteArray("select '") + name + "'\r\n");
        }
    }

    // Reads the file on disk, so it serves only for 001 to 003.
    QString md5(const char* name) const {
        return FileMD5(folder.path(QStringLiteral("a/") + QString::fromLatin1(name)));
    }

    // The date is set for applied scripts alone; skipped() is expected to hand it back as
    // lookup.appliedAt.
    ScriptTracking tracked(ScriptState state, const QString& fingerprint, int sameNameAs) const {
        ScriptTracking t;
        t.state = state;
        t.fingerprint = fingerprint;
        t.sameNameAs = sameNameAs;
        if (state == ScriptState::Applied) {
            t.firstAppliedAt = QStringLiteral("01/02/2026 10:00:00");
        }
        return t;
    }

    test::TempFolder folder;
    CatalogueTree tv;
    TrackingView view;
    JournalIdentity who;
    // Lets every script through, for the tests in which the plan does not hold anything back.
    const ReadAhead::AsPlanned asPlanned = [](const ScriptAtHand&) { return true; };
};

TEST_F(ReadAheadTest, AppliedScriptsArePassedOverAndTheNextOneIsHeldWithItsRow) {
    view.assign(tv, {{},
                     tracked(ScriptState::New, md5("001.sql"), 1),
                     tracked(ScriptState::Applied, md5("002.sql"), 2),
                     tracked(ScriptState::New, md5("003.sql"), 3),
                     {}});
    const RunDecisions decisions(tv, view, who);
    ReadAhead ahead(tv, folder.path());
    const ScriptAtHand current = resolveScript(tv, folder.path(), 1);
    // Reading starts after row 1. Row 2 is applied, so its fingerprint is kept and reading goes
    // on; row 3 is new, so it is held and reading ends there.
    ahead.readAfter(current, md5("001.sql"), decisions, false, asPlanned);
    EXPECT_EQ(ahead.riding(), 3);
    EXPECT_EQ(ahead.heldFingerprint(), md5("003.sql"));

    // Gives the fingerprint and the date kept while reading ahead, and hands them out only once,
    // as the second call shows.
    const auto skipped = ahead.skipped(resolveScript(tv, folder.path(), 2), decisions);
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(skipped->script.md5, md5("002.sql"));
    EXPECT_EQ(skipped->lookup.appliedAt, QStringLiteral("01/02/2026 10:00:00"));
    EXPECT_FALSE(ahead.skipped(resolveScript(tv, folder.path(), 2), decisions)) << "taken once";

    ScriptRunner runner;
    ScriptAtHand other = resolveScript(tv, folder.path(), 2);
    // Row 2 is not the script held, so take() refuses it. The held one must stay in place, because
    // the take() for row 3 below still has to succeed.
    EXPECT_FALSE(ahead.take(other, runner));
    ScriptAtHand next = resolveScript(tv, folder.path(), 3);
    // The script read ahead passes into the runner, and afterwards no row rides any more, so
    // riding() goes back to -1.
    ASSERT_TRUE(ahead.take(next, runner));
    EXPECT_EQ(next.loadError, QString());
    EXPECT_EQ(runner.loadedFingerprint(), md5("003.sql"));
    EXPECT_EQ(ahead.riding(), -1);
}

TEST_F(ReadAheadTest, NoRowRidesForAFileThatCannotBeReadOrAScriptNotAsPlanned) {
    // Rows 2 and 3 are both applied, so reading goes on to row 4, whose file is missing. Its
    // fingerprint is a made-up text because there is no file to compute one from.
    view.assign(tv, {{},
                     tracked(ScriptState::New, md5("001.sql"), 1),
                     tracked(ScriptState::Applied, md5("002.sql"), 2),
                     tracked(ScriptState::Applied, md5("003.sql"), 3),
                     tracked(ScriptState::New, QStringLiteral("gone"), 4)});
    const RunDecisions decisions(tv, view, who);
    ReadAhead ahead(tv, folder.path());
    ahead.readAfter(resolveScript(tv, folder.path(), 1), md5("001.sql"), decisions, false,
                    asPlanned);
    EXPECT_EQ(ahead.riding(), -1);
    ScriptRunner runner;
    ScriptAtHand missing = resolveScript(tv, folder.path(), 4);
    // An unreadable script is still held: take() returns true and passes the reason on in
    // loadError, though no row was allowed to ride for it.
    ASSERT_TRUE(ahead.take(missing, runner)) << "held with why it could not be read";
    EXPECT_FALSE(missing.loadError.isEmpty());

    view.assign(tv, {{},
                     tracked(ScriptState::New, md5("001.sql"), 1),
                     tracked(ScriptState::New, md5("002.sql"), 2),
                     {},
                     {}});
    // Built again because the view now has row 2 as new.
    const RunDecisions fresh(tv, view, who);
    ahead.readAfter(resolveScript(tv, folder.path(), 1), md5("001.sql"), fresh, false,
                    [](const ScriptAtHand&) { return false; });
    EXPECT_EQ(ahead.riding(), -1) << "the run stops before a script not as planned";
    // The same call as before but for the callback, which shows that the callback alone kept the
    // row from riding.
    ahead.readAfter(resolveScript(tv, folder.path(), 1), md5("001.sql"), fresh, false, asPlanned);
    EXPECT_EQ(ahead.riding(), 2);
    // Drops the held script together with its row, so neither can be used afterwards.
    ahead.clear();
    EXPECT_EQ(ahead.riding(), -1);
    EXPECT_EQ(ahead.heldFingerprint(), QString());
}

}  // namespace
}  // namespace qm
