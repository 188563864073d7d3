#include "execution/ReadAhead.h"

#include "catalogue/CatalogueTree.h"
#include "common/DiskPath.h"
#include "common/Error.h"
#include "execution/RunDecisions.h"

namespace qm {

namespace {

// Read as the run's load reads: never through a link, never outside the program folder. The
// error text when it cannot be read.
QString readInto(const ScriptAtHand& s, const QString& appDir, LoadedScript& into, bool sha256) {
    try {
        const FolderBounds folder(appDir);
        ScriptRunner::readScript(s.path, into, &folder, sha256);
    } catch (const Error& e) {
        return e.text();
    } catch (const std::exception& e) {
        return kind::Library + QStringLiteral(": ") + QString::fromLocal8Bit(e.what());
    }
    return QString();
}

}  // namespace

// The scripts after the one that just ran are read before the round trip that records it, up
// to the first that is not known to be applied; only that one is kept. Whether it runs is
// decided now, so that the round trip writes its journal row and nothing but the send stands
// between the reply and its first batch. A script that cannot be read, or whose fate the
// record under way decides (or the view cannot tell), gets no row: it is looked at as the first
// script of a run is, after the reply.
void ReadAhead::readAfter(const ScriptAtHand& current, const QString& recording,
                          const RunDecisions& decisions, bool sha256, const AsPlanned& asPlanned) {
    clear();
    for (int j = current.node + 1; j < m_catalogue.count(); ++j) {
        if (m_catalogue.isSet(j)) {
            continue;
        }
        ScriptAtHand next = resolveScript(m_catalogue, m_appDir, j);
        LoadedScript script;
        next.loadError = readInto(next, m_appDir, script, sha256);
        next.md5 = script.fingerprint;
        next.sha256 = script.sha256;
        const RunDecisions::Ahead ahead =
            next.loadError.isEmpty()
                ? decisions.ahead(j, script.fingerprint, current.node, recording)
                : RunDecisions::Ahead::Waits;
        if (ahead == RunDecisions::Ahead::Applied) {
            m_skipped.emplace(j, std::move(next));
            continue;
        }
        // A script not as the plan binds gets no row: the run stops before it.
        m_rides = ahead == RunDecisions::Ahead::Rides && asPlanned(next);
        m_next = std::move(next);
        m_held = std::move(script);
        return;
    }
}

std::optional<ReadAhead::Skipped> ReadAhead::skipped(const ScriptAtHand& script,
                                                     const RunDecisions& decisions) {
    const auto found = m_skipped.find(script.node);
    if (found == m_skipped.end()) {
        return std::nullopt;
    }
    ScriptAtHand read = std::move(found->second);
    m_skipped.erase(found);
    const std::optional<TrackingStore::Lookup> known = decisions.applied(read.node, read.md5);
    if (!known || !known->applied) {
        return std::nullopt;
    }
    return Skipped{*known, std::move(read)};
}

bool ReadAhead::take(ScriptAtHand& script, ScriptRunner& runner) {
    if (m_next.node != script.node || script.node < 0) {
        return false;
    }
    runner.adopt(std::move(m_held));
    script.loadError = m_next.loadError;
    m_next = {};
    m_rides = false;
    return true;
}

void ReadAhead::clear() {
    m_next = {};
    m_rides = false;
    m_held = {};
    m_skipped.clear();
}

}  // namespace qm
