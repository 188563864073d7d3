#include "execution/RunPlan.h"

#include <QVariant>
#include <algorithm>
#include <optional>

#include "catalogue/CatalogueTree.h"
#include "catalogue/FingerprintCache.h"
#include "common/Error.h"
#include "execution/PlanDigest.h"
#include "execution/Refusals.h"
#include "execution/RunDecisions.h"
#include "runner/WireText.h"
#include "session/tracking/TrackingView.h"

namespace qm {

namespace {

// The plan's text for the refusal the run would meet first.
QString planRefusalText(std::optional<Refusal> r, int32_t dbRelease) {
    if (!r) {
        return QString();
    }
    const QString text = refusalText(*r, dbRelease);
    return *r == Refusal::OlderRelease ? text + QStringLiteral(
                                                    " (the run asks first; the command line needs "
                                                    "--allow-older-release)")
                                       : text;
}

// The run's decisions taken without sending: the RunDecisions the run holds, fed the records
// the run would make, script by script, so the plan cannot decide other than the run.
class Planner {
public:
    explicit Planner(const PlanInputs& in) : m_in(in), m_decisions(in.catalogue, in.view, {}) {}

    RunPlan run() {
        RunPlan plan;
        plan.server = m_in.server;
        plan.releaseFolder = m_in.releaseFolder;
        plan.releaseDatabase = m_in.releaseDatabase;
        plan.batchVersion = batchMakingVersion();
        plan.generatedAt = QDateTime::currentDateTime();
        if (m_in.releaseFolder < m_in.releaseDatabase) {
            m_refusal = Refusal::OlderRelease;  // a guard the operator may answer; scripts listed
        }
        for (int i = 0; i < m_in.catalogue.count(); ++i) {
            if (!m_in.catalogue.isSet(i)) {
                plan.scripts.push_back(script(i));
            }
        }
        plan.refused = m_refusal.has_value();
        plan.scriptsRefused = m_scriptRefusal;
        plan.refusal = planRefusalText(m_refusal, m_in.releaseDatabase);
        plan.id = planDigest(plan);
        return plan;
    }

private:
    void refuse(Refusal r) {
        m_refusal = std::min(m_refusal.value_or(r), r);
        m_scriptRefusal = true;
    }

    static PlannedScript skipped(PlannedScript s, const QString& reason, const QString& detail) {
        s.action = PlanAction::Skip;
        s.reason = reason;
        s.detail = detail;
        return s;
    }

    PlannedScript refused(PlannedScript s, Refusal refusal) {
        refuse(refusal);
        const CatalogueNode& node = m_in.catalogue.node(s.index);
        const ScriptTracking& t = m_in.view.at(s.index);
        switch (refusal) {
            case Refusal::Missing:
                return skipped(s, QStringLiteral("missing"), QStringLiteral("arquivo faltando"));
            case Refusal::Unrecordable:
                return skipped(s, QStringLiteral("unrecordable"),
                               TrackingView::unrecordableReason(node.text));
            case Refusal::Interrupted:
                return skipped(s, QStringLiteral("interrupted"), interruptedDetail(t));
            case Refusal::Unreadable:
            case Refusal::OlderRelease:
            case Refusal::PlanChanged:
                break;
        }
        return t.state == ScriptState::Undecodable
                   ? skipped(s, QStringLiteral("undecodable"),
                             TrackingView::undecodableReason(t.undecodableAt))
                   : skipped(s, QStringLiteral("unreadable"), unreadableDetail(s.index));
    }

    static QString interruptedDetail(const ScriptTracking& t) {
        return QStringLiteral("interrompido em %1, estação %2, conta %3")
            .arg(t.interruption.at, t.interruption.workstation, t.interruption.account);
    }

    PlannedScript script(int index) {
        const CatalogueNode& node = m_in.catalogue.node(index);
        const ScriptTracking& t = m_in.view.at(index);
        PlannedScript s;
        s.index = index;
        s.set = m_in.catalogue.node(node.parent).text;
        s.name = node.text;
        s.fingerprint = t.fingerprint;
        s.sha256 = sha256Of(index, t.fingerprint);
        s.sameNameAs = t.sameNameAs;
        s.rowRides = index == m_rider;
        if (const std::optional<Refusal> refusal = viewRefusal(m_in.catalogue, m_in.view, index)) {
            return refused(s, *refusal);
        }
        // As the run's lookup finds it; where that would ask the server, what the read found.
        if (const std::optional<QString> at = m_decisions.appliedAsRead(index)) {
            return skipped(s, QStringLiteral("applied"), QStringLiteral("já executado em: ") + *at);
        }
        if (const int line = m_decisions.recordedBy(index, t.fingerprint); line >= 0) {
            const CatalogueNode& by = m_in.catalogue.node(line);
            return skipped(s, QStringLiteral("sameNameAsEarlier"),
                           QStringLiteral("registrado antes nesta execução por ") +
                               m_in.catalogue.node(by.parent).text + u'\\' + by.text);
        }
        if (m_decisions.needsRerun(index)) {
            if (!m_in.rerunInterrupted) {
                return refused(s, Refusal::Interrupted);
            }
            s.action = PlanAction::Rerun;
            s.reason = QStringLiteral("interrupted");
            s.detail = interruptedDetail(t);
        } else {
            s.action = t.state == ScriptState::New ? PlanAction::New : PlanAction::Changed;
            s.reason = actionKeyword(s.action);
        }
        ran(index, t.fingerprint);
        return s;
    }

    // The run reads ahead before it records a script: the script whose row rides in that round
    // trip is decided before the record counts; then the record counts for the lines after.
    void ran(int index, const QString& fingerprint) {
        m_rider = -1;
        for (int j = index + 1; j < m_in.catalogue.count(); ++j) {
            if (m_in.catalogue.isSet(j)) {
                continue;
            }
            const RunDecisions::Ahead ahead =
                m_decisions.ahead(j, m_in.view.at(j).fingerprint, index, fingerprint);
            if (ahead == RunDecisions::Ahead::Applied) {
                continue;
            }
            m_rider = ahead == RunDecisions::Ahead::Rides ? j : -1;
            break;
        }
        m_decisions.noteRecorded(index, fingerprint, QVariant());
    }

    // From the read the fingerprint came from (the cache keeps both), so the two stand for the
    // same bytes; none when the file changed since, or cannot be read.
    QString sha256Of(int index, const QString& fingerprint) const {
        if (fingerprint.isEmpty() || m_in.catalogue.node(index).state == nsMissing) {
            return QString();
        }
        try {
            const FileFingerprint file =
                m_in.fingerprints.withSha256(m_in.catalogue.scriptPath(m_in.appDir, index));
            return file.md5 == fingerprint ? file.sha256 : QString();
        } catch (const Error&) {
            return QString();
        }
    }

    QString unreadableDetail(int index) const {
        try {
            m_in.fingerprints.of(m_in.catalogue.scriptPath(m_in.appDir, index));
        } catch (const Error& e) {
            return e.text();
        }
        return QStringLiteral("não lido");
    }

    const PlanInputs& m_in;
    RunDecisions m_decisions;
    std::optional<Refusal> m_refusal;
    bool m_scriptRefusal = false;
    // The script node whose journal row rides in the round trip that records the one before it.
    int m_rider = -1;
};

}  // namespace

RunPlan makePlan(const PlanInputs& in) {
    return Planner(in).run();
}

}  // namespace qm
