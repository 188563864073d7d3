/*
 * Checks how a run plan is identified, compared with another plan, and read back from the
 * documents that carry it. A plan's fields are written as a canonical text, and the SHA-256 of
 * that text in hex is the plan's identifier. The JSON and T-SQL readers build the plan from the
 * document, compute the identifier again and refuse a document whose lines give another one. For
 * that reason a test that changes a covered field must call planDigest() again before it writes
 * the plan out. The tests start from one small sample plan, whose values are repeated literally in
 * the expected texts.
 */
#include <gtest/gtest.h>

#include <functional>

#include <QCryptographicHash>
#include <QFile>

#include "QtPrinters.h"
#include "TempFolder.h"
#include "catalogue/CatalogueTree.h"
#include "common/Error.h"
#include "execution/PlanCheck.h"
#include "execution/PlanDigest.h"
#include "execution/PlanText.h"
#include "execution/RunPlan.h"

namespace qm {
namespace {

// Builds a plan with one script to run and one to skip, so both kinds of line are covered. The
// database is not set here and keeps the default of RunPlan, which the canonical text shows as
// dbVantorel. Changing a value here means changing the literals in the tests and in
// planDocument().
RunPlan samplePlan() {
    RunPlan plan;
    plan.server = QStringLiteral("db1\\inst");
    plan.releaseFolder = 7;
    plan.releaseDatabase = 6;
    plan.generatedAt = QDateTime(QDate(2026, 12, 19), QTime(10, 0));
    plan.batchVersion = 1;
    plan.scripts = {{1,
                     QStringLiteral("01_base"),
                     QStringLiteral("001.sql"),
                     QStringLiteral("AAAA"),
                     PlanAction::New,
                     QStringLiteral("new"),
                     {},
                     QStringLiteral("aa11")},
                    {2, QStringLiteral("01_base"), QStringLiteral("002.sql"),
                     QStringLiteral("BBBB"), PlanAction::Skip, QStringLiteral("applied"),
                     QStringLiteral("já executado em: 01/12/2026"), QStringLiteral("bb22")}};
    // Computed last, because it is made from the fields set above. Later changes to the plan do
    // not update it.
    plan.id = planDigest(plan);
    return plan;
}

// The identifier covers what decides the run, and only that.
TEST(PlanDigestTest, IdentifierFollowsWhatDecidesTheRun) {
    const RunPlan base = samplePlan();
    EXPECT_TRUE(isPlanId(base.id));
    // Pins the text byte for byte, since any change to it changes the identifier of every plan.
    // Fields are parted by tabs and a backslash is doubled, so db1\inst is written db1\\inst. A
    // script's line holds set, name, fingerprint, SHA-256 and action; its index, reason and detail
    // are left out, as is the time of the plan.
    EXPECT_EQ(planCanonicalText(base),
              QByteArray("quillmark-plan 2\nbatches\t1\nserver\tdb1\\\\inst\n"
                         "database\tdbVantorel\nreleaseFolder\t7\nreleaseDatabase\t6\n"
                         "script\t01_base\t001.sql\tAAAA\taa11\tnew\n"
                         "script\t01_base\t002.sql\tBBBB\tbb22\tskip\n"));
    // Each case changes one thing in a copy of the plan and says whether the identifier must
    // follow. A new field in RunPlan needs a case here, with true if it decides what the run does.
    const struct {
        const char* what;
        std::function<void(RunPlan&)> change;
        bool changesId;
    } cases[] = {
        {"server", [](RunPlan& p) { p.server = QStringLiteral("db2"); }, true},
        {"database", [](RunPlan& p) { p.database = QStringLiteral("other"); }, true},
        {"folder release", [](RunPlan& p) { p.releaseFolder = 8; }, true},
        {"database release", [](RunPlan& p) { p.releaseDatabase = 7; }, true},
        {"fingerprint", [](RunPlan& p) { p.scripts[0].fingerprint = QStringLiteral("CCCC"); },
         true},
        // Bytes of the same MD5, and another way of making batches of them.
        {"bytes", [](RunPlan& p) { p.scripts[1].sha256 = QStringLiteral("cc33"); }, true},
        {"batch making", [](RunPlan& p) { p.batchVersion = 2; }, true},
        {"action", [](RunPlan& p) { p.scripts[1].action = PlanAction::Changed; }, true},
        {"set", [](RunPlan& p) { p.scripts[0].set = QStringLiteral("02_x"); }, true},
        {"order", [](RunPlan& p) { std::swap(p.scripts[0], p.scripts[1]); }, true},
        // A tab inside a name cannot pass for a field boundary.
        {"name with a tab",
         [](RunPlan& p) {
             p.scripts[0].set = QStringLiteral("01_base\t001.sql");
             p.scripts[0].name = QString();
         },
         true},
        {"time", [](RunPlan& p) { p.generatedAt = p.generatedAt.addDays(1); }, false},
        {"detail", [](RunPlan& p) { p.scripts[1].detail = QStringLiteral("other"); }, false},
        {"index", [](RunPlan& p) { p.scripts[0].index = 9; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so the changes do not add up.
        RunPlan changed = base;
        c.change(changed);
        // The digest is computed anew because changed.id still holds the old value. That old value
        // is no input to the digest: samplePlan() computed it with an empty id, and the cases
        // marked false must still give the same result.
        EXPECT_EQ(planDigest(changed) != base.id, c.changesId);
    }
}

// Each difference between an approved plan and the plan of now is one line naming it.
TEST(PlanDigestTest, DifferencesNameEachChange) {
    const RunPlan approved = samplePlan();
    RunPlan now = approved;
    // One change of each kind follows: a field of the plan itself, a script with another action, a
    // script added and a script taken away.
    now.releaseDatabase = 7;
    now.scripts[0].action = PlanAction::Skip;
    now.scripts[0].reason = QStringLiteral("applied");
    now.scripts.push_back({3,
                           QStringLiteral("02_x"),
                           QStringLiteral("001.sql"),
                           QStringLiteral("DDDD"),
                           PlanAction::New,
                           QStringLiteral("new"),
                           {},
                           QStringLiteral("dd44")});
    // Removes 002.sql, which is still at position 1 because the new script went to the end. The
    // new script then moves into that position, so comparing by position would pair the two; they
    // must be matched by set and name.
    now.scripts.erase(now.scripts.begin() + 1);
    // The order is fixed too: differences of the plan itself, then the scripts of the present plan
    // in their order, then those found only in the approved one. The reason is shown where it says
    // more than the action, as in "skip (applied, ...)", and left out for "new".
    EXPECT_EQ(planDifferences(approved, now),
              (QStringList{
                  QStringLiteral("Plano alterado: release do banco agora 7, no plano 6"),
                  QStringLiteral("Plano alterado: 01_base\\001.sql: agora skip (applied, md5 "
                                 "AAAA), no plano new (md5 AAAA)"),
                  QStringLiteral("Plano alterado: 02_x\\001.sql: novo na lista, agora new (md5 "
                                 "DDDD)"),
                  QStringLiteral("Plano alterado: 01_base\\002.sql: fora da lista, no plano skip "
                                 "(applied, md5 BBBB)")}));
    EXPECT_TRUE(planDifferences(approved, approved).isEmpty());

    RunPlan collided = approved;
    // Same MD5 but other bytes. Naming the MD5 alone would show AAAA on both sides, so the line
    // gives the two SHA-256 values instead.
    collided.scripts[0].sha256 = QStringLiteral("ee55");
    EXPECT_EQ(planDifferences(approved, collided),
              QStringList{QStringLiteral("Plano alterado: 01_base\\001.sql: agora sha256 ee55, no "
                                         "plano sha256 aa11 (md5 AAAA)")});
}

// A script read in a bound run is compared with the bytes the plan binds, MD5 and SHA-256.
TEST(PlanDigestTest, LoadedScriptIsComparedWithTheBytesThePlanBinds) {
    const PlannedScript planned = samplePlan().scripts[0];
    // An empty text means the file read is the one planned. The arguments after the planned script
    // are the MD5 and SHA-256 of what was read, then the load error.
    EXPECT_TRUE(
        loadedDiffers(planned, QStringLiteral("AAAA"), QStringLiteral("aa11"), {}).isEmpty());
    // An equal MD5 is not enough: the SHA-256 must agree as well, and the message gives both for
    // each side.
    EXPECT_EQ(loadedDiffers(planned, QStringLiteral("AAAA"), QStringLiteral("ff00"), {}),
              QStringLiteral("Plano alterado: 01_base\\001.sql: o arquivo lido agora tem sha256 "
                             "ff00 (md5 AAAA), no plano sha256 aa11 (md5 AAAA)"));
    // The other way round, a different MD5 counts as a difference even when the SHA-256 agrees.
    EXPECT_FALSE(
        loadedDiffers(planned, QStringLiteral("ABAB"), QStringLiteral("aa11"), {}).isEmpty());
    // With a load error there are no fingerprints to compare, so the message gives the error in
    // their place and still says what the plan expected.
    EXPECT_EQ(loadedDiffers(planned, {}, {}, QStringLiteral("EFOpenError: x")),
              QStringLiteral("Plano alterado: 01_base\\001.sql: o arquivo não pôde ser lido "
                             "(EFOpenError: x), no plano sha256 aa11 (md5 AAAA)"));
}

// Writes the sample plan as JSON. Only the identifier, the form and the first script's SHA-256 are
// filled in; the rest are literals equal to samplePlan(), so another plan's identifier would not
// match them. Passing firstSha apart from the plan lets a test alter a field while the identifier
// stays. The time of the plan is left out, which the digest does not cover.
QByteArray planDocument(const RunPlan& plan, const QString& form, const QString& firstSha) {
    return QStringLiteral(
               "{\"planId\":\"%1\",\"form\":\"%2\",\"batchVersion\":1,\"server\":\"db1\\\\inst\","
               "\"database\":\"dbVantorel\",\"releaseFolder\":7,\"releaseDatabase\":6,"
               "\"refused\":false,\"scripts\":[{\"set\":\"01_base\",\"name\":\"001.sql\","
               "\"fingerprint\":\"AAAA\",\"sha256\":\"%3\",\"action\":\"new\",\"reason\":\"new\","
               "\"batches\":[\"drop table tA\\r\\n\"]},{\"set\":\"01_base\",\"name\":\"002.sql\","
               "\"fingerprint\":\"BBBB\",\"sha256\":\"bb22\",\"action\":\"skip\",\"reason\":"
               "\"applied\"}]}")
        .arg(plan.id, form, firstSha)
        .toUtf8();
}

// A plan document read back gives its identifier anew from its fields, whatever its batches
// say; an edited field, a document of the earlier form and other texts are no plan.
TEST(PlanDigestTest, PlanDocumentReadsBack) {
    const RunPlan plan = samplePlan();
    const std::optional<RunPlan> read = readPlanJson(
        planDocument(plan, QStringLiteral("quillmark-plan 2"), QStringLiteral("aa11")));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, plan.id);
    // Equal canonical texts show that every field the identifier covers came back, without
    // comparing them one by one.
    EXPECT_EQ(planCanonicalText(*read), planCanonicalText(plan));
    // The document still names the identifier made with aa11, while its fields now give another,
    // so reading throws.
    EXPECT_THROW(readPlanJson(planDocument(plan, QStringLiteral("quillmark-plan 2"),
                                           QStringLiteral("ff00"))),
                 Error)
        << "a sha256 edited after the plan was made";
    for (const char* form : {"quillmark-plan 1", ""}) {
        SCOPED_TRACE(form);
        // Caught by hand because the message matters: it must tell the user to make the plan
        // again, which EXPECT_THROW could not check. ADD_FAILURE covers the case where nothing is
        // thrown.
        try {
            readPlanJson(planDocument(plan, QString::fromUtf8(form), QStringLiteral("aa11")));
            ADD_FAILURE() << "an identifier of the earlier form was taken";
        } catch (const Error& e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("make the plan again")))
                << e.text().toStdString();
        }
    }
    // These are no plan at all, so the reader returns an empty optional and does not throw as it
    // does for a plan that fails its check. The last one has a well-formed identifier and the
    // present form, but "run" is no action and the other fields are absent.
    for (const char* bad : {"", "{}", "{\"planId\":\"abc\"}", "-- Plan: x",
                            "{\"planId\":\"%1\",\"form\":\"quillmark-plan 2\",\"scripts\":[{"
                            "\"action\":\"run\"}]}"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(readPlanJson(QString::fromUtf8(bad).arg(plan.id).toUtf8()));
    }
}

// The T-SQL plan's header lists what its identifier is made of; a run reads the plan back from
// it, names of every shape included, and a listing edited by hand is not taken for the plan.
TEST(PlanDigestTest, SqlPlanReadsBackFromItsHeader) {
    RunPlan plan = samplePlan();
    plan.scripts[0].action = PlanAction::Skip;  // nothing to load from disk
    // A raw tab would split a field and a raw line break would split the header line, so the
    // writer must escape them. The backslash, the control character, the accented letter and the
    // quote have to come back unchanged too.
    plan.scripts[0].name = QStringLiteral("a\tb\nc\\d\x01 \u00e9'.sql");
    // The spaces at both ends are part of the name and would be lost if the reader trimmed its
    // fields.
    plan.scripts[1].set = QStringLiteral(" 02 set ");
    // Name, set and action are all covered by the identifier, so without this the file would carry
    // one that its own lines do not give.
    plan.id = planDigest(plan);
    test::TempFolder dir;
    const CatalogueTree tv;
    const JournalIdentity who{QStringLiteral("WS"), QStringLiteral("ana"), QString()};
    const QString path = dir.path(QStringLiteral("plan.sql"));
    {
        // The inner block closes the file before it is read back by path; until then part of the
        // text could still be in QFile's buffer.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        writePlanSql(plan, {tv, dir.path(), who}, file);
    }
    // The whole plan is rebuilt from the header lines, so the caller gets both the identifier and
    // the plan to compare with the present one.
    const PlanExpectation read = loadPlanExpectation(path, dir.path());
    EXPECT_EQ(read.id, plan.id);
    ASSERT_TRUE(read.plan);
    EXPECT_EQ(planCanonicalText(*read.plan), planCanonicalText(plan));
    ASSERT_EQ(read.plan->scripts.size(), 2u);
    EXPECT_EQ(read.plan->scripts[0].name, plan.scripts[0].name);
    EXPECT_EQ(read.plan->scripts[1].set, plan.scripts[1].set);

    // Keeps the written file as it was, so that each edited version below starts from the same
    // text.
    QByteArray edited = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    // A listing edited by hand no longer gives the identifier its "-- Plan: " line names.
    QByteArray listing = edited;
    listing.replace("\tbb22\tskip", "\tbb22\tnew");
    EXPECT_THROW(loadPlanExpectation(dir.write(QStringLiteral("edited.sql"), listing), dir.path()),
                 Error);
    // Nor does one whose identifier line was made to match: it is then another plan, named by
    // the identifier its lines give.
    const QString madeId = QString::fromLatin1(
        QCryptographicHash::hash(
            planCanonicalText(*read.plan).replace("\tbb22\tskip", "\tbb22\tnew"),
            QCryptographicHash::Sha256)
            .toHex());
    // madeId is the SHA-256 in hex of the edited canonical text, so the identifier and the lines
    // agree again. Loading now succeeds, and the result carries madeId and not the identifier of
    // the first plan.
    listing.replace(plan.id.toLatin1(), madeId.toLatin1());
    EXPECT_EQ(loadPlanExpectation(dir.write(QStringLiteral("matched.sql"), listing), dir.path()).id,
              madeId);
    // The identifier lines of the earlier form: made again.
    QByteArray old = edited;
    // The lines starting with "-- | " carry the canonical text, whose first line names the form.
    // The message is checked so that this refusal is told apart from that of an edited listing.
    old.replace("-- | quillmark-plan 2", "-- | quillmark-plan 1");
    try {
        loadPlanExpectation(dir.write(QStringLiteral("old.sql"), old), dir.path());
        ADD_FAILURE() << "a plan of the earlier form was taken";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("make the plan again")))
            << e.text().toStdString();
    }
    // Without the lines its identifier is made of, a file cannot be checked.
    QByteArray bare;
    for (const QByteArray& line : edited.split('\n')) {
        // Drops only the canonical lines. The "-- Plan: " line stays, so the file still names an
        // identifier but has nothing to compute it from.
        if (!line.startsWith("-- | ")) {
            bare += line + '\n';
        }
    }
    EXPECT_THROW(loadPlanExpectation(dir.write(QStringLiteral("bare.sql"), bare), dir.path()),
                 Error);

    // Unlike readPlanJson(), which returns an empty optional for other texts, this function
    // throws: whoever names an expected plan must not go on without one.
    EXPECT_THROW(
        loadPlanExpectation(dir.write(QStringLiteral("x.sql"), "select 1\r\n"), dir.path()), Error);
    // "ABC" does not have the shape of an identifier, and no plan can be read under that name
    // either.
    EXPECT_THROW(loadPlanExpectation(QStringLiteral("ABC"), dir.path()), Error);
}

}  // namespace
}  // namespace qm
