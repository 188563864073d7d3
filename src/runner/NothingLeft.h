#pragma once

#include <QString>

namespace qm {

class ScriptRunner;

// What shows that nothing of a stopped or unrecorded script stays in the database. Only what was
// sent and what the server said count, never a guess: anything less is Unknown, and the script's
// journal row stays open for the operator.
enum class NothingLeft {
    Unknown,
    NothingSent,       // none of its batches left
    OnlyOptions,       // it only set the session's options, and the server did nothing else
    InRolledBackWork,  // all it did was in one transaction, still open when rolled back
};

// Read from the runner's last run.
NothingLeft nothingLeftBy(const ScriptRunner& script);

// The evidence holds only if the program's rollback then finds the transaction still open.
inline bool holdsOnlyIfRolledBack(NothingLeft why) {
    return why == NothingLeft::InRolledBackWork;
}

// The log's words for it: what stays, and how the program knows.
QString nothingLeftReason(NothingLeft why);

}  // namespace qm
