#pragma once

#include <QString>
#include <QVariant>

namespace qm {

class Connection;

// What a script left behind on the session, found and undone in one round trip after its last
// batch, so that nothing later (the next script, the tracking statements) meets it.
struct ScriptLeftovers {
    int openTransactions = 0;           // @@trancount; rolled back
    bool implicitTransactions = false;  // SET IMPLICIT_TRANSACTIONS ON; turned off
    QString database;                   // the current database it ended in; dbVantorel again
    // The server's clock as the round trip began: within the same batch as a record's own
    // getdate(), so the time a later line of the run is told the script was recorded at.
    QVariant serverTime;
};

// Rolls back what is open, makes dbVantorel current and turns IMPLICIT_TRANSACTIONS off. Other
// session options stay as the script set them. A record statement, when given, runs in the same
// round trip, only when no transaction was left open, and never as the one that opens a
// transaction. Trailing statements, when given, run last, after the rollback, whatever the script
// left. A statement for a rollback, when given, runs after it only when a transaction was open
// and was rolled back. Throws DatabaseError.
ScriptLeftovers restoreSession(Connection& conn, const QString& recordStatement = QString(),
                               const QString& trailing = QString(),
                               const QString& ifRolledBack = QString());

// The batch restoreSession sends.
QString restoreSessionStatement(const QString& recordStatement = QString(),
                                const QString& trailing = QString(),
                                const QString& ifRolledBack = QString());

}  // namespace qm
