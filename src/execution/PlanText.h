#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <vector>

#include "common/DiskPath.h"
#include "session/tracking/RunJournal.h"

namespace qm {

class CatalogueTree;
struct RunPlan;
struct PlannedScript;

// Where a plan's statements stand in for values the run knows only when it starts.
const QString& runLogFileMark();

// What the plan's texts need besides the plan: the scripts' files and who would run them.
struct PlanSource {
    const CatalogueTree& catalogue;
    const QString& appDir;
    // The journal rows' workstation and account; the log file is only known at run time.
    const JournalIdentity& who;
};

// The statements a run sends for a plan, in order, byte for byte as it sends them: the
// program's own before the first script, each script's batches and the round trip after it, and
// the release's.
class PlanStatements {
public:
    PlanStatements(const RunPlan& plan, const PlanSource& source);

    QString lockStatement() const;
    QString firstJournalRow() const;  // empty when nothing runs
    // The wire texts the run sends (scriptWireBatches); throws as loading the script for the run
    // would, and when its bytes are no longer those the plan's identifier binds.
    std::vector<QByteArray> batches(const PlannedScript& script) const;
    // Session restore, the record and the journal: `next`, the next script that runs (or null),
    // has its row written there, as started.
    QString afterScript(const PlannedScript& script, const PlannedScript* next) const;
    // A script's journal row in a round trip of its own, just before its first batch: for one
    // whose row the previous record could not carry.
    QString ownRow(const PlannedScript& script) const;
    QStringList releaseStatements() const;  // empty when the run would record none

private:
    const RunPlan& m_plan;
    const PlanSource& m_source;
    JournalIdentity m_who;
    FolderBounds m_bounds;  // the program folder: scripts are read as a run reads them
};

// The T-SQL text a reviewer reads from top to bottom; CR LF line ends, as the batches have.
void writePlanSql(const RunPlan& plan, const PlanSource& source, QIODevice& out);

// The plan as one JSON document.
QByteArray planJson(const RunPlan& plan, const PlanSource& source);

}  // namespace qm
