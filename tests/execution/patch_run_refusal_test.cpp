// What keeps a patch run from starting: the guards, the confirmations, scripts it cannot take,
// another run holding the lock.
#include "PatchRunFixture.h"

namespace qm {
namespace patchrun {
namespace {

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

}  // namespace
}  // namespace patchrun
}  // namespace qm
