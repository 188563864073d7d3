#include "execution/MarkApplied.h"

#include <QStringList>
#include <algorithm>
#include <vector>

#include "catalogue/CatalogueTree.h"
#include "catalogue/FileMD5.h"
#include "common/Error.h"
#include "common/RunLog.h"
#include "session/connection/Connection.h"
#include "session/connection/Query.h"
#include "session/tracking/PatchLock.h"
#include "session/tracking/TrackingSql.h"
#include "session/tracking/TrackingStore.h"
#include "session/tracking/TrackingView.h"

namespace qm {

namespace {

// The file's fingerprint as it is now; empty when it is missing or cannot be read.
QString currentFingerprint(const MarkAppliedContext& c, int flatIndex) {
    if (c.catalogue.node(flatIndex).state == nsMissing) {
        return QString();
    }
    try {
        return FileMD5(c.catalogue.scriptPath(c.AppDir, flatIndex));
    } catch (const Error&) {
        return QString();
    }
}

MarkOutcome markUnderLock(const MarkAppliedContext& c, int flatIndex, bool asInterrupted) {
    const QString title = scriptTitle(c.catalogue, flatIndex);
    c.Tracking.refresh(c.catalogue, c.AppDir, c.query, c.Fingerprints);
    const ScriptTracking& tracking = c.Tracking.at(flatIndex);
    if (tracking.state != ScriptState::Interrupted) {
        c.log.AddLog(
            QStringLiteral("Nada a resolver: o script %1 não está interrompido.").arg(title));
        return MarkOutcome::NotInterrupted;
    }
    const QString interrupted = tracking.interruption.fingerprint;
    QString fingerprint = interrupted;
    if (!asInterrupted) {
        fingerprint = currentFingerprint(c, flatIndex);
        if (fingerprint.compare(interrupted, Qt::CaseInsensitive) != 0) {
            c.log.AddLog(fingerprintDiffersText(title, fingerprint, interrupted));
            return MarkOutcome::FingerprintDiffers;
        }
    }
    const QString by = c.who.workstation + QLatin1Char('\\') + c.who.account;
    const CatalogueNode& node = c.catalogue.node(flatIndex);
    c.conn.execute(
        journal::resolveStatement({c.catalogue.node(node.parent).text, node.text, fingerprint}, by)
            .toUtf8());
    c.log.AddLog(QStringLiteral("Script marcado como aplicado por %1: %2 (md5 %3)")
                     .arg(by, title, fingerprint));
    return MarkOutcome::Marked;
}

}  // namespace

namespace {

// Script nodes asked per statement, as the pending read lists them.
constexpr int kScriptsPerStatement = 1000;

// The first of the listed script nodes whose set and name equal the given ones under the
// columns' collations (the name stored as tQuillmark.patchfile would store it); -1 when none.
int firstEqual(const CatalogueTree& catalogue, Query& query, const std::vector<int>& nodes,
               const QString& set, const QString& name) {
    QStringList rows;
    for (int i : nodes) {
        rows << QStringLiteral("(%1, ").arg(i) +
                    textLiteral(catalogue.node(catalogue.node(i).parent).text) +
                    QStringLiteral(", ") + textLiteral(catalogue.node(i).text) + QLatin1Char(')');
    }
    query.clearSQL();
    query.addSQL(QStringLiteral("select min(v.n) as n from (values ") +
                 rows.join(QStringLiteral(", ")) +
                 QStringLiteral(") as v (n, patchset, patchfile) where cast(isnull((select top (0) "
                                "patchset from tPatchJournal), v.patchset) as nvarchar(4000)) = ") +
                 textLiteral(set) +
                 QStringLiteral(" and cast(isnull((select top (0) patchfile from tQuillmark), "
                                "v.patchfile) as nvarchar(4000)) = ") +
                 textLiteral(name));
    query.Open();
    const QVariant found =
        query.RecordCount() > 0 ? query.field(0, QStringLiteral("n")) : QVariant();
    query.Close();
    return found.isNull() || !found.isValid() ? -1 : found.toInt();
}

}  // namespace

int findScript(const CatalogueTree& catalogue, Query& query, const QString& title) {
    std::vector<int> scripts;
    for (int i = 0; i < catalogue.count(); ++i) {
        if (!catalogue.isSet(i)) {
            if (scriptTitle(catalogue, i) == title) {
                return i;
            }
            scripts.push_back(i);
        }
    }
    const qsizetype cut = title.indexOf(QLatin1Char('\\'));
    if (cut < 0) {
        return -1;
    }
    for (size_t first = 0; first < scripts.size(); first += kScriptsPerStatement) {
        const std::vector<int> chunk(
            scripts.begin() + first,
            scripts.begin() + std::min(scripts.size(), first + kScriptsPerStatement));
        const int found = firstEqual(catalogue, query, chunk, title.left(cut), title.mid(cut + 1));
        if (found >= 0) {
            return found;
        }
    }
    return -1;
}

QString scriptTitle(const CatalogueTree& catalogue, int flatIndex) {
    const CatalogueNode& node = catalogue.node(flatIndex);
    return catalogue.node(node.parent).text + QLatin1Char('\\') + node.text;
}

namespace {

QString fileText(const QString& fileFingerprint) {
    return fileFingerprint.isEmpty() ? QStringLiteral("o arquivo está faltando")
                                     : QStringLiteral("o arquivo tem md5 %1").arg(fileFingerprint);
}

}  // namespace

QString fingerprintDiffersText(const QString& title, const QString& fileFingerprint,
                               const QString& interruptedFingerprint) {
    const QString file = fileText(fileFingerprint);
    return QStringLiteral(
               "Atenção, o script %1 não é o que foi interrompido: %2, o script interrompido "
               "tinha md5 %3. Marque como aplicado o conteúdo interrompido (resolve --applied "
               "com --as-interrupted), ou corrija o banco e execute o patch novamente.")
        .arg(title, file, interruptedFingerprint);
}

QString fingerprintDiffersQuestion(const QString& title, const QString& fileFingerprint,
                                   const QString& interruptedFingerprint) {
    const QString file = fileFingerprint.isEmpty() ? QStringLiteral("faltando")
                                                   : QStringLiteral("md5 ") + fileFingerprint;
    return QStringLiteral(
               "O script %1 não é o que foi interrompido.\r\rArquivo: %2\rInterrompido: md5 "
               "%3\r\rMarcar como aplicado o conteúdo interrompido ? O arquivo como está agora "
               "será executado no próximo patch.\r\rSe não, corrija o banco e execute o patch "
               "novamente.")
        .arg(title, file, interruptedFingerprint);
}

MarkOutcome markApplied(const MarkAppliedContext& c, int flatIndex, bool asInterrupted) {
    PatchLock lock(c.conn);
    if (!lock.acquire()) {
        c.log.AddLog(otherPatchRunningMessage());
        return MarkOutcome::LockHeld;
    }
    MarkOutcome outcome;
    {
        PatchLockScope scope(lock);
        outcome = markUnderLock(c, flatIndex, asInterrupted);
    }
    if (outcome == MarkOutcome::Marked) {
        c.Tracking.refresh(c.catalogue, c.AppDir, c.query, c.Fingerprints);
    }
    return outcome;
}

}  // namespace qm
