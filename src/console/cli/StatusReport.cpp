#include "console/cli/StatusReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "common/Error.h"
#include "console/TForm1.h"
#include "session/tracking/TrackingView.h"

namespace qm::cli {

namespace {

const QString kApplied = QStringLiteral("applied");
const QString kChanged = QStringLiteral("changed");
const QString kNew = QStringLiteral("new");
const QString kMissing = QStringLiteral("missing");
const QString kUnreadable = QStringLiteral("unreadable");
const QString kUnrecordable = QStringLiteral("unrecordable");
const QString kInterrupted = QStringLiteral("interrupted");
const QString kUndecodable = QStringLiteral("undecodable");
const QString kRunning = QStringLiteral("running");

// The newest open journal row among the interrupted scripts: while a run holds the lock, the
// script it is running.
// Whether the line carries the open journal row.
bool withOpenRow(const ScriptStatus& s) {
    return s.state == kInterrupted || s.state == kRunning || (s.state == kMissing && s.interrupted);
}

QDateTime newestOpenRow(const StatusReport& report) {
    QDateTime newest;
    for (const ScriptStatus& s : report.scripts) {
        const QDateTime at = QDateTime::fromString(s.interruptedAt, Qt::ISODate);
        if (s.state == kInterrupted && at.isValid() && (!newest.isValid() || at > newest)) {
            newest = at;
        }
    }
    return newest;
}

QString stateKeyword(const CatalogueNode& node, ScriptState state) {
    if (node.state == nsMissing) {
        return kMissing;
    }
    switch (state) {
        case ScriptState::Applied:
            return kApplied;
        case ScriptState::Changed:
            return kChanged;
        case ScriptState::New:
            return kNew;
        case ScriptState::Unrecordable:
            return kUnrecordable;
        case ScriptState::Interrupted:
            return kInterrupted;
        case ScriptState::Undecodable:
            return kUndecodable;
        case ScriptState::None:
            break;
    }
    // Present but its fingerprint could not be taken: the run would fail to load it.
    return kUnreadable;
}

}  // namespace

QString isoTime(const QDateTime& at) {
    if (!at.isValid()) {
        return QString();
    }
    return at.date().toString(Qt::ISODate) + u'T' + at.time().toString(QStringLiteral("HH:mm:ss"));
}

int StatusReport::count(const QString& state) const {
    return static_cast<int>(std::count_if(scripts.begin(), scripts.end(),
                                          [&](const ScriptStatus& s) { return s.state == state; }));
}

ScriptStatus scriptStatus(const TForm1& form, int node) {
    // The login logged why the view could not be read.
    if (form.Tracking.empty()) {
        throw Error(kind::Library, QStringLiteral("the tracking state could not be read"));
    }
    const CatalogueNode& script = form.tv.node(node);
    const ScriptTracking& tracking = form.Tracking.at(node);
    ScriptStatus status;
    // Recorded under its fingerprint: applied, as the run takes it, whatever journal row of its
    // name is still open.
    const bool recorded = tracking.state == ScriptState::Interrupted && tracking.recordedAsIs;
    status.state = stateKeyword(script, recorded ? ScriptState::Applied : tracking.state);
    status.set = form.tv.node(script.parent).text;
    status.script = script.text;
    if (status.state == kApplied) {
        status.appliedAt = isoTime(tracking.appliedAtTime);
    }
    if (status.state == kUndecodable) {
        status.undecodableAt = tracking.undecodableAt;
    }
    status.interrupted = tracking.state == ScriptState::Interrupted && !recorded;
    if (status.interrupted) {
        const Interruption& open = tracking.interruption;
        status.interruptedAt = isoTime(open.atTime);
        status.workstation = open.workstation;
        status.account = open.account;
        status.log = open.logFile;
    }
    return status;
}

StatusReport collectStatus(const TForm1& form, bool runUnderway) {
    StatusReport report;
    report.release = form.PatchVersion;
    report.databaseRelease = form.DbPatchVersion;
    for (int i = 0; i < form.tv.count(); ++i) {
        if (!form.tv.isSet(i)) {
            report.scripts.push_back(scriptStatus(form, i));
        }
    }
    if (runUnderway) {
        const QDateTime newest = newestOpenRow(report);
        for (ScriptStatus& s : report.scripts) {
            if (s.state == kInterrupted &&
                QDateTime::fromString(s.interruptedAt, Qt::ISODate) == newest) {
                s.state = kRunning;
                s.interrupted = false;
            }
        }
    }
    return report;
}

int StatusReport::interruptedCount() const {
    return static_cast<int>(
        std::count_if(scripts.begin(), scripts.end(), [](const ScriptStatus& s) {
            return s.state == kInterrupted || (s.state == kMissing && s.interrupted);
        }));
}

QString statusText(const StatusReport& report) {
    QString out;
    for (const ScriptStatus& s : report.scripts) {
        QStringList fields{s.state, escapeField(s.set), escapeField(s.script)};
        if (s.state == kApplied) {
            fields << s.appliedAt;
        }
        if (s.state == kUndecodable) {
            fields << QString::number(s.undecodableAt);
        }
        if (withOpenRow(s)) {
            fields << s.interruptedAt << escapeField(s.workstation) << escapeField(s.account)
                   << escapeField(s.log);
        }
        out += fields.join(u'\t') + u'\n';
    }
    out += QStringLiteral(
               "summary\tapplied=%1\tchanged=%2\tnew=%3\tmissing=%4\tto_run=%5\tunrecordable=%6\t"
               "undecodable=%7\tinterrupted=%8\trunning=%9\n")
               .arg(report.count(kApplied))
               .arg(report.count(kChanged))
               .arg(report.count(kNew))
               .arg(report.count(kMissing))
               .arg(report.count(kChanged) + report.count(kNew))
               .arg(report.count(kUnrecordable))
               .arg(report.count(kUndecodable))
               .arg(report.interruptedCount())
               .arg(report.count(kRunning));
    return out;
}

QByteArray statusJson(const StatusReport& report) {
    QJsonArray scripts;
    for (const ScriptStatus& s : report.scripts) {
        QJsonObject entry{{QStringLiteral("state"), s.state},
                          {QStringLiteral("set"), s.set},
                          {QStringLiteral("script"), s.script}};
        if (s.state == kApplied) {
            entry.insert(QStringLiteral("appliedAt"), s.appliedAt);
        }
        if (s.state == kUndecodable) {
            entry.insert(QStringLiteral("offset"), s.undecodableAt);
        }
        if (s.state == kMissing) {
            entry.insert(kInterrupted, s.interrupted);
        }
        if (withOpenRow(s)) {
            entry.insert(QStringLiteral("interruptedAt"), s.interruptedAt);
            entry.insert(QStringLiteral("workstation"), s.workstation);
            entry.insert(QStringLiteral("account"), s.account);
            entry.insert(QStringLiteral("log"), s.log);
        }
        scripts.append(entry);
    }
    const QJsonObject summary{
        {kApplied, report.count(kApplied)},
        {kChanged, report.count(kChanged)},
        {kNew, report.count(kNew)},
        {kMissing, report.count(kMissing)},
        {QStringLiteral("toRun"), report.count(kChanged) + report.count(kNew)},
        {kUnrecordable, report.count(kUnrecordable)},
        {kUndecodable, report.count(kUndecodable)},
        {kInterrupted, report.interruptedCount()},
        {kRunning, report.count(kRunning)}};
    const QJsonObject document{{QStringLiteral("release"), report.release},
                               {QStringLiteral("databaseRelease"), report.databaseRelease},
                               {QStringLiteral("scripts"), scripts},
                               {QStringLiteral("summary"), summary}};
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

}  // namespace qm::cli
