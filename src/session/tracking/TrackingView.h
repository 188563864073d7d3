#pragma once

#include <QDateTime>
#include <QString>
#include <vector>

namespace qm {

class CatalogueTree;
class FingerprintCache;
class Query;

// What the tracking table says of a script node before a run.
enum class ScriptState {
    None,     // a set node, a missing or unreadable file, logged out, or not read yet
    Applied,  // a row with the same name and fingerprint
    Changed,  // rows with the same name, none with this fingerprint
    New,      // no row with that name
    // Its name would not come back from tQuillmark as listed (too long for the column, or a
    // character outside the column's code page): it is never run, as with a missing file.
    Unrecordable,
    // Its bytes do not decode exactly by the reading rule (undecodableAt says where): the text
    // would reach the server changed or cut, so it is never run, as with a missing file.
    Undecodable,
    // Its latest run ended between its first batch and its record (an open journal row of its set
    // with no record of that fingerprint made after it): part of it may be in the database.
    Interrupted,
};

// The open journal row that makes a script interrupted.
struct Interruption {
    QString at;           // when the row was written, as the run log writes times
    QDateTime atTime;     // the same, as the server gave it
    QString fingerprint;  // the one the interrupted run had
    QString workstation;
    QString account;
    QString logFile;
};

struct ScriptTracking {
    ScriptState state = ScriptState::None;
    QString appliedAt;  // Applied only: the newest row's datahora, as the run log writes it
    // Applied only: the oldest row's, which a lookup of the name and fingerprint finds first.
    QString firstAppliedAt;
    QString fingerprint;  // the one the state was read for
    // Applied only: the newest row's datahora as the server gave it, for output tools read.
    QDateTime appliedAtTime;
    // The flat index of the first listed script whose name tQuillmark.patchfile's collation takes
    // for this one's (its own when no earlier one); -1 when the read did not cover the script.
    int sameNameAs = -1;
    // Interrupted only: the open journal row, and whether the file as it is now was recorded
    // before that row (a run would then skip it, as an applied one).
    Interruption interruption;
    bool recordedAsIs = false;
    qint64 undecodableAt = -1;  // Undecodable only: offset of the first byte that does not decode
};

struct TrackingSummary {
    int toRun = 0;  // newCount + changedCount
    int newCount = 0;
    int changedCount = 0;
    int appliedCount = 0;
    int unrecordableCount = 0;
    int interruptedCount = 0;
    int undecodableCount = 0;
};

// The tracking state of every catalogue node, by flat index. A script whose file is missing (or
// cannot be read) keeps State None here, unless a journal row says it was interrupted; the
// tree's missing state tells it apart.
class TrackingView {
public:
    bool empty() const { return m_nodes.empty(); }
    // None when the index is out of range or the view is empty.
    const ScriptTracking& at(int flatIndex) const;
    // Over every script node of the catalogue.
    TrackingSummary summary() const { return m_total; }
    // Over the script nodes of one set node; zeros for anything else.
    TrackingSummary setSummary(int setFlatIndex) const;
    void clear();

    // Reads the tracking table for every present script of the catalogue through the query, in one
    // statement per 1,000 scripts, each sent once its scripts' fingerprints are known; the server
    // matches names and fingerprints under the columns' collation, and tells which listed names
    // that collation takes for one. Fingerprints come from the cache, which also tells an
    // undecodable script in the same read of the file; such a script is not looked up. Throws the
    // database error; the view is then left empty.
    void refresh(const CatalogueTree& catalogue, const QString& appDir, Query& query,
                 FingerprintCache& fingerprints);
    // The view of these states, by flat index, with its summaries, as a read would leave it.
    void assign(const CatalogueTree& catalogue, std::vector<ScriptTracking> nodes);

    // Scripts matched per statement.
    static constexpr int kScriptsPerStatement = 1000;

    // Why a script name cannot be recorded, for the log and the tooltip.
    static QString unrecordableReason(const QString& scriptName);
    // Where and why a script's text cannot be decoded, for the log and the tooltip.
    static QString undecodableReason(qint64 offset);

private:
    std::vector<ScriptTracking> m_nodes;
    std::vector<TrackingSummary> m_sets;  // per flat index; filled for set nodes
    TrackingSummary m_total;
};

}  // namespace qm
