#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <vector>

#include "common/TrackingDatabase.h"

namespace qm {

// What a run would do with one listed script.
enum class PlanAction { New, Changed, Rerun, Skip };

QString actionKeyword(PlanAction action);  // "new", "changed", "rerun", "skip"

struct PlannedScript {
    int index = -1;  // flat index in the catalogue; -1 for one read from a plan file
    QString set;
    QString name;
    QString fingerprint;  // empty when the file could not be read
    PlanAction action = PlanAction::Skip;
    // A word a program can compare: new, changed, interrupted for a script that runs; applied,
    // sameNameAsEarlier, interrupted, missing, unreadable, undecodable, unrecordable for one
    // that is skipped.
    QString reason;
    QString detail;  // for the reviewer: when it was applied, which earlier line, why refused
    // The SHA-256 of the file's bytes (lower-case hexadecimal), read with the fingerprint; empty
    // when the file could not be read. The identifier binds these bytes; MD5 stays the
    // tracking table's fingerprint.
    QString sha256;
    // The first line of the names the server takes for this one (the pending read's), -1 when
    // it could not tell. Not part of the identifier.
    int sameNameAs = -1;
    // Its journal row rides in the round trip that records the script run before it, as the
    // run decides when it reads ahead. Not part of the identifier.
    bool rowRides = false;

    bool runs() const { return action != PlanAction::Skip; }
};

// A run decided before it happens: what the pending read says every listed script would get, in
// run order, and whether the run would be refused before its first script.
struct RunPlan {
    QString server;
    QString database = trackingDatabase();
    int32_t releaseFolder = 0;
    int32_t releaseDatabase = 0;
    // How the program makes batches of the scripts' bytes (batchMakingVersion) when the plan
    // was made.
    int batchVersion = 0;
    QDateTime generatedAt;
    bool refused = false;
    QString refusal;  // as the run would say it; empty unless refused
    // A listed script refuses the run whatever the release guard is answered.
    bool scriptsRefused = false;
    std::vector<PlannedScript> scripts;
    QString id;  // planDigest() of the above

    const PlannedScript* find(const QString& set, const QString& name) const;
};

}  // namespace qm
