#include "session/TrackingView.h"

#include <QDateTime>
#include <QVariant>
#include <algorithm>

#include "catalogue/CatalogueTree.h"
#include "catalogue/FingerprintCache.h"
#include "common/Error.h"
#include "session/Query.h"
#include "session/TrackingStore.h"

namespace qm {

namespace {

struct ScriptKey {
    int flatIndex;
    QString name;
    QString fingerprint;
};

// What the rows of the tracking table say of one script.
struct Match {
    bool named = false;    // a row with the same name
    bool applied = false;  // ... and the same fingerprint
    QVariant newestAppliedAt;
};

// The present scripts with their fingerprints. A file that can no longer be read stays out: the
// view leaves it at None and the run reports the open error when it gets there.
std::vector<ScriptKey> scriptKeys(const CatalogueTree& tv, const QString& appDir,
                                  FingerprintCache& fingerprints) {
    std::vector<ScriptKey> keys;
    for (int i = 0; i < tv.count(); ++i) {
        if (tv.isSet(i) || tv.node(i).state != nsPresent) {
            continue;
        }
        try {
            keys.push_back(
                {i, tv.node(i).text, fingerprints.fingerprint(tv.scriptPath(appDir, i))});
        } catch (const Error&) {  // stays None
        }
    }
    return keys;
}

// One statement for keys [first, last): the server joins the table with the list of names, so
// names and fingerprints are compared under the columns' collation, as the run's lookup does.
QString matchStatement(const std::vector<ScriptKey>& keys, size_t first, size_t last) {
    QString sql = QStringLiteral(
        "select v.n, t.datahora, case when t.md5 = v.md5 then 1 else 0 end as applied from "
        "(values ");
    for (size_t k = first; k < last; ++k) {
        if (k > first) {
            sql += QStringLiteral(", ");
        }
        sql += QStringLiteral("(%1, ").arg(k - first) + TrackingStore::textLiteral(keys[k].name) +
               QStringLiteral(", ") + TrackingStore::textLiteral(keys[k].fingerprint) +
               QStringLiteral(")");
    }
    sql += QStringLiteral(
        ") as v (n, patchfile, md5) join tQuillmark as t on t.patchfile = v.patchfile");
    return sql;
}

// A null datahora counts as older than any date.
bool newer(const QVariant& candidate, const QVariant& current) {
    return candidate.isValid() &&
           (!current.isValid() || candidate.toDateTime() > current.toDateTime());
}

void readMatches(Query& qry1, std::vector<Match>& matches, size_t first) {
    for (int row = 0; row < qry1.RecordCount(); ++row) {
        const int n = qry1.field(row, QStringLiteral("n")).toInt();
        if (n < 0 || first + n >= matches.size()) {
            continue;
        }
        Match& match = matches[first + n];
        match.named = true;
        if (qry1.field(row, QStringLiteral("applied")).toInt() == 1) {
            const QVariant at = qry1.field(row, QStringLiteral("datahora"));
            if (!match.applied || newer(at, match.newestAppliedAt)) {
                match.newestAppliedAt = at;
            }
            match.applied = true;
        }
    }
}

std::vector<Match> matchAll(Query& qry1, const std::vector<ScriptKey>& keys) {
    std::vector<Match> matches(keys.size());
    const size_t step = TrackingView::kScriptsPerStatement;
    for (size_t first = 0; first < keys.size(); first += step) {
        const size_t last = std::min(keys.size(), first + step);
        qry1.clearSQL();
        qry1.addSQL(matchStatement(keys, first, last));
        qry1.Open();
        readMatches(qry1, matches, first);
        qry1.Close();
    }
    return matches;
}

ScriptTracking trackingOf(const Match& match) {
    if (match.applied) {
        return {ScriptState::Applied, TrackingStore::recordedTimeText(match.newestAppliedAt),
                match.newestAppliedAt.toDateTime()};
    }
    return {match.named ? ScriptState::Changed : ScriptState::New, QString(), QDateTime()};
}

void count(TrackingSummary& summary, ScriptState state) {
    summary.newCount += state == ScriptState::New;
    summary.changedCount += state == ScriptState::Changed;
    summary.appliedCount += state == ScriptState::Applied;
    summary.toRun = summary.newCount + summary.changedCount;
}

}  // namespace

const ScriptTracking& TrackingView::at(int flatIndex) const {
    static const ScriptTracking none;
    if (flatIndex < 0 || flatIndex >= static_cast<int>(m_nodes.size())) {
        return none;
    }
    return m_nodes[flatIndex];
}

TrackingSummary TrackingView::setSummary(int setFlatIndex) const {
    if (setFlatIndex < 0 || setFlatIndex >= static_cast<int>(m_sets.size())) {
        return {};
    }
    return m_sets[setFlatIndex];
}

void TrackingView::clear() {
    m_nodes.clear();
    m_sets.clear();
    m_total = {};
}

void TrackingView::refresh(const CatalogueTree& tv, const QString& appDir, Query& qry1,
                           FingerprintCache& fingerprints) {
    clear();
    const std::vector<ScriptKey> keys = scriptKeys(tv, appDir, fingerprints);
    const std::vector<Match> matches = matchAll(qry1, keys);
    m_nodes.assign(tv.count(), ScriptTracking{});
    m_sets.assign(tv.count(), TrackingSummary{});
    for (size_t k = 0; k < keys.size(); ++k) {
        const int index = keys[k].flatIndex;
        m_nodes[index] = trackingOf(matches[k]);
        count(m_sets[tv.node(index).parent], m_nodes[index].state);
        count(m_total, m_nodes[index].state);
    }
}

}  // namespace qm
