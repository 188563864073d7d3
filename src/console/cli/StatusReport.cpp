#include "console/cli/StatusReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "common/Error.h"
#include "console/TForm1.h"
#include "session/TrackingView.h"

namespace qm::cli {

namespace {

const QString kApplied = QStringLiteral("applied");
const QString kChanged = QStringLiteral("changed");
const QString kNew = QStringLiteral("new");
const QString kMissing = QStringLiteral("missing");
const QString kUnreadable = QStringLiteral("unreadable");
const QString kUnrecordable = QStringLiteral("unrecordable");
const QString kUndecodable = QStringLiteral("undecodable");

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
        case ScriptState::Undecodable:
            return kUndecodable;
        case ScriptState::None:
            break;
    }
    // Present but its fingerprint could not be taken: the run would fail to load it.
    return kUnreadable;
}

// ISO 8601 without a zone: the server's time as it recorded it.
QString isoTime(const QDateTime& at) {
    if (!at.isValid()) {
        return QString();
    }
    return at.date().toString(Qt::ISODate) + u'T' + at.time().toString(QStringLiteral("HH:mm:ss"));
}

}  // namespace

int StatusReport::count(const QString& state) const {
    return static_cast<int>(std::count_if(scripts.begin(), scripts.end(),
                                          [&](const ScriptStatus& s) { return s.state == state; }));
}

StatusReport collectStatus(const TForm1& form) {
    StatusReport report;
    for (int i = 0; i < form.tv.count(); ++i) {
        if (form.tv.isSet(i)) {
            continue;
        }
        // The login logged why the view could not be read.
        if (form.Tracking.empty()) {
            throw Error(kind::Library, QStringLiteral("the tracking state could not be read"));
        }
        const CatalogueNode& node = form.tv.node(i);
        const ScriptTracking& tracking = form.Tracking.at(i);
        const QString state = stateKeyword(node, tracking.state);
        report.scripts.push_back({state, form.tv.node(node.parent).text, node.text,
                                  state == kApplied ? isoTime(tracking.appliedAtTime) : QString(),
                                  state == kUndecodable ? tracking.undecodableAt : -1});
    }
    return report;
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
        out += fields.join(u'\t') + u'\n';
    }
    out += QStringLiteral(
               "summary\tapplied=%1\tchanged=%2\tnew=%3\tmissing=%4\tto_run=%5\tunrecordable=%6\t"
               "undecodable=%7\n")
               .arg(report.count(kApplied))
               .arg(report.count(kChanged))
               .arg(report.count(kNew))
               .arg(report.count(kMissing))
               .arg(report.count(kChanged) + report.count(kNew))
               .arg(report.count(kUnrecordable))
               .arg(report.count(kUndecodable));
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
        scripts.append(entry);
    }
    const QJsonObject summary{
        {kApplied, report.count(kApplied)},
        {kChanged, report.count(kChanged)},
        {kNew, report.count(kNew)},
        {kMissing, report.count(kMissing)},
        {QStringLiteral("toRun"), report.count(kChanged) + report.count(kNew)},
        {kUnrecordable, report.count(kUnrecordable)},
        {kUndecodable, report.count(kUndecodable)}};
    const QJsonObject document{{QStringLiteral("scripts"), scripts},
                               {QStringLiteral("summary"), summary}};
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

}  // namespace qm::cli
