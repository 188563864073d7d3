#include "execution/PatchRun.h"

#include "runner/NothingLeft.h"

#include "common/DiskPath.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

#include "catalogue/FingerprintCache.h"
#include "common/DiskPath.h"
#include "common/FieldEscape.h"
#include "execution/PlanCheck.h"
#include "execution/Refusals.h"
#include "session/connection/Connection.h"
#include "session/tracking/PatchLock.h"
#include "session/tracking/SessionReset.h"
#include "session/tracking/TrackingSql.h"
#include "session/tracking/TrackingView.h"

namespace qm {

namespace {

const QString kCaption = QStringLiteral("Atenção");

// A server's text on one line of a status bar or a terminal: line breaks, control and format
// characters (escape sequences, direction overrides) become spaces.
QString oneLine(const QString& text) {
    QString line = text;
    for (QChar& c : line) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format ||
            category == QChar::Separator_Line || category == QChar::Separator_Paragraph) {
            c = u' ';
        }
    }
    return line.simplified();
}

// While the run's scripts run, the server's newest message is shown; once they end, none.
class ServerMessages {
public:
    ServerMessages(Connection& conn, WindowOps& ops, PatchRunObserver* observer)
        : m_conn(conn), m_ops(ops) {
        conn.setLiveMessageHook([&ops, observer](const QString& text) {
            const QString line = oneLine(text);
            ops.setServerMessage(line);
            if (observer != nullptr) {
                observer->serverMessage(line);
            }
        });
    }
    ~ServerMessages() {
        m_conn.setLiveMessageHook(nullptr);
        m_ops.setServerMessage(QString());
    }
    ServerMessages(const ServerMessages&) = delete;
    ServerMessages& operator=(const ServerMessages&) = delete;

private:
    Connection& m_conn;
    WindowOps& m_ops;
};

}  // namespace

const QString& PatchRun::separatorLine() {
    static const QString line(47, QChar(u'='));
    return line;
}

const QString& PatchRun::rerunQuestionStart() {
    static const QString text = QStringLiteral("Atenção, existe script interrompido");
    return text;
}

void PatchRun::btnPatchClick() {
    m_c.outcome = PatchOutcome::NotRun;
    m_c.ops.showLogPage();
    m_c.ops.catchUp();
    if (!confirmed()) {
        return;
    }
    PatchLock taken(m_c.DBConn);
    if (!lockTaken(taken)) {
        return;
    }
    // Given back where the run decides, below; whatever else ends the run gives it back too.
    PatchLockScope lock(taken);
    TrackingView& view = m_view;
    readPending(lock, view);
    m_who = m_c.who;
    m_who.logFile = RunLog::logBase(m_c.AppDir, m_c.ops.inputs().server, RunLog::localNow());
    m_decisions.emplace(m_c.tv, view, m_who);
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
    m_c.ops.setProgress(m_c.tv.count(), 0, 1);
    for (const char* line : {"Inciando patch !!!", "", "Executando !!!", "", ""}) {
        m_c.log.AddLog(QString::fromUtf8(line));
    }

    try {
        if (const int broken = runNodes(); broken >= 0) {
            planBroken(lock, broken);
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
        view.refresh(m_c.tv, m_c.AppDir, m_c.qry1, m_c.Fingerprints);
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

// A script the run cannot take as listed stops the run before anything runs, and the operator
// stays logged in: a missing or unreadable file; text that does not decode exactly, which would
// reach the server changed or cut; a name that tQuillmark cannot hold, which would never be found
// again, so the script would run on every run. Each is named in the log before the refusal.
bool PatchRun::allRunnable(const TrackingView& view) {
    // The dialog names the first of: a missing file, a name, a file that cannot be read as text.
    std::optional<Refusal> refusal;
    for (int i = 0; i < m_c.tv.count(); ++i) {
        if (m_c.tv.isSet(i)) {
            continue;
        }
        const QString why = notRunnable(i, view.at(i));
        if (why.isEmpty()) {
            continue;
        }
        m_c.log.AddLog(why);
        const Refusal kind = viewRefusal(m_c.tv, view, i).value_or(Refusal::Unreadable);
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
    const CatalogueNode& node = m_c.tv.node(index);
    const QString name =
        escapeField(m_c.tv.node(node.parent).text) + QLatin1Char('\\') + escapeField(node.text);
    if (node.state == nsMissing) {
        return QStringLiteral("Atenção, arquivo faltando: ") + name +
               (node.reason.isEmpty() ? QString() : QStringLiteral(" (") + node.reason + u')');
    }
    // A link changed since the login must not lead the run out of the program folder either.
    const QString path = m_c.tv.scriptPath(m_c.AppDir, index);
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
                        {m_c.tv, view, m_c.Fingerprints, m_c.AppDir, m_c.ops.inputs().server,
                         m_c.PatchVersion, dbRelease, false},
                        m_c.log);
    if (m_bound) {
        return true;
    }
    m_c.outcome = PatchOutcome::PlanChanged;
    m_c.ops.messageDialog(std::nullopt, refusalText(Refusal::PlanChanged), MsgKind::Error, mbOK);
    return false;
}

// In a run bound to a plan: the line naming how the script just read differs from the bytes the
// plan binds (or why it could not be read as the run reads it); empty when it does not, and in a
// run bound to none.
QString PatchRun::notAsPlanned(int index, const QString& loadError) const {
    return notAsPlanned(index, m_c.script.loadedFingerprint(), m_c.script.loadedSha256(),
                        loadError);
}

// The same for bytes read apart: a script read ahead.
QString PatchRun::notAsPlanned(int index, const QString& md5, const QString& sha256,
                               const QString& loadError) const {
    if (!m_bound) {
        return QString();
    }
    for (const PlannedScript& s : m_bound->scripts) {
        if (s.index == index) {
            return loadedDiffers(s, md5, sha256, loadError);
        }
    }
    const CatalogueNode& node = m_c.tv.node(index);
    return QStringLiteral("Plano alterado: %1\\%2: fora do plano")
        .arg(escapeField(m_c.tv.node(node.parent).text), escapeField(node.text));
}

// A bound run stops at the first script that is not what the plan binds, as a run whose plan
// changed stops before its first: that script is not run and its row never started (one
// written ahead for it is closed), the scripts before it stay recorded as they ran, the release
// is not recorded. The log is saved and the operator stays logged in.
void PatchRun::planBroken(PatchLockScope& lock, int index) {
    m_c.outcome = PatchOutcome::PlanChanged;
    const CatalogueNode& node = m_c.tv.node(index);
    m_c.log.AddLog(
        QStringLiteral("Patch cancelado: o plano mudou desde a revisão (plano %1): "
                       "%2\\%3 não foi executado; os scripts antes dele ficam como "
                       "foram executados.")
            .arg(m_bound->id, escapeField(m_c.tv.node(node.parent).text), escapeField(node.text)));
    if (m_c.observer != nullptr) {
        m_c.observer->scriptNotAsPlanned(index);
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

// Everything is recorded by now; a release that fails is logged, and the logout that follows
// ends the lock with the session.
void PatchRun::releaseLock(PatchLockScope& lock) {
    try {
        lock.release();
    } catch (const Error& e) {
        m_c.log.AddLog(e.text());
    }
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
    if (!rerunAllowed(m_c.Tracking, RunDecisions(m_c.tv, m_c.Tracking, m_c.who).needingRerun())) {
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

// The script node at which a bound run stopped, not being what the plan binds; -1 when every
// script was.
int PatchRun::runNodes() {
    const ServerMessages messages(m_c.DBConn, m_c.ops, m_c.observer);
    // However the run ends, no script stays held.
    struct DropAhead {
        Ahead& ahead;
        ~DropAhead() { ahead = {}; }
    } dropAhead{m_ahead};
    const int count = m_c.tv.count();
    for (int i = 0; i < count; ++i) {
        stopIfRequested();
        m_c.ops.setProgressPosition(i + 1);
        if (!m_c.tv.isSet(i) && !runScriptNode(i)) {
            return i;
        }
    }
    return -1;
}

// False when the script read is not what the plan the run is bound to binds: nothing of it is
// sent, and the run stops.
bool PatchRun::runScriptNode(int index) {
    const QString name = m_c.tv.node(index).text;
    const QString path = m_c.tv.scriptPath(m_c.AppDir, index);

    m_c.ops.setStatusText(0, name);
    m_c.ops.setStatusText(1, QStringLiteral("Running"));
    m_c.ops.setServerMessage(QString());
    showErrorCount();
    m_c.ops.catchUp();

    if (m_c.observer != nullptr) {
        m_c.observer->scriptStarting(index);
    }
    m_running = index;
    if (const std::optional<SkippedAhead> skip = skippedAhead(index)) {
        if (const QString differs = notAsPlanned(index, skip->md5, skip->sha256, QString());
            !differs.isEmpty()) {
            m_running = -1;
            m_c.log.AddLog(differs);
            return false;
        }
        m_running = -1;
        logApplied(index, skip->lookup);
        return true;
    }
    const QString loadError = takeAhead(index) ? m_ahead.error : load(path);
    m_ahead.error.clear();
    if (const QString differs = notAsPlanned(index, loadError); !differs.isEmpty()) {
        m_running = -1;
        m_c.log.AddLog(differs);
        return false;
    }
    const QString fingerprint = m_c.script.loadedFingerprint();
    // A file that could not be read at all has no fingerprint to look up: it is counted below.
    const TrackingStore::Lookup lookup =
        fingerprint.isEmpty() ? TrackingStore::Lookup{} : applied(index, fingerprint);
    if (lookup.applied) {
        m_running = -1;
        closeUnusedRow(index);
        logApplied(index, lookup);
        return true;
    }

    m_c.log.AddLog(path);
    const bool ran = loadError.isEmpty() ? run(index, fingerprint) : notRun(loadError);
    m_c.script.dropText();
    readAhead(index, ran ? fingerprint : QString());
    const std::optional<QVariant> at = restoredAndRecorded(
        index, fingerprint, ran, m_decisions->afterScript(aheadRow(), m_ahead.script.fingerprint));
    m_running = -1;
    if (at) {
        m_decisions->noteRecorded(index, fingerprint, *at);
    }
    if (m_c.observer != nullptr) {
        m_c.observer->scriptEnded(index, ran, at.has_value());
    }
    m_c.log.AddLog(separatorLine());
    m_c.log.AddLog(QString());
    return true;
}

void PatchRun::logApplied(int index, const TrackingStore::Lookup& lookup) {
    if (m_c.observer != nullptr) {
        m_c.observer->scriptAlreadyApplied(index);
    }
    m_c.log.AddLog(QString());
    m_c.log.AddLog(QStringLiteral("Patch: ") + m_c.tv.node(index).text +
                   QStringLiteral(" já executado em: ") + lookup.appliedAt);
    m_c.log.AddLog(QString());
    m_c.log.AddLog(separatorLine());
}

// The scripts after the one that just ran are read before the round trip that records it, up
// to the first that is not known to be applied; only that one is kept. Whether it runs is
// decided now, so that the round trip writes its journal row and nothing but the send stands
// between the reply and its first batch. A script that cannot be read, or whose fate the
// record under way decides (or the view cannot tell), gets no row: it is looked at as the first
// script of a run is, after the reply.
void PatchRun::readAhead(int current, const QString& recording) {
    m_ahead = {};
    for (int j = current + 1; j < m_c.tv.count(); ++j) {
        if (m_c.tv.isSet(j)) {
            continue;
        }
        LoadedScript script;
        QString error;
        try {
            // Read as load() reads: never through a link, never outside the program folder.
            const FolderBounds folder(m_c.AppDir);
            ScriptRunner::readScript(m_c.tv.scriptPath(m_c.AppDir, j), script, &folder,
                                     m_bound.has_value());
        } catch (const Error& e) {
            error = e.text();
        } catch (const std::exception& e) {
            error = kind::Library + QStringLiteral(": ") + QString::fromLocal8Bit(e.what());
        }
        const RunDecisions::Ahead ahead =
            error.isEmpty() ? m_decisions->ahead(j, script.fingerprint, current, recording)
                            : RunDecisions::Ahead::Waits;
        if (ahead == RunDecisions::Ahead::Applied) {
            m_ahead.skipped.emplace(j, std::make_pair(script.fingerprint, script.sha256));
            continue;
        }
        m_ahead.index = j;
        // A script not as the plan binds gets no row: the run stops before it.
        m_ahead.runs = ahead == RunDecisions::Ahead::Rides &&
                       notAsPlanned(j, script.fingerprint, script.sha256, QString()).isEmpty();
        m_ahead.error = error;
        m_ahead.script = std::move(script);
        return;
    }
}

// The script read ahead whose row the round trip after the current script writes; -1: none. A
// stop already asked ends the run before it, so it gets none.
int PatchRun::aheadRow() const {
    return m_ahead.runs && !m_c.stop.requested() ? m_ahead.index : -1;
}

// A script read ahead and found applied: what the view says of it now.
std::optional<PatchRun::SkippedAhead> PatchRun::skippedAhead(int index) {
    const auto found = m_ahead.skipped.find(index);
    if (found == m_ahead.skipped.end()) {
        return std::nullopt;
    }
    const auto [md5, sha256] = found->second;
    m_ahead.skipped.erase(found);
    const std::optional<TrackingStore::Lookup> known = m_decisions->applied(index, md5);
    if (!known || !known->applied) {
        return std::nullopt;
    }
    return SkippedAhead{*known, md5, sha256};
}

// The script read ahead becomes the runner's; false when it is not this one (the file is read
// now).
bool PatchRun::takeAhead(int index) {
    if (m_ahead.index != index) {
        return false;
    }
    m_c.script.adopt(std::move(m_ahead.script));
    m_ahead.index = -1;
    m_ahead.runs = false;
    return true;
}

// Asks the server only what the run's decisions cannot tell from the read and the run.
TrackingStore::Lookup PatchRun::applied(int index, const QString& fingerprint) {
    if (const std::optional<TrackingStore::Lookup> known =
            m_decisions->applied(index, fingerprint)) {
        return *known;
    }
    return m_c.tracking.lookupApplied(m_c.tv.node(index).text, fingerprint);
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
        const CatalogueNode& node = m_c.tv.node(i);
        const QString name = m_c.tv.node(node.parent).text + QLatin1Char('\\') + node.text;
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

// A row written for a script that turned out not to run is closed at once: it would otherwise
// mark the script interrupted.
void PatchRun::closeUnusedRow(int index) {
    const QString close = m_decisions->unusedRowClose(index);
    if (close.isEmpty()) {
        return;
    }
    m_c.DBConn.execute(close.toUtf8());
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
        m_c.DBConn.execute(close.toUtf8());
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
            restoreSession(m_c.DBConn, QString(), closeStarted ? started : unstarted, ifRolledBack)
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

// The file is read once: the bytes whose fingerprint is looked up are the bytes that run. The
// error text when it cannot be read or its text does not decode, logged if the script would run.
QString PatchRun::load(const QString& path) {
    try {
        // Never through a link, never outside the program folder, checked on the file opened.
        const FolderBounds folder(m_c.AppDir);
        m_c.script.setSha256Wanted(m_bound.has_value());
        m_c.script.loadFromFile(path, &folder);
        return QString();
    } catch (const Error& e) {
        return e.text();
    } catch (const std::exception& e) {
        return kind::Library + QStringLiteral(": ") + QString::fromLocal8Bit(e.what());
    }
}

// Runs the loaded script. Its journal row was written by the round trip after the previous
// script, or is written in a round trip of its own just before the first batch leaves (the first
// script of the run, one whose fate that round trip's reply decided): a stop that ends the
// script before its first batch closes the row in the stop's own round trip.
bool PatchRun::run(int index, const QString& fingerprint) {
    // The journal's own round trip failing stops the run, as no failed batch of the script.
    bool journalFailed = false;
    m_c.script.setBeforeFirstBatch([&] {
        stopIfRequested();
        // Taken as written before it is sent: a round trip cut by a stop may have written it,
        // and a row closed that was never written costs nothing. Nothing is sent when the round
        // trip after the previous script wrote it.
        const QString start = m_decisions->startStatement(index, fingerprint);
        m_decisions->started(index, fingerprint);
        if (!start.isEmpty()) {
            try {
                m_c.DBConn.execute(start.toUtf8());
            } catch (const Error&) {
                journalFailed = true;
                throw;
            }
        }
    });
    struct Unhook {
        ScriptRunner& script;
        ~Unhook() { script.setBeforeFirstBatch({}); }
    } unhook{m_c.script};
    try {
        m_c.script.run();
        return true;
    } catch (const StopError&) {
        if (!m_c.script.anyBatchSent()) {
            m_decisions->notStarted();
        }
        throw;
    } catch (const Error& e) {
        if (journalFailed) {
            throw;
        }
        return notRun(e.text());
    } catch (const std::exception& e) {
        return notRun(kind::Library + QStringLiteral(": ") + QString::fromLocal8Bit(e.what()));
    }
}

// A script that could not be loaded, or whose run could not start, has not run: it is counted
// and left unrecorded so that the next run tries it again.
bool PatchRun::notRun(const QString& error) {
    m_c.log.AddLog(error);
    ++m_c.ErrorCount;
    return false;
}

// What a script leaves on the session must not reach what follows: an open transaction would
// carry the records, the later scripts and the version into the rollback at logout, another
// database would take them, and IMPLICIT_TRANSACTIONS would make a tracking insert open a
// transaction. All is undone in one round trip, which also records a script that ran and left
// nothing open; an open transaction is counted and the script left unrecorded so the next run
// tries it again. The server's time of the record, or nothing when the script was not recorded.
std::optional<QVariant> PatchRun::restoredAndRecorded(int index, const QString& fingerprint,
                                                      bool ran, const QString& journalStatements) {
    const QString name = m_c.tv.node(index).text;
    ScriptLeftovers left;
    bool undoneWithRollback = false;
    try {
        const JournalScript script = m_decisions->script(index, fingerprint);
        const QString record =
            ran ? journal::recordAndCloseBlock(recordScriptStatement(script.name, fingerprint),
                                               script.set, script.name)
                : QString();
        // A transaction left open is rolled back here: when it held all the script did, nothing
        // of the script stays, and its row is closed with the rollback.
        undoneWithRollback = ran && holdsOnlyIfRolledBack(nothingLeftBy(m_c.script));
        left = restoreSession(
            m_c.DBConn, record, journalStatements,
            undoneWithRollback ? m_decisions->ownRowClose(index, fingerprint) : QString());
    } catch (const StopError&) {
        // No reply: the script may be recorded or not. Said before the block closes, as the run
        // stops here.
        if (ran) {
            m_c.log.AddLog(QStringLiteral("Atenção, o registro do script %1 não foi confirmado "
                                          "pelo servidor: pode ter sido gravado ou não; o "
                                          "próximo login mostra qual.")
                               .arg(name));
            if (m_c.observer != nullptr) {
                m_c.observer->scriptRecordUnconfirmed(index);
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
