#pragma once

#include <QString>
#include <cstdint>

#include "execution/PlanData.h"

namespace qm {

class CatalogueTree;
class FingerprintCache;
class TrackingView;

struct PlanInputs {
    const CatalogueTree& catalogue;
    const TrackingView& view;  // read just now
    FingerprintCache& fingerprints;
    const QString& appDir;
    QString server;
    int32_t releaseFolder = 0;
    int32_t releaseDatabase = 0;
    // Interrupted scripts run again (the window's yes, --rerun-interrupted); else they refuse.
    bool rerunInterrupted = false;
};

// The decisions a run makes from its pending read, script by script: the same name and
// fingerprint already recorded, the same name recorded earlier in this run, an interrupted script
// run again or refused, and a script the run cannot take.
RunPlan makePlan(const PlanInputs& in);

}  // namespace qm
