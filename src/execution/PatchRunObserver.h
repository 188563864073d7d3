#pragma once

#include <QString>

#include "runner/NothingLeft.h"

namespace qm {

// Told what a patch run does with each script node, in order, so that a caller can report the
// run without reading its log. A script that starts and never ends was stopped while it ran.
class PatchRunObserver {
public:
    virtual ~PatchRunObserver() = default;

    virtual void scriptStarting(int node) = 0;
    // Recorded already under the same name and fingerprint: not run.
    virtual void scriptAlreadyApplied(int node) = 0;
    // `ran`: it could be loaded and its batches were sent (failed ones included); `recorded`:
    // tQuillmark now records it.
    virtual void scriptEnded(int node, bool ran, bool recorded) = 0;
    // Nothing of the script that was stopped stays in the database (none of its batches left, it
    // only set the session's options, or all it did was rolled back): unrecorded, its row
    // closed, it runs next time.
    virtual void scriptUndone(int node, NothingLeft why) {
        static_cast<void>(node);
        static_cast<void>(why);
    }
    // In a run bound to a plan, the script read was not what the plan binds: it was not run, and
    // the run stops.
    virtual void scriptNotAsPlanned(int node) { static_cast<void>(node); }
    // The round trip that was to record the script (which ran) got no reply: it may be recorded
    // or not, and the next login tells.
    virtual void scriptRecordUnconfirmed(int node) { static_cast<void>(node); }
    // The same for the release version's record.
    virtual void versionRecordUnconfirmed() {}
    // The newest message the server sent while the running script ran (PRINT, RAISERROR ...
    // WITH NOWAIT), on one line.
    virtual void serverMessage(const QString& text) { static_cast<void>(text); }
    // A batch of the running script failed (counted and skipped); `batch` counts from 0 and
    // `error` is the error's text as the log has it.
    virtual void batchFailed(int batch, const QString& error) {
        static_cast<void>(batch);
        static_cast<void>(error);
    }
};

}  // namespace qm
