#include "session/TrackingView.h"

#include <QDateTime>
#include <QVariant>
#include <algorithm>
#include <utility>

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
    bool unrecordable = false;
    QVariant newestAppliedAt;
    QVariant oldestAppliedAt;
};

// The present scripts with their fingerprints, apart from those that do not decode. A file that
// can no longer be read stays out: the view leaves it at None.
struct Scripts {
    std::vector<ScriptKey> keys;
    std::vector<std::pair<ScriptKey, qint64>> undecodable;
};

Scripts scriptKeys(const CatalogueTree& tv, const QString& appDir, FingerprintCache& fingerprints) {
    Scripts scripts;
    for (int i = 0; i < tv.count(); ++i) {
        if (tv.isSet(i) || tv.node(i).state != nsPresent) {
            continue;
        }
        try {
            FileFingerprint file = fingerprints.of(tv.scriptPath(appDir, i));
            ScriptKey key{i, tv.node(i).text, std::move(file.md5)};
            if (file.undecodableAt) {
                scripts.undecodable.emplace_back(std::move(key), *file.undecodableAt);
            } else {
                scripts.keys.push_back(std::move(key));
            }
        } catch (const Error&) {  // stays None
        }
    }
    return scripts;
}

// The name as tQuillmark.patchfile would hold it: ISNULL takes the type of its first argument,
// the column (varchar(128) under the column's own collation), so the name is cut and mapped to
// the column's code page exactly as an insert would store it.
const QString kStoredName = QStringLiteral(
    "cast(isnull((select top (0) patchfile from tQuillmark), v.patchfile) as nvarchar(4000))");

// One statement for keys [first, last): the server joins the table with the list of names, so
// names and fingerprints are compared under the columns' collation, as the run's lookup does,
// and says whether each name survives the column unchanged.
QString matchStatement(const std::vector<ScriptKey>& keys, size_t first, size_t last) {
    QString sql = QStringLiteral(
                      "select v.n, case when t.id is null then 0 else 1 end as named, t.datahora, "
                      "case when t.md5 = v.md5 then 1 else 0 end as applied, case when %1 = "
                      "v.patchfile collate Latin1_General_BIN2 and datalength(%1) = "
                      "datalength(v.patchfile) then 1 else 0 end as recordable from (values ")
                      .arg(kStoredName);
    for (size_t k = first; k < last; ++k) {
        if (k > first) {
            sql += QStringLiteral(", ");
        }
        sql += QStringLiteral("(%1, ").arg(k - first) + TrackingStore::textLiteral(keys[k].name) +
               QStringLiteral(", ") + TrackingStore::textLiteral(keys[k].fingerprint) +
               QStringLiteral(")");
    }
    sql += QStringLiteral(
        ") as v (n, patchfile, md5) left join tQuillmark as t on t.patchfile = v.patchfile");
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
        match.unrecordable = qry1.field(row, QStringLiteral("recordable")).toInt() == 0;
        if (qry1.field(row, QStringLiteral("named")).toInt() == 0) {
            continue;
        }
        match.named = true;
        if (qry1.field(row, QStringLiteral("applied")).toInt() == 1) {
            const QVariant at = qry1.field(row, QStringLiteral("datahora"));
            if (!match.applied || newer(at, match.newestAppliedAt)) {
                match.newestAppliedAt = at;
            }
            if (!match.applied || newer(match.oldestAppliedAt, at)) {
                match.oldestAppliedAt = at;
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
    if (match.unrecordable) {
        return {ScriptState::Unrecordable, QString(), QString(), QString(), QDateTime()};
    }
    if (match.applied) {
        return {ScriptState::Applied, TrackingStore::recordedTimeText(match.newestAppliedAt),
                TrackingStore::recordedTimeText(match.oldestAppliedAt), QString(),
                match.newestAppliedAt.toDateTime()};
    }
    return {match.named ? ScriptState::Changed : ScriptState::New, QString(), QString(), QString(),
            QDateTime()};
}

void count(TrackingSummary& summary, ScriptState state) {
    summary.newCount += state == ScriptState::New;
    summary.changedCount += state == ScriptState::Changed;
    summary.appliedCount += state == ScriptState::Applied;
    summary.unrecordableCount += state == ScriptState::Unrecordable;
    summary.undecodableCount += state == ScriptState::Undecodable;
    summary.toRun = summary.newCount + summary.changedCount;
}

}  // namespace

QString TrackingView::unrecordableReason(const QString& scriptName) {
    if (scriptName.size() > 128) {
        return QStringLiteral(
            "nome com mais de 128 caracteres, tQuillmark.patchfile é varchar(128)");
    }
    return QStringLiteral(
        "nome com caracteres que tQuillmark.patchfile (varchar(128)) não guarda exatamente");
}

QString TrackingView::undecodableReason(qint64 offset) {
    return QStringLiteral("o byte %1 do arquivo não segue a codificação que a sua marca indica")
        .arg(offset);
}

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
    const Scripts scripts = scriptKeys(tv, appDir, fingerprints);
    const std::vector<Match> matches = matchAll(qry1, scripts.keys);
    m_nodes.assign(tv.count(), ScriptTracking{});
    m_sets.assign(tv.count(), TrackingSummary{});
    const auto put = [&](const ScriptKey& key, ScriptTracking tracking) {
        tracking.fingerprint = key.fingerprint;
        count(m_sets[tv.node(key.flatIndex).parent], tracking.state);
        count(m_total, tracking.state);
        m_nodes[key.flatIndex] = std::move(tracking);
    };
    for (size_t k = 0; k < scripts.keys.size(); ++k) {
        put(scripts.keys[k], trackingOf(matches[k]));
    }
    for (const auto& [key, offset] : scripts.undecodable) {
        ScriptTracking tracking;
        tracking.state = ScriptState::Undecodable;
        tracking.undecodableAt = offset;
        put(key, std::move(tracking));
    }
}

}  // namespace qm
