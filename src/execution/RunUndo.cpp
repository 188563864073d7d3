#include "execution/PatchRun.h"

#include "runner/NothingLeft.h"
#include "session/connection/Connection.h"
#include "session/tracking/SessionReset.h"
#include "session/tracking/TrackingSql.h"

namespace qm {

// A row written for a script that turned out not to run is closed at once: it would otherwise
// mark the script interrupted.
void PatchRun::closeUnusedRow(int index) {
    const QString close = m_decisions->unusedRowClose(index);
    if (close.isEmpty()) {
        return;
    }
    m_c.conn.execute(close.toUtf8());
    m_decisions->rowClosed();
}

// An error stopped the run between two scripts, perhaps with the next one's row written: nothing
// of that script ran, so its row is closed while the session still answers.
void PatchRun::closeUnstartedRow() {
    const QString close = unstartedRowClose();
    if (close.isEmpty()) {
        return;
    }
    try {
        m_c.conn.execute(close.toUtf8());
    } catch (const Error&) {
        // The session is gone: the row stays open, and the next run asks before running the
        // script, as after a kill between that round trip and the script's first batch.
    }
}

QString PatchRun::unstartedRowClose() const {
    return m_decisions ? m_decisions->unstartedRowClose() : QString();
}

// A stop asked between batches or scripts ends the run before the next script starts.
void PatchRun::stopIfRequested() const {
    if (m_c.stop.requested()) {
        throw StopError(QStringLiteral("The run was stopped on request"));
    }
}

// The stopped script stays unrecorded and its journal row open; what it left open is undone (and
// the session made the tool's again) before the lock goes, so the next run finds the database as
// the last recorded script left it. A row is closed in the same round trip only on evidence that
// nothing of its script stays (see NothingLeft): a row written for a script none of whose
// batches left, or for one that only set the session's options, at once; the row of a script
// whose work was all in its transaction, only if the rollback finds the transaction still open.
void PatchRun::undoAfterStop() {
    const QString started = m_decisions ? m_decisions->startedRowClose() : QString();
    const QString unstarted = unstartedRowClose();
    const bool stoppedInScript = m_running >= 0 && m_decisions;
    const NothingLeft why =
        !started.isEmpty() || stoppedInScript ? nothingLeftBy(m_c.script) : NothingLeft::Unknown;
    const bool closeStarted = !started.isEmpty() && why == NothingLeft::OnlyOptions;
    const QString ifRolledBack =
        !started.isEmpty() && holdsOnlyIfRolledBack(why) ? started : QString();
    // The running script's own row, written but none of its batches sent, or not written yet.
    const bool ownUnstarted = stoppedInScript && why == NothingLeft::NothingSent &&
                              (unstarted.isEmpty() || m_decisions->openRowIndex() == m_running);
    try {
        const int open =
            restoreSession(m_c.conn, QString(), closeStarted ? started : unstarted, ifRolledBack)
                .openTransactions;
        if (open > 0) {
            m_c.log.AddLog(QStringLiteral("A transação aberta pelo script interrompido foi "
                                          "desfeita (rollback, @@trancount = %1).")
                               .arg(open));
        }
        if (closeStarted || ownUnstarted || (!ifRolledBack.isEmpty() && open > 0)) {
            undone(why);
        }
    } catch (const Error& e) {
        // The session may be gone; the server then rolls back on its own.
        m_c.log.AddLog(e.text());
    }
}

void PatchRun::logNothingLeft(NothingLeft why) {
    m_c.log.AddLog(QStringLiteral("Nada do script ficou no banco: %1; a próxima execução o "
                                  "executa de novo.")
                       .arg(nothingLeftReason(why)));
}

// The script that was stopped left nothing in the database, and its row, if it had one, was
// closed.
void PatchRun::undone(NothingLeft why) {
    logNothingLeft(why);
    if (m_c.observer != nullptr) {
        m_c.observer->scriptUndone(m_running, why);
    }
    m_decisions->rowClosed();
}

// What a script leaves on the session must not reach what follows: an open transaction would
// carry the records, the later scripts and the version into the rollback at logout, another
// database would take them, and IMPLICIT_TRANSACTIONS would make a tracking insert open a
// transaction. All is undone in one round trip, which also records a script that ran and left
// nothing open; an open transaction is counted and the script left unrecorded so the next run
// tries it again. The server's time of the record, or nothing when the script was not recorded.
std::optional<QVariant> PatchRun::restoredAndRecorded(const ScriptAtHand& s, bool ran,
                                                      const QString& journalStatements) {
    ScriptLeftovers left;
    bool undoneWithRollback = false;
    try {
        const QString record =
            ran ? journal::recordAndCloseBlock(recordScriptStatement(s.name, s.md5), s.set, s.name)
                : QString();
        // A transaction left open is rolled back here: when it held all the script did, nothing
        // of the script stays, and its row is closed with the rollback.
        undoneWithRollback = ran && holdsOnlyIfRolledBack(nothingLeftBy(m_c.script));
        left = restoreSession(
            m_c.conn, record, journalStatements,
            undoneWithRollback ? m_decisions->ownRowClose(s.node, s.md5) : QString());
    } catch (const StopError&) {
        // No reply: the script may be recorded or not. Said before the block closes, as the run
        // stops here.
        if (ran) {
            m_c.log.AddLog(QStringLiteral("Atenção, o registro do script %1 não foi confirmado "
                                          "pelo servidor: pode ter sido gravado ou não; o "
                                          "próximo login mostra qual.")
                               .arg(s.name));
            if (m_c.observer != nullptr) {
                m_c.observer->scriptRecordUnconfirmed(s.node);
            }
        }
        m_c.log.AddLog(separatorLine());
        m_c.log.AddLog(QString());
        throw;
    } catch (const Error&) {
        // The run stops here; the script's block is closed before the error is logged.
        m_c.log.AddLog(separatorLine());
        m_c.log.AddLog(QString());
        throw;
    }
    if (left.implicitTransactions) {
        m_c.log.AddLog(QStringLiteral(
            "Aviso: o script deixou IMPLICIT_TRANSACTIONS ligado; a opção foi desligada."));
    }
    if (left.openTransactions <= 0) {
        return ran ? std::optional<QVariant>(left.serverTime) : std::nullopt;
    }
    ++m_c.ErrorCount;
    m_c.log.AddLog(
        QStringLiteral("Erro: o script deixou uma transação aberta (@@trancount = %1); a "
                       "transação foi desfeita (rollback).")
            .arg(left.openTransactions));
    if (undoneWithRollback) {
        logNothingLeft(NothingLeft::InRolledBackWork);
    }
    showErrorCount();
    return std::nullopt;
}

}  // namespace qm
