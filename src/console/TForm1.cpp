#include "console/TForm1.h"

#include "catalogue/LoadCatalogue.h"
#include "catalogue/ReadPatchVersion.h"
#include "catalogue/ScriptViewer.h"
#include "common/Error.h"
#include "common/TextFile.h"
#include "console/AuthSwitch.h"
#include "console/LoginToggle.h"
#include "execution/FailedBatch.h"
#include "platform/SharedLibrary.h"
#include "session/tracking/TrackingStore.h"

namespace qm {

namespace {

// The folder part of a path, with its trailing separator; empty when there is none.
QString folderOf(const QString& filePath) {
    const qsizetype slash = filePath.lastIndexOf(pathSeparator());
    return filePath.left(slash + 1);
}

}  // namespace

TForm1::TForm1(WindowOps& ops, TextLines& memo1Lines, TextLines& memo2Lines)
    : log(memo1Lines), Memo2(memo2Lines), m_ops(ops) {
    DBConn.setStopRequest(&RunStop);
    const AccountSource account = systemAccountSource();
    Who.workstation = account.computerName.value_or(account.hostName);
    Who.account = account.userName.value_or(account.loginName);
    tQuillmark.setScript(TrackingStore::bootstrapScript());
    tQuillmark.setOwnStatements(true);
    script.setOnError([this](ScriptRunner& processor, int statementIndex, const Error& e,
                             ErrorAction& errorHandleAction) {
        scriptError(processor, statementIndex, e, errorHandleAction);
    });
}

void TForm1::FormShow(const QString& programFilePath, const QString& ownProgramFile) {
    AppDir = folderOf(programFilePath);
    log.ClearLog();
    Memo2.clear();
    LoadCatalogue(AppDir, tv);
    LibraryLocation = folderOf(ownProgramFile.isEmpty() ? programFilePath : ownProgramFile) +
                      platform::clientLibraryFileName();
    ReadPatchVersion(
        AppDir, [this](const QString& text) { m_ops.setHeaderText(text); }, PatchVersion);
}

void TForm1::FormClose() {
    tv.clear();
}

void TForm1::btnLoginClick() {
    clearTracking();
    if (!DBConn.connected()) {
        readScriptsAhead();
    }
    TrackingStore store(qry1);
    LoginContext ctx{m_ops, log, DBConn, tQuillmark, store, DbPatchVersion};
    loginToggle(ctx);
    // Still connected after the toggle means it was a login that went through.
    if (DBConn.connected() && readTracking(true)) {
        logTrackingSummary();
    }
}

// The scripts are read on every core while the login, the bootstrap and the pending read go on;
// the read waits only for the fingerprints it needs next. A wait of over a second shows the count.
void TForm1::readScriptsAhead() {
    QStringList paths;
    for (int i = 0; i < tv.count(); ++i) {
        if (!tv.isSet(i) && tv.node(i).state == nsPresent) {
            paths << tv.scriptPath(AppDir, i);
        }
    }
    ReadingSince.start();
    Fingerprints.setWaiting([this](int done, int total) {
        if (ReadingSince.elapsed() < ReadingShownAfterMs) {
            return;
        }
        m_ops.setWaitText(QStringLiteral("Lendo scripts: %1 de %2").arg(done).arg(total));
        ReadingShown = true;
        m_ops.catchUp();
    });
    Fingerprints.read(paths, ReadingThreads);
}

// The status bar's counts go with the marks they count.
void TForm1::clearTracking() {
    Tracking.clear();
    trackingShown();
    m_ops.setStatusText(1, QString());
}

// Reads the view; false when it stays empty. A failing read leaves the view empty and is
// logged when asked: the login itself went through. After a stopped run the run's own error
// is already logged and shown, and the read fails for the same reason.
bool TForm1::readTracking(bool logFailure) {
    bool filled = false;
    try {
        Tracking.refresh(tv, AppDir, qry1, Fingerprints);
        filled = true;
    } catch (const Error& e) {
        if (logFailure) {
            log.AddLog(e.text());
        }
    }
    if (ReadingShown) {
        ReadingShown = false;
        m_ops.setWaitText(QString());
    }
    trackingShown();
    return filled;
}

void TForm1::trackingShown() {
    if (trackingChanged) {
        trackingChanged();
    }
}

void TForm1::logTrackingSummary() {
    const TrackingSummary s = Tracking.summary();
    const QString text = summaryText(s);
    log.AddLog(text);
    if (s.interruptedCount > 0) {
        log.AddLog(QStringLiteral("Scripts interrompidos: %1 (podem estar aplicados em parte)")
                       .arg(s.interruptedCount));
    }
    m_ops.setStatusText(1, statusText(s));
}

// The status bar's short form: the counts only, those that are not zero after the first two.
QString TForm1::statusText(const TrackingSummary& s) {
    QString text = QStringLiteral("Novos: %1, alterados: %2").arg(s.newCount).arg(s.changedCount);
    if (s.interruptedCount > 0) {
        text += QStringLiteral(", interrompidos: %1").arg(s.interruptedCount);
    }
    // Scripts a run refuses, whatever the reason; the log's sentence tells the reasons apart.
    if (const int refused = s.unrecordableCount + s.undecodableCount; refused > 0) {
        text += QStringLiteral(", não executáveis: %1").arg(refused);
    }
    return text;
}

QString TForm1::summaryText(const TrackingSummary& s) {
    QString text = QStringLiteral("Scripts a executar: %1 (novos: %2, alterados: %3)")
                       .arg(s.toRun)
                       .arg(s.newCount)
                       .arg(s.changedCount);
    if (s.unrecordableCount > 0) {
        text += QStringLiteral("; não registráveis: %1").arg(s.unrecordableCount);
    }
    if (s.undecodableCount > 0) {
        text += QStringLiteral("; não decodificáveis: %1").arg(s.undecodableCount);
    }
    if (s.interruptedCount > 0) {
        text += QStringLiteral("; interrompidos: %1").arg(s.interruptedCount);
    }
    return text;
}

PatchRunContext TForm1::patchRunContext(TrackingStore& tracking) {
    return {m_ops,
            log,
            tv,
            script,
            tracking,
            DBConn,
            qry1,
            Tracking,
            Fingerprints,
            AppDir,
            PatchVersion,
            DbPatchVersion,
            ErrorCount,
            LastPatchOutcome,
            [this] { btnLoginClick(); },
            RunStop,
            Who,
            RunObserver,
            ApprovedPlan ? &*ApprovedPlan : nullptr};
}

MarkOutcome TForm1::markApplied(int flatIndex, bool asInterrupted) {
    const MarkOutcome outcome = qm::markApplied(
        {log, tv, DBConn, qry1, Tracking, Fingerprints, AppDir, Who}, flatIndex, asInterrupted);
    trackingShown();
    if (outcome == MarkOutcome::Marked) {
        m_ops.setStatusText(1, statusText(Tracking.summary()));
        log.AddLog(QStringLiteral("Log salvo em: ") + log.SaveLog(AppDir, m_ops.inputs().server));
    }
    return outcome;
}

BaselineOutcome TForm1::baseline(int throughIndex) {
    BaselineOutcome outcome = BaselineOutcome::Refused;
    try {
        outcome = recordBaseline(
            {m_ops, log, tv, DBConn, qry1, Tracking, Fingerprints, AppDir, Who, PatchVersion},
            throughIndex);
    } catch (...) {
        trackingShown();
        throw;
    }
    trackingShown();
    m_ops.setStatusText(1, statusText(Tracking.summary()));
    if (outcome == BaselineOutcome::Recorded) {
        log.AddLog(QStringLiteral("Log salvo em: ") + log.SaveLog(AppDir, m_ops.inputs().server));
    }
    return outcome;
}

RunPlan TForm1::plan(bool rerunInterrupted) {
    Tracking.refresh(tv, AppDir, qry1, Fingerprints);
    trackingShown();
    TrackingStore store(qry1);
    return makePlan({tv, Tracking, Fingerprints, AppDir, m_ops.inputs().server, PatchVersion,
                     store.readRecordedVersion(), rerunInterrupted});
}

void TForm1::btnPatchClick() {
    TrackingStore tracking(qry1);
    try {
        PatchRun(patchRunContext(tracking)).run();
    } catch (...) {
        trackingAfterRun();
        throw;
    }
    trackingAfterRun();
}

// A run that logged out leaves the view empty. One that got past its confirmations may have
// recorded scripts, also when it stopped or a bound run met a script that was not as planned;
// one that ended before wrote nothing, and the view stays as it is.
void TForm1::trackingAfterRun() {
    // A plan is approved for one run: once it ran, the next run needs a plan of its own. (One
    // that stopped at a script not as planned keeps it: what it recorded no longer matches.)
    if (LastPatchOutcome == PatchOutcome::Finished || LastPatchOutcome == PatchOutcome::Stopped) {
        ApprovedPlan.reset();
    }
    if (!DBConn.connected()) {
        clearTracking();
    } else if (LastPatchOutcome == PatchOutcome::Finished ||
               LastPatchOutcome == PatchOutcome::Stopped ||
               LastPatchOutcome == PatchOutcome::PlanChanged) {
        readTracking(false);
    }
}

void TForm1::scriptError(ScriptRunner& processor, int statementIndex, const Error& e,
                         ErrorAction& errorHandleAction) {
    FailedBatch(log, ErrorCount, RunObserver)(processor, statementIndex, e, errorHandleAction);
}

void TForm1::tvClick() {
    ShowScript(tv, AppDir, Memo2);
}

void TForm1::Image1Click() {
    if (requestClose) {
        requestClose();
    }
}

}  // namespace qm
