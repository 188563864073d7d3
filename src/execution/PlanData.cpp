#include "execution/PlanData.h"

namespace qm {

QString actionKeyword(PlanAction action) {
    switch (action) {
        case PlanAction::New:
            return QStringLiteral("new");
        case PlanAction::Changed:
            return QStringLiteral("changed");
        case PlanAction::Rerun:
            return QStringLiteral("rerun");
        case PlanAction::Skip:
            break;
    }
    return QStringLiteral("skip");
}

const PlannedScript* RunPlan::find(const QString& set, const QString& name) const {
    for (const PlannedScript& s : scripts) {
        if (s.set == set && s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace qm
