#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "execution/RunPlan.h"

namespace qm {

class RunLog;

// The plan a run was approved under: its identifier and, when a plan document was found, what it
// said, to name what changed since.
struct PlanExpectation {
    QString id;
    QString source;               // the file it was read from; empty for an identifier given
    std::optional<RunPlan> plan;  // the plan's document: the file, or the copy under logs/
};

// The identifier itself, or a plan file: the T-SQL text or the JSON document. A file is trusted
// only for what its identifier binds: the identifier is made anew from the lines it is made of
// (the T-SQL header's "-- | " lines, the document's fields) and must be the one the file names;
// the batches shown in it are never read. For a bare identifier the copy `quillmark plan` left
// under the program folder's logs/ is read for the details. Throws a kind::Convert error for
// anything else, an edited plan and a plan of the earlier form (which bound MD5 alone) included.
PlanExpectation loadPlanExpectation(const QString& idOrPath, const QString& appDir);

// Where `quillmark plan` keeps a copy of the plan it made: logs/plan_ID.json.
QString savedPlanPath(const QString& appDir, const QString& id);

// The plan's JSON document read back, its identifier made anew; nullopt when it is not one.
// Throws as loadPlanExpectation does for an edited document or one of the earlier form, naming
// `source`.
std::optional<RunPlan> readPlanJson(const QByteArray& json,
                                    const QString& source = QStringLiteral("the plan document"));

// One line per difference between the plan approved and the plan of now: releases, target and
// each script whose action or fingerprint changed, appeared or went.
QStringList planDifferences(const RunPlan& approved, const RunPlan& now);

// Under the run lock, before the first script: the run of now when it is the plan approved. An
// interrupted script counts as run again or refused as the plan had it; the run still asks.
// Logs the identifier it runs under, or each difference and the refusal.
std::optional<RunPlan> planHolds(const PlanExpectation& expected, PlanInputs in, RunLog& log);

// In a run bound to a plan, as each script is read: the "Plano alterado: " line when the bytes
// read (their MD5 and SHA-256) are not those the plan binds, or the file could not be read as
// the run reads it (`loadError`); empty when they are.
QString loadedDiffers(const PlannedScript& planned, const QString& md5, const QString& sha256,
                      const QString& loadError);

}  // namespace qm
