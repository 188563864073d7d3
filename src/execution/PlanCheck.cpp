#include "execution/PlanCheck.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "common/Error.h"
#include "common/FieldEscape.h"
#include "common/RunLog.h"
#include "execution/PlanDigest.h"

namespace qm {

namespace {

const QString kChanged = QStringLiteral("Plano alterado: ");

std::optional<PlanAction> actionFrom(const QString& word) {
    for (PlanAction a :
         {PlanAction::New, PlanAction::Changed, PlanAction::Rerun, PlanAction::Skip}) {
        if (actionKeyword(a) == word) {
            return a;
        }
    }
    return std::nullopt;
}

Error oldFormError(const QString& source) {
    return Error(kind::Convert,
                 QStringLiteral("%1 was made by an earlier release of the program (%2), whose "
                                "identifier does not bind the scripts' bytes: make the plan "
                                "again with \"quillmark plan\"")
                     .arg(source, QString::fromLatin1(oldPlanFormLine())));
}

Error editedError(const QString& source, const QString& stated, const QString& made) {
    return Error(kind::Convert,
                 QStringLiteral("%1 is not the plan it names: its identifier says %2, the lines "
                                "it is made of give %3 (edited after it was made?)")
                     .arg(source, stated, made));
}

// A T-SQL plan's header ends at its first statement.
QList<QByteArray> headerLines(const QByteArray& text) {
    QList<QByteArray> lines;
    for (const QByteArray& raw : text.split('\n')) {
        const QByteArray line = raw.endsWith('\r') ? raw.chopped(1) : raw;
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.startsWith("--") && !trimmed.isEmpty()) {
            break;
        }
        lines << line;
    }
    return lines;
}

// The plan the identifier lines ("-- | ") of a T-SQL plan's header are, read back; nullopt when
// they are not exactly lines the program writes.
std::optional<RunPlan> planFromLines(const QList<QByteArray>& lines) {
    QByteArray canonical;
    RunPlan plan;
    for (const QByteArray& line : lines) {
        canonical += line + '\n';
        const QStringList f = QString::fromUtf8(line).split(u'\t');
        if (f[0] == QStringLiteral("batches") && f.size() == 2) {
            plan.batchVersion = f[1].toInt();
        } else if (f[0] == QStringLiteral("server") && f.size() == 2) {
            plan.server = unescapeField(f[1]);
        } else if (f[0] == QStringLiteral("database") && f.size() == 2) {
            plan.database = unescapeField(f[1]);
        } else if (f[0] == QStringLiteral("releaseFolder") && f.size() == 2) {
            plan.releaseFolder = f[1].toInt();
        } else if (f[0] == QStringLiteral("releaseDatabase") && f.size() == 2) {
            plan.releaseDatabase = f[1].toInt();
        } else if (f[0] == QStringLiteral("script") && f.size() == 6) {
            const std::optional<PlanAction> action = actionFrom(f[5]);
            if (!action) {
                return std::nullopt;
            }
            PlannedScript s;
            s.set = unescapeField(f[1]);
            s.name = unescapeField(f[2]);
            s.fingerprint = unescapeField(f[3]);
            s.sha256 = unescapeField(f[4]);
            s.action = *action;
            plan.scripts.push_back(std::move(s));
        }
    }
    // Every line must be one the program writes, as it writes it.
    if (planCanonicalText(plan) != canonical) {
        return std::nullopt;
    }
    plan.id = planDigest(plan);
    return plan;
}

// The plan a T-SQL plan file is: the identifier made anew from its "-- | " lines, which must be
// the one its "-- Plan: " line names. Nothing else of the file is read: its batches are for the
// reviewer, the run makes its own from the scripts the identifier binds.
RunPlan planFromSql(const QByteArray& text, const QString& source) {
    std::optional<QString> stated;
    QList<QByteArray> idLines;
    for (const QByteArray& line : headerLines(text)) {
        if (line.startsWith("-- Plan: ")) {
            stated = QString::fromLatin1(line.mid(9)).trimmed();
        } else if (line.startsWith("-- | ")) {
            idLines << line.mid(5);
        }
    }
    if (!stated || !isPlanId(*stated)) {
        throw Error(kind::Convert,
                    QStringLiteral("%1 is not a plan: no \"-- Plan: \" line in its header and "
                                   "not a plan document")
                        .arg(source));
    }
    if (!idLines.isEmpty() && idLines.first() == oldPlanFormLine()) {
        throw oldFormError(source);
    }
    std::optional<RunPlan> plan = idLines.isEmpty() || idLines.first() != planFormLine()
                                      ? std::nullopt
                                      : planFromLines(idLines);
    if (!plan) {
        throw Error(kind::Convert,
                    QStringLiteral("%1 is not a plan this program can check: the lines its "
                                   "identifier is made of (\"-- | \") are missing or were "
                                   "changed")
                        .arg(source));
    }
    if (plan->id != *stated) {
        throw editedError(source, *stated, plan->id);
    }
    return std::move(*plan);
}

std::optional<RunPlan> savedPlan(const QString& appDir, const QString& id) {
    const QString path = savedPlanPath(appDir, id);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    std::optional<RunPlan> plan =
        readPlanJson(file.readAll(), QStringLiteral("\"%1\"").arg(QDir::toNativeSeparators(path)));
    return plan && plan->id == id ? plan : std::nullopt;
}

QString title(const PlannedScript& s) {
    return escapeField(s.set) + u'\\' + escapeField(s.name);
}

QString state(const PlannedScript& s) {
    return actionKeyword(s.action) + QStringLiteral(" (") +
           (s.runs() || s.reason.isEmpty() ? QString() : s.reason + QStringLiteral(", ")) +
           QStringLiteral("md5 ") + s.fingerprint + u')';
}

bool anyRerun(const RunPlan& plan) {
    return std::any_of(plan.scripts.begin(), plan.scripts.end(),
                       [](const PlannedScript& s) { return s.action == PlanAction::Rerun; });
}

// A plan approved without running an interrupted script again must not be run with it, whatever
// the run is told: the reviewer did not see it.
bool matchedPlanRuns(const RunPlan& plan, RunLog& log) {
    QStringList held;
    for (const PlannedScript& s : plan.scripts) {
        if (!s.runs() && s.reason == QStringLiteral("interrupted")) {
            held << title(s);
        }
    }
    if (!held.isEmpty()) {
        log.AddLog(QStringLiteral("Patch cancelado: o plano %1 não executa novamente os scripts "
                                  "interrompidos: %2 (faça o plano com --rerun-interrupted).")
                       .arg(plan.id, held.join(QStringLiteral(", "))));
        return false;
    }
    log.AddLog(QStringLiteral("Plano conferido: ") + plan.id);
    return true;
}

}  // namespace

QString savedPlanPath(const QString& appDir, const QString& id) {
    return QDir(appDir).filePath(QStringLiteral("logs/plan_") + id + QStringLiteral(".json"));
}

std::optional<RunPlan> readPlanJson(const QByteArray& json, const QString& source) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    const QString stated = o.value(QStringLiteral("planId")).toString();
    if (!isPlanId(stated)) {
        return std::nullopt;
    }
    // The first form wrote no "form": its identifier bound the fingerprints (MD5) alone.
    const QString form = o.value(QStringLiteral("form")).toString();
    if (form.isEmpty() || form == QString::fromLatin1(oldPlanFormLine())) {
        throw oldFormError(source);
    }
    if (form != QString::fromLatin1(planFormLine())) {
        throw Error(kind::Convert, QStringLiteral("%1 is a plan of a form this program does not "
                                                  "know (%2): make the plan again")
                                       .arg(source, form));
    }
    RunPlan plan;
    plan.batchVersion = o.value(QStringLiteral("batchVersion")).toInt();
    plan.server = o.value(QStringLiteral("server")).toString();
    plan.database = o.value(QStringLiteral("database")).toString();
    plan.releaseFolder = o.value(QStringLiteral("releaseFolder")).toInt();
    plan.releaseDatabase = o.value(QStringLiteral("releaseDatabase")).toInt();
    plan.refused = o.value(QStringLiteral("refused")).toBool();
    plan.refusal = o.value(QStringLiteral("refusal")).toString();
    for (const QJsonValue& v : o.value(QStringLiteral("scripts")).toArray()) {
        const QJsonObject s = v.toObject();
        const std::optional<PlanAction> action =
            actionFrom(s.value(QStringLiteral("action")).toString());
        if (!action) {
            return std::nullopt;
        }
        PlannedScript script;
        script.set = s.value(QStringLiteral("set")).toString();
        script.name = s.value(QStringLiteral("name")).toString();
        script.fingerprint = s.value(QStringLiteral("fingerprint")).toString();
        script.sha256 = s.value(QStringLiteral("sha256")).toString();
        script.action = *action;
        script.reason = s.value(QStringLiteral("reason")).toString();
        plan.scripts.push_back(std::move(script));
    }
    // Only what the identifier binds is taken from the document, and it must give that
    // identifier; the batches and statements in it are for the reviewer.
    plan.id = planDigest(plan);
    if (plan.id != stated) {
        throw editedError(source, stated, plan.id);
    }
    return plan;
}

PlanExpectation loadPlanExpectation(const QString& idOrPath, const QString& appDir) {
    PlanExpectation expected;
    if (isPlanId(idOrPath)) {
        expected.id = idOrPath;
        expected.plan = savedPlan(appDir, idOrPath);
        return expected;
    }
    QFile file(idOrPath);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error(kind::Convert,
                    QStringLiteral("\"%1\" is neither a plan identifier (64 hexadecimal digits) "
                                   "nor a plan file that can be read")
                        .arg(idOrPath));
    }
    const QByteArray text = file.readAll();
    const QString source = QStringLiteral("\"%1\"").arg(idOrPath);
    expected.source = idOrPath;
    std::optional<RunPlan> plan = readPlanJson(text, source);
    if (!plan) {
        plan = planFromSql(text, source);
    }
    expected.id = plan->id;
    expected.plan = std::move(plan);
    return expected;
}

QString loadedDiffers(const PlannedScript& planned, const QString& md5, const QString& sha256,
                      const QString& loadError) {
    const QString was =
        QStringLiteral("no plano sha256 %1 (md5 %2)").arg(planned.sha256, planned.fingerprint);
    if (!loadError.isEmpty()) {
        return kChanged + title(planned) + QStringLiteral(": o arquivo não pôde ser lido (") +
               loadError + QStringLiteral("), ") + was;
    }
    if (sha256 == planned.sha256 && md5 == planned.fingerprint) {
        return QString();
    }
    return kChanged + title(planned) +
           QStringLiteral(": o arquivo lido agora tem sha256 %1 (md5 %2), ").arg(sha256, md5) + was;
}

QStringList planDifferences(const RunPlan& approved, const RunPlan& now) {
    QStringList lines;
    const auto differs = [&](const QString& what, const QString& is, const QString& was) {
        if (is != was) {
            lines << kChanged + what + QStringLiteral(" agora ") + is +
                         QStringLiteral(", no plano ") + was;
        }
    };
    differs(QStringLiteral("servidor"), escapeField(now.server), escapeField(approved.server));
    differs(QStringLiteral("banco"), now.database, approved.database);
    differs(QStringLiteral("release da pasta (patch.ver)"), QString::number(now.releaseFolder),
            QString::number(approved.releaseFolder));
    differs(QStringLiteral("release do banco"), QString::number(now.releaseDatabase),
            QString::number(approved.releaseDatabase));
    for (const PlannedScript& s : now.scripts) {
        const PlannedScript* was = approved.find(s.set, s.name);
        if (was == nullptr) {
            lines << kChanged + title(s) + QStringLiteral(": novo na lista, agora ") + state(s);
        } else if (was->action != s.action || was->fingerprint != s.fingerprint) {
            lines << kChanged + title(s) + QStringLiteral(": agora ") + state(s) +
                         QStringLiteral(", no plano ") + state(*was);
        } else if (was->sha256 != s.sha256) {
            // The same MD5 for other bytes.
            lines << kChanged + title(s) + QStringLiteral(": agora sha256 ") + s.sha256 +
                         QStringLiteral(", no plano sha256 ") + was->sha256 +
                         QStringLiteral(" (md5 ") + s.fingerprint + u')';
        }
    }
    for (const PlannedScript& s : approved.scripts) {
        if (now.find(s.set, s.name) == nullptr) {
            lines << kChanged + title(s) + QStringLiteral(": fora da lista, no plano ") + state(s);
        }
    }
    if (lines.isEmpty() && planDigest(now) != planDigest(approved)) {
        lines << kChanged + QStringLiteral("a ordem dos scripts mudou");
    }
    return lines;
}

std::optional<RunPlan> planHolds(const PlanExpectation& expected, PlanInputs in, RunLog& log) {
    const bool rerun = expected.plan ? anyRerun(*expected.plan) : in.rerunInterrupted;
    in.rerunInterrupted = rerun;
    RunPlan now = makePlan(in);
    if (now.id != expected.id && !expected.plan) {
        // Without the plan's document, an identifier made either way of an interrupted script.
        in.rerunInterrupted = !rerun;
        RunPlan other = makePlan(in);
        if (other.id == expected.id) {
            now = std::move(other);
        }
    }
    if (now.id == expected.id) {
        return matchedPlanRuns(now, log) ? std::optional<RunPlan>(std::move(now)) : std::nullopt;
    }
    if (expected.plan) {
        for (const QString& line : planDifferences(*expected.plan, now)) {
            log.AddLog(line);
        }
    } else {
        log.AddLog(kChanged + QStringLiteral("o documento do plano não foi encontrado (") +
                   savedPlanPath(QString(), expected.id) +
                   QStringLiteral("), as diferenças não podem ser nomeadas"));
    }
    log.AddLog(
        QStringLiteral("Patch cancelado: o plano mudou desde a revisão (plano %1, agora %2).")
            .arg(expected.id, now.id));
    return std::nullopt;
}

}  // namespace qm
