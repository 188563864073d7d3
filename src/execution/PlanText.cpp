#include "execution/PlanText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "catalogue/CatalogueTree.h"
#include "common/Error.h"
#include "common/FieldEscape.h"
#include "execution/PlanDigest.h"
#include "execution/RunPlan.h"
#include "runner/ScriptRunner.h"
#include "runner/WireText.h"
#include "session/tracking/PatchLock.h"
#include "session/tracking/SessionReset.h"
#include "session/tracking/TrackingSql.h"
#include "session/tracking/TrackingStore.h"

namespace qm {

namespace {

const QByteArray kEol = QByteArrayLiteral("\r\n");

// With the offset from UTC, so a plan read on another machine tells the same moment.
QString isoTime(const QDateTime& at) {
    return at.toOffsetFromUtc(at.offsetFromUtc()).toString(Qt::ISODate);
}

// A plan refused only for the older release still shows what a run allowed to go on sends.
bool wouldSend(const RunPlan& plan) {
    return !plan.scriptsRefused;
}

// The script that runs after the one at `after`, when the round trip that records that one
// carries its journal row (the plan's decision, which is the run's); null otherwise.
const PlannedScript* rowAfter(const RunPlan& plan, size_t after) {
    for (size_t j = after + 1; j < plan.scripts.size(); ++j) {
        const PlannedScript& t = plan.scripts[j];
        if (t.runs()) {
            return t.rowRides ? &t : nullptr;
        }
    }
    return nullptr;
}

const PlannedScript* firstRunning(const RunPlan& plan) {
    for (const PlannedScript& s : plan.scripts) {
        if (s.runs()) {
            return &s;
        }
    }
    return nullptr;
}

// A comment line: line breaks in a name would end the comment, so fields are escaped.
QByteArray comment(const QString& text) {
    return QByteArrayLiteral("-- ") + text.toUtf8() + kEol;
}

QString title(const PlannedScript& s) {
    return escapeField(s.set) + u'\\' + escapeField(s.name);
}

QString why(const PlannedScript& s) {
    return s.detail.isEmpty() || s.detail == s.reason ? s.reason
                                                      : s.reason + QStringLiteral(": ") + s.detail;
}

// A batch keeps its own line end before GO, when it has one.
void writeBatch(QIODevice& out, const QByteArray& text) {
    out.write(text);
    if (!text.endsWith('\n')) {
        out.write(kEol);
    }
    out.write(QByteArrayLiteral("GO"));
    out.write(kEol);
}

void writeHeader(const RunPlan& plan, QIODevice& out) {
    out.write(comment(QStringLiteral("Quillmark plan: what a patch run would send, in order")));
    out.write(comment(QStringLiteral("Server: ") + escapeField(plan.server)));
    out.write(comment(QStringLiteral("Database: ") + plan.database));
    out.write(
        comment(QStringLiteral("Release in the folder (patch.ver): %1").arg(plan.releaseFolder)));
    out.write(comment(QStringLiteral("Release in the database: %1").arg(plan.releaseDatabase)));
    out.write(comment(QStringLiteral("Generated at: ") + isoTime(plan.generatedAt)));
    out.write(comment(QStringLiteral("Plan: ") + plan.id));
    out.write(
        comment(QStringLiteral("The identifier is the SHA-256 of these lines without their "
                               "\"-- | \", each ended by LF:")));
    for (const QByteArray& line : planCanonicalText(plan).split('\n')) {
        if (!line.isEmpty()) {
            out.write(QByteArrayLiteral("-- | ") + line + kEol);
        }
    }
    if (plan.refused) {
        out.write(comment(QStringLiteral("REFUSED: the run would be refused: ") + plan.refusal));
    }
    int runs = 0;
    for (const PlannedScript& s : plan.scripts) {
        runs += s.runs() ? 1 : 0;
    }
    out.write(comment(QStringLiteral("Scripts that run: %1; skipped: %2")
                          .arg(runs)
                          .arg(static_cast<int>(plan.scripts.size()) - runs)));
    for (const PlannedScript& s : plan.scripts) {
        if (!s.runs()) {
            out.write(comment(QStringLiteral("  skip ") + title(s) + QStringLiteral(" (md5 ") +
                              s.fingerprint + QStringLiteral(") ") + escapeField(why(s))));
        }
    }
    out.write(comment(runLogFileMark() +
                      QStringLiteral(": the run's log file, named when the run starts")));
    out.write(kEol);
}

}  // namespace

namespace {

JournalScript journalScript(const PlannedScript& s) {
    return {s.set, s.name, s.fingerprint};
}

// The program's own statement as the connection sends it.
QString onWire(const QString& statement) {
    return QString::fromUtf8(statementWireText(statement.toUtf8()));
}

}  // namespace

const QString& runLogFileMark() {
    static const QString mark = QStringLiteral("<run log file: known at run time>");
    return mark;
}

PlanStatements::PlanStatements(const RunPlan& plan, const PlanSource& source)
    : m_plan(plan), m_source(source), m_who(source.who), m_bounds(source.appDir) {
    m_who.logFile = runLogFileMark();
}

QString PlanStatements::lockStatement() const {
    return onWire(PatchLock::acquireStatement());
}

QString PlanStatements::firstJournalRow() const {
    const PlannedScript* first = firstRunning(m_plan);
    return first == nullptr ? QString()
                            : onWire(journal::openStatement(journalScript(*first), m_who));
}

// Read as the run reads it; the bytes must be those the identifier binds, or the batches shown
// would be of another text than the one approved.
std::vector<QByteArray> PlanStatements::batches(const PlannedScript& script) const {
    ScriptRunner runner;
    runner.setSha256Wanted(true);
    const QString path = m_source.catalogue.scriptPath(m_source.appDir, script.index);
    runner.loadFromFile(path, &m_bounds);
    if (runner.loadedSha256() != script.sha256) {
        throw Error(kind::Convert,
                    QStringLiteral("\"%1\" changed while the plan was made (sha256 %2, read "
                                   "before as %3); make the plan again")
                        .arg(path, runner.loadedSha256(), script.sha256));
    }
    return runner.batchesToSend();
}

QString PlanStatements::ownRow(const PlannedScript& script) const {
    return onWire(journal::openStatement(journalScript(script), m_who));
}

QString PlanStatements::afterScript(const PlannedScript& script, const PlannedScript* next) const {
    const QString record = journal::recordAndCloseBlock(
        recordScriptStatement(script.name, script.fingerprint), script.set, script.name);
    const QString trailing =
        next == nullptr ? QString() : journal::openStatement(journalScript(*next), m_who);
    return onWire(restoreSessionStatement(record, trailing));
}

QStringList PlanStatements::releaseStatements() const {
    if (!wouldSend(m_plan)) {
        return {};
    }
    return {onWire(TrackingStore::switchStatement()),
            onWire(TrackingStore::recordVersionStatement(m_plan.releaseFolder)),
            onWire(PatchLock::releaseStatement())};
}

void writePlanSql(const RunPlan& plan, const PlanSource& source, QIODevice& out) {
    writeHeader(plan, out);
    if (!wouldSend(plan)) {
        out.write(
            comment(QStringLiteral("Nothing is sent: the run stops before its first script.")));
        return;
    }
    const PlanStatements statements(plan, source);
    out.write(comment(QStringLiteral("The run's lock, taken before the pending read")));
    writeBatch(out, statements.lockStatement().toUtf8());
    if (const QString row = statements.firstJournalRow(); !row.isEmpty()) {
        out.write(comment(QStringLiteral("The first script's journal row")));
        writeBatch(out, row.toUtf8());
    }
    const PlannedScript* rowWritten = firstRunning(plan);
    for (size_t i = 0; i < plan.scripts.size(); ++i) {
        const PlannedScript& s = plan.scripts[i];
        if (!s.runs()) {
            continue;
        }
        out.write(kEol);
        out.write(comment(QStringLiteral("=== ") + title(s) + QStringLiteral(" (md5 ") +
                          s.fingerprint + QStringLiteral(") ") + escapeField(why(s))));
        if (rowWritten != &s) {
            out.write(
                comment(QStringLiteral("Its journal row, the previous record could not "
                                       "carry it")));
            writeBatch(out, statements.ownRow(s).toUtf8());
        }
        rowWritten = rowAfter(plan, i);
        const std::vector<QByteArray> batches = statements.batches(s);
        for (const QByteArray& batch : batches) {
            writeBatch(out, batch);
        }
        out.write(comment(QStringLiteral("After ") + title(s) +
                          QStringLiteral(": session restore, record, journal")));
        writeBatch(out, statements.afterScript(s, rowWritten).toUtf8());
    }
    out.write(kEol);
    out.write(comment(QStringLiteral("The release and the lock's release")));
    for (const QString& statement : statements.releaseStatements()) {
        writeBatch(out, statement.toUtf8());
    }
}

QByteArray planJson(const RunPlan& plan, const PlanSource& source) {
    const PlanStatements statements(plan, source);
    QJsonArray scripts;
    const PlannedScript* rowWritten = firstRunning(plan);
    for (size_t i = 0; i < plan.scripts.size(); ++i) {
        const PlannedScript& s = plan.scripts[i];
        QJsonObject item{{QStringLiteral("set"), s.set},
                         {QStringLiteral("name"), s.name},
                         {QStringLiteral("fingerprint"), s.fingerprint},
                         {QStringLiteral("sha256"), s.sha256},
                         {QStringLiteral("action"), actionKeyword(s.action)},
                         {QStringLiteral("reason"), s.reason}};
        if (!s.detail.isEmpty()) {
            item.insert(QStringLiteral("detail"), s.detail);
        }
        if (s.runs() && wouldSend(plan)) {
            QJsonArray batches;
            const std::vector<QByteArray> cut = statements.batches(s);
            for (const QByteArray& batch : cut) {
                batches.append(QString::fromUtf8(batch));
            }
            if (rowWritten != &s) {
                item.insert(QStringLiteral("start"), statements.ownRow(s));
            }
            rowWritten = rowAfter(plan, i);
            item.insert(QStringLiteral("batches"), batches);
            item.insert(QStringLiteral("after"), statements.afterScript(s, rowWritten));
        }
        scripts.append(item);
    }
    QJsonObject doc{{QStringLiteral("planId"), plan.id},
                    {QStringLiteral("form"), QString::fromLatin1(planFormLine())},
                    {QStringLiteral("batchVersion"), plan.batchVersion},
                    {QStringLiteral("server"), plan.server},
                    {QStringLiteral("database"), plan.database},
                    {QStringLiteral("releaseFolder"), plan.releaseFolder},
                    {QStringLiteral("releaseDatabase"), plan.releaseDatabase},
                    {QStringLiteral("generatedAt"), isoTime(plan.generatedAt)},
                    {QStringLiteral("refused"), plan.refused},
                    {QStringLiteral("refusal"),
                     plan.refused ? QJsonValue(plan.refusal) : QJsonValue(QJsonValue::Null)},
                    {QStringLiteral("runLogFileMark"), runLogFileMark()},
                    {QStringLiteral("scripts"), scripts}};
    if (wouldSend(plan)) {
        doc.insert(QStringLiteral("lock"), statements.lockStatement());
        doc.insert(QStringLiteral("firstJournalRow"), statements.firstJournalRow());
        doc.insert(QStringLiteral("release"),
                   QJsonArray::fromStringList(statements.releaseStatements()));
    }
    return QJsonDocument(doc).toJson(QJsonDocument::Indented);
}

}  // namespace qm
