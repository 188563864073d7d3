#pragma once

#include <QElapsedTimer>

#include <QString>
#include <cstdint>
#include <functional>

#include "catalogue/CatalogueTree.h"
#include "catalogue/FingerprintCache.h"
#include "common/RunLog.h"
#include "common/StopRequest.h"
#include "common/TextLines.h"
#include "common/WindowOps.h"
#include "execution/Baseline.h"
#include "execution/MarkApplied.h"
#include "execution/PatchRun.h"
#include "execution/PlanCheck.h"
#include "execution/RunPlan.h"
#include "runner/ScriptRunner.h"
#include "session/connection/Connection.h"
#include "session/connection/Query.h"
#include "session/tracking/TrackingView.h"

namespace qm {

// The main window object without a window: its fields, the components it owns and its
// handlers. Whatever presents it raises the handlers and binds the lines to its controls.
class TForm1 {
public:
    TForm1(WindowOps& ops, TextLines& memo1Lines, TextLines& memo2Lines);
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // First-show sequence; a failing step leaves at once and the later steps do not run.
    // `programFilePath` names the release folder (its folder is AppDir); the client library is
    // looked for beside `ownProgramFile`, the file this process runs, which is
    // `programFilePath` when empty: a release folder never says where code comes from.
    void FormShow(const QString& programFilePath, const QString& ownProgramFile = {});
    void FormClose();
    void tvClick();
    void Image1Click();
    void lblPatchVersionClick() {}
    void Memo2Change() {}
    // Logs in or out (the login button).
    void btnLoginClick();
    // The patch run (the "Iniciar Patch" button).
    void btnPatchClick();
    // Marks an interrupted script as applied after the operator checked it by hand (the tree's
    // context menu, `resolve --applied`); the log is saved when something changed.
    MarkOutcome markApplied(int flatIndex, bool asInterrupted = false);
    // Records the listed scripts up to and including the one at flatIndex (-1: all, and the
    // release) as applied without running them, after the operator's confirmation; the log is
    // saved when something changed.
    BaselineOutcome baseline(int throughIndex);
    // What a run would do now, read under no lock and changing nothing.
    RunPlan plan(bool rerunInterrupted);
    // The plan the next runs are checked against (a plan file the operator opened, --plan).
    std::optional<PlanExpectation> ApprovedPlan;
    // The error handler of `script`: counts, logs and skips the failed batch.
    void scriptError(ScriptRunner& processor, int statementIndex, const Error& e,
                     ErrorAction& errorHandleAction);

    QString AppDir;
    int32_t PatchVersion = 0;
    int32_t DbPatchVersion = 0;
    int32_t ErrorCount = 0;
    // How the last patch run ended (read by the command line for its exit code).
    PatchOutcome LastPatchOutcome = PatchOutcome::NotRun;

    CatalogueTree tv;
    RunLog log;
    TextLines& Memo2;
    // Declared before the components that use it, so it is closed after them.
    Connection DBConn;
    Query qry1{DBConn};
    ScriptRunner script{&DBConn};
    ScriptRunner tQuillmark{&DBConn};
    // Where the client library is loaded from at the first connect.
    QString& LibraryLocation = DBConn.LibraryLocation;

    // What the tracking table says of each script: read after every login and after every patch
    // run that got past its confirmations and left the session open; empty while logged out. A
    // missing file keeps State None; the tree's missing state tells it apart.
    TrackingView Tracking;
    // Fingerprints kept across logins while a file's size and modification time stay the same.
    FingerprintCache Fingerprints;
    // The reading of the scripts at login: on how many threads (0: one per core), after how long
    // a wait for it shows its count, since when it runs and whether the count is shown.
    unsigned ReadingThreads = 0;
    qint64 ReadingShownAfterMs = 1000;
    QElapsedTimer ReadingSince;
    bool ReadingShown = false;
    // Set by the window: called whenever Tracking changed.
    std::function<void()> trackingChanged;

    // Asked by a signal or the window's close while a patch run runs scripts; the connection
    // cancels the running script batch when it is made.
    StopRequest RunStop;

    // Set by whoever reports runs script by script (the command line's --json); may stay unset.
    PatchRunObserver* RunObserver = nullptr;
    // The workstation and account the window shows, written into the run journal.
    JournalIdentity Who;

    // Set by the window: asks it to close as its title bar's close button does.
    std::function<void()> requestClose;

    WindowOps& ops() { return m_ops; }

private:
    PatchRunContext patchRunContext(TrackingStore& tracking);
    void clearTracking();
    void readScriptsAhead();
    bool readTracking(bool logFailure);
    void trackingShown();
    void trackingAfterRun();
    void logTrackingSummary();
    static QString summaryText(const TrackingSummary& s);
    static QString statusText(const TrackingSummary& s);

    WindowOps& m_ops;
};

}  // namespace qm
