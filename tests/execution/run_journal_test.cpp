// The run journal through the main window object's handlers, against the local TDS test server
// with the real client library: which rows a run leaves open, what the next login and run make
// of them, and marking a script as applied by hand. Every case checks the rows afterwards.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <memory>
#include <utility>
#include <vector>

#include "FormFixture.h"
#include "QtPrinters.h"
#include "RecordingWindowOps.h"
#include "TdsTestServer.h"
#include "TempFolder.h"
#include "TestSession.h"
#include "catalogue/FileMD5.h"
#include "common/Error.h"
#include "common/TextLines.h"
#include "console/TForm1.h"
#include "execution/MarkApplied.h"
#include "execution/PatchRunObserver.h"
#include "session/connection/Connection.h"
#include "session/connection/Query.h"

namespace qm {
namespace {

using test::RecordingWindowOps;
using test::TdsTestServer;
using test::TempFolder;

struct JournalRow {
    QString patchset;
    QString patchfile;
    QString md5;
    bool open = true;
    QString workstation;
    QString account;
    QString logFile;
    QString resolvedBy;
};

// A session of the test's own, to read and change the tables behind the run's back.
class Observer {
public:
    explicit Observer(const TdsTestServer& server) { test::connectTo(m_conn, server); }

    std::vector<JournalRow> journal() {
        std::vector<JournalRow> rows;
        open(QStringLiteral("select * from tPatchJournal order by id"));
        for (int i = 0; i < m_query.RecordCount(); ++i) {
            rows.push_back({text(i, "patchset"), text(i, "patchfile"), text(i, "md5"),
                            !m_query.field(i, QStringLiteral("closed")).isValid(),
                            text(i, "workstation"), text(i, "account"), text(i, "logfile"),
                            text(i, "resolvedby")});
        }
        m_query.Close();
        return rows;
    }

    // "name md5" of every record, oldest first.
    QStringList records() {
        QStringList rows;
        open(QStringLiteral("select * from tQuillmark order by id"));
        for (int i = 0; i < m_query.RecordCount(); ++i) {
            rows << text(i, "patchfile") + u' ' + text(i, "md5");
        }
        m_query.Close();
        return rows;
    }

    std::vector<int> ints(const QString& sql) {
        std::vector<int> values;
        open(sql);
        for (int i = 0; i < m_query.RecordCount(); ++i) {
            values.push_back(m_query.field(i, m_query.columnNames().first()).toInt());
        }
        m_query.Close();
        return values;
    }

    void execute(const QString& sql) {
        m_query.clearSQL();
        m_query.addSQL(sql);
        m_query.ExecSQL();
    }

private:
    void open(const QString& sql) {
        m_query.clearSQL();
        m_query.addSQL(sql);
        m_query.Open();
    }
    QString text(int row, const char* column) const {
        return m_query.field(row, QString::fromUtf8(column)).toString();
    }

    Connection m_conn;
    Query m_query{m_conn};
};

std::vector<JournalRow> openRows(const std::vector<JournalRow>& rows) {
    std::vector<JournalRow> open;
    for (const JournalRow& row : rows) {
        if (row.open) {
            open.push_back(row);
        }
    }
    return open;
}

class RunJournalTest : public test::FormFixture {
protected:
    RunJournalTest() : FormFixture({.loginResetsDialogs = true, .loginKeepsSession = true}) {}

    void SetUp() override {
        FormFixture::SetUp();
        form->Who = {QStringLiteral("WS-07"), QStringLiteral("operadora"), QString()};
    }

    QStringList messages() const {
        static const QRegularExpression stamp(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d -> "));
        QStringList out;
        const QStringList lines = memo1.lines();
        for (qsizetype i = memoStart; i < lines.size(); ++i) {
            out << QString(lines[i]).remove(stamp);
        }
        return out;
    }

    // A run whose first failed batch asks for a stop, as the operator's Abort would.
    void patchStoppingAtTheFirstFailedBatch() {
        form->script.setOnError([this](ScriptRunner& p, int index, const Error& e, ErrorAction& a) {
            form->scriptError(p, index, e, a);
            form->RunStop.ask();
        });
        ops.answer(mbOK);
        ops.answer(mbYes);
        EXPECT_THROW(form->btnPatchClick(), StopError);
    }

    const ScriptTracking& tracking(const QString& script) const {
        return form->Tracking.at(flatIndexOf(script));
    }
};

// A clean run: every script gets a row with who ran it and which log, every row is closed with
// the script's record, and each script costs its batches plus one round trip (its record, which
// writes the next script's row); the first script's row one more.
TEST_F(RunJournalTest, CleanRunLeavesNoRowOpenAndCostsBatchesPlusTwoPerScript) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\nGO\r\nselect 2\r\n"},
                                 {QStringLiteral("s2.sql"), "select 3\r\n"},
                                 {QStringLiteral("s3.sql"), "select 4\r\nGO\r\nselect 5\r\n"}});
    showAndLogin();
    patch();
    ASSERT_EQ(form->LastPatchOutcome, PatchOutcome::Finished);
    QStringList sent = server.batches().mid(runStart);

    const std::vector<JournalRow> rows = Observer(server).journal();
    ASSERT_EQ(rows.size(), 3u);
    const QStringList names{QStringLiteral("s1.sql"), QStringLiteral("s2.sql"),
                            QStringLiteral("s3.sql")};
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        EXPECT_EQ(rows[i].patchfile, names[i]);
        EXPECT_EQ(rows[i].md5, md5(QStringLiteral("A"), names[i]));
        EXPECT_FALSE(rows[i].open);
        EXPECT_EQ(rows[i].workstation, QStringLiteral("WS-07"));
        EXPECT_EQ(rows[i].account, QStringLiteral("operadora"));
        EXPECT_TRUE(rows[i].logFile.startsWith(dir.path(QStringLiteral("logs/127.0.0.1_"))))
            << rows[i].logFile.toStdString();
        EXPECT_TRUE(rows[i].resolvedBy.isEmpty());
    }

    // Lock, pending read, the first row, 5 batches, 3 after-script round trips (the first two
    // write the next script's row, unmarked), USE, the version, the release; the logout's own
    // statement is left out.
    sent.removeAll(QStringLiteral("if @@trancount > 0 rollback"));
    EXPECT_EQ(sent.size(), 2 + 1 + 5 + 3 + 3) << sent.join(u'\n').toStdString();
    EXPECT_EQ(sent.filter(QStringLiteral("tPatchJournal] (patchset, patchfile")).size(), 3);
    EXPECT_TRUE(sent.filter(QStringLiteral("set notstarted")).isEmpty());
    EXPECT_TRUE(sent.filter(QStringLiteral("notstarted)")).isEmpty());
    // Each later script's first batch follows at once the round trip that wrote its row.
    for (const char* first : {"select 3\r\n", "select 4\r\n"}) {
        const qsizetype at = sent.indexOf(QString::fromLatin1(first));
        ASSERT_GT(at, 0) << first;
        EXPECT_TRUE(sent[at - 1].contains(QStringLiteral("tPatchJournal] (patchset, patchfile")))
            << sent[at - 1].toStdString();
    }
}

// A stop between two batches of a script: the first batch's work is committed, so the row stays
// open and the next login shows the script as interrupted, with who ran it and which log.
TEST_F(RunJournalTest, StopBetweenBatchesLeavesTheRowOpenAndTheScriptInterrupted) {
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"), "create table tA (n int null)\r\n"},
            {QStringLiteral("s2.sql"),
             "insert into tA (n) values (1)\r\nGO\r\nraiserror('falhou', 16, 1)\r\nGO\r\n"
             "insert into tA (n) values (3)\r\n"},
            {QStringLiteral("s3.sql"), "insert into tA (n) values (4)\r\n"}});
    showAndLogin();
    patchStoppingAtTheFirstFailedBatch();
    // The stop request outlives its run; the program ends after it, this test goes on.
    form->RunStop.setUnderway(true);
    form->RunStop.setUnderway(false);

    Observer observer(server);
    EXPECT_EQ(observer.ints(QStringLiteral("select n from tA order by n")), std::vector<int>{1});
    const std::vector<JournalRow> open = openRows(observer.journal());
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].patchfile, QStringLiteral("s2.sql"));
    EXPECT_EQ(observer.journal().size(), 2u) << "no row for s3, which never started";

    form->btnLoginClick();
    login();
    const ScriptTracking& s2 = tracking(QStringLiteral("s2.sql"));
    EXPECT_EQ(s2.state, ScriptState::Interrupted);
    EXPECT_EQ(s2.interruption.workstation, QStringLiteral("WS-07"));
    EXPECT_EQ(s2.interruption.account, QStringLiteral("operadora"));
    EXPECT_EQ(s2.interruption.logFile, open[0].logFile);
    EXPECT_FALSE(s2.interruption.at.isEmpty());
    EXPECT_EQ(tracking(QStringLiteral("s3.sql")).state, ScriptState::New);
    EXPECT_EQ(form->Tracking.summary().interruptedCount, 1);
}

// The next run names the interrupted script and asks, before the confirmations. Cancel runs
// nothing and asks nothing more, keeps the operator logged in and the row open; run again runs
// it, records it and closes every open row of it.
TEST_F(RunJournalTest, RunAsksBeforeRunningAnInterruptedScriptAgain) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "create table tA (n int null)\r\n"},
                                 {QStringLiteral("s2.sql"), "insert into tA (n) values (2)\r\n"}});
    showAndLogin();
    const QString md5s2 = md5(QStringLiteral("A"), QStringLiteral("s2.sql"));
    {
        // What a run killed during s2 leaves: s1 recorded, s2's row open, its insert done.
        Observer observer(server);
        observer.execute(QStringLiteral("create table tA (n int null)\r\n"
                                        "insert into tA (n) values (2)\r\n"
                                        "insert into tQuillmark (patchfile, md5) values "
                                        "('s1.sql', '%1')\r\n"
                                        "insert into tPatchJournal (patchfile, md5, workstation, "
                                        "account, logfile) values ('s2.sql', '%2', N'WS-01', "
                                        "N'joana', N'C:\\q\\logs\\srv_20261216090000')")
                             .arg(md5(QStringLiteral("A"), QStringLiteral("s1.sql")), md5s2));
    }
    form->btnLoginClick();
    login();
    ASSERT_EQ(tracking(QStringLiteral("s2.sql")).state, ScriptState::Interrupted);

    ops.answer(mbCancel);
    form->btnPatchClick();
    EXPECT_TRUE(ops.answers.empty());
    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::Interrupted);
    ASSERT_EQ(ops.dialogs.size(), 1u) << "the confirmations come after this question";
    EXPECT_EQ(ops.dialogs[0].text, PatchRun::rerunQuestionStart() +
                                       QStringLiteral(", pode ter sido aplicado em parte:\r\rA\\"
                                                      "s2.sql\r\rExecutar novamente ?"));
    EXPECT_EQ(ops.dialogs[0].buttons, mbYes | mbCancel);
    EXPECT_TRUE(messages().filter(QStringLiteral("Executando novamente")).isEmpty());
    EXPECT_TRUE(messages().contains(
        QStringLiteral("Atenção, script interrompido: A\\s2.sql (iniciado em %1, estação WS-01, "
                       "conta joana, log C:\\q\\logs\\srv_20261216090000)")
            .arg(tracking(QStringLiteral("s2.sql")).interruption.at)))
        << messages().join(u'\n').toStdString();
    EXPECT_EQ(ops.loginFlagValue, 1);
    {
        Observer observer(server);
        EXPECT_EQ(observer.ints(QStringLiteral("select n from tA")), std::vector<int>{2});
        EXPECT_EQ(openRows(observer.journal()).size(), 1u);
        EXPECT_EQ(observer.records().size(), 1);
    }

    login();
    ops.dialogs.clear();
    ops.answer(mbYes);
    patch();
    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::Finished);
    ASSERT_EQ(ops.dialogs.size(), 3u) << "asked once, not again under the lock";
    EXPECT_TRUE(ops.dialogs[0].text.startsWith(PatchRun::rerunQuestionStart()));
    EXPECT_EQ(
        messages().filter(QStringLiteral("Executando novamente os scripts interrompidos.")).size(),
        1);
    Observer observer(server);
    EXPECT_EQ(observer.ints(QStringLiteral("select n from tA")), (std::vector<int>{2, 2}));
    EXPECT_TRUE(openRows(observer.journal()).empty());
    EXPECT_EQ(observer.journal().size(), 2u);
    EXPECT_TRUE(observer.records().contains(QStringLiteral("s2.sql ") + md5s2));
}

// A rolled-back transaction after a committed batch: the after-script round trip rolls back and
// leaves the script unrecorded; its row stays open. A script of which nothing reached the server
// (its file gone before it was read) gets no row, and one whose only work was the transaction
// that round trip rolled back gets its row closed.
TEST_F(RunJournalTest, RollbackAfterACommittedBatchKeepsTheRowOpenNothingLeftClosesIt) {
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"), "create table tA (n int null)\r\n"},
            {QStringLiteral("s2.sql"),
             "insert into tA (n) values (1)\r\nGO\r\nbegin tran\r\ninsert into tA (n) values "
             "(2)\r\n"},
            {QStringLiteral("s3.sql"), "insert into tA (n) values (3)\r\n"},
            {QStringLiteral("s4.sql"), "insert into tA (n) values (4)\r\n"},
            {QStringLiteral("s5.sql"),
             "set xact_abort on\r\nbegin tran\r\ninsert into tA (n) values (5)\r\n"}});
    showAndLogin();
    // s3 is read while s2 runs, before the round trip after s2.
    const QString gone = dir.path(QStringLiteral("A/s3.sql"));
    ops.onCatchUp = [&] {
        if (ops.statusTexts[0] == QStringLiteral("s2.sql")) {
            QFile::remove(gone);
        }
    };
    patch();
    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::Finished);

    Observer observer(server);
    EXPECT_EQ(observer.ints(QStringLiteral("select n from tA order by n")),
              (std::vector<int>{1, 4}));
    const std::vector<JournalRow> rows = observer.journal();
    ASSERT_EQ(rows.size(), 4u);
    const std::vector<JournalRow> open = openRows(rows);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].patchfile, QStringLiteral("s2.sql"));
    EXPECT_EQ(rows[2].patchfile, QStringLiteral("s4.sql"));
    EXPECT_EQ(rows[3].patchfile, QStringLiteral("s5.sql"));
    EXPECT_FALSE(rows[3].open);
    EXPECT_TRUE(messages().contains(QStringLiteral(
        "Nada do script ficou no banco: tudo o que ele fez estava na transação desfeita (o "
        "texto abre a transação antes de qualquer outro comando, e as respostas do servidor "
        "mostram seu início sem fim até o rollback); a próxima execução o executa de novo.")))
        << messages().join(u'\n').toStdString();

    dir.write(QStringLiteral("A/s3.sql"), "insert into tA (n) values (3)\r\n");
    login();
    EXPECT_EQ(tracking(QStringLiteral("s2.sql")).state, ScriptState::Interrupted);
    EXPECT_EQ(tracking(QStringLiteral("s3.sql")).state, ScriptState::New);
    EXPECT_EQ(tracking(QStringLiteral("s5.sql")).state, ScriptState::New);
    EXPECT_EQ(form->Tracking.summary().interruptedCount, 1);
}

// An older copy of the program (no journal) that records the script after the row was opened
// settles it; a record made before the row does not.
TEST_F(RunJournalTest, OnlyARecordMadeAfterTheRowSettlesIt) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                 {QStringLiteral("s2.sql"), "select 2\r\n"}});
    showAndLogin();
    const QString md5s1 = md5(QStringLiteral("A"), QStringLiteral("s1.sql"));
    const QString md5s2 = md5(QStringLiteral("A"), QStringLiteral("s2.sql"));
    {
        Observer observer(server);
        observer.execute(
            QStringLiteral(
                "insert into tQuillmark (patchfile, md5, datahora) values ('s1.sql', '%1', "
                "'20260101 10:00:00')\r\n"
                "insert into tPatchJournal (patchfile, md5, datahora) values ('s1.sql', '%1', "
                "'20260201 10:00:00')\r\n"
                "insert into tPatchJournal (patchfile, md5, datahora) values ('s2.sql', '%2', "
                "'20260201 10:00:00')\r\n"
                "insert into tQuillmark (patchfile, md5, datahora) values ('s2.sql', '%2', "
                "'20260301 10:00:00')")
                .arg(md5s1, md5s2));
    }
    form->btnLoginClick();
    login();
    const ScriptTracking& s1 = tracking(QStringLiteral("s1.sql"));
    EXPECT_EQ(s1.state, ScriptState::Interrupted);
    EXPECT_TRUE(s1.recordedAsIs);
    EXPECT_EQ(tracking(QStringLiteral("s2.sql")).state, ScriptState::Applied);

    // The file as it is was recorded before the interruption: a run skips it without asking.
    patch();
    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::Finished);
    EXPECT_EQ(ops.dialogs.size(), 2u);
}

// Marking as applied: the record a run would write, every open row closed with who did it, the
// log saved; the script is applied afterwards. Marking one that is not interrupted says so and
// changes nothing.
TEST_F(RunJournalTest, MarkAppliedRecordsClosesAndLogsOnlyForAnInterruptedScript) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                 {QStringLiteral("s2.sql"), "select 2\r\n"}});
    showAndLogin();
    const QString md5s1 = md5(QStringLiteral("A"), QStringLiteral("s1.sql"));
    Observer observer(server);
    observer.execute(QStringLiteral("insert into tPatchJournal (patchfile, md5, datahora) values "
                                    "('s1.sql', 'FFFF', '20260101 10:00:00')\r\n"
                                    "insert into tPatchJournal (patchfile, md5, datahora) values "
                                    "('S1.SQL', '%1', '20260102 10:00:00')")
                         .arg(md5s1));
    form->btnLoginClick();
    login();
    ASSERT_EQ(tracking(QStringLiteral("s1.sql")).state, ScriptState::Interrupted);

    EXPECT_EQ(form->markApplied(flatIndexOf(QStringLiteral("s2.sql"))),
              MarkOutcome::NotInterrupted);
    EXPECT_TRUE(messages().contains(
        QStringLiteral("Nada a resolver: o script A\\s2.sql não está interrompido.")));
    EXPECT_TRUE(observer.records().isEmpty());
    EXPECT_EQ(openRows(observer.journal()).size(), 2u);

    EXPECT_EQ(form->markApplied(flatIndexOf(QStringLiteral("s1.sql"))), MarkOutcome::Marked);
    EXPECT_EQ(observer.records(), QStringList{QStringLiteral("s1.sql ") + md5s1});
    const std::vector<JournalRow> rows = observer.journal();
    ASSERT_EQ(rows.size(), 2u);
    for (const JournalRow& row : rows) {
        EXPECT_FALSE(row.open);
        EXPECT_EQ(row.resolvedBy, QStringLiteral("WS-07\\operadora"));
    }
    const QStringList log = messages();
    EXPECT_TRUE(log.contains(QStringLiteral("Script marcado como aplicado por WS-07\\operadora: "
                                            "A\\s1.sql (md5 ") +
                             md5s1 + u')'))
        << log.join(u'\n').toStdString();
    ASSERT_FALSE(log.filter(QStringLiteral("Log salvo em: ")).isEmpty());
    EXPECT_EQ(tracking(QStringLiteral("s1.sql")).state, ScriptState::Applied);

    // Marking it again resolves nothing.
    EXPECT_EQ(form->markApplied(flatIndexOf(QStringLiteral("s1.sql"))),
              MarkOutcome::NotInterrupted);
    EXPECT_EQ(observer.records().size(), 1);
}

// Sets restart their numbering: a run cut inside 01_base\001.sql flags that listed script only,
// not the 001.sql of the other sets, whatever case or trailing blanks their names have. Resolving
// finds the script as the server compares names and closes that set's rows only.
TEST_F(RunJournalTest, TheRowFlagsTheListedScriptOfItsSetOnly) {
    addSet(QStringLiteral("01_base"),
           {{QStringLiteral("001.sql"),
             "insert into tA (n) values (1)\r\nGO\r\nraiserror('falhou', 16, 1)\r\nGO\r\n"
             "insert into tA (n) values (3)\r\n"}});
    addSet(QStringLiteral("02_more"), {{QStringLiteral("001.SQL"), "select 2\r\n"}});
    addSet(QStringLiteral("03_tail"), {{QStringLiteral("001.sql "), "select 3\r\n"}});
    Observer observer(server);
    observer.execute(QStringLiteral("create table tA (n int null)"));
    showAndLogin();
    patchStoppingAtTheFirstFailedBatch();
    const std::vector<JournalRow> open = openRows(observer.journal());
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].patchset, QStringLiteral("01_base"));

    form->btnLoginClick();
    login();
    const int base = flatIndexOf(QStringLiteral("001.sql"));
    const int more = flatIndexOf(QStringLiteral("001.SQL"));
    const int tail = flatIndexOf(QStringLiteral("001.sql "));
    EXPECT_EQ(form->Tracking.at(base).state, ScriptState::Interrupted);
    EXPECT_EQ(form->Tracking.at(more).state, ScriptState::New);
    EXPECT_EQ(form->Tracking.at(tail).state, ScriptState::New);
    EXPECT_EQ(form->Tracking.summary().interruptedCount, 1);

    struct Case {
        const char* title;
        int index;
    } cases[] = {
        {"02_more\\001.SQL", more},   {"02_MORE\\001.sql", more},
        {"01_BASE\\001.SQL", base},   {"03_tail\\001.sql", tail},
        {"01_base\\001.sql  ", base}, {"01_base\\0001.sql", -1},
        {"01_báse\\001.sql", -1},     {"01_base", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(findScript(form->tv, form->qry1, QString::fromUtf8(c.title)), c.index);
    }

    // An open row of 02_more's 001.SQL from another run stays open when 01_base's is resolved.
    observer.execute(
        QStringLiteral("insert into tPatchJournal (patchset, patchfile, md5) values "
                       "(N'02_more', N'001.SQL', N'AA')"));
    EXPECT_EQ(
        form->markApplied(findScript(form->tv, form->qry1, QStringLiteral("01_BASE\\001.SQL"))),
        MarkOutcome::Marked);
    const std::vector<JournalRow> left = openRows(observer.journal());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].patchset, QStringLiteral("02_more"));
    EXPECT_EQ(form->Tracking.at(base).state, ScriptState::Applied);
    EXPECT_EQ(form->Tracking.at(more).state, ScriptState::Interrupted);
}

// A journal made by the last release has no set column: the login adds the two new columns, and
// its rows, which name no set, flag the script of that name in every set, as they did.
TEST_F(RunJournalTest, AnOldJournalGetsItsColumnsAndItsRowsStandForEverySet) {
    addSet(QStringLiteral("01_base"), {{QStringLiteral("001.sql"), "select 1\r\n"}});
    addSet(QStringLiteral("02_more"), {{QStringLiteral("001.SQL"), "select 2\r\n"},
                                       {QStringLiteral("002.sql"), "select 3\r\n"}});
    {
        Observer observer(server);
        observer.execute(QStringLiteral(
            "create table tPatchJournal (id int identity(1,1) not null, patchfile varchar(128) "
            "null, md5 varchar(50) null, datahora datetime null, workstation nvarchar(128) null, "
            "account nvarchar(128) null, logfile nvarchar(400) null, closed datetime null, "
            "resolvedby nvarchar(260) null)\r\n"
            "insert into tPatchJournal (patchfile, md5, datahora) values ('001.sql', 'AA', "
            "'20260101 10:00:00')"));
    }
    showAndLogin();
    EXPECT_EQ(tracking(QStringLiteral("001.sql")).state, ScriptState::Interrupted);
    EXPECT_EQ(tracking(QStringLiteral("001.SQL")).state, ScriptState::Interrupted);
    EXPECT_EQ(tracking(QStringLiteral("002.sql")).state, ScriptState::New);
    Observer observer(server);
    const std::vector<JournalRow> rows = observer.journal();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].patchset.isEmpty());
    EXPECT_EQ(
        observer.ints(QStringLiteral("select COL_LENGTH(N'tPatchJournal', N'patchset') as a")),
        std::vector<int>{520});
    // Resolving one of them records it and closes the row without a set.
    EXPECT_EQ(form->markApplied(flatIndexOf(QStringLiteral("001.sql")), true), MarkOutcome::Marked);
    EXPECT_TRUE(openRows(observer.journal()).empty());
    EXPECT_EQ(observer.records(), QStringList{QStringLiteral("001.sql AA")});
}

// Resolving records what was interrupted: a file changed since (or gone) is refused with both
// fingerprints named and nothing changed; --as-interrupted records the row's fingerprint, and
// the changed file then runs next time. A missing interrupted file stays interrupted.
TEST_F(RunJournalTest, ResolveRefusesAFileThatIsNotWhatWasInterrupted) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                 {QStringLiteral("s2.sql"), "select 2\r\n"}});
    showAndLogin();
    Observer observer(server);
    observer.execute(
        QStringLiteral("insert into tPatchJournal (patchset, patchfile, md5) values "
                       "(N'A', N's1.sql', N'0123456789ABCDEF0123456789ABCDEF'), "
                       "(N'A', N's2.sql', N'FEDCBA9876543210FEDCBA9876543210')"));
    QFile::remove(dir.path(QStringLiteral("A/s2.sql")));
    form->btnLoginClick();
    form = std::make_unique<TForm1>(ops, memo1, memo2);
    form->Who = {QStringLiteral("WS-07"), QStringLiteral("operadora"), QString()};
    showAndLogin();
    const int s1 = flatIndexOf(QStringLiteral("s1.sql"));
    const int s2 = flatIndexOf(QStringLiteral("s2.sql"));
    ASSERT_EQ(form->tv.node(s2).state, nsMissing);
    EXPECT_EQ(form->Tracking.at(s1).state, ScriptState::Interrupted);
    EXPECT_EQ(form->Tracking.at(s2).state, ScriptState::Interrupted) << "missing and interrupted";

    const QString file = md5(QStringLiteral("A"), QStringLiteral("s1.sql"));
    EXPECT_EQ(form->markApplied(s1), MarkOutcome::FingerprintDiffers);
    EXPECT_EQ(form->markApplied(s2), MarkOutcome::FingerprintDiffers);
    const QStringList log = messages();
    EXPECT_TRUE(log.contains(fingerprintDiffersText(QStringLiteral("A\\s1.sql"), file,
                                                    "0123456789ABCDEF0123456789ABCDEF")))
        << log.join(u'\n').toStdString();
    EXPECT_TRUE(log.contains(fingerprintDiffersText(QStringLiteral("A\\s2.sql"), QString(),
                                                    "FEDCBA9876543210FEDCBA9876543210")));
    EXPECT_TRUE(log.last().contains(QStringLiteral("--as-interrupted")));
    EXPECT_TRUE(observer.records().isEmpty());
    EXPECT_EQ(openRows(observer.journal()).size(), 2u);

    EXPECT_EQ(form->markApplied(s1, true), MarkOutcome::Marked);
    EXPECT_EQ(form->markApplied(s2, true), MarkOutcome::Marked);
    EXPECT_EQ(observer.records(),
              (QStringList{QStringLiteral("s1.sql 0123456789ABCDEF0123456789ABCDEF"),
                           QStringLiteral("s2.sql FEDCBA9876543210FEDCBA9876543210")}));
    EXPECT_TRUE(openRows(observer.journal()).empty());
    EXPECT_EQ(form->Tracking.at(s1).state, ScriptState::Changed) << "the file runs next time";
}

// Reads the journal when the named script's after-script round trip came back: the row of the
// next script, read ahead, is then open and unmarked.
class RowsAfter : public PatchRunObserver {
public:
    RowsAfter(const TdsTestServer& server, int node) : m_server(server), m_node(node) {}
    void scriptStarting(int) override {}
    void scriptAlreadyApplied(int) override {}
    void scriptEnded(int node, bool, bool) override {
        if (node == m_node) {
            open = Observer(m_server).ints(
                QStringLiteral("select count(*) as n from tPatchJournal where closed is null and "
                               "notstarted is null and patchfile = N's2.sql'"));
        }
    }
    void scriptUndone(int node, NothingLeft why) override { undone.emplace_back(node, why); }
    std::vector<int> open;
    std::vector<std::pair<int, NothingLeft>> undone;  // what the report is told

private:
    const TdsTestServer& m_server;
    int m_node;
};

// Nothing of a script reached the server: a stop seen before its first batch (while it loads)
// closes its row in the stop's round trip, or writes none; the next login finds nothing
// interrupted and the next run asks nothing.
TEST_F(RunJournalTest, AStopBeforeAScriptsFirstBatchLeavesNoRowOpen) {
    for (const char* stopAt : {"s1.sql", "s2.sql"}) {
        SCOPED_TRACE(stopAt);
        TdsTestServer fresh;
        TempFolder folder;
        folder.write(QStringLiteral("patch.ver"), "7\r\n");
        folder.writeSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                              {QStringLiteral("s2.sql"), "select 2\r\n"}});
        RecordingWindowOps windowOps;
        MemoryLines log1;
        MemoryLines log2;
        TForm1 f(windowOps, log1, log2);
        f.FormShow(folder.path(QStringLiteral("quillmark")));
        windowOps.operatorInputs = {
            fresh.host(),         QString::number(fresh.port()), 0,
            fresh.options().user, fresh.options().password,      test::optionalEncryption()};
        f.btnLoginClick();
        ASSERT_EQ(windowOps.loginFlagValue, 1);
        windowOps.onCatchUp = [&] {
            if (windowOps.statusTexts.value(0) == QString::fromLatin1(stopAt)) {
                f.RunStop.ask();
            }
        };
        RowsAfter marks(fresh, 1);
        f.RunObserver = &marks;
        windowOps.answer(mbOK);
        windowOps.answer(mbYes);
        EXPECT_THROW(f.btnPatchClick(), StopError);
        f.RunObserver = nullptr;
        windowOps.onCatchUp = nullptr;
        if (QByteArray(stopAt) == "s2.sql") {
            EXPECT_EQ(marks.open, std::vector<int>{1}) << "s2's row written with s1's record";
        }
        // What the report says agrees with the row: the stopped script did not start.
        const int stoppedNode = QByteArray(stopAt) == "s1.sql" ? 1 : 2;
        EXPECT_EQ(
            marks.undone,
            (std::vector<std::pair<int, NothingLeft>>{{stoppedNode, NothingLeft::NothingSent}}));
        const QString notSent = QStringLiteral(
            "Nada do script ficou no banco: nenhum lote dele foi enviado ao servidor; a próxima "
            "execução o executa de novo.");
        EXPECT_EQ(log1.lines().filter(notSent).size(), 1) << log1.lines().join(u'\n').toStdString();

        Observer observer(fresh);
        EXPECT_TRUE(openRows(observer.journal()).empty());
        EXPECT_FALSE(fresh.batches().contains(QStringLiteral("select 2\r\n")));
        f.btnLoginClick();
        f.btnLoginClick();
        ASSERT_EQ(windowOps.loginFlagValue, 1);
        EXPECT_EQ(f.Tracking.summary().interruptedCount, 0);
        windowOps.dialogs.clear();
        windowOps.answer(mbOK);
        windowOps.answer(mbYes);
        f.btnPatchClick();
        EXPECT_EQ(f.LastPatchOutcome, PatchOutcome::Finished) << "no question about s2";
        EXPECT_EQ(observer.records().size(), 2);
    }
}

// A row still marked not started, as a run killed or cut off right after writing it ahead leaves
// it, tells that nothing of the script ran: the script is not interrupted, the next run runs it
// without asking, and its record closes the row.
TEST_F(RunJournalTest, ARowStillMarkedNotStartedDoesNotRefuseTheNextRun) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    showAndLogin();
    Observer observer(server);
    observer.execute(QStringLiteral("insert into tPatchJournal (patchset, patchfile, md5, "
                                    "notstarted) values (N'A', N's1.sql', N'%1', 1)")
                         .arg(md5(QStringLiteral("A"), QStringLiteral("s1.sql"))));
    form->btnLoginClick();
    login();
    EXPECT_EQ(tracking(QStringLiteral("s1.sql")).state, ScriptState::New);
    patch();
    EXPECT_EQ(form->LastPatchOutcome, PatchOutcome::Finished);
    EXPECT_EQ(ops.dialogs.size(), 2u) << "the two confirmations, no question";
    EXPECT_TRUE(openRows(observer.journal()).empty());
}

// The fingerprint recorded is of the bytes that ran: a file rewritten just before it is loaded
// runs and is recorded as rewritten, in one read.
TEST_F(RunJournalTest, TheRecordedFingerprintIsOfTheBytesThatRan) {
    // A UTF-16 file: the bytes fingerprinted are the file's, not the text sent.
    QByteArray utf16("\xFF\xFE");
    for (const char c : QByteArray("select 2\r\n")) {
        utf16 += c;
        utf16 += '\0';
    }
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"), "select 1\r\n"}, {QStringLiteral("s2.sql"), utf16}});
    showAndLogin();
    ops.onCatchUp = [&] {
        if (ops.statusTexts.value(0) == QStringLiteral("s1.sql")) {
            dir.write(QStringLiteral("A/s1.sql"), "select 11\r\n");
        }
    };
    patch();
    ops.onCatchUp = nullptr;
    const QStringList sent = server.batches().mid(runStart);
    EXPECT_TRUE(sent.contains(QStringLiteral("select 11\r\n")));
    EXPECT_TRUE(sent.contains(QStringLiteral("select 2\r\n")));
    Observer observer(server);
    const QString s1 = md5(QStringLiteral("A"), QStringLiteral("s1.sql"));
    const QString s2 = md5(QStringLiteral("A"), QStringLiteral("s2.sql"));
    EXPECT_EQ(observer.records(),
              (QStringList{QStringLiteral("s1.sql ") + s1, QStringLiteral("s2.sql ") + s2}));
    const std::vector<JournalRow> rows = observer.journal();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].md5, s1);
    EXPECT_EQ(rows[1].md5, s2);
}

// The next script is read before the round trip that records the one before it: the bytes read
// then are the bytes that run and are recorded, even when the file changes before its turn; the
// next login then sees it changed.
TEST_F(RunJournalTest, TheScriptReadAheadRunsAsItWasRead) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                 {QStringLiteral("s2.sql"), "select 2\r\n"}});
    showAndLogin();
    const QString read = md5(QStringLiteral("A"), QStringLiteral("s2.sql"));
    ops.onCatchUp = [&] {
        if (ops.statusTexts.value(0) == QStringLiteral("s2.sql")) {
            dir.write(QStringLiteral("A/s2.sql"), "select 22\r\n");
        }
    };
    patch();
    ops.onCatchUp = nullptr;
    ASSERT_EQ(form->LastPatchOutcome, PatchOutcome::Finished);
    const QStringList sent = server.batches().mid(runStart);
    EXPECT_TRUE(sent.contains(QStringLiteral("select 2\r\n")));
    EXPECT_FALSE(sent.contains(QStringLiteral("select 22\r\n")));
    Observer observer(server);
    EXPECT_TRUE(observer.records().contains(QStringLiteral("s2.sql ") + read));
    const std::vector<JournalRow> rows = observer.journal();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].md5, read);
    EXPECT_TRUE(openRows(rows).empty());
    login();
    EXPECT_EQ(tracking(QStringLiteral("s2.sql")).state, ScriptState::Changed);
}

}  // namespace
}  // namespace qm
