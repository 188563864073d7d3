#pragma once

#include <QString>

namespace qm {

class Connection;
class Query;

// What the operator is told when another session holds the lock.
const QString& otherPatchRunningMessage();

// The database's patch lock: an exclusive application lock owned by the session, so that two
// patch runs never overlap on one database. The server drops it when the session ends.
class PatchLock {
public:
    explicit PatchLock(Connection& conn) : m_conn(conn) {}
    ~PatchLock() = default;
    PatchLock(const PatchLock&) = delete;
    PatchLock& operator=(const PatchLock&) = delete;

    // Asks for the lock without waiting; false when another session holds it. Throws
    // DatabaseError when the statement fails or the server gives no return code.
    bool acquire();
    // Gives the lock back when this object took it; throws DatabaseError.
    void release();
    bool held() const { return m_held; }

    // Whether another session holds the lock now, asked without waiting and without taking it
    // (APPLOCK_TEST in dbVantorel, the session's database after the login). Throws the
    // database error.
    static bool heldByAnother(Query& query);

    static const QString& acquireStatement();
    static const QString& releaseStatement();

private:
    int run(const QString& statement);

    Connection& m_conn;
    bool m_held = false;
};

// Gives the lock back however the work under it ends; a failing release is left to the
// session's end, where the server drops the lock anyway.
class PatchLockScope {
public:
    explicit PatchLockScope(PatchLock& lock) : m_lock(lock) {}
    ~PatchLockScope();
    PatchLockScope(const PatchLockScope&) = delete;
    PatchLockScope& operator=(const PatchLockScope&) = delete;

    // Gives the lock back now, where the work decides it goes; throws as PatchLock::release.
    // The scope's end then sends nothing.
    void release() { m_lock.release(); }

private:
    PatchLock& m_lock;
};

}  // namespace qm
