#pragma once

#include <QString>

#include "session/RunJournal.h"

namespace qm {

class CatalogueTree;
class Connection;
class FingerprintCache;
class Query;
class RunLog;
class TrackingView;

// How marking a script as applied by hand ended.
enum class MarkOutcome {
    Marked,          // recorded and its journal rows closed
    NotInterrupted,  // nothing to resolve: the script is not interrupted; nothing changed
    LockHeld,        // a patch run holds the database's patch lock; nothing changed
};

struct MarkAppliedContext {
    RunLog& log;
    const CatalogueTree& tv;
    Connection& DBConn;
    Query& qry1;
    TrackingView& Tracking;  // read again under the lock, and after the change
    FingerprintCache& Fingerprints;
    const QString& AppDir;
    const JournalIdentity& who;
};

// The operator checked an interrupted script by hand and found it applied: under the patch lock,
// the script is recorded with its file's fingerprint, as a run would, and its open journal rows
// closed with who did it; the log says who and when. Throws the database error.
MarkOutcome markApplied(const MarkAppliedContext& c, int flatIndex);

// "SET\SCRIPT" as status and the log write it.
QString scriptTitle(const CatalogueTree& tv, int flatIndex);

}  // namespace qm
