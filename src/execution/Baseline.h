#pragma once

#include <QString>
#include <cstdint>

#include "session/tracking/RunJournal.h"

namespace qm {

class CatalogueTree;
class Connection;
class FingerprintCache;
class Query;
class RunLog;
class TrackingView;
class WindowOps;

// How adopting a database's state ended.
enum class BaselineOutcome {
    Recorded,         // the scripts (and with all, the release) that were not recorded yet
    NothingToRecord,  // nothing in range left to record (interrupted ones are resolve's);
                      // nothing asked, nothing changed
    Refused,          // a script in range cannot be recorded as it is; nothing changed
    Cancelled,        // the confirmation was answered with no; nothing changed
    LockHeld,         // a patch run holds the database's patch lock; nothing changed
};

struct BaselineContext {
    WindowOps& ops;
    RunLog& log;
    const CatalogueTree& catalogue;
    Connection& conn;
    Query& query;
    TrackingView& Tracking;  // read again under the lock, and after the change
    FingerprintCache& Fingerprints;
    const QString& AppDir;
    const JournalIdentity& who;
    int32_t PatchVersion;  // recorded when every listed script is taken
};

// A database that already holds scripts (restored, or built by hand) is told so without running
// any of them: under the patch lock, every listed script up to and including `throughIndex` (-1:
// all of them, and then the folder's release too), in catalogue order, is recorded with its
// fingerprint as it is now, unless recorded already under its name and fingerprint; the release
// only when the database holds an older one. Interrupted scripts are left to resolve. Throws the
// database error.
BaselineOutcome recordBaseline(const BaselineContext& c, int throughIndex);

}  // namespace qm
