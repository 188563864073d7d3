#include "session/tracking/PatchLock.h"

#include "common/Error.h"
#include "common/TrackingDatabase.h"
#include "session/connection/Connection.h"
#include "session/connection/Query.h"

namespace qm {

const QString& otherPatchRunningMessage() {
    static const QString text =
        QStringLiteral("Atenção, outro patch está em execução neste banco !");
    return text;
}

// Application locks live in the session's current database; the session may have been left in
// another one by a script of a stopped run, so each batch first makes dbVantorel current.
const QString& PatchLock::acquireStatement() {
    static const QString text =
        QStringLiteral("USE ") + trackingDatabase() +
        QStringLiteral(
            "\r\n"
            "exec sp_getapplock @Resource = 'Quillmark.patch', @LockMode = 'Exclusive', "
            "@LockOwner = 'Session', @LockTimeout = 0");
    return text;
}

const QString& PatchLock::releaseStatement() {
    static const QString text =
        QStringLiteral("USE ") + trackingDatabase() +
        QStringLiteral(
            "\r\n"
            "exec sp_releaseapplock @Resource = 'Quillmark.patch', @LockOwner = 'Session'");
    return text;
}

bool PatchLock::heldByAnother(Query& query) {
    query.clearSQL();
    query.addSQL(
        QStringLiteral("select APPLOCK_TEST('public', 'Quillmark.patch', 'Exclusive', "
                       "'Session') as grantable"));
    query.Open();
    const bool held = query.RecordCount() > 0 &&
                      query.field(0, QStringLiteral("grantable")).toInt() == 0 &&
                      query.field(0, QStringLiteral("grantable")).isValid();
    query.Close();
    return held;
}

bool PatchLock::acquire() {
    // 0: granted at once, 1: granted after waiting; below 0: not granted.
    m_held = run(acquireStatement()) >= 0;
    return m_held;
}

PatchLockScope::~PatchLockScope() {
    try {
        m_lock.release();
    } catch (const Error&) {
    }
}

void PatchLock::release() {
    if (!m_held) {
        return;
    }
    m_held = false;
    run(releaseStatement());
}

// Runs an exec statement and reads the procedure's return code, which the server sends after
// every other result of the procedure.
int PatchLock::run(const QString& statement) {
    m_conn.execute(statement.toUtf8());
    const std::optional<int> status = m_conn.lastReturnStatus();
    if (!status) {
        throw DatabaseError(QStringLiteral("The server sent no return code for: ") + statement);
    }
    return *status;
}

}  // namespace qm
