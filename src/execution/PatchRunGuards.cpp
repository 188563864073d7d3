#include "execution/PatchRun.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "catalogue/FingerprintCache.h"
#include "common/DiskPath.h"
#include "common/FieldEscape.h"
#include "execution/PlanCheck.h"
#include "execution/Refusals.h"
#include "session/tracking/PatchLock.h"
#include "session/tracking/TrackingView.h"

namespace qm {

namespace {

const QString kCaption = QStringLiteral("Atenção");

}  // namespace

// A script the run cannot take as listed stops the run before anything runs, and the operator
// stays logged in: a missing or unreadable file; text that does not decode exactly, which would
// reach the server changed or cut; a name that tQuillmark cannot hold, which would never be found
// again, so the script would run on every run. Each is named in the log before the refusal.
bool PatchRun::allRunnable(const TrackingView& view) {
    // The dialog names the first of: a missing file, a name, a file that cannot be read as text.
    std::optional<Refusal> refusal;
    for (int i = 0; i < m_c.catalogue.count(); ++i) {
        if (m_c.catalogue.isSet(i)) {
            continue;
        }
        const QString why = notRunnable(i, view.at(i));
        if (why.isEmpty()) {
            continue;
        }
        m_c.log.AddLog(why);
        const Refusal kind = viewRefusal(m_c.catalogue, view, i).value_or(Refusal::Unreadable);
        refusal = std::min(refusal.value_or(kind), kind);
    }
    if (!refusal) {
        return true;
    }
    m_c.outcome = PatchOutcome::MissingFiles;
    m_c.ops.messageDialog(std::nullopt, refusalText(*refusal), MsgKind::Error, mbOK);
    return false;
}

// The log line for a script node that cannot run; empty when it can. The file is looked at as it
// is now, through the fingerprint cache (a stat when it did not change), so a view read at the
// login does not refuse a file fixed since, nor pass one broken since.
QString PatchRun::notRunnable(int index, const ScriptTracking& tracking) const {
    const CatalogueNode& node = m_c.catalogue.node(index);
    const QString name = escapeField(m_c.catalogue.node(node.parent).text) + QLatin1Char('\\') +
                         escapeField(node.text);
    if (node.state == nsMissing) {
        return QStringLiteral("Atenção, arquivo faltando: ") + name +
               (node.reason.isEmpty() ? QString() : QStringLiteral(" (") + node.reason + u')');
    }
    // A link changed since the login must not lead the run out of the program folder either.
    const QString path = m_c.catalogue.scriptPath(m_c.AppDir, index);
    const DiskPath disk = locateFast(path);
    QString leaves = FolderBounds(m_c.AppDir).leaves(disk);
    if (leaves.isEmpty()) {
        leaves = linkRefusal(disk);
    }
    if (!leaves.isEmpty()) {
        return QStringLiteral("Atenção, arquivo faltando: ") + name + QStringLiteral(" (") +
               leaves + u')';
    }
    if (tracking.state == ScriptState::Unrecordable) {
        return QStringLiteral("Atenção, o script não pode ser registrado: ") + name +
               QStringLiteral(" (") + TrackingView::unrecordableReason(node.text) +
               QLatin1Char(')');
    }
    FileFingerprint file;
    try {
        file = m_c.Fingerprints.of(path);
    } catch (const Error& e) {
        return QStringLiteral("Atenção, o script não pode ser lido: ") + name +
               QStringLiteral(" (") + e.text() + QLatin1Char(')');
    }
    if (file.undecodableAt) {
        return QStringLiteral("Atenção, o script não pode ser decodificado: ") + name +
               QStringLiteral(" (") + TrackingView::undecodableReason(*file.undecodableAt) +
               QLatin1Char(')');
    }
    return QString();
}

// A run given the plan it was approved under runs only that plan.
bool PatchRun::planHeld(PatchLockScope& lock, const TrackingView& view) {
    if (m_c.plan == nullptr) {
        return true;
    }
    // The release as the database holds it now: another run may have recorded one since login.
    int32_t dbRelease = 0;
    try {
        dbRelease = m_c.tracking.readRecordedVersion();
    } catch (const Error& e) {
        stopped(lock, e);
        throw;
    }
    m_bound = planHolds(*m_c.plan,
                        {m_c.catalogue, view, m_c.Fingerprints, m_c.AppDir, m_c.ops.inputs().server,
                         m_c.PatchVersion, dbRelease, false},
                        m_c.log);
    if (m_bound) {
        return true;
    }
    m_c.outcome = PatchOutcome::PlanChanged;
    m_c.ops.messageDialog(std::nullopt, refusalText(Refusal::PlanChanged), MsgKind::Error, mbOK);
    return false;
}

// In a run bound to a plan: the line naming how the script read (its fingerprints) differs from
// the bytes the plan binds (or why it could not be read as the run reads it); empty when it does
// not, and in a run bound to none.
QString PatchRun::notAsPlanned(const ScriptAtHand& script) const {
    if (!m_bound) {
        return QString();
    }
    for (const PlannedScript& s : m_bound->scripts) {
        if (s.index == script.node) {
            return loadedDiffers(s, script.md5, script.sha256, script.loadError);
        }
    }
    return QStringLiteral("Plano alterado: %1\\%2: fora do plano")
        .arg(escapeField(script.set), escapeField(script.name));
}

// A bound run stops at the first script that is not what the plan binds, as a run whose plan
// changed stops before its first: that script is not run and its row never started (one
// written ahead for it is closed), the scripts before it stay recorded as they ran, the release
// is not recorded. The log is saved and the operator stays logged in.
void PatchRun::planBroken(PatchLockScope& lock, const ScriptAtHand& script) {
    m_c.outcome = PatchOutcome::PlanChanged;
    m_c.log.AddLog(QStringLiteral("Patch cancelado: o plano mudou desde a revisão (plano %1): "
                                  "%2\\%3 não foi executado; os scripts antes dele ficam como "
                                  "foram executados.")
                       .arg(m_bound->id, escapeField(script.set), escapeField(script.name)));
    if (m_c.observer != nullptr) {
        m_c.observer->scriptNotAsPlanned(script.node);
    }
    try {
        closeUnstartedRow();
        releaseLock(lock);
        showErrorCount();
        saveLog();
    } catch (const Error& e) {
        failStopped(e);
        throw;
    }
    m_c.ops.messageDialog(std::nullopt, refusalText(Refusal::PlanChanged), MsgKind::Error, mbOK);
}

// The version guard, the guard against scripts that cannot run and the two confirmations. A refusal
// at a confirmation logs out; the missing-file guard leaves the operator logged in.
bool PatchRun::confirmed() {
    if (m_c.PatchVersion < m_c.DbPatchVersion) {
        const QString text = refusalText(Refusal::OlderRelease, m_c.DbPatchVersion) +
                             QStringLiteral("\r\r") +
                             QStringLiteral("Deseja realmente continuar ?");
        if (m_c.ops.messageDialog(kCaption, text, MsgKind::Confirmation, mbYes | mbCancel) !=
            mbYes) {
            m_c.outcome = PatchOutcome::Cancelled;
            m_c.logOut();
            return false;
        }
    }
    if (!allRunnable(m_c.Tracking)) {
        return false;
    }
    // Asked before the confirmations, from the login's view, so that a run refused for an
    // interrupted script asks nothing else first; under the lock only a script interrupted
    // since is asked about again.
    if (!rerunAllowed(m_c.Tracking,
                      RunDecisions(m_c.catalogue, m_c.Tracking, m_c.who).needingRerun())) {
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

// A script that may have run in part before is never run again without the operator's word:
// the window asks, the command line needs --rerun-interrupted. A refusal runs nothing and keeps
// the operator logged in, to mark a script as applied instead.
bool PatchRun::rerunAllowed(const TrackingView& view, const std::vector<int>& needing) {
    QStringList names;
    for (const int i : needing) {
        if (m_rerunAgreed.contains(i)) {
            continue;
        }
        const ScriptTracking& t = view.at(i);
        const CatalogueNode& node = m_c.catalogue.node(i);
        const QString name = m_c.catalogue.node(node.parent).text + QLatin1Char('\\') + node.text;
        m_c.log.AddLog(QStringLiteral("Atenção, script interrompido: %1 (iniciado em %2, estação "
                                      "%3, conta %4, log %5)")
                           .arg(name, t.interruption.at, t.interruption.workstation,
                                t.interruption.account, t.interruption.logFile));
        names << name;
    }
    if (names.isEmpty()) {
        return true;
    }
    const QString text =
        rerunQuestionStart() + QStringLiteral(", pode ter sido aplicado em parte:\r\r") +
        names.join(QStringLiteral("\r")) + QStringLiteral("\r\rExecutar novamente ?");
    if (m_c.ops.messageDialog(kCaption, text, MsgKind::Confirmation, mbYes | mbCancel) == mbYes) {
        m_rerunAgreed.insert(needing.begin(), needing.end());
        return true;
    }
    m_c.outcome = PatchOutcome::Interrupted;
    m_c.log.AddLog(refusalText(Refusal::Interrupted));
    return false;
}

}  // namespace qm
