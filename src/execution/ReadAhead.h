#pragma once

#include <QString>
#include <functional>
#include <map>
#include <optional>

#include "execution/ScriptAtHand.h"
#include "runner/ScriptRunner.h"
#include "session/tracking/TrackingStore.h"

namespace qm {

class CatalogueTree;
class RunDecisions;

// What the run read after the script that ran last: the scripts found applied before the next
// one (their fingerprints), and the next one, held until its turn. At most one script's text is
// held.
class ReadAhead {
public:
    ReadAhead(const CatalogueTree& catalogue, QString appDir)
        : m_catalogue(catalogue), m_appDir(std::move(appDir)) {}

    // Whether a script read ahead is the bytes the plan the run is bound to binds.
    using AsPlanned = std::function<bool(const ScriptAtHand&)>;
    // Reads the scripts after `current` (whose record carries `recording`, empty: none) up to
    // the first not known to be applied, and decides whether that one's row rides in the round
    // trip that records `current`.
    void readAfter(const ScriptAtHand& current, const QString& recording,
                   const RunDecisions& decisions, bool sha256, const AsPlanned& asPlanned);
    // The node of the script read ahead whose row rides; -1: none.
    int riding() const { return m_rides ? m_next.node : -1; }
    const QString& heldFingerprint() const { return m_held.fingerprint; }

    // A script read ahead and found applied, and still applied by what the run knows now.
    struct Skipped {
        TrackingStore::Lookup lookup;
        ScriptAtHand script;
    };
    std::optional<Skipped> skipped(const ScriptAtHand& script, const RunDecisions& decisions);
    // The held script becomes the runner's, with why it could not be read; false when it is not
    // this one (the file is read then).
    bool take(ScriptAtHand& script, ScriptRunner& runner);
    void clear();

private:
    const CatalogueTree& m_catalogue;
    const QString m_appDir;
    ScriptAtHand m_next;
    bool m_rides = false;  // it is known to run: its row goes in the round trip after the last
    LoadedScript m_held;
    std::map<int, ScriptAtHand> m_skipped;
};

}  // namespace qm
