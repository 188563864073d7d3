// The run's decisions from a pending read, without a window, a form or a server: which scripts
// need the operator's word, which are applied, which runs next, and the journal's statements.
#include <gtest/gtest.h>

#include <QVariant>
#include <vector>

#include "QtPrinters.h"
#include "catalogue/CatalogueTree.h"
#include "execution/RunDecisions.h"
#include "session/tracking/RunJournal.h"
#include "session/tracking/TrackingView.h"

namespace qm {
namespace {

ScriptTracking tracked(ScriptState state, const QString& md5, int sameNameAs,
                       bool recordedAsIs = false) {
    ScriptTracking t;
    t.state = state;
    t.fingerprint = md5;
    t.sameNameAs = sameNameAs;
    t.recordedAsIs = recordedAsIs;
    if (state == ScriptState::Applied || recordedAsIs) {
        t.firstAppliedAt = QStringLiteral("01/02/2026 10:00:00");
    }
    return t;
}

// Two sets; set b repeats a's first name. Flat indexes: 0 a, 1 a\001, 2 a\002, 3 a\003,
// 4 b, 5 b\001, 6 b\004.
class RunDecisionsTest : public testing::Test {
protected:
    void SetUp() override {
        const int a = tv.addSet(QStringLiteral("a"));
        tv.addScript(a, QStringLiteral("001.sql"));
        tv.addScript(a, QStringLiteral("002.sql"));
        tv.addScript(a, QStringLiteral("003.sql"));
        const int b = tv.addSet(QStringLiteral("b"));
        tv.addScript(b, QStringLiteral("001.sql"));
        tv.addScript(b, QStringLiteral("004.sql"));
    }

    void read(std::vector<ScriptTracking> nodes) { view.assign(tv, std::move(nodes)); }

    CatalogueTree tv;
    TrackingView view;
    JournalIdentity who{QStringLiteral("WS1"), QStringLiteral("sa"), QStringLiteral("log1")};
};

TEST_F(RunDecisionsTest, OnlyInterruptedScriptsNotRecordedAsTheyAreNeedTheOperatorsWord) {
    read({{},
          tracked(ScriptState::Interrupted, QStringLiteral("m1"), 1),
          tracked(ScriptState::Interrupted, QStringLiteral("m2"), 2, true),
          tracked(ScriptState::Changed, QStringLiteral("m3"), 3),
          {},
          tracked(ScriptState::Interrupted, QStringLiteral("m5"), 1),
          tracked(ScriptState::Applied, QStringLiteral("m6"), 6)});
    const RunDecisions decide(tv, view, who);
    EXPECT_EQ(decide.needingRerun(), (std::vector<int>{1, 5}));
}

TEST_F(RunDecisionsTest, AppliedComesFromTheReadUnlessTheReadCannotTell) {
    read({{},
          tracked(ScriptState::Applied, QStringLiteral("m1"), 1),
          tracked(ScriptState::New, QStringLiteral("m2"), 2),
          tracked(ScriptState::Interrupted, QStringLiteral("m3"), 3, true),
          {},
          tracked(ScriptState::New, QStringLiteral("m5"), -1),
          tracked(ScriptState::Changed, QStringLiteral("m6"), 6)});
    const RunDecisions decide(tv, view, who);
    struct Case {
        int index;
        QString md5;
        std::optional<bool> applied;  // nothing: the server must be asked
    } cases[] = {
        {1, QStringLiteral("m1"), true},
        {2, QStringLiteral("m2"), false},
        {3, QStringLiteral("m3"), true},               // recorded after its interruption
        {1, QStringLiteral("changed"), std::nullopt},  // the file changed since the read
        {5, QStringLiteral("m5"), std::nullopt},       // the read did not compare its name
        {6, QStringLiteral("m6"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const auto lookup = decide.applied(c.index, c.md5);
        ASSERT_EQ(lookup.has_value(), c.applied.has_value());
        if (lookup) {
            EXPECT_EQ(lookup->applied, *c.applied);
            EXPECT_EQ(lookup->appliedAt.isEmpty(), !*c.applied);
        }
    }
}

TEST_F(RunDecisionsTest, WhatTheRunRecordedCountsForEveryLineOfTheSameName) {
    // b\001 is a's 001 to the server's collation, with the same content.
    read({{},
          tracked(ScriptState::New, QStringLiteral("m1"), 1),
          tracked(ScriptState::New, QStringLiteral("m2"), 2),
          tracked(ScriptState::New, QStringLiteral("m3"), 3),
          {},
          tracked(ScriptState::New, QStringLiteral("m1"), 1),
          tracked(ScriptState::New, QStringLiteral("m6"), 6)});
    RunDecisions decide(tv, view, who);
    EXPECT_FALSE(decide.applied(5, QStringLiteral("m1"))->applied);
    decide.noteRecorded(1, QStringLiteral("m1"), QVariant());
    EXPECT_TRUE(decide.applied(5, QStringLiteral("m1"))->applied);
    EXPECT_FALSE(decide.applied(6, QStringLiteral("m6"))->applied);
    // Recorded under a name the read did not cover: the server is asked from then on.
    TrackingView partial;
    std::vector<ScriptTracking> nodes(7);
    nodes[1] = tracked(ScriptState::New, QStringLiteral("m1"), -1);
    nodes[2] = tracked(ScriptState::New, QStringLiteral("m2"), 2);
    partial.assign(tv, nodes);
    RunDecisions outside(tv, partial, who);
    ASSERT_TRUE(outside.applied(2, QStringLiteral("m2")).has_value());
    outside.noteRecorded(1, QStringLiteral("m1"), QVariant());
    EXPECT_FALSE(outside.applied(2, QStringLiteral("m2")).has_value());
}

TEST_F(RunDecisionsTest, ARecordNamesTheLineThatMadeItAndTheFirstStays) {
    read({{},
          tracked(ScriptState::New, QStringLiteral("m1"), 1),
          tracked(ScriptState::New, QStringLiteral("m2"), 2),
          tracked(ScriptState::Applied, QStringLiteral("m3"), 3),
          {},
          tracked(ScriptState::New, QStringLiteral("m1"), 1),
          tracked(ScriptState::New, QStringLiteral("m6"), 6)});
    RunDecisions decide(tv, view, who);
    EXPECT_EQ(decide.recordedBy(5, QStringLiteral("m1")), -1);
    EXPECT_EQ(decide.appliedAsRead(3), QStringLiteral("01/02/2026 10:00:00"));
    EXPECT_FALSE(decide.appliedAsRead(1).has_value());
    decide.noteRecorded(1, QStringLiteral("m1"), QVariant());
    decide.noteRecorded(5, QStringLiteral("m1"), QVariant());
    EXPECT_EQ(decide.recordedBy(5, QStringLiteral("m1")), 1);
    EXPECT_EQ(decide.recordedBy(1, QStringLiteral("m1")), 1);
    EXPECT_EQ(decide.recordedBy(5, QStringLiteral("other")), -1);
    EXPECT_EQ(decide.recordedBy(6, QStringLiteral("m6")), -1);
}

TEST_F(RunDecisionsTest, ReadAheadSaysWhetherTheNextRowRides) {
    read({{},
          tracked(ScriptState::New, QStringLiteral("m1"), 1),
          tracked(ScriptState::Applied, QStringLiteral("m2"), 2),
          tracked(ScriptState::New, QStringLiteral("m3"), 3),
          {},
          tracked(ScriptState::New, QStringLiteral("m1"), 1),
          tracked(ScriptState::New, QStringLiteral("m6"), 6)});
    const RunDecisions decide(tv, view, who);
    using Ahead = RunDecisions::Ahead;
    EXPECT_EQ(decide.ahead(2, QStringLiteral("m2"), 1, QStringLiteral("m1")), Ahead::Applied);
    EXPECT_EQ(decide.ahead(3, QStringLiteral("m3"), 1, QStringLiteral("m1")), Ahead::Rides);
    EXPECT_EQ(decide.ahead(5, QStringLiteral("m1"), 1, QStringLiteral("m1")), Ahead::Waits);
    EXPECT_EQ(decide.ahead(6, QStringLiteral("changed"), 1, QStringLiteral("m1")), Ahead::Waits);
}

TEST_F(RunDecisionsTest, ReadAheadDecidesOnlyWhatTheRecordUnderWayCannotChange) {
    // b\001 is a's 001 to the server's collation, with the same content.
    read({{},
          tracked(ScriptState::New, QStringLiteral("m1"), 1),
          tracked(ScriptState::Applied, QStringLiteral("m2"), 2),
          tracked(ScriptState::Interrupted, QStringLiteral("m3"), 3, true),
          {},
          tracked(ScriptState::New, QStringLiteral("m1"), 1),
          tracked(ScriptState::New, QStringLiteral("m6"), 6)});
    const RunDecisions decide(tv, view, who);
    struct Case {
        const char* what;
        int index;
        const char* md5;
        const char* recording;  // of a\001, the current script
        std::optional<bool> applied;
    } cases[] = {
        {"applied", 2, "m2", "m1", true},
        {"interrupted, recorded as it is", 3, "m3", "m1", true},
        {"new", 6, "m6", "m1", false},
        {"the same name and content as the record under way", 5, "m1", "m1", std::nullopt},
        {"... when the current one is not recorded", 5, "m1", "", false},
        {"the same name, other content", 5, "m5", "m1", std::nullopt},
        {"a file changed since the read", 6, "m6x", "m1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto lookup = decide.appliedAhead(c.index, QString::fromLatin1(c.md5), 1,
                                                QString::fromLatin1(c.recording));
        ASSERT_EQ(lookup.has_value(), c.applied.has_value());
        if (lookup) {
            EXPECT_EQ(lookup->applied, *c.applied);
        }
    }
    // The current script's name was not compared by the read: its record may be any line's.
    TrackingView partial;
    std::vector<ScriptTracking> nodes(7);
    nodes[1] = tracked(ScriptState::New, QStringLiteral("m1"), -1);
    nodes[6] = tracked(ScriptState::New, QStringLiteral("m6"), 6);
    partial.assign(tv, nodes);
    const RunDecisions outside(tv, partial, who);
    EXPECT_FALSE(outside.appliedAhead(6, QStringLiteral("m6"), 1, QStringLiteral("m1")));
    EXPECT_FALSE(outside.appliedAhead(6, QStringLiteral("m6"), 1, QString())->applied);
}

TEST_F(RunDecisionsTest, TheRowOfTheScriptReadAheadRidesInTheRoundTripBeforeIt) {
    read({{},
          tracked(ScriptState::New, QStringLiteral("m1"), 1),
          tracked(ScriptState::New, QStringLiteral("m2"), 2),
          tracked(ScriptState::Applied, QStringLiteral("m3"), 3),
          {},
          tracked(ScriptState::Applied, QStringLiteral("m5"), 5),
          tracked(ScriptState::New, QStringLiteral("m6"), 6)});
    RunDecisions decide(tv, view, who);
    const JournalScript a001{QStringLiteral("a"), QStringLiteral("001.sql"), QStringLiteral("m1")};
    const JournalScript a002{QStringLiteral("a"), QStringLiteral("002.sql"), QStringLiteral("m2")};
    const JournalScript a002x{QStringLiteral("a"), QStringLiteral("002.sql"),
                              QStringLiteral("m2x")};
    const JournalScript b004{QStringLiteral("b"), QStringLiteral("004.sql"), QStringLiteral("m6")};
    const QString crlf = QStringLiteral("\r\n");

    // The first script's row is written just before its first batch.
    EXPECT_EQ(decide.startStatement(1, "m1"), journal::openStatement(a001, who));
    EXPECT_EQ(decide.unstartedRowClose(), QString());
    decide.started(1, "m1");
    EXPECT_EQ(decide.unstartedRowClose(), QString());
    EXPECT_EQ(decide.startedRowClose(), journal::closeOwnStatement(a001, who));
    // A stop seen just before the batch: the row says nothing of it started, and closes.
    decide.notStarted();
    EXPECT_EQ(decide.unstartedRowClose(), journal::closeOwnStatement(a001, who));
    EXPECT_EQ(decide.startedRowClose(), QString());
    decide.started(1, "m1");
    // It ran: the round trip that records it writes the row of the script read ahead, unmarked;
    // until that script's first batch leaves, a stop closes the row.
    EXPECT_EQ(decide.afterScript(2, "m2"), journal::openStatement(a002, who));
    EXPECT_EQ(decide.openRowIndex(), 2);
    EXPECT_EQ(decide.unstartedRowClose(), journal::closeOwnStatement(a002, who));
    EXPECT_EQ(decide.startedRowClose(), QString());
    EXPECT_EQ(decide.unusedRowClose(1), QString());
    EXPECT_EQ(decide.unusedRowClose(2), journal::closeOwnStatement(a002, who));
    // Its start sends nothing; a file changed since it was read closes the row and opens its own.
    EXPECT_EQ(decide.startStatement(2, "m2"), QString());
    EXPECT_EQ(decide.startStatement(2, "m2x"),
              journal::closeOwnStatement(a002, who) + crlf + journal::openStatement(a002x, who));
    // 002 did not start (its load failed): its row closes in the round trip after it, which
    // writes b\004's.
    EXPECT_EQ(decide.afterScript(6, "m6"),
              journal::closeOwnStatement(a002, who) + crlf + journal::openStatement(b004, who));
    decide.started(6, "m6");
    // Nothing read ahead: the last round trip writes no row.
    EXPECT_EQ(decide.afterScript(), QString());
    EXPECT_EQ(decide.openRowIndex(), -1);
    EXPECT_EQ(decide.unstartedRowClose(), QString());
}

TEST(RunJournalStatements, RowsNameTheirSetAndOldRowsWithoutOneStandForEverySet) {
    const JournalIdentity who{QStringLiteral("WS"), QStringLiteral("sa"), QStringLiteral("L")};
    const JournalScript s{QStringLiteral("01_base"), QStringLiteral("d'x.sql"),
                          QStringLiteral("AB")};
    EXPECT_EQ(journal::openStatement(s, who),
              QStringLiteral("insert into [dbVantorel].[dbo].[tPatchJournal] (patchset, patchfile, "
                             "md5, workstation, account, logfile) values (N'01_base', N'd''x.sql', "
                             "N'AB', N'WS', N'sa', N'L')"));
    EXPECT_EQ(journal::closeStatement(s.set, s.name),
              QStringLiteral("update [dbVantorel].[dbo].[tPatchJournal] set closed = getdate() "
                             "where patchfile = N'd''x.sql' and (patchset = N'01_base' or patchset "
                             "is null) and closed is null"));
}

}  // namespace
}  // namespace qm
