#include "execution/MarkApplied.h"

#include "catalogue/CatalogueTree.h"
#include "catalogue/FileMD5.h"
#include "common/Error.h"
#include "common/RunLog.h"
#include "session/Connection.h"
#include "session/PatchLock.h"
#include "session/TrackingView.h"

namespace qm {

namespace {

// Gives the lock back however the marking ends; a failing release is left to the session's end.
class LockScope {
public:
    explicit LockScope(PatchLock& lock) : m_lock(lock) {}
    ~LockScope() {
        try {
            m_lock.release();
        } catch (const Error&) {
        }
    }
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

private:
    PatchLock& m_lock;
};

MarkOutcome markUnderLock(const MarkAppliedContext& c, int flatIndex) {
    const QString title = scriptTitle(c.tv, flatIndex);
    c.Tracking.refresh(c.tv, c.AppDir, c.qry1, c.Fingerprints);
    if (c.Tracking.at(flatIndex).state != ScriptState::Interrupted) {
        c.log.AddLog(
            QStringLiteral("Nada a resolver: o script %1 não está interrompido.").arg(title));
        return MarkOutcome::NotInterrupted;
    }
    const QString fingerprint = FileMD5(c.tv.scriptPath(c.AppDir, flatIndex));
    const QString by = c.who.workstation + QLatin1Char('\\') + c.who.account;
    c.DBConn.execute(
        journal::resolveStatement(c.tv.node(flatIndex).text, fingerprint, by).toUtf8());
    c.log.AddLog(QStringLiteral("Script marcado como aplicado por %1: %2 (md5 %3)")
                     .arg(by, title, fingerprint));
    return MarkOutcome::Marked;
}

}  // namespace

QString scriptTitle(const CatalogueTree& tv, int flatIndex) {
    const CatalogueNode& node = tv.node(flatIndex);
    return tv.node(node.parent).text + QLatin1Char('\\') + node.text;
}

MarkOutcome markApplied(const MarkAppliedContext& c, int flatIndex) {
    PatchLock lock(c.DBConn);
    if (!lock.acquire()) {
        c.log.AddLog(QStringLiteral("Atenção, outro patch está em execução neste banco !"));
        return MarkOutcome::LockHeld;
    }
    MarkOutcome outcome;
    {
        LockScope scope(lock);
        outcome = markUnderLock(c, flatIndex);
    }
    if (outcome == MarkOutcome::Marked) {
        c.Tracking.refresh(c.tv, c.AppDir, c.qry1, c.Fingerprints);
    }
    return outcome;
}

}  // namespace qm
