#include "execution/PatchRun.h"

#include <optional>

#include "catalogue/FileMD5.h"
#include "session/OpenTransaction.h"
#include "session/PatchLock.h"

namespace qm {

namespace {

const QString kCaption = QStringLiteral("Atenção");

}  // namespace

const QString& PatchRun::separatorLine() {
    static const QString line(47, QChar(u'='));
    return line;
}

void PatchRun::btnPatchClick() {
    m_c.outcome = PatchOutcome::NotRun;
    m_c.ops.showLogPage();
    m_c.ops.catchUp();
    if (!confirmed()) {
        return;
    }
    PatchLock lock(m_c.DBConn);
    if (!lockTaken(lock)) {
        return;
    }

    const RunUnderway underway(m_c.stop);
    m_c.ErrorCount = 0;
    m_c.ops.setProgress(m_c.tv.count(), 0, 1);
    for (const char* line : {"Inciando patch !!!", "", "Executando !!!", "", ""}) {
        m_c.log.AddLog(QString::fromUtf8(line));
    }

    try {
        runNodes();
        m_c.tracking.switchToTrackingDatabase();
        m_c.tracking.recordVersion(m_c.PatchVersion);
    } catch (const Error& e) {
        m_c.outcome = PatchOutcome::Stopped;
        if (dynamic_cast<const StopError*>(&e) != nullptr) {
            undoAfterStop();
        }
        try {
            lock.release();
        } catch (const Error&) {
            // The error that stopped the run is the one to report; the lock ends with the session.
        }
        failStopped(e);
        throw;
    }
    m_c.outcome = PatchOutcome::Finished;
    releaseLock(lock);
    finish();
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
    const QString text = QStringLiteral("Atenção, outro patch está em execução neste banco !");
    m_c.log.AddLog(text);
    m_c.ops.messageDialog(std::nullopt, text, MsgKind::Error, mbOK);
    return false;
}

// Everything is recorded by now; a release that fails is logged, and the logout that follows
// ends the lock with the session.
void PatchRun::releaseLock(PatchLock& lock) {
    try {
        lock.release();
    } catch (const Error& e) {
        m_c.log.AddLog(e.text());
    }
}

// The version guard, the missing-file guard and the two confirmations. A refusal at a
// confirmation logs out; the missing-file guard leaves the operator logged in.
bool PatchRun::confirmed() {
    if (m_c.PatchVersion < m_c.DbPatchVersion) {
        const QString text = QStringLiteral("O banco está com o patch ") +
                             QString::number(m_c.DbPatchVersion) + QStringLiteral("\r\r") +
                             QStringLiteral("Deseja realmente continuar ?");
        if (m_c.ops.messageDialog(kCaption, text, MsgKind::Confirmation, mbYes | mbCancel) !=
            mbYes) {
            m_c.outcome = PatchOutcome::Cancelled;
            m_c.logOut();
            return false;
        }
    }
    if (m_c.tv.anyMissing()) {
        m_c.outcome = PatchOutcome::MissingFiles;
        m_c.ops.messageDialog(std::nullopt, QStringLiteral("Atenção, existe arquivo faltando !"),
                              MsgKind::Error, mbOK);
        return false;
    }
    if (m_c.ops.messageDialog(
            std::nullopt,
            QStringLiteral(
                "Atenção, a central cliente deve estar fora do ar para executar o patch !"),
            MsgKind::Information, mbOK | mbCancel) != mbOK) {
        m_c.outcome = PatchOutcome::Cancelled;
        m_c.logOut();
        return false;
    }
    const QString backup =
        QStringLiteral("Atenção, é recomendado fazer um backup antes de iniciar o patch !!!") +
        QStringLiteral("\r\r") + QStringLiteral("Continua a execução do patch ?");
    if (m_c.ops.messageDialog(std::nullopt, backup, MsgKind::Confirmation, mbYes | mbCancel) !=
        mbYes) {
        m_c.outcome = PatchOutcome::Cancelled;
        m_c.logOut();
        return false;
    }
    return true;
}

void PatchRun::runNodes() {
    const int count = m_c.tv.count();
    for (int i = 0; i < count; ++i) {
        stopIfRequested();
        m_c.ops.setProgressPosition(i + 1);
        if (!m_c.tv.isSet(i)) {
            runScriptNode(i);
        }
    }
}

void PatchRun::runScriptNode(int index) {
    const QString name = m_c.tv.node(index).text;
    const QString path = m_c.tv.scriptPath(m_c.AppDir, index);
    const QString fingerprint = FileMD5(path);

    m_c.ops.setStatusText(0, name);
    m_c.ops.setStatusText(1, QStringLiteral("Running"));
    showErrorCount();
    m_c.ops.catchUp();

    const TrackingStore::Lookup lookup = m_c.tracking.lookupApplied(name, fingerprint);
    if (lookup.applied) {
        m_c.log.AddLog(QString());
        m_c.log.AddLog(QStringLiteral("Patch: ") + name + QStringLiteral(" já executado em: ") +
                       lookup.appliedAt);
        m_c.log.AddLog(QString());
        m_c.log.AddLog(separatorLine());
        return;
    }

    m_c.log.AddLog(path);
    const bool ran = loadAndRun(path);
    const bool closed = noTransactionLeftOpen();
    m_c.log.AddLog(separatorLine());
    m_c.log.AddLog(QString());
    if (!ran || !closed) {
        return;
    }
    m_c.tracking.switchToTrackingDatabase();
    m_c.tracking.recordScript(name, fingerprint);
}

// A stop asked between batches or scripts ends the run before the next script starts.
void PatchRun::stopIfRequested() const {
    if (m_c.stop.requested()) {
        throw StopError(QStringLiteral("The run was stopped on request"));
    }
}

// The stopped script stays unrecorded; what it left open is undone before the lock goes, so
// that the next run finds the database as the last recorded script left it.
void PatchRun::undoAfterStop() {
    try {
        const int open = rollBackOpenTransaction(m_c.DBConn);
        if (open > 0) {
            m_c.log.AddLog(QStringLiteral("A transação aberta pelo script interrompido foi "
                                          "desfeita (rollback, @@trancount = %1).")
                               .arg(open));
        }
    } catch (const Error& e) {
        // The session may be gone; the server then rolls back on its own.
        m_c.log.AddLog(e.text());
    }
}

// A script that could not be loaded, or whose run could not start, has not run: it is counted
// and left unrecorded so that the next run tries it again.
bool PatchRun::loadAndRun(const QString& path) {
    try {
        m_c.script.loadFromFile(path);
        m_c.script.run();
        return true;
    } catch (const StopError&) {
        throw;
    } catch (const Error& e) {
        m_c.log.AddLog(e.text());
    } catch (const std::exception& e) {
        m_c.log.AddLog(kind::Library + QStringLiteral(": ") + QString::fromLocal8Bit(e.what()));
    }
    ++m_c.ErrorCount;
    return false;
}

// A transaction the script left open would carry the records, the later scripts and the version
// into the rollback at logout. It is undone here, counted, and the script left unrecorded so the
// next run tries it again.
bool PatchRun::noTransactionLeftOpen() {
    const int open = rollBackOpenTransaction(m_c.DBConn);
    if (open <= 0) {
        return true;
    }
    ++m_c.ErrorCount;
    m_c.log.AddLog(
        QStringLiteral("Erro: o script deixou uma transação aberta (@@trancount = %1); a "
                       "transação foi desfeita (rollback).")
            .arg(open));
    showErrorCount();
    return false;
}

void PatchRun::finish() {
    m_c.ops.setStatusText(0, QString());
    m_c.ops.setStatusText(1, QString());
    showErrorCount();
    m_c.log.AddLog(QString());
    m_c.log.AddLog(QStringLiteral("Total de erros: ") + QString::number(m_c.ErrorCount));
    m_c.log.AddLog(QStringLiteral("FIM!"));
    saveLog();
    m_c.logOut();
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

void PatchRun::scriptError(ScriptRunner& processor, int statementIndex, const Error& e,
                           ErrorAction& errorHandleAction) {
    ++m_c.ErrorCount;
    m_c.log.AddLog(QString::fromUtf8(processor.batchText(statementIndex)));
    m_c.log.AddLog(e.text());
    errorHandleAction = ErrorAction::eaSkip;
}

}  // namespace qm
