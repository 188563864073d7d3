#include "session/tracking/SessionReset.h"

#include <QVariant>

#include "common/TrackingDatabase.h"
#include "session/connection/Query.h"

namespace qm {

// The select comes first, so it reports the script's state; it reads no table, so it opens no
// transaction even with IMPLICIT_TRANSACTIONS on. With that turned off, the record autocommits
// on its own; it names its table in full, so the current database does not matter yet.
QString restoreSessionStatement(const QString& recordStatement, const QString& trailing,
                                const QString& ifRolledBack) {
    // Setting a variable opens no transaction either.
    QString text = ifRolledBack.isEmpty() ? QString()
                                          : QStringLiteral(
                                                "declare @quillmark_open int\r\n"
                                                "set @quillmark_open = @@trancount\r\n");
    text += QStringLiteral(
        "select @@trancount as trancount, db_name() as dbname, "
        "@@options & 2 as implicit_transactions, getdate() as servertime\r\n"
        "set implicit_transactions off\r\n");
    if (!recordStatement.isEmpty()) {
        text += QStringLiteral("if @@trancount = 0 ") + recordStatement + QStringLiteral("\r\n");
    }
    text += QStringLiteral("if @@trancount > 0 rollback\r\nUSE ") + trackingDatabase();
    if (!ifRolledBack.isEmpty()) {
        text += QStringLiteral("\r\nif @quillmark_open > 0 ") + ifRolledBack;
    }
    if (!trailing.isEmpty()) {
        text += QStringLiteral("\r\n") + trailing;
    }
    return text;
}

ScriptLeftovers restoreSession(Connection& conn, const QString& recordStatement,
                               const QString& trailing, const QString& ifRolledBack) {
    Query query(conn);
    query.addSQL(restoreSessionStatement(recordStatement, trailing, ifRolledBack));
    query.Open();
    ScriptLeftovers left;
    if (!query.IsEmpty()) {
        left.openTransactions = query.field(0, QStringLiteral("trancount")).toInt();
        left.database = query.field(0, QStringLiteral("dbname")).toString();
        left.implicitTransactions =
            query.field(0, QStringLiteral("implicit_transactions")).toInt() != 0;
        left.serverTime = query.field(0, QStringLiteral("servertime"));
    }
    query.Close();
    return left;
}

}  // namespace qm
