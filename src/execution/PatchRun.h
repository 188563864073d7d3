#pragma once

#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "catalogue/CatalogueTree.h"
#include "common/Error.h"
#include "common/RunLog.h"
#include "common/StopRequest.h"
#include "common/WindowOps.h"
#include "execution/PatchRunObserver.h"
#include "execution/ReadAhead.h"
#include "execution/RunDecisions.h"
#include "execution/RunPlan.h"
#include "runner/NothingLeft.h"
#include "runner/ScriptRunner.h"
#include "session/tracking/RunJournal.h"
#include "session/tracking/TrackingStore.h"
#include "session/tracking/TrackingView.h"

namespace qm {
class Connection;
class FingerprintCache;
struct PlanExpectation;
class PatchLock;
class PatchLockScope;
class Query;
}  // namespace qm

namespace qm {

// How the last patch run ended; the command line turns it into its exit code.
enum class PatchOutcome {
    NotRun,        // no run yet
    Cancelled,     // refused at a confirmation (the version guard included)
    MissingFiles,  // a script is missing, unreadable or undecodable, or its name unrecordable
    LockHeld,      // another run holds the database's patch lock
    Interrupted,   // a listed script was interrupted before and was not allowed to run again
    PlanChanged,   // what the run would do is not the plan it was given
    Finished,      // ran to its end; ErrorCount tells the failed batches
    Stopped,       // an error stopped it (server gone, switch or insert failing)
};

// What a patch run reads and writes of the main window.
struct PatchRunContext {
    WindowOps& ops;
    RunLog& log;
    const CatalogueTree& catalogue;
    ScriptRunner& script;
    TrackingStore& tracking;
    Connection& conn;  // for the patch lock and the session's restoring after each script
    Query& query;
    // What the tracking table said at login; a run refuses at once when it lists a script that
    // cannot be recorded, before asking anything.
    const TrackingView& Tracking;
    FingerprintCache& Fingerprints;
    const QString& AppDir;
    const int32_t& PatchVersion;
    const int32_t& DbPatchVersion;
    int32_t& ErrorCount;
    PatchOutcome& outcome;
    // The login button's action; during a run the operator is logged in, so it logs out.
    std::function<void()> logOut;
    // Asked by a signal or the window's close while scripts run.
    StopRequest& stop;
    // Who runs, for the journal rows; the run fills in its log.
    const JournalIdentity& who;
    // Told what happens to each script; none: nobody listens.
    PatchRunObserver* observer = nullptr;
    // The plan the run was approved under; none: no check.
    const PlanExpectation* plan = nullptr;
};

// The "Iniciar Patch" run: every listed script not yet recorded with the same name and
// fingerprint is run and recorded, then the release version; the log is saved and the operator
// logged out.
class PatchRun {
public:
    explicit PatchRun(PatchRunContext context)
        : m_c(std::move(context)), m_ahead(m_c.catalogue, m_c.AppDir) {}
    PatchRun(const PatchRun&) = delete;
    PatchRun& operator=(const PatchRun&) = delete;

    void run();

    static const QString& separatorLine();  // 47 equals signs
    // How the question before running interrupted scripts begins.
    static const QString& rerunQuestionStart();

private:
    bool confirmed();
    bool lockTaken(PatchLock& lock);
    void recordVersion();
    void releaseLock(PatchLockScope& lock);
    void readPending(PatchLockScope& lock, TrackingView& view);
    void stopped(PatchLockScope& lock, const Error& e);
    bool allRunnable(const TrackingView& view);
    bool planHeld(PatchLockScope& lock, const TrackingView& view);
    QString notAsPlanned(const ScriptAtHand& script) const;
    void planBroken(PatchLockScope& lock, const ScriptAtHand& script);
    QString notRunnable(int index, const ScriptTracking& tracking) const;
    bool rerunAllowed(const TrackingView& view, const std::vector<int>& needing);
    void closeUnusedRow(int index);
    QString unstartedRowClose() const;
    void closeUnstartedRow();
    std::optional<ScriptAtHand> runNodes();
    void stopIfRequested() const;
    void undoAfterStop();
    void undone(NothingLeft why);
    void logNothingLeft(NothingLeft why);
    void showRunning(const ScriptAtHand& script);
    bool runScriptNode(ScriptAtHand& script);
    void runAndRecord(const ScriptAtHand& script);
    void logApplied(const ScriptAtHand& script, const TrackingStore::Lookup& lookup);
    int aheadRow() const;
    TrackingStore::Lookup applied(const ScriptAtHand& script);
    QString load(const QString& path);
    bool run(const ScriptAtHand& script);
    bool notRun(const QString& error);
    std::optional<QVariant> restoredAndRecorded(const ScriptAtHand& script, bool ran,
                                                const QString& journalStatements);
    void finish();
    void showErrorCount();
    QString saveLog();
    void failStopped(const Error& e);

    PatchRunContext m_c;
    JournalIdentity m_who;
    // What the table said under the lock, and what the run decides from it.
    TrackingView m_view;
    std::optional<RunDecisions> m_decisions;
    // The plan the run was found to be, in a run bound to one: each script read must be the
    // bytes it binds.
    std::optional<RunPlan> m_bound;
    int m_running = -1;  // the script node being run, from its load to its record
    // The interrupted scripts the operator agreed to run again.
    std::set<int> m_rerunAgreed;
    // What was read after the script that ran last, held until its turn.
    ReadAhead m_ahead;
};

}  // namespace qm
