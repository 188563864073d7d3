#include "execution/RunPlan.h"

#include <algorithm>
#include <map>
#include <set>

#include "catalogue/CatalogueTree.h"
#include "catalogue/FingerprintCache.h"
#include "common/Error.h"
#include "execution/PlanDigest.h"
#include "runner/WireText.h"
#include "session/tracking/TrackingView.h"

namespace qm {

namespace {

// The run's refusals, in the order it meets them; the first found is the plan's.
enum Refusal { OlderRelease, Missing, Unrecordable, Unreadable, Interrupted, NoRefusal };

QString refusalText(Refusal r, int32_t dbRelease) {
    switch (r) {
        case OlderRelease:
            return QStringLiteral(
                       "O banco está com o patch %1 (the run asks first; the command "
                       "line needs --allow-older-release)")
                .arg(dbRelease);
        case Missing:
            return QStringLiteral("Atenção, existe arquivo faltando !");
        case Unrecordable:
            return QStringLiteral("Atenção, existe script que não pode ser registrado !");
        case Unreadable:
            return QStringLiteral("Atenção, existe script que não pode ser lido !");
        case Interrupted:
            return QStringLiteral("Patch cancelado: existe script interrompido.");
        case NoRefusal:
            break;
    }
    return QString();
}

class Planner {
public:
    explicit Planner(const PlanInputs& in) : m_in(in) {}

    RunPlan run() {
        RunPlan plan;
        plan.server = m_in.server;
        plan.releaseFolder = m_in.releaseFolder;
        plan.releaseDatabase = m_in.releaseDatabase;
        plan.batchVersion = batchMakingVersion();
        plan.generatedAt = QDateTime::currentDateTime();
        if (m_in.releaseFolder < m_in.releaseDatabase) {
            m_refusal = OlderRelease;  // a guard the operator may answer; scripts still listed
        }
        for (int i = 0; i < m_in.tv.count(); ++i) {
            if (!m_in.tv.isSet(i)) {
                plan.scripts.push_back(script(i));
            }
        }
        plan.refused = m_refusal != NoRefusal;
        plan.scriptsRefused = m_scriptRefusal;
        plan.refusal = refusalText(m_refusal, m_in.releaseDatabase);
        plan.id = planDigest(plan);
        return plan;
    }

private:
    void refuse(Refusal r) {
        m_refusal = std::min(m_refusal, r);
        m_scriptRefusal = m_scriptRefusal || r != NoRefusal;
    }

    PlannedScript skipped(PlannedScript s, const QString& reason, const QString& detail,
                          Refusal refusal = NoRefusal) {
        s.action = PlanAction::Skip;
        s.reason = reason;
        s.detail = detail;
        refuse(refusal);
        return s;
    }

    PlannedScript script(int index) {
        const CatalogueNode& node = m_in.tv.node(index);
        const ScriptTracking& t = m_in.view.at(index);
        PlannedScript s;
        s.index = index;
        s.set = m_in.tv.node(node.parent).text;
        s.name = node.text;
        s.fingerprint = t.fingerprint;
        s.sha256 = sha256Of(index, t.fingerprint);
        s.sameNameAs = t.sameNameAs;
        if (node.state == nsMissing) {
            return skipped(s, QStringLiteral("missing"), QStringLiteral("arquivo faltando"),
                           Missing);
        }
        switch (t.state) {
            case ScriptState::Unrecordable:
                return skipped(s, QStringLiteral("unrecordable"),
                               TrackingView::unrecordableReason(node.text), Unrecordable);
            case ScriptState::Undecodable:
                return skipped(s, QStringLiteral("undecodable"),
                               TrackingView::undecodableReason(t.undecodableAt), Unreadable);
            case ScriptState::None:
                return skipped(s, QStringLiteral("unreadable"), unreadableDetail(index),
                               Unreadable);
            case ScriptState::Applied:
                return skipped(s, QStringLiteral("applied"),
                               QStringLiteral("já executado em: ") + t.firstAppliedAt);
            case ScriptState::Interrupted:
                if (t.recordedAsIs) {
                    return skipped(s, QStringLiteral("applied"),
                                   QStringLiteral("já executado em: ") + t.firstAppliedAt);
                }
                break;
            case ScriptState::New:
            case ScriptState::Changed:
                break;
        }
        if (const auto earlier = m_recorded.find({t.sameNameAs, t.fingerprint});
            earlier != m_recorded.end()) {
            return skipped(
                s, QStringLiteral("sameNameAsEarlier"),
                QStringLiteral("registrado antes nesta execução por ") + earlier->second);
        }
        if (t.state == ScriptState::Interrupted) {
            if (!m_in.rerunInterrupted) {
                return skipped(
                    s, QStringLiteral("interrupted"),
                    QStringLiteral("interrompido em %1, estação %2, conta %3")
                        .arg(t.interruption.at, t.interruption.workstation, t.interruption.account),
                    Interrupted);
            }
            s.action = PlanAction::Rerun;
            s.reason = QStringLiteral("interrupted");
            s.detail =
                QStringLiteral("interrompido em %1, estação %2, conta %3")
                    .arg(t.interruption.at, t.interruption.workstation, t.interruption.account);
        } else {
            s.action = t.state == ScriptState::New ? PlanAction::New : PlanAction::Changed;
            s.reason = actionKeyword(s.action);
        }
        m_recorded.try_emplace({t.sameNameAs, t.fingerprint}, s.set + u'\\' + s.name);
        return s;
    }

    // From the read the fingerprint came from (the cache keeps both), so the two stand for the
    // same bytes; none when the file changed since, or cannot be read.
    QString sha256Of(int index, const QString& fingerprint) const {
        if (fingerprint.isEmpty() || m_in.tv.node(index).state == nsMissing) {
            return QString();
        }
        try {
            const FileFingerprint file =
                m_in.fingerprints.withSha256(m_in.tv.scriptPath(m_in.appDir, index));
            return file.md5 == fingerprint ? file.sha256 : QString();
        } catch (const Error&) {
            return QString();
        }
    }

    QString unreadableDetail(int index) const {
        try {
            m_in.fingerprints.of(m_in.tv.scriptPath(m_in.appDir, index));
        } catch (const Error& e) {
            return e.text();
        }
        return QStringLiteral("não lido");
    }

    const PlanInputs& m_in;
    Refusal m_refusal = NoRefusal;
    bool m_scriptRefusal = false;
    // What the run records as it goes: by the first listed script of each name the server takes
    // for one, and fingerprint; the line that records it.
    std::map<std::pair<int, QString>, QString> m_recorded;
};

}  // namespace

QString actionKeyword(PlanAction action) {
    switch (action) {
        case PlanAction::New:
            return QStringLiteral("new");
        case PlanAction::Changed:
            return QStringLiteral("changed");
        case PlanAction::Rerun:
            return QStringLiteral("rerun");
        case PlanAction::Skip:
            break;
    }
    return QStringLiteral("skip");
}

const PlannedScript* RunPlan::find(const QString& set, const QString& name) const {
    for (const PlannedScript& s : scripts) {
        if (s.set == set && s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

RunPlan makePlan(const PlanInputs& in) {
    return Planner(in).run();
}

}  // namespace qm
