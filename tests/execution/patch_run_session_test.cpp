// What a patch run does with what its scripts leave and with failures: failed batches, open
// transactions and other leftovers, a vanished file, the server gone, a stop, the status panel.
#include "PatchRunFixture.h"

namespace qm {
namespace patchrun {
namespace {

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

}  // namespace
}  // namespace patchrun
}  // namespace qm
