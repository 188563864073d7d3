#include "console/cli/PatchReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "console/TForm1.h"
#include "console/cli/CliOptions.h"
#include "console/cli/ExitCode.h"

namespace qm::cli {

namespace {

const QString kApplied = QStringLiteral("applied");
const QString kAlreadyApplied = QStringLiteral("alreadyApplied");
const QString kUnrecorded = QStringLiteral("unrecorded");
const QString kInterrupted = QStringLiteral("interrupted");
const QString kNotRun = QStringLiteral("notRun");
// A round trip whose reply never came: the database may hold either.
const QString kUnknown = QStringLiteral("unknown");

QString outcomeName(int exitCode) {
    switch (exitCode) {
        case ExitFinished:
        case ExitFailedBatches:
            return QStringLiteral("finished");
        case ExitRefused:
            return QStringLiteral("refused");
        case ExitLoginFailed:
            return QStringLiteral("loginFailed");
        default:
            return QStringLiteral("stopped");
    }
}

QJsonValue orNull(const QString& text) {
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QJsonValue orNull(const std::optional<int32_t>& number) {
    return number ? QJsonValue(*number) : QJsonValue();
}

}  // namespace

QString exitMeaning(int exitCode) {
    switch (exitCode) {
        case ExitFinished:
            return QStringLiteral("finished without failed batches");
        case ExitFailedBatches:
            return QStringLiteral("finished with failed batches");
        case ExitRefused:
            return QStringLiteral("refused");
        case ExitLoginFailed:
            return QStringLiteral("login failed");
        default:
            return QStringLiteral("stopped");
    }
}

PatchReport::PatchReport(const CliOptions& options)
    : PatchReport(options.server, options.port, options.user, options.windowsAuth) {}

PatchReport::PatchReport(QString server, QString port, QString user, bool windowsAuth)
    : m_server(std::move(server)),
      m_port(std::move(port)),
      m_user(windowsAuth ? QString() : std::move(user)),
      m_windowsAuth(windowsAuth),
      m_started(QDateTime::currentDateTime()) {}

void PatchReport::attach(const TForm1& form) {
    m_form = &form;
    m_entries.clear();
    m_byNode.clear();
    for (int i = 0; i < form.tv.count(); ++i) {
        if (form.tv.isSet(i)) {
            continue;
        }
        const CatalogueNode& node = form.tv.node(i);
        m_byNode.insert(i, static_cast<qsizetype>(m_entries.size()));
        Entry e;
        e.node = i;
        e.set = form.tv.node(node.parent).text;
        e.script = node.text;
        m_entries.push_back(std::move(e));
    }
}

void PatchReport::detach() {
    capture();
    m_form = nullptr;
}

void PatchReport::capture() {
    if (m_form == nullptr) {
        return;
    }
    m_facts.database = m_form->DBConn.Database;
    if (m_form->PatchVersion != 0) {
        m_facts.release = m_form->PatchVersion;
    }
    m_facts.errorCount = m_form->ErrorCount;
    m_facts.versionRecorded = m_form->LastPatchOutcome == PatchOutcome::Finished;
    m_facts.logFile = m_form->log.savedPath();
    // A plan is given up once its run ended: the one seen last is the one the run was bound to.
    if (m_form->ApprovedPlan) {
        m_facts.planId = m_form->ApprovedPlan->id;
    }
    if (m_keepLog) {
        m_facts.log = pageLog(m_form->log.lines());
    }
    if (m_running != nullptr && m_running->batches == std::nullopt) {
        countBatches(*m_running);
    }
}

void PatchReport::countBatches(Entry& e) const {
    if (m_form != nullptr) {
        e.batches = m_form->script.batchCount();
    }
}

void PatchReport::loggedIn() {
    if (m_form == nullptr) {
        return;
    }
    capture();
    m_releaseBefore = m_form->DbPatchVersion;
    if (m_form->Tracking.empty()) {
        return;  // the login logged why; the run refreshes it or stops
    }
    for (Entry& e : m_entries) {
        e.before = scriptStatus(*m_form, e.node);
    }
}

PatchReport::Entry* PatchReport::entry(int node) {
    const auto found = m_byNode.constFind(node);
    return found == m_byNode.cend() ? nullptr : &m_entries[static_cast<size_t>(*found)];
}

void PatchReport::scriptStarting(int node) {
    m_running = entry(node);
    if (m_running != nullptr && m_form != nullptr) {
        m_running->errorsAtStart = m_form->ErrorCount;
    }
}

void PatchReport::scriptAlreadyApplied(int node) {
    if (Entry* e = entry(node)) {
        e->result = kAlreadyApplied;
    }
    m_running = nullptr;
}

void PatchReport::scriptEnded(int node, bool ran, bool recorded) {
    m_running = nullptr;
    Entry* e = entry(node);
    if (e == nullptr) {
        return;
    }
    e->failedBatches = m_form != nullptr ? m_form->ErrorCount - e->errorsAtStart : 0;
    if (ran) {
        countBatches(*e);
    }
    e->result = recorded ? kApplied : kUnrecorded;
    if (!recorded) {
        e->reason = ran ? QStringLiteral("leftTransactionOpen") : QStringLiteral("couldNotRun");
    }
}

void PatchReport::scriptUndone(int node, NothingLeft why) {
    m_running = nullptr;
    if (Entry* e = entry(node)) {
        e->failedBatches = m_form != nullptr ? m_form->ErrorCount - e->errorsAtStart : 0;
        if (why != NothingLeft::NothingSent) {
            countBatches(*e);
        }
        e->result = kUnrecorded;
        e->reason = why == NothingLeft::NothingSent ? QStringLiteral("notStarted")
                                                    : QStringLiteral("undone");
    }
}

// Nothing of it was sent: not run, and why.
void PatchReport::scriptNotAsPlanned(int node) {
    m_running = nullptr;
    if (Entry* e = entry(node)) {
        e->result = kNotRun;
        e->reason = QStringLiteral("planChanged");
    }
}

void PatchReport::scriptRecordUnconfirmed(int node) {
    m_running = nullptr;
    if (Entry* e = entry(node)) {
        e->failedBatches = m_form != nullptr ? m_form->ErrorCount - e->errorsAtStart : 0;
        countBatches(*e);
        e->result = kUnknown;
    }
}

void PatchReport::serverMessage(const QString& text) {
    if (m_running != nullptr) {
        m_running->lastMessage = text;
    }
}

void PatchReport::batchFailed(int batch, const QString& error) {
    if (m_running != nullptr && m_running->errors.size() < kErrorsKept) {
        m_running->errors.append(
            QJsonObject{{QStringLiteral("batch"), batch + 1}, {QStringLiteral("error"), error}});
    }
}

// A script still running when the document is made was stopped in the middle.
QString PatchReport::resultOf(const Entry& e) const {
    if (&e == m_running) {
        return kInterrupted;
    }
    return e.result.isEmpty() ? kNotRun : e.result;
}

QByteArray PatchReport::json(int exitCode) {
    return QJsonDocument(document(exitCode)).toJson(QJsonDocument::Indented);
}

QJsonObject PatchReport::document(int exitCode) {
    capture();
    QJsonArray scripts;
    QHash<QString, int> totals{{kApplied, 0},     {kAlreadyApplied, 0}, {kUnrecorded, 0},
                               {kInterrupted, 0}, {kNotRun, 0},         {kUnknown, 0}};
    for (const Entry& e : m_entries) {
        const QString result = resultOf(e);
        ++totals[result];
        const int32_t failed =
            result == kInterrupted ? m_facts.errorCount - e.errorsAtStart : e.failedBatches;
        QJsonObject item{
            {QStringLiteral("set"), e.set},
            {QStringLiteral("script"), e.script},
            {QStringLiteral("before"), e.before ? QJsonValue(e.before->state) : QJsonValue()},
            {QStringLiteral("result"), result},
            {QStringLiteral("batches"), e.batches ? QJsonValue(*e.batches) : QJsonValue()},
            {QStringLiteral("failedBatches"), failed}};
        if (e.before && !e.before->appliedAt.isEmpty()) {
            item.insert(QStringLiteral("appliedAt"), e.before->appliedAt);
        }
        if (!e.reason.isEmpty()) {
            item.insert(QStringLiteral("reason"), e.reason);
        }
        if (!e.lastMessage.isEmpty()) {
            item.insert(QStringLiteral("lastMessage"), e.lastMessage);
        }
        if (!e.errors.isEmpty()) {
            item.insert(QStringLiteral("errors"), e.errors);
        }
        scripts.append(item);
    }
    const bool versionRecorded = m_facts.versionRecorded;
    // Unconfirmed: neither "recorded" nor "not recorded" may be said, nor which release is there.
    const QJsonValue versionValue =
        m_versionUnconfirmed ? QJsonValue(kUnknown) : QJsonValue(versionRecorded);
    const QJsonValue releaseAfter =
        m_versionUnconfirmed ? QJsonValue()
                             : orNull(versionRecorded ? m_facts.release : m_releaseBefore);
    const QJsonObject totalsJson{{QStringLiteral("scripts"), static_cast<int>(m_entries.size())},
                                 {kApplied, totals[kApplied]},
                                 {kAlreadyApplied, totals[kAlreadyApplied]},
                                 {kUnrecorded, totals[kUnrecorded]},
                                 {kInterrupted, totals[kInterrupted]},
                                 {kNotRun, totals[kNotRun]},
                                 {kUnknown, totals[kUnknown]},
                                 {QStringLiteral("failedBatches"), m_facts.errorCount}};
    const bool changed = totals[kApplied] > 0 || (versionRecorded && !m_versionUnconfirmed &&
                                                  m_facts.release != m_releaseBefore);
    const bool unsure = totals[kUnknown] > 0 || m_versionUnconfirmed;
    const QJsonValue changedValue =
        changed ? QJsonValue(true) : (unsure ? QJsonValue(kUnknown) : QJsonValue(false));
    return QJsonObject{{QStringLiteral("server"), m_server},
                       {QStringLiteral("port"), m_port},
                       {QStringLiteral("database"), m_facts.database},
                       {QStringLiteral("user"), m_windowsAuth ? QJsonValue() : QJsonValue(m_user)},
                       {QStringLiteral("windowsAuth"), m_windowsAuth},
                       {QStringLiteral("release"), orNull(m_facts.release)},
                       {QStringLiteral("releaseBefore"), orNull(m_releaseBefore)},
                       {QStringLiteral("releaseAfter"), releaseAfter},
                       {QStringLiteral("plan"), orNull(m_facts.planId)},
                       {QStringLiteral("versionRecorded"), versionValue},
                       {QStringLiteral("changed"), changedValue},
                       {QStringLiteral("outcome"), outcomeName(exitCode)},
                       {QStringLiteral("reason"), orNull(m_ending.reason)},
                       {QStringLiteral("message"), orNull(m_ending.message)},
                       {QStringLiteral("exitCode"), exitCode},
                       {QStringLiteral("exitMeaning"), exitMeaning(exitCode)},
                       {QStringLiteral("logFile"), orNull(m_facts.logFile)},
                       {QStringLiteral("startedAt"), isoTime(m_started)},
                       {QStringLiteral("endedAt"), isoTime(QDateTime::currentDateTime())},
                       {QStringLiteral("scripts"), scripts},
                       {QStringLiteral("totals"), totalsJson}};
}

}  // namespace qm::cli
