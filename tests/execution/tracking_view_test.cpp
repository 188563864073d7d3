// The tracking view read by the main window object after login and after a run, against the
// local TDS test server with the real client library.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <memory>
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
#include "session/connection/Query.h"
#include "session/tracking/TrackingSql.h"
#include "session/tracking/TrackingStore.h"

namespace qm {
namespace {

using test::RecordingWindowOps;
using test::TdsTestServer;
using test::TempFolder;

// Lets a failed comparison print a word instead of a number. The switch has no default, so a
// compiler that checks enum switches can point out a state added later; the question mark is for a
// value outside the enum.
const char* stateName(ScriptState s) {
    switch (s) {
        case ScriptState::None:
            return "None";
        case ScriptState::Applied:
            return "Applied";
        case ScriptState::Changed:
            return "Changed";
        case ScriptState::New:
            return "New";
        case ScriptState::Unrecordable:
            return "Unrecordable";
        case ScriptState::Interrupted:
            return "Interrupted";
        case ScriptState::Undecodable:
            return "Undecodable";
    }
    return "?";
}

// A session of the test's own, to fill the tracking table and to ask the run's own lookup.
class Seeder {
public:
    explicit Seeder(const TdsTestServer& server) {
        m_conn.HostName = server.host();
        m_conn.Security.encryption = Encryption::Optional;  // the server offers none
        m_conn.Port = server.port();
        m_conn.User = server.options().user;
        m_conn.Password = server.options().password;
        m_conn.connect();
    }

    void record(const QString& name, const QString& md5, const QString& at = QString()) {
        // Without a time both the column and its value are left out, and the table's getdate()
        // default fills datahora: the result is insert into tQuillmark (patchfile, md5) values
        // (N'changed.sql', N'FFFF'). All four texts go into one arg call, which replaces the
        // markers in a single pass, so a % in a name is not taken for a marker.
        QString sql =
            QStringLiteral("insert into tQuillmark (patchfile, md5%1) values (%2, %3%4)")
                .arg(at.isEmpty() ? QString() : QStringLiteral(", datahora"), textLiteral(name),
                     textLiteral(md5), at.isEmpty() ? QString() : QStringLiteral(", '%1'").arg(at));
        run(sql);
    }

    void run(const QString& sql) {
        // The one query serves all statements, so the previous text has to go before the next is
        // added.
        m_query.clearSQL();
        m_query.addSQL(sql);
        m_query.ExecSQL();
    }

    TrackingStore::Lookup lookup(const QString& name, const QString& md5) {
        // Asks through the store's own method, so the view is compared with the real lookup and
        // not with a copy of its rules.
        return m_store.lookupApplied(name, md5);
    }

private:
    // The order of these three matters: the query is built on the connection and the store on the
    // query, and members are initialised in the order they are declared and destroyed in reverse.
    Connection m_conn;
    Query m_query{m_conn};
    TrackingStore m_store{m_query};
};

class TrackingViewTest : public test::FormFixture {
protected:
    void SetUp() override {
        // Has to come first, as the next line already uses the form.
        FormFixture::SetUp();
        form->trackingChanged = [this] { ++changes; };
    }

    QString md5Of(const QString& set, const QString& name) const {
        return FileMD5(dir.path(set + QStringLiteral("/") + name));
    }

    // Logs in once so that the tables exist, then out again.
    void createTables() {
        show();
        login();
        form->btnLoginClick();
        // A fatal assertion in a helper leaves only the helper; the calling test goes on.
        ASSERT_EQ(ops.loginFlagValue, 0);
    }

    // The matching statements sent since the last login started.
    QStringList matchBatches() const {
        // Starts from the count taken at login, so the matching done by the login in createTables
        // is not included. The leading words of the statement tell it from the other batches.
        return server.batches()
            .mid(batchesAtLogin)
            .filter(QRegularExpression(QStringLiteral("^select v\\.n, ")));
    }

    // Compares exactly, case and trailing blanks included, and skips set nodes. A name listed in
    // two sets gives the first one; a missing name gives -1, for which the tracking reports the
    // state None.
    int indexOf(const QString& text) const {
        for (int i = 0; i < form->tv.count(); ++i) {
            if (form->tv.node(i).text == text && !form->tv.isSet(i)) {
                return i;
            }
        }
        return -1;
    }

    int changes = 0;
};

// Names at the column's limit of 128 and just past it.
const QString kLongest = QString(124, u'x') + QStringLiteral(".sql");
// 125 + 4 = 129 characters, one more than patchfile holds; the name above has 124 + 4 = 128 and
// still fits.
const QString kTooLong = QString(125, u'x') + QStringLiteral(".sql");

TEST_F(TrackingViewTest, EveryScriptGetsTheStateTheRunsLookupGives) {
    // The nodes number sets and scripts together: base is 0, its twelve scripts are 1 to 12, extra
    // is 13 and its new.sql is 14. The fixed indexes further down rest on this.
    addSet(QStringLiteral("base"), {{QStringLiteral("applied.sql"), "select 1"},
                                    {QStringLiteral("changed.sql"), "select 2"},
                                    {QStringLiteral("new.sql"), "select 3"},
                                    {QStringLiteral("Case.SQL"), "select 4"},
                                    {QStringLiteral("blanks.sql"), "select 5"},
                                    {QStringLiteral("d'Ávila.sql"), "select 6"},
                                    {QStringLiteral("lower.sql"), "select 7"},
                                    {QStringLiteral("gone.sql"), QByteArray()},
                                    {kLongest, "select 9"},
                                    {kTooLong, "select 10"},
                                    {QStringLiteral("seta→.sql"), "select 11"},
                                    {QStringLiteral("café.sql"), "select 12"}});
    addSet(QStringLiteral("extra"), {{QStringLiteral("new.sql"), "select 8"}});
    createTables();
    const QString base = QStringLiteral("base");
    {
        Seeder seed(server);
        // Three rows for one script: two with its present MD5 and a newer one with another. The
        // newest row must not decide, neither for the state nor for the time shown.
        seed.record(QStringLiteral("applied.sql"), md5Of(base, "applied.sql"),
                    QStringLiteral("2024-01-02 03:04:05"));
        seed.record(QStringLiteral("applied.sql"), md5Of(base, "applied.sql"),
                    QStringLiteral("2024-05-06 00:00:00"));
        seed.record(QStringLiteral("applied.sql"), QStringLiteral("0123"),
                    QStringLiteral("2025-01-01 00:00:00"));
        seed.record(QStringLiteral("changed.sql"), QStringLiteral("FFFF"));
        // This row and the three after it differ from the listed script by letter case, by
        // trailing blanks, by nothing but a quote to be escaped, and by a lower-case MD5. All four
        // still have to count as applied.
        seed.record(QStringLiteral("case.sql"), md5Of(base, "Case.SQL"));
        seed.record(QStringLiteral("blanks.sql   "), md5Of(base, "blanks.sql"));
        seed.record(QStringLiteral("d'Ávila.sql"), md5Of(base, "d'Ávila.sql"));
        seed.record(QStringLiteral("lower.sql"), md5Of(base, "lower.sql").toLower());
    }
    // The login and logout in createTables have already raised the counter.
    changes = 0;
    login();
    EXPECT_EQ(changes, 2);  // emptied, then read

    struct Case {
        const char* name;
        ScriptState state;
    };
    const Case cases[] = {
        {"applied.sql", ScriptState::Applied},
        {"changed.sql", ScriptState::Changed},
        {"new.sql", ScriptState::New},
        {"Case.SQL", ScriptState::Applied},
        {"blanks.sql", ScriptState::Applied},
        {"d'Ávila.sql", ScriptState::Applied},
        {"lower.sql", ScriptState::Applied},
        {"gone.sql", ScriptState::None},
        {"seta→.sql", ScriptState::Unrecordable},
        {"café.sql", ScriptState::New},
    };
    Seeder ask(server);
    for (const Case& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        SCOPED_TRACE(c.name);
        const int index = indexOf(name);
        ASSERT_GE(index, 0);
        const ScriptTracking& t = form->Tracking.at(index);
        EXPECT_STREQ(stateName(t.state), stateName(c.state));
        // The lookup answers only applied or not, so New and Changed both have to match a false.
        // The two states left out here are checked by name alone.
        if (c.state != ScriptState::None && c.state != ScriptState::Unrecordable) {
            const bool applied = ask.lookup(name, md5Of(base, name)).applied;
            EXPECT_EQ(applied, t.state == ScriptState::Applied);
        }
    }
    const int applied = indexOf(QStringLiteral("applied.sql"));
    EXPECT_EQ(form->Tracking.at(applied).appliedAt,
              TrackingStore::recordedTimeText(
                  QDateTime(QDate(2024, 5, 6), QTime(0, 0))));  // the newest matching row
    EXPECT_EQ(form->Tracking.at(applied).firstAppliedAt,
              TrackingStore::recordedTimeText(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5))))
        << "the oldest, which a lookup finds first";
    EXPECT_TRUE(form->Tracking.at(indexOf(QStringLiteral("new.sql"))).appliedAt.isEmpty());
    EXPECT_STREQ(stateName(form->Tracking.at(indexOf(kLongest)).state), "New");
    EXPECT_STREQ(stateName(form->Tracking.at(indexOf(kTooLong)).state), "Unrecordable");
    // The same name in another set is the same script to the table.
    EXPECT_STREQ(stateName(form->Tracking.at(form->tv.count() - 1).state), "New");
    // Set nodes have no state of their own, and positions just outside the tree answer None as
    // well.
    for (int set : {0, 13}) {
        EXPECT_STREQ(stateName(form->Tracking.at(set).state), "None");
    }
    EXPECT_STREQ(stateName(form->Tracking.at(-1).state), "None");
    EXPECT_STREQ(stateName(form->Tracking.at(form->tv.count()).state), "None");

    // Of the 13 scripts, new are new.sql in both sets, café.sql and the 128-character name;
    // changed is changed.sql; to run are both kinds together, 4 + 1. With five applied and two
    // unrecordable that makes 12, and gone.sql, whose state is None, is in no count.
    const TrackingSummary all = form->Tracking.summary();
    EXPECT_EQ(all.newCount, 4);
    EXPECT_EQ(all.changedCount, 1);
    EXPECT_EQ(all.toRun, 5);
    EXPECT_EQ(all.appliedCount, 5);
    EXPECT_EQ(all.unrecordableCount, 2);
    const TrackingSummary extra = form->Tracking.setSummary(13);
    EXPECT_EQ(extra.newCount, 1);
    EXPECT_EQ(extra.toRun, 1);
    EXPECT_EQ(extra.appliedCount, 0);

    // The log and the status bar word the same counts differently: the bar leaves out the total,
    // and calls the unrecordable scripts "não executáveis".
    const QString summary =
        QStringLiteral("Scripts a executar: 5 (novos: 4, alterados: 1); não registráveis: 2");
    ASSERT_FALSE(memo1.lines().isEmpty());
    EXPECT_TRUE(memo1.lines().last().endsWith(QStringLiteral(" -> ") + summary));
    EXPECT_EQ(ops.statusTexts.value(1),
              QStringLiteral("Novos: 4, alterados: 1, não executáveis: 2"));
    EXPECT_EQ(matchBatches().size(), 1);
}

TEST_F(TrackingViewTest, ManyScriptsAreMatchedAThousandPerStatement) {
    std::vector<std::pair<QString, QByteArray>> scripts;
    // Names are padded to four digits, s0000.sql to s2499.sql, and each file has its own text, so
    // no two scripts share an MD5 and a row can match only the script it was made for.
    for (int i = 0; i < 2500; ++i) {
        scripts.emplace_back(QStringLiteral("s%1.sql").arg(i, 4, 10, QChar(u'0')),
                             QByteArray("select ") + QByteArray::number(i));
    }
    addSet(QStringLiteral("big"), scripts);
    createTables();
    {
        Seeder seed(server);
        // Recorded in every statement's share: the first, the last of the first thousand, the
        // first of the second, and the very last script.
        for (int i : {0, 999, 1000, 2499}) {
            seed.record(scripts[i].first, md5Of(QStringLiteral("big"), scripts[i].first));
        }
        // The first script of the third statement, recorded with another MD5, so that a changed
        // script is found beyond the first statement too.
        seed.record(scripts[2000].first, QStringLiteral("FFFF"));
    }
    login();

    // 2500 scripts make statements of 1000, 1000 and 500.
    EXPECT_EQ(matchBatches().size(), 3);
    std::vector<int> applied;
    for (int i = 0; i < 2500; ++i) {
        // The set is node 0, so script i is node i + 1. An offset lost between statements would
        // put a state on the wrong node and show in the list of applied positions.
        const ScriptState state = form->Tracking.at(i + 1).state;
        if (state == ScriptState::Applied) {
            applied.push_back(i);
        } else if (i != 2000) {
            ASSERT_STREQ(stateName(state), "New") << i;
        }
    }
    EXPECT_EQ(applied, (std::vector<int>{0, 999, 1000, 2499}));
    EXPECT_STREQ(stateName(form->Tracking.at(2001).state), "Changed");
    // 2500 less four applied and one changed leaves 2495 new, and 2496 to run. With nothing
    // unrecordable the text ends after the bracket.
    EXPECT_TRUE(memo1.lines().last().endsWith(
        QStringLiteral(" -> Scripts a executar: 2496 (novos: 2495, alterados: 1)")));
    EXPECT_EQ(ops.statusTexts.value(1), QStringLiteral("Novos: 2495, alterados: 1"));
}

// The read tells, for every listed script, the first listed one whose name the tracking column's
// collation takes for its own, across its statements too, and that agrees with what a lookup
// finds after one of them is recorded. A name too long for the column is not sent at all.
TEST_F(TrackingViewTest, NamesTheCollationTakesForOneAreToldAcrossStatements) {
    std::vector<std::pair<QString, QByteArray>> first;
    // Two short of a full statement: with the two names added after the loop, set A fills the
    // first statement exactly and the names of set B have to be matched from the second.
    for (int i = 0; i < TrackingView::kScriptsPerStatement - 2; ++i) {
        first.emplace_back(QStringLiteral("f%1.sql").arg(i, 4, 10, QChar(u'0')), "select 0");
    }
    first.emplace_back(QStringLiteral("straße.sql"), "select 1");
    first.emplace_back(QStringLiteral("Æther.sql"), "select 2");  // the first statement's last
    addSet(QStringLiteral("A"), first);
    const QStringList later = {QStringLiteral("STRASSE.SQL"), QStringLiteral("aether.sql"),
                               QStringLiteral("cafe.sql"), QStringLiteral("café.sql"),
                               QStringLiteral("CAFÉ.sql  ")};
    std::vector<std::pair<QString, QByteArray>> second;
    for (const QString& name : later) {
        second.emplace_back(name, "select 3");
    }
    second.emplace_back(kTooLong, "select 4");
    addSet(QStringLiteral("B"), second);
    createTables();
    login();
    EXPECT_EQ(matchBatches().size(), 2);
    // Looks at all batches, those of the first login included, since the name must not be sent at
    // any time.
    for (const QString& batch : server.batches()) {
        EXPECT_FALSE(batch.contains(kTooLong));
    }

    const QStringList named = QStringList{QStringLiteral("straße.sql"), QStringLiteral("Æther.sql")}
                              << later;
    // STRASSE.SQL goes back to straße.sql and aether.sql to Æther.sql, both in the first
    // statement. cafe.sql stands alone because the accent counts, while CAFÉ.sql with trailing
    // blanks goes back to café.sql. A name with no earlier match points to itself.
    const std::vector<int> sameAs = {0, 1, 0, 1, 4, 5, 5};  // positions in `named`
    for (qsizetype i = 0; i < named.size(); ++i) {
        SCOPED_TRACE(named[i].toStdString());
        EXPECT_EQ(form->Tracking.at(indexOf(named[i])).sameNameAs, indexOf(named[sameAs[i]]));
    }
    EXPECT_EQ(form->Tracking.at(indexOf(QStringLiteral("f0001.sql"))).sameNameAs,
              indexOf(QStringLiteral("f0001.sql")));
    // A name that was not sent has no partner, not even itself.
    EXPECT_EQ(form->Tracking.at(indexOf(kTooLong)).sameNameAs, -1);

    Seeder seed(server);
    for (qsizetype i = 0; i < named.size(); ++i) {
        // Gives each name an MD5 of its own, M0 to M6, so that a lookup tells whose row it found.
        seed.record(named[i], QStringLiteral("M%1").arg(i));
    }
    for (qsizetype i = 0; i < named.size(); ++i) {
        for (qsizetype j = 0; j < named.size(); ++j) {
            SCOPED_TRACE((named[i] + QStringLiteral(" / ") + named[j]).toStdString());
            // All 49 pairs: STRASSE.SQL with M0 finds the row of straße.sql, as both have 0 in
            // sameAs, but café.sql with M4 must not find the row of cafe.sql.
            EXPECT_EQ(seed.lookup(named[j], QStringLiteral("M%1").arg(i)).applied,
                      sameAs[i] == sameAs[j]);
        }
    }
}

TEST_F(TrackingViewTest, EmptiedAtLogoutAndReadAgainAfterARun) {
    addSet(QStringLiteral("A"),
           {{QStringLiteral("a.sql"), "select 1"}, {QStringLiteral("b.sql"), "select 2"}});
    createTables();
    login();
    EXPECT_STREQ(stateName(form->Tracking.at(1).state), "New");
    EXPECT_STREQ(stateName(form->Tracking.at(2).state), "New");

    form->btnLoginClick();  // logout
    EXPECT_TRUE(form->Tracking.empty());
    EXPECT_EQ(form->Tracking.summary().toRun, 0);

    login();
    // A stop asked once a.sql ran: the run stops before b.sql with the session open.
    ops.onCatchUp = [this] {
        // The first status text holds the name of the script in hand, which is how the hook knows
        // that a.sql is done.
        if (ops.statusTexts.value(0) == QStringLiteral("b.sql")) {
            form->RunStop.ask();
        }
    };
    // Queued before the click, which takes its answers while it runs; the second run needs the
    // same two again.
    ops.answer(mbOK);
    ops.answer(mbYes);
    changes = 0;
    EXPECT_THROW(form->btnPatchClick(), Error);
    ASSERT_EQ(ops.loginFlagValue, 1);
    // One change only: the view is read again in place after the stopped run, without the emptying
    // that a login does first.
    EXPECT_EQ(changes, 1);
    EXPECT_STREQ(stateName(form->Tracking.at(1).state), "Applied");
    EXPECT_FALSE(form->Tracking.at(1).appliedAt.isEmpty());
    EXPECT_STREQ(stateName(form->Tracking.at(2).state), "New");

    // A run that ends as the run does, logged out, leaves the view empty.
    ops.onCatchUp = nullptr;
    // With the hook gone nothing asks for a stop, and this run must finish although the one before
    // was stopped; the login below then finds b.sql applied.
    ops.answer(mbOK);
    ops.answer(mbYes);
    form->btnPatchClick();
    EXPECT_EQ(ops.loginFlagValue, 0);
    EXPECT_TRUE(form->Tracking.empty());
    login();
    EXPECT_STREQ(stateName(form->Tracking.at(2).state), "Applied");
    EXPECT_EQ(form->Tracking.summary().toRun, 0);
}

// A tracking table the join cannot read (another shape, kept by the bootstrap since it exists):
// the login still goes through, and the reason is in the log instead of a summary.
TEST_F(TrackingViewTest, AnUnreadableTableIsLoggedAndTheLoginStands) {
    addSet(QStringLiteral("A"), {{QStringLiteral("a.sql"), "select 1"}});
    // Has to happen before the form's first login, whose bootstrap would otherwise create the
    // proper table. The temporary session ends with this statement.
    Seeder(server).run(QStringLiteral("create table tQuillmark (x int null)"));
    form->FormShow(dir.path(QStringLiteral("quillmark")));
    login();

    EXPECT_TRUE(form->Tracking.empty());
    // The script is listed at node 1, yet without a read it has no state.
    EXPECT_STREQ(stateName(form->Tracking.at(1).state), "None");
    // The error's text spans two lines: the client library's and the server's message.
    const QString log = memo1.lines().join(u'\n');
    // The line break is part of the search text, so the success message has to end its line; the
    // error must come after it and be the last thing in the log.
    const qsizetype ok = log.indexOf(QStringLiteral(" -> Login OK!\n"));
    const qsizetype error = log.indexOf(QStringLiteral(" -> EZSQLException: "));
    ASSERT_GE(ok, 0);
    EXPECT_GT(error, ok);
    EXPECT_TRUE(log.endsWith(QStringLiteral("Invalid column name 'patchfile'.")));
    const QStringList lines = memo1.lines();
    EXPECT_TRUE(lines.filter(QStringLiteral("Scripts a executar")).isEmpty());
    // No counts in the status bar either, but running scripts stays enabled.
    EXPECT_EQ(ops.statusTexts.value(1), QString());
    EXPECT_TRUE(ops.patchEnabled);
}

}  // namespace
}  // namespace qm
