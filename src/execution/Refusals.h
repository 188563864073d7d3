#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace qm {

class CatalogueTree;
class TrackingView;

// Why a patch run stops before its first script, in the order the run meets them: the first
// met is the one it names.
enum class Refusal {
    OlderRelease,  // the database holds a newer release (a guard the window's operator may pass)
    Missing,
    Unrecordable,
    Unreadable,
    Interrupted,
    PlanChanged,
};

// The text the run shows and logs for the refusal; `dbRelease` is the database's release, for
// OlderRelease.
QString refusalText(Refusal refusal, int32_t dbRelease = 0);
// Whether a question the run asks is the older-release guard's.
bool isOlderReleaseText(const QString& text);

// What the view read says keeps the listed script at `index` from running: a missing file, a
// name that cannot be recorded, text that cannot be read or decoded; nothing when it can run.
std::optional<Refusal> viewRefusal(const CatalogueTree& catalogue, const TrackingView& view,
                                   int index);

}  // namespace qm
