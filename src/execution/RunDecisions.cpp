#include "execution/RunDecisions.h"

#include <QStringList>

#include "catalogue/CatalogueTree.h"
#include "session/tracking/TrackingView.h"

namespace qm {

RunDecisions::RunDecisions(const CatalogueTree& catalogue, const TrackingView& view,
                           JournalIdentity who)
    : m_catalogue(catalogue), m_view(view), m_who(std::move(who)) {}

std::vector<int> RunDecisions::needingRerun() const {
    std::vector<int> out;
    for (int i = 0; i < m_catalogue.count(); ++i) {
        if (!m_catalogue.isSet(i) && needsRerun(i)) {
            out.push_back(i);
        }
    }
    return out;
}

bool RunDecisions::needsRerun(int index) const {
    const ScriptTracking& t = m_view.at(index);
    return t.state == ScriptState::Interrupted && !t.recordedAsIs;
}

std::optional<QString> RunDecisions::appliedAsRead(int index) const {
    const ScriptTracking& known = m_view.at(index);
    const bool interruptedButRecorded =
        known.state == ScriptState::Interrupted && known.recordedAsIs;
    if (known.state == ScriptState::Applied || interruptedButRecorded) {
        return known.firstAppliedAt;
    }
    return std::nullopt;
}

const RunRecords::Record* RunDecisions::record(int index, const QString& fingerprint) const {
    const auto name = m_recorded.byName.find(m_view.at(index).sameNameAs);
    if (name == m_recorded.byName.end()) {
        return nullptr;
    }
    const auto row = name->second.find(fingerprint);
    return row == name->second.end() ? nullptr : &row->second;
}

int RunDecisions::recordedBy(int index, const QString& fingerprint) const {
    const RunRecords::Record* row = record(index, fingerprint);
    return row == nullptr ? -1 : row->line;
}

std::optional<TrackingStore::Lookup> RunDecisions::applied(int index,
                                                           const QString& fingerprint) const {
    const ScriptTracking& known = m_view.at(index);
    if (m_recorded.outsideView || known.state == ScriptState::None || known.sameNameAs < 0 ||
        known.fingerprint != fingerprint) {
        return std::nullopt;
    }
    if (const std::optional<QString> at = appliedAsRead(index)) {
        return TrackingStore::Lookup{true, *at};
    }
    if (const RunRecords::Record* row = record(index, fingerprint)) {
        return TrackingStore::Lookup{true, row->when};
    }
    return TrackingStore::Lookup{false, QString()};
}

// The first row recorded under a name and fingerprint is the one a lookup finds.
void RunDecisions::noteRecorded(int index, const QString& fingerprint, const QVariant& at) {
    const int first = m_view.at(index).sameNameAs;
    if (first < 0) {
        m_recorded.outsideView = true;
        return;
    }
    m_recorded.byName[first].try_emplace(
        fingerprint, RunRecords::Record{TrackingStore::recordedTimeText(at), index});
}

std::optional<TrackingStore::Lookup> RunDecisions::appliedAhead(int index,
                                                                const QString& fingerprint,
                                                                int current,
                                                                const QString& recording) const {
    if (!recording.isEmpty()) {
        const int currentName = m_view.at(current).sameNameAs;
        const int name = m_view.at(index).sameNameAs;
        if (currentName < 0 || (name == currentName && fingerprint == recording)) {
            return std::nullopt;
        }
    }
    return applied(index, fingerprint);
}

RunDecisions::Ahead RunDecisions::ahead(int index, const QString& fingerprint, int current,
                                        const QString& recording) const {
    const std::optional<TrackingStore::Lookup> known =
        appliedAhead(index, fingerprint, current, recording);
    if (!known) {
        return Ahead::Waits;
    }
    return known->applied ? Ahead::Applied : Ahead::Rides;
}

JournalScript RunDecisions::script(int index, const QString& fingerprint) const {
    const CatalogueNode& node = m_catalogue.node(index);
    return {m_catalogue.node(node.parent).text, node.text, fingerprint};
}

QString RunDecisions::startStatement(int index, const QString& fingerprint) const {
    const OpenRow& row = m_openRow;
    if (row.index == index && row.script.fingerprint == fingerprint) {
        return QString();
    }
    QString text = unstartedRowClose();
    if (!text.isEmpty()) {
        text += QStringLiteral("\r\n");
    }
    return text + journal::openStatement(script(index, fingerprint), m_who);
}

void RunDecisions::started(int index, const QString& fingerprint) {
    m_openRow = {index, script(index, fingerprint), true};
}

QString RunDecisions::unusedRowClose(int index) const {
    return m_openRow.index == index ? unstartedRowClose() : QString();
}

QString RunDecisions::unstartedRowClose() const {
    if (m_openRow.index < 0 || m_openRow.started) {
        return QString();
    }
    return journal::closeOwnStatement(m_openRow.script, m_who);
}

QString RunDecisions::startedRowClose() const {
    if (m_openRow.index < 0 || !m_openRow.started) {
        return QString();
    }
    return journal::closeOwnStatement(m_openRow.script, m_who);
}

QString RunDecisions::ownRowClose(int index, const QString& fingerprint) const {
    return journal::closeOwnStatement(script(index, fingerprint), m_who);
}

QString RunDecisions::afterScript(int next, const QString& nextFingerprint) {
    QStringList statements;
    const QString close = unstartedRowClose();
    if (!close.isEmpty()) {
        statements << close;
    }
    m_openRow = {};
    if (next >= 0) {
        const JournalScript row = script(next, nextFingerprint);
        statements << journal::openStatement(row, m_who);
        m_openRow = {next, row, false};
    }
    return statements.join(QStringLiteral("\r\n"));
}

}  // namespace qm
