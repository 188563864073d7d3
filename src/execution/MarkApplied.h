#pragma once

#include <QString>

#include "session/tracking/RunJournal.h"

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
    // The file is not the content that was interrupted (changed, or missing): nothing changed;
    // the operator records the interrupted content (asInterrupted) or fixes the database and runs
    // the patch again.
    FingerprintDiffers,
};

struct MarkAppliedContext {
    RunLog& log;
    const CatalogueTree& catalogue;
    Connection& conn;
    Query& query;
    TrackingView& Tracking;  // read again under the lock, and after the change
    FingerprintCache& Fingerprints;
    const QString& AppDir;
    const JournalIdentity& who;
};

// The operator checked an interrupted script by hand and found it applied: under the patch lock,
// the script is recorded with the fingerprint of the content that was running, as a run would,
// and its open journal rows closed with who did it; the log says who and when. The file must
// still be that content, unless asInterrupted: the row's fingerprint is then recorded whatever
// the file is now (a changed file then runs next time). Throws the database error.
MarkOutcome markApplied(const MarkAppliedContext& c, int flatIndex, bool asInterrupted = false);

// The log line of a refusal for FingerprintDiffers; the file's fingerprint empty when it is
// missing.
QString fingerprintDiffersText(const QString& title, const QString& fileFingerprint,
                               const QString& interruptedFingerprint);
// The window's question for the same: record the interrupted content?
QString fingerprintDiffersQuestion(const QString& title, const QString& fileFingerprint,
                                   const QString& interruptedFingerprint);

// The flat index of the script node "SET\SCRIPT" names: the one listed exactly so, else the first
// whose set and name the server takes for those given (as it compares the journal's set and
// tQuillmark's names); -1 when there is none. Throws the database error.
int findScript(const CatalogueTree& catalogue, Query& query, const QString& title);

// "SET\SCRIPT" as status and the log write it.
QString scriptTitle(const CatalogueTree& catalogue, int flatIndex);

}  // namespace qm
