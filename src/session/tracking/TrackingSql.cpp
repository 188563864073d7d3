/*
 * Turns values into Unicode literals for T-SQL, and builds from them the insert that records a
 * script as applied.
 */
#include "session/tracking/TrackingSql.h"

#include "common/SqlText.h"
#include "common/TrackingDatabase.h"

namespace qm {

QString textLiteral(const QString& value) {
    QString literal = QStringLiteral("N'");
    QString rest = value;
    // A character the command text cannot carry goes as nchar(code), so it never cuts the
    // statement.
    while (const std::optional<UnsendableCharacter> bad = firstUnsendable(rest)) {
        // Quotes are doubled piece by piece, after the cut, because the index counts in the
        // undoubled text. With a bad unit of code n, ab?c becomes N'ab' + nchar(n) + N'c'.
        literal += rest.left(bad->index).replace(QChar(u'\''), QStringLiteral("''")) +
                   QStringLiteral("' + nchar(%1) + N'").arg(static_cast<int>(bad->unit));
        rest = rest.mid(bad->index + 1);
    }
    return literal + rest.replace(QChar(u'\''), QStringLiteral("''")) + QChar(u'\'');
}

QString recordScriptStatement(const QString& scriptName, const QString& fingerprint) {
    return QStringLiteral("insert into [%1].[dbo].[tQuillmark] (patchfile, md5) values (")
               .arg(trackingDatabase()) +
           textLiteral(scriptName) + QStringLiteral(", ") + textLiteral(fingerprint) +
           QStringLiteral(")");
}

}  // namespace qm
