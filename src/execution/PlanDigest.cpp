#include "execution/PlanDigest.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include "common/FieldEscape.h"
#include "execution/PlanData.h"

namespace qm {

const QByteArray& planFormLine() {
    static const QByteArray line = QByteArrayLiteral("quillmark-plan 2");
    return line;
}

const QByteArray& oldPlanFormLine() {
    static const QByteArray line = QByteArrayLiteral("quillmark-plan 1");
    return line;
}

QByteArray planCanonicalText(const RunPlan& plan) {
    QString text = QString::fromLatin1(planFormLine()) + u'\n';
    text += QStringLiteral("batches\t%1\n").arg(plan.batchVersion);
    text += QStringLiteral("server\t") + escapeField(plan.server) + u'\n';
    text += QStringLiteral("database\t") + escapeField(plan.database) + u'\n';
    text += QStringLiteral("releaseFolder\t%1\n").arg(plan.releaseFolder);
    text += QStringLiteral("releaseDatabase\t%1\n").arg(plan.releaseDatabase);
    for (const PlannedScript& s : plan.scripts) {
        text += QStringLiteral("script\t") + escapeField(s.set) + u'\t' + escapeField(s.name) +
                u'\t' + escapeField(s.fingerprint) + u'\t' + escapeField(s.sha256) + u'\t' +
                actionKeyword(s.action) + u'\n';
    }
    return text.toUtf8();
}

QString planDigest(const RunPlan& plan) {
    return QString::fromLatin1(
        QCryptographicHash::hash(planCanonicalText(plan), QCryptographicHash::Sha256).toHex());
}

bool isPlanId(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{64}$"));
    return form.match(text).hasMatch();
}

}  // namespace qm
