#include "execution/PatchRun.h"

#include "session/tracking/PatchLock.h"

namespace qm {

const QString& PatchRun::separatorLine() {
    static const QString line(47, QChar(u'='));
    return line;
}

const QString& PatchRun::rerunQuestionStart() {
    static const QString text = QStringLiteral("Atenção, existe script interrompido");
    return text;
}

void PatchRun::run() {
    m_c.outcome = PatchOutcome::NotRun;
    m_c.ops.showLogPage();
    m_c.ops.catchUp();
    if (!confirmed()) {
        return;
    }
    PatchLock taken(m_c.conn);
    if (!lockTaken(taken)) {
        return;
    }
    // Given back where the run decides, below; whatever else ends the run gives it back too.
    PatchLockScope lock(taken);
    TrackingView& view = m_view;
    readPending(lock, view);
    m_who = m_c.who;
    m_who.logFile = RunLog::logBase(m_c.AppDir, m_c.ops.inputs().server, RunLog::localNow());
    m_decisions.emplace(m_c.catalogue, view, m_who);
    const std::vector<int> rerun = m_decisions->needingRerun();
    if (!planHeld(lock, view) || !allRunnable(view) || !rerunAllowed(view, rerun)) {
        releaseLock(lock);
        return;
    }
    if (!rerun.empty()) {
        m_c.log.AddLog(QStringLiteral("Executando novamente os scripts interrompidos."));
    }

    const RunUnderway underway(m_c.stop);
    m_c.ErrorCount = 0;
    m_c.ops.setProgress(m_c.catalogue.count(), 0, 1);
    for (const char* line : {"Inciando patch !!!", "", "Executando !!!", "", ""}) {
        m_c.log.AddLog(QString::fromUtf8(line));
    }

    try {
        if (const std::optional<ScriptAtHand> broken = runNodes()) {
            planBroken(lock, *broken);
            return;
        }
        m_c.tracking.switchToTrackingDatabase();
        recordVersion();
    } catch (const Error& e) {
        stopped(lock, e);
        throw;
    }
    m_c.outcome = PatchOutcome::Finished;
    releaseLock(lock);
    finish();
}

// A release record whose reply never came may be in the table or not: the log says so, and the
// next login reads which.
void PatchRun::recordVersion() {
    try {
        m_c.tracking.recordVersion(m_c.PatchVersion);
    } catch (const StopError&) {
        m_c.log.AddLog(QStringLiteral("Atenção, o registro da versão %1 não foi confirmado pelo "
                                      "servidor: pode ter sido gravado ou não; o próximo login "
                                      "mostra qual.")
                           .arg(m_c.PatchVersion));
        if (m_c.observer != nullptr) {
            m_c.observer->versionRecordUnconfirmed();
        }
        throw;
    }
}

// One run at a time per database: taken after the confirmations, so a refused run has asked
// nothing of the server yet. A refusal runs and records nothing and keeps the operator logged in.
bool PatchRun::lockTaken(PatchLock& lock) {
    try {
        if (lock.acquire()) {
            return true;
        }
    } catch (const Error& e) {
        m_c.outcome = PatchOutcome::Stopped;
        failStopped(e);
        throw;
    }
    m_c.outcome = PatchOutcome::LockHeld;
    const QString text = otherPatchRunningMessage();
    m_c.log.AddLog(text);
    m_c.ops.messageDialog(std::nullopt, text, MsgKind::Error, mbOK);
    return false;
}

// With the lock held nobody else records scripts, so what the table says now holds for the
// whole run: one statement per 1,000 scripts replaces a lookup per script.
void PatchRun::readPending(PatchLockScope& lock, TrackingView& view) {
    try {
        view.refresh(m_c.catalogue, m_c.AppDir, m_c.query, m_c.Fingerprints);
    } catch (const Error& e) {
        stopped(lock, e);
        throw;
    }
}

// An error stopped the run once the lock was taken: the lock is given back and the error logged
// with the log saved.
void PatchRun::stopped(PatchLockScope& lock, const Error& e) {
    m_c.outcome = PatchOutcome::Stopped;
    if (dynamic_cast<const StopError*>(&e) != nullptr) {
        undoAfterStop();
    } else {
        closeUnstartedRow();
    }
    try {
        lock.release();
    } catch (const Error&) {
        // The error that stopped the run is the one to report; the lock ends with the session.
    }
    failStopped(e);
}

// Everything is recorded by now; a release that fails is logged, and the logout that follows
// ends the lock with the session.
void PatchRun::releaseLock(PatchLockScope& lock) {
    try {
        lock.release();
    } catch (const Error& e) {
        m_c.log.AddLog(e.text());
    }
}

void PatchRun::finish() {
    m_c.stop.setFinished();
    m_c.ops.setStatusText(0, QString());
    m_c.ops.setStatusText(1, QString());
    showErrorCount();
    m_c.log.AddLog(QString());
    m_c.log.AddLog(QStringLiteral("Total de erros: ") + QString::number(m_c.ErrorCount));
    m_c.log.AddLog(QStringLiteral("FIM!"));
    saveLog();
    // Everything is recorded: a logout the server did not confirm (logged by the logout) leaves
    // the run's outcome as it is.
    try {
        m_c.logOut();
    } catch (const Error&) {
    }
}

// During the run the panel shows the count from before the current script; at the end it must
// agree with the log's total.
void PatchRun::showErrorCount() {
    m_c.ops.setStatusText(2, QStringLiteral("ErrorCount: ") + QString::number(m_c.ErrorCount));
}

QString PatchRun::saveLog() {
    const QString path = m_c.log.SaveLog(m_c.AppDir, m_c.ops.inputs().server);
    m_c.log.AddLog(QStringLiteral("Log salvo em: ") + path);
    return path;
}

// A run stopped by an error keeps its record: the error goes into the log and the log to its
// file before the error reaches the error dialog. The operator stays logged in.
void PatchRun::failStopped(const Error& e) {
    showErrorCount();
    m_c.log.AddLog(e.text());
    try {
        saveLog();
    } catch (const std::exception&) {
        // The error that stopped the run is the one the operator must see.
    }
}

}  // namespace qm
