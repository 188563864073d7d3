#include "session/tracking/TrackingView.h"

#include <QDateTime>
#include <QStringList>
#include <QVariant>
#include <algorithm>
#include <utility>

#include "catalogue/CatalogueTree.h"
#include "catalogue/FingerprintCache.h"
#include "common/Error.h"
#include "common/SqlText.h"
#include "session/connection/Query.h"
#include "session/tracking/TrackingSql.h"
#include "session/tracking/TrackingStore.h"

namespace qm {

namespace {

struct ScriptKey {
    int flatIndex;
    QString set;
    QString name;
    QString fingerprint;  // empty for a missing file
    bool missing = false;
};

struct Recorded {
    QString md5;
    QVariant at;
};

// What the rows of the tracking table and the run journal say of one script.
struct Match {
    bool named = false;    // a row with the same name
    bool applied = false;  // ... and the same fingerprint
    bool unrecordable = false;
    QVariant newestAppliedAt;
    QVariant oldestAppliedAt;
    size_t sameAs = kNotRead;  // the key of the first listed script of the same name
    static constexpr size_t kNotRead = static_cast<size_t>(-1);
    std::vector<Recorded> records;   // every record of the name
    std::vector<Interruption> open;  // every open journal row of the name
};

// The present scripts with their fingerprints, apart from those that do not decode. A file that
// can no longer be read stays out: the view leaves it at None.
struct Scripts {
    std::vector<ScriptKey> keys;
    std::vector<std::pair<ScriptKey, qint64>> undecodable;
};

// The longest name tQuillmark.patchfile (varchar(128)) holds; a longer one is unrecordable
// without asking the server.
constexpr qsizetype kMaxNameLength = 128;

// Whether the server can be asked about the name: one too long for the column, or holding a
// character the statement cannot carry, is unrecordable without asking.
bool canBeAsked(const QString& name) {
    return name.size() <= kMaxNameLength && !firstUnsendable(name);
}

// A missing file is still looked up, for its journal rows only: an interrupted script whose file
// went away stays interrupted. True when the node got a key to look up.
bool addScript(const CatalogueTree& catalogue, int i, const QString& appDir,
               FingerprintCache& fingerprints, Scripts& scripts) {
    const QString set = catalogue.node(catalogue.node(i).parent).text;
    if (firstUnsendable(catalogue.node(i).text)) {  // unrecordable: not a file's name
        scripts.keys.push_back({i, set, catalogue.node(i).text, QString()});
        return true;
    }
    if (catalogue.node(i).state != nsPresent) {
        scripts.keys.push_back({i, set, catalogue.node(i).text, QString(), true});
        return true;
    }
    try {
        FileFingerprint file = fingerprints.of(catalogue.scriptPath(appDir, i));
        ScriptKey key{i, set, catalogue.node(i).text, std::move(file.md5)};
        if (file.undecodableAt) {
            scripts.undecodable.emplace_back(std::move(key), *file.undecodableAt);
            return false;
        }
        scripts.keys.push_back(std::move(key));
        return true;
    } catch (const Error&) {  // stays None
        return false;
    }
}

// The name of a VALUES row as tQuillmark.patchfile would hold it: ISNULL takes the type of its
// first argument, the column (varchar(128) under the column's own collation), so the name is cut
// and mapped to the column's code page exactly as an insert would store it. Compared with an
// N'...' literal, it is compared as a lookup of the stored name compares.
QString storedName(const char* alias) {
    return QStringLiteral(
               "cast(isnull((select top (0) patchfile from tQuillmark), %1.patchfile) as "
               "nvarchar(4000))")
        .arg(QLatin1String(alias));
}

// The same, through an explicit conversion to the column's type, so the check does not rest on
// how one server types ISNULL alone.
const QString kConvertedName =
    QStringLiteral("cast(convert(varchar(128), v.patchfile) as nvarchar(4000))");

// Whether the name comes back from both forms unchanged, to the code unit.
QString recordableTest() {
    QString test;
    for (const QString& form : {storedName("v"), kConvertedName}) {
        test += QStringLiteral(
                    "%1 = v.patchfile collate Latin1_General_BIN2 and datalength(%1) = "
                    "datalength(v.patchfile) and ")
                    .arg(form);
    }
    return test.chopped(5);
}

// (n, N'name') or (n, N'set', N'name', N'md5') rows of a VALUES list.
QString valueRow(size_t n, const ScriptKey& key, bool withFingerprint) {
    QString row = QStringLiteral("(%1, ").arg(n);
    if (withFingerprint) {
        row += textLiteral(key.set) + QStringLiteral(", ");
    }
    row += textLiteral(key.name);
    if (withFingerprint) {
        row += QStringLiteral(", ") + textLiteral(key.fingerprint);
    }
    return row + QLatin1Char(')');
}

// The scripts a statement lists: indexes into the keys, in catalogue order.
using Listed = std::vector<size_t>;

// Joins the listed names with the tracking table and the journal's open rows: the server
// compares names and fingerprints under the columns' collation, as the run's lookup does, and
// says whether each name survives the column unchanged. n is the position in `chunk`. A journal
// row belongs to the listed script of its set (a row without a set, written before sets were
// kept, to every set's); one still marked not started tells nothing of the script ran.
QString matchStatement(const std::vector<ScriptKey>& keys, const Listed& chunk) {
    QString sql = QStringLiteral(
                      "select v.n, case when t.id is null then 0 else 1 end as named, t.datahora, "
                      "case when t.md5 = v.md5 then 1 else 0 end as applied, case when %1 then 1 "
                      "else 0 end as recordable, t.md5 as tmd5, j.md5 as jmd5, j.datahora as "
                      "jdatahora, j.workstation as jworkstation, j.account as jaccount, "
                      "j.logfile as jlogfile from (values ")
                      .arg(recordableTest());
    for (size_t i = 0; i < chunk.size(); ++i) {
        sql += (i > 0 ? QStringLiteral(", ") : QString()) + valueRow(i, keys[chunk[i]], true);
    }
    return sql + QStringLiteral(
                     ") as v (n, patchset, patchfile, md5) left join tQuillmark as t on "
                     "t.patchfile = v.patchfile left join tPatchJournal as j on j.patchfile = "
                     "v.patchfile and j.closed is null and (j.patchset = v.patchset or j.patchset "
                     "is null) and j.notstarted is null");
}

// For each listed name, the first of `earlier` and the chunk that the column's collation takes for
// it: each name of the other list is stored as the column would store it and looked up with the
// name, as an insert and a later lookup would find. n is the index into the keys.
QString sameNameStatement(const std::vector<ScriptKey>& keys, const Listed& chunk,
                          const Listed& earlier) {
    QStringList listed;
    QStringList others;
    for (size_t k : chunk) {
        listed << valueRow(k, keys[k], false);
    }
    for (size_t k : earlier) {
        others << valueRow(k, keys[k], false);
    }
    others << listed;
    return QStringLiteral("select v.n, min(w.n) as same from (values ") +
           listed.join(QStringLiteral(", ")) +
           QStringLiteral(") as v (n, patchfile) join (values ") +
           others.join(QStringLiteral(", ")) + QStringLiteral(") as w (n, patchfile) on ") +
           storedName("w") + QStringLiteral(" = v.patchfile group by v.n");
}

// A null datahora counts as older than any date.
bool newer(const QVariant& candidate, const QVariant& current) {
    return candidate.isValid() &&
           (!current.isValid() || candidate.toDateTime() > current.toDateTime());
}

// An open journal row of the row, once per row: the join repeats it for every record.
void readOpenRow(const Query& query, int row, Match& match) {
    const QVariant at = query.field(row, QStringLiteral("jdatahora"));
    if (!query.field(row, QStringLiteral("jmd5")).isValid() && !at.isValid()) {
        return;
    }
    Interruption open{TrackingStore::recordedTimeText(at),
                      at.toDateTime(),
                      query.field(row, QStringLiteral("jmd5")).toString(),
                      query.field(row, QStringLiteral("jworkstation")).toString(),
                      query.field(row, QStringLiteral("jaccount")).toString(),
                      query.field(row, QStringLiteral("jlogfile")).toString()};
    for (const Interruption& known : match.open) {
        if (known.atTime == open.atTime && known.fingerprint == open.fingerprint &&
            known.workstation == open.workstation && known.account == open.account &&
            known.logFile == open.logFile) {
            return;
        }
    }
    match.open.push_back(std::move(open));
}

void readMatches(const Query& query, std::vector<Match>& matches, const Listed& chunk) {
    for (int row = 0; row < query.RecordCount(); ++row) {
        const int n = query.field(row, QStringLiteral("n")).toInt();
        if (n < 0 || static_cast<size_t>(n) >= chunk.size()) {
            continue;
        }
        Match& match = matches[chunk[n]];
        match.unrecordable = query.field(row, QStringLiteral("recordable")).toInt() == 0;
        readOpenRow(query, row, match);
        if (query.field(row, QStringLiteral("named")).toInt() == 0) {
            continue;
        }
        match.named = true;
        match.records.push_back({query.field(row, QStringLiteral("tmd5")).toString(),
                                 query.field(row, QStringLiteral("datahora"))});
        if (query.field(row, QStringLiteral("applied")).toInt() == 1) {
            const QVariant at = query.field(row, QStringLiteral("datahora"));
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

// A name the server finds equal to none (not even itself: it does not survive the column) is
// taken for no other.
void readSameNames(const Query& query, std::vector<Match>& matches, const Listed& chunk) {
    for (size_t k : chunk) {
        matches[k].sameAs = k;
    }
    for (int row = 0; row < query.RecordCount(); ++row) {
        const int n = query.field(row, QStringLiteral("n")).toInt();
        const int same = query.field(row, QStringLiteral("same")).toInt();
        if (n >= 0 && same >= 0 && same <= n && static_cast<size_t>(n) < matches.size()) {
            matches[n].sameAs = same;
        }
    }
}

// Matches the keys as they are added, one statement per kScriptsPerStatement scripts asked: each
// goes as soon as its scripts' fingerprints are known, while the later files are still read.
class Matcher {
public:
    Matcher(Query& query, const std::vector<ScriptKey>& keys) : m_query(query), m_keys(keys) {}

    // The newest key.
    void add() {
        const size_t k = m_keys.size() - 1;
        m_matches.emplace_back();
        if (!canBeAsked(m_keys[k].name)) {
            m_matches[k].unrecordable = true;
        } else {
            m_chunk.push_back(k);
        }
        if (m_chunk.size() == TrackingView::kScriptsPerStatement) {
            send();
        }
    }
    std::vector<Match> finish() {
        if (!m_chunk.empty()) {
            send();
        }
        return std::move(m_matches);
    }

private:
    void send() {
        m_query.clearSQL();
        m_query.addSQL(matchStatement(m_keys, m_chunk));
        m_query.addSQL(sameNameStatement(m_keys, m_chunk, m_firstOfEach));
        m_query.Open();
        readMatches(m_query, m_matches, m_chunk);
        m_query.NextResult();
        readSameNames(m_query, m_matches, m_chunk);
        m_query.Close();
        for (size_t k : m_chunk) {
            if (m_matches[k].sameAs == k && !m_matches[k].unrecordable && !m_keys[k].missing) {
                m_firstOfEach.push_back(k);
            }
        }
        m_chunk.clear();
    }

    Query& m_query;
    const std::vector<ScriptKey>& m_keys;
    std::vector<Match> m_matches;
    Listed m_chunk;
    Listed m_firstOfEach;  // the first listed script of every name of the earlier chunks
};

// An open row stays pending until a record of its fingerprint is made at or after it: a copy of
// the program that keeps no journal may have run the script again since.
bool settled(const Interruption& open, const std::vector<Recorded>& records) {
    return std::any_of(records.begin(), records.end(), [&](const Recorded& r) {
        return r.md5.compare(open.fingerprint, Qt::CaseInsensitive) == 0 && r.at.isValid() &&
               open.atTime.isValid() && r.at.toDateTime() >= open.atTime;
    });
}

// The newest open row that no later record settles; null when there is none.
const Interruption* pendingInterruption(const Match& match) {
    const Interruption* newest = nullptr;
    for (const Interruption& open : match.open) {
        if (!settled(open, match.records) && (newest == nullptr || open.atTime > newest->atTime)) {
            newest = &open;
        }
    }
    return newest;
}

ScriptTracking trackingOf(const Match& match) {
    ScriptTracking tracking;
    if (match.unrecordable) {
        tracking.state = ScriptState::Unrecordable;
        return tracking;
    }
    if (match.applied) {
        tracking.state = ScriptState::Applied;
        tracking.appliedAt = TrackingStore::recordedTimeText(match.newestAppliedAt);
        tracking.firstAppliedAt = TrackingStore::recordedTimeText(match.oldestAppliedAt);
        tracking.appliedAtTime = match.newestAppliedAt.toDateTime();
    } else {
        tracking.state = match.named ? ScriptState::Changed : ScriptState::New;
    }
    if (const Interruption* open = pendingInterruption(match)) {
        tracking.recordedAsIs = match.applied;
        tracking.state = ScriptState::Interrupted;
        tracking.interruption = *open;
    }
    return tracking;
}

void count(TrackingSummary& summary, ScriptState state) {
    summary.newCount += state == ScriptState::New;
    summary.changedCount += state == ScriptState::Changed;
    summary.appliedCount += state == ScriptState::Applied;
    summary.unrecordableCount += state == ScriptState::Unrecordable;
    summary.interruptedCount += state == ScriptState::Interrupted;
    summary.undecodableCount += state == ScriptState::Undecodable;
    summary.toRun = summary.newCount + summary.changedCount;
}

}  // namespace

QString TrackingView::unrecordableReason(const QString& scriptName) {
    if (const std::optional<UnsendableCharacter> bad = firstUnsendable(scriptName)) {
        return QStringLiteral(
                   "o caractere %1 do nome é %2, que não vai ao servidor nem cabe em "
                   "tQuillmark.patchfile")
            .arg(bad->position)
            .arg(codePointText(bad->unit));
    }
    if (scriptName.size() > kMaxNameLength) {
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

void TrackingView::assign(const CatalogueTree& catalogue, std::vector<ScriptTracking> nodes) {
    clear();
    nodes.resize(catalogue.count());
    m_sets.assign(catalogue.count(), TrackingSummary{});
    for (int i = 0; i < catalogue.count(); ++i) {
        if (!catalogue.isSet(i)) {
            count(m_sets[catalogue.node(i).parent], nodes[i].state);
            count(m_total, nodes[i].state);
        }
    }
    m_nodes = std::move(nodes);
}

void TrackingView::refresh(const CatalogueTree& catalogue, const QString& appDir, Query& query,
                           FingerprintCache& fingerprints) {
    clear();
    Scripts scripts;
    Matcher matcher(query, scripts.keys);
    for (int i = 0; i < catalogue.count(); ++i) {
        if (!catalogue.isSet(i) && addScript(catalogue, i, appDir, fingerprints, scripts)) {
            matcher.add();
        }
    }
    const std::vector<Match> matches = matcher.finish();
    std::vector<ScriptTracking> nodes(catalogue.count());
    const auto put = [&](const ScriptKey& key, ScriptTracking tracking) {
        tracking.fingerprint = key.fingerprint;
        nodes[key.flatIndex] = std::move(tracking);
    };
    const std::vector<ScriptKey>& keys = scripts.keys;
    for (size_t k = 0; k < keys.size(); ++k) {
        ScriptTracking tracking = trackingOf(matches[k]);
        if (keys[k].missing && tracking.state != ScriptState::Interrupted) {
            continue;  // None, as a missing file's
        }
        if (keys[k].missing) {
            tracking.recordedAsIs = false;
        }
        if (matches[k].sameAs != Match::kNotRead) {
            tracking.sameNameAs = keys[matches[k].sameAs].flatIndex;
        }
        put(keys[k], std::move(tracking));
    }
    for (const auto& [key, offset] : scripts.undecodable) {
        ScriptTracking tracking;
        tracking.state = ScriptState::Undecodable;
        tracking.undecodableAt = offset;
        put(key, std::move(tracking));
    }
    assign(catalogue, std::move(nodes));
}

}  // namespace qm
