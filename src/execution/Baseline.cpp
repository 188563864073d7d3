#include "execution/Baseline.h"

#include <QStringList>
#include <set>
#include <vector>

#include "catalogue/CatalogueTree.h"
#include "catalogue/FingerprintCache.h"
#include "common/Error.h"
#include "common/FieldEscape.h"
#include "common/RunLog.h"
#include "common/WindowOps.h"
#include "execution/MarkApplied.h"
#include "session/connection/Connection.h"
#include "session/tracking/PatchLock.h"
#include "session/tracking/TrackingStore.h"
#include "session/tracking/TrackingView.h"

namespace qm {

namespace {

// Scripts recorded per round trip.
constexpr int kPerBatch = 50;

struct Pick {
    int index;
    QString fingerprint;
};

QString shownTitle(const CatalogueTree& catalogue, int index) {
    const CatalogueNode& node = catalogue.node(index);
    return escapeField(catalogue.node(node.parent).text) + u'\\' + escapeField(node.text);
}

// Why a script in range cannot be recorded as it is; empty when it can.
QString refusalOf(const BaselineContext& c, int index) {
    const ScriptTracking& t = c.Tracking.at(index);
    const QString name = shownTitle(c.catalogue, index);
    if (c.catalogue.node(index).state == nsMissing) {
        return QStringLiteral("Atenção, arquivo faltando: ") + name;
    }
    switch (t.state) {
        case ScriptState::Unrecordable:
            return QStringLiteral("Atenção, o script não pode ser registrado: ") + name +
                   QStringLiteral(" (") +
                   TrackingView::unrecordableReason(c.catalogue.node(index).text) + u')';
        case ScriptState::Undecodable:
            return QStringLiteral("Atenção, o script não pode ser decodificado: ") + name +
                   QStringLiteral(" (") + TrackingView::undecodableReason(t.undecodableAt) + u')';
        case ScriptState::None:
            return QStringLiteral("Atenção, o script não pode ser lido: ") + name;
        default:
            return QString();
    }
}

class Baseliner {
public:
    Baseliner(const BaselineContext& c, int through) : m_c(c), m_through(through) {}

    BaselineOutcome underLock() {
        m_c.Tracking.refresh(m_c.catalogue, m_c.AppDir, m_c.query, m_c.Fingerprints);
        m_dbRelease = TrackingStore(m_c.query).readRecordedVersion();
        const int last = m_through >= 0 ? m_through : m_c.catalogue.count() - 1;
        bool refused = false;
        for (int i = 0; i <= last; ++i) {
            if (m_c.catalogue.isSet(i)) {
                continue;
            }
            if (const QString why = refusalOf(m_c, i); !why.isEmpty()) {
                m_c.log.AddLog(why);
                refused = true;
            } else {
                pick(i);
            }
        }
        if (refused) {
            m_c.log.AddLog(QStringLiteral(
                "Baseline cancelado: existe script que não pode ser marcado; nada foi gravado."));
            return BaselineOutcome::Refused;
        }
        if (m_scripts.empty() && !releaseToRecord()) {
            logNothingToRecord();
            return BaselineOutcome::NothingToRecord;
        }
        if (!confirmed()) {
            m_c.log.AddLog(QStringLiteral("Baseline cancelado."));
            return BaselineOutcome::Cancelled;
        }
        record();
        return BaselineOutcome::Recorded;
    }

private:
    // With --all the folder's release, unless the database holds it or a newer one.
    bool releaseToRecord() const { return m_through < 0 && m_dbRelease < m_c.PatchVersion; }

    void logNothingToRecord() {
        const QString nothing =
            QStringLiteral("Nada a marcar como aplicado (baseline): nenhum script a registrar");
        if (m_through >= 0) {
            m_c.log.AddLog(nothing + QStringLiteral(" até ") +
                           scriptTitle(m_c.catalogue, m_through) + u'.');
        } else if (m_dbRelease > m_c.PatchVersion) {
            logNewerRelease();
            m_c.log.AddLog(nothing + u'.');
        } else {
            m_c.log.AddLog(
                nothing +
                QStringLiteral(", e o release %1 já está registrado.").arg(m_c.PatchVersion));
        }
    }

    // Recording the older release would make it the database's newest.
    void logNewerRelease() {
        m_c.log.AddLog(
            QStringLiteral("Release não marcado: o banco está com o patch %1").arg(m_dbRelease));
    }

    void pick(int i) {
        const ScriptTracking& t = m_c.Tracking.at(i);
        const bool recordedHere = m_picked.contains({t.sameNameAs, t.fingerprint});
        if (t.state == ScriptState::Applied || recordedHere ||
            (t.state == ScriptState::Interrupted && t.recordedAsIs)) {
            return;
        }
        if (t.state == ScriptState::Interrupted) {
            m_c.log.AddLog(QStringLiteral("Script interrompido não marcado (use resolve): ") +
                           shownTitle(m_c.catalogue, i));
            return;
        }
        m_picked.insert({t.sameNameAs, t.fingerprint});
        m_scripts.push_back({i, t.fingerprint});
    }

    bool confirmed() {
        const QString upTo =
            m_through >= 0
                ? scriptTitle(m_c.catalogue, m_through)
                : QStringLiteral("todos os scripts e o release %1").arg(m_c.PatchVersion);
        const QString text =
            QStringLiteral("Marcar como aplicados, sem executar, %1 script(s) até %2?")
                .arg(m_scripts.size())
                .arg(upTo);
        return m_c.ops.messageDialog(QStringLiteral("Atenção"), text, MsgKind::Confirmation,
                                     mbYes | mbCancel) == mbYes;
    }

    void record() {
        JournalIdentity who = m_c.who;
        who.logFile = RunLog::logBase(m_c.AppDir, m_c.ops.inputs().server, RunLog::localNow());
        const QString by = m_c.who.workstation + u'\\' + m_c.who.account;
        for (size_t first = 0; first < m_scripts.size(); first += kPerBatch) {
            const size_t end = std::min(m_scripts.size(), first + kPerBatch);
            QStringList statements;
            for (size_t k = first; k < end; ++k) {
                const CatalogueNode& node = m_c.catalogue.node(m_scripts[k].index);
                statements << journal::baselineStatement(
                    {m_c.catalogue.node(node.parent).text, node.text, m_scripts[k].fingerprint},
                    who, by);
            }
            m_c.conn.execute(statements.join(QStringLiteral("\r\n")).toUtf8());
            for (size_t k = first; k < end; ++k) {
                m_c.log.AddLog(
                    QStringLiteral("Script marcado como aplicado (baseline) por %1: %2 (md5 %3)")
                        .arg(by, scriptTitle(m_c.catalogue, m_scripts[k].index),
                             m_scripts[k].fingerprint));
            }
        }
        if (m_through < 0 && m_dbRelease > m_c.PatchVersion) {
            logNewerRelease();
        } else if (releaseToRecord()) {
            m_c.conn.execute(TrackingStore::recordVersionStatement(m_c.PatchVersion).toUtf8());
            m_c.log.AddLog(QStringLiteral("Release marcado como aplicado (baseline): %1")
                               .arg(m_c.PatchVersion));
        }
        m_c.log.AddLog(
            QStringLiteral("Scripts marcados como aplicados (baseline): %1").arg(m_scripts.size()));
    }

    const BaselineContext& m_c;
    int m_through;
    int32_t m_dbRelease = 0;
    std::set<std::pair<int, QString>> m_picked;
    std::vector<Pick> m_scripts;
};

}  // namespace

BaselineOutcome recordBaseline(const BaselineContext& c, int throughIndex) {
    PatchLock lock(c.conn);
    if (!lock.acquire()) {
        c.log.AddLog(otherPatchRunningMessage());
        return BaselineOutcome::LockHeld;
    }
    BaselineOutcome outcome;
    {
        PatchLockScope guard(lock);
        outcome = Baseliner(c, throughIndex).underLock();
    }
    c.Tracking.refresh(c.catalogue, c.AppDir, c.query, c.Fingerprints);
    return outcome;
}

}  // namespace qm
