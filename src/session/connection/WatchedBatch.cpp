// A batch run under a stop request, a time-out or the reply bound, and how it ended.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/Error.h"
#include "platform/SocketWait.h"
#include "session/connection/BatchCancel.h"
#include "session/connection/BatchWatch.h"
#include "session/connection/CallScope.h"
#include "session/connection/Connection.h"
#include "session/connection/LibraryAttention.h"
#include "session/library/DbLibrary.h"
#include "session/library/DbMessages.h"
#include "session/replies/ReplyPeek.h"

namespace qm {

namespace {

// A batch this long may fill the socket's buffers while the server reads it: it is sent from
// the library thread too.
constexpr qsizetype LargeBatch = 64 * 1024;
// How often a watched batch without an idle hook looks at its stop request and time-out.
constexpr int WatchSliceMs = 50;

// Runs `watch` every `slice` on a thread of its own for its lifetime.
class WatchThread {
public:
    WatchThread(std::function<void()> watch, std::chrono::milliseconds slice)
        : m_watch(std::move(watch)), m_thread([this, slice] {
              std::unique_lock lock(m_mutex);
              while (!m_cancel.wait_for(lock, slice, [this] { return m_done; })) {
                  lock.unlock();
                  m_watch();
                  lock.lock();
              }
          }) {}
    ~WatchThread() {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cancel.notify_all();
        m_thread.join();
    }
    WatchThread(const WatchThread&) = delete;
    WatchThread& operator=(const WatchThread&) = delete;

private:
    std::function<void()> m_watch;
    std::mutex m_mutex;
    std::condition_variable m_cancel;
    bool m_done = false;
    std::thread m_thread;
};

// A watched batch's reply as the library delivered it.
struct WatchedReply {
    DbRecords records;
    bool refused = false;
    // The library's last call failed with no error from the server: how it ends a reply on an
    // attention's acknowledgement.
    bool quietFailure = false;
    bool lost = false;
    // The library read the reply to its final DONE (the connection may have ended after it).
    bool completed = false;
    std::optional<int> returnStatus;
};

bool serverError(const DbRecords& records) {
    if (!records.errors.empty()) {
        return true;
    }
    for (const DbMessageRecord& m : records.messages) {
        if (m.severity > 10) {
            return true;
        }
    }
    return false;
}

// The server's own message of severity 20 or more: it ends the connection after it.
bool serverEndedIt(const DbRecords& records) {
    for (const DbMessageRecord& m : records.messages) {
        if (m.severity >= 20) {
            return true;
        }
    }
    return false;
}

// Reads the reply to its end, never cancelling from here: only its end tells what the server
// did. The records are taken after every call, so the last call's failure can be told quiet or
// not. On an encrypted session the library is handed an attention that is due between calls;
// what fails after that is the cancel's doing, not the batch's.
// `reader`: what fetches each result set's rows; null: they are dropped here, with a safe point
// between rows.
WatchedReply readWatched(const DbLibrary& lib, DBPROCESS* dbproc, LibraryAttention* attention,
                         const Connection::ResultReader* reader) {
    WatchedReply reply;
    auto safePoint = [&] {
        if (attention != nullptr) {
            attention->atSafePoint();
        }
    };
    auto note = [&](bool failed) {
        DbRecords now = DbMessages::take(dbproc);
        reply.quietFailure = failed && !serverError(now);
        const bool cancelling = attention != nullptr && attention->handedOver();
        reply.refused = reply.refused || (failed && !cancelling);
        reply.records.errors.insert(reply.records.errors.end(), now.errors.begin(),
                                    now.errors.end());
        reply.records.messages.insert(reply.records.messages.end(), now.messages.begin(),
                                      now.messages.end());
    };
    const auto results = QM_DBCALL(lib, dbresults);
    const auto nextRow = QM_DBCALL(lib, dbnextrow);
    const auto dead = QM_DBCALL(lib, dbdead);
    auto nextResult = [&] {
        safePoint();
        return results(dbproc);
    };
    safePoint();
    note(QM_DBCALL(lib, dbsqlok)(dbproc) != SUCCEED);
    RETCODE rc = nextResult();
    for (; rc != NO_MORE_RESULTS && !dead(dbproc); rc = nextResult()) {
        note(rc == FAIL);
        if (rc == FAIL) {
            continue;
        }
        if (reader != nullptr) {
            (*reader)(lib, dbproc);
            continue;
        }
        STATUS st = nextRow(dbproc);
        while (st != NO_MORE_ROWS && st != FAIL) {
            safePoint();
            st = nextRow(dbproc);
        }
        if (st == FAIL) {
            note(true);  // the library takes no more results after a failed row
            break;
        }
    }
    reply.completed = rc == NO_MORE_RESULTS;
    reply.lost = dead(dbproc);
    if (!reply.lost && QM_DBCALL(lib, dbhasretstat)(dbproc)) {
        reply.returnStatus = QM_DBCALL(lib, dbretstatus)(dbproc);
    }
    DbRecords rest = DbMessages::take(dbproc);
    reply.records.errors.insert(reply.records.errors.end(), rest.errors.begin(), rest.errors.end());
    reply.records.messages.insert(reply.records.messages.end(), rest.messages.begin(),
                                  rest.messages.end());
    return reply;
}

// The batch ran to its end at the server: it fails only with its own errors.
void failWithOwnErrors(const WatchedReply& reply) {
    const QString text = reply.records.errorText();
    if (!text.isEmpty()) {
        throw DatabaseError(text);
    }
    if (reply.refused) {
        throw DatabaseError(QStringLiteral("The server refused the batch"));
    }
}

[[noreturn]] void failCut(BatchWatch::Cancel reason, std::chrono::seconds limit) {
    if (reason == BatchWatch::Cancel::Stop) {
        throw StopError(
            QStringLiteral("The run was stopped on request; the running batch was cancelled"));
    }
    throw DatabaseError(QStringLiteral("The batch ran longer than the batch time-out of %1 "
                                       "seconds and was cancelled")
                            .arg(limit.count()));
}

// What the run can say of a round trip whose reply never came.
const QString MayHaveRun =
    QStringLiteral("it may have been carried out at the server, in full or in part, or not at all");

[[noreturn]] void failSilent(std::chrono::milliseconds bound) {
    throw UnsettledBatchError(
        kind::Database,
        QStringLiteral("The server did not answer the program's statement within %1 seconds; the "
                       "connection was dropped: ")
                .arg(bound.count() / 1000.0) +
            MayHaveRun);
}

[[noreturn]] void failLost(bool script) {
    if (script) {
        throw UnsettledBatchError(
            kind::Database,
            QStringLiteral(
                "The connection to the server was lost while the batch ran: it may have run to its "
                "end at the server"));
    }
    throw UnsettledBatchError(kind::Database,
                              QStringLiteral("The connection to the server was lost before the "
                                             "reply to the program's statement came: ") +
                                  MayHaveRun);
}

// A stop cut one of the program's own statements at the server.
[[noreturn]] void failOwnCut() {
    throw StopError(QStringLiteral(
        "The run was stopped on request; the program's statement was cancelled at the server, "
        "which may have carried out part of it"));
}

[[noreturn]] void failOwnUnsettled() {
    throw UnsettledBatchError(
        QStringLiteral("The run was stopped on request; the server did not confirm that the "
                       "program's statement was cancelled: ") +
        MayHaveRun);
}

[[noreturn]] void failUnsettled(BatchWatch::Cancel reason, std::chrono::seconds limit) {
    const QString cause =
        reason == BatchWatch::Cancel::Stop
            ? QStringLiteral("The run was stopped on request")
            : QStringLiteral("The batch ran longer than the batch time-out of %1 seconds")
                  .arg(limit.count());
    throw UnsettledBatchError(
        cause + QStringLiteral("; the server did not confirm that the running batch was "
                               "cancelled: it may have run to its end at the server, and the run "
                               "lock is held there until it does"));
}

// How a watched batch ended, from its reply and its cancel: returns for a batch the server ran
// to its end without errors, throws otherwise.
void settleWatched(const WatchedReply& reply, BatchCancel& cancel, const BatchWatch& watch,
                   bool script) {
    if (cancel.droppedSilent()) {
        failSilent(watch.replyBound());
    }
    if (!cancel.asked()) {
        // A server that ends the connection with an error of its own (severity 20 and more)
        // said what became of the batch.
        if (reply.lost && !reply.completed && !serverEndedIt(reply.records)) {
            failLost(script);
        }
        failWithOwnErrors(reply);
        return;
    }
    switch (cancel.settle(reply.quietFailure, reply.lost)) {
        case BatchEnd::Completed:
            failWithOwnErrors(reply);
            return;
        case BatchEnd::Cut:
            if (!script) {
                failOwnCut();
            }
            failCut(cancel.reason(), watch.limit());
        case BatchEnd::Unknown:
            if (!script) {
                failOwnUnsettled();
            }
            failUnsettled(cancel.reason(), watch.limit());
    }
}

}  // namespace

// One watched batch: what the thread that reads its reply and the one that watches it share.
class Connection::WatchedRun {
public:
    WatchedRun(Connection& conn, const DbLibrary& lib, DBPROCESS* dbproc, int socket,
               const QByteArray& utf8Text, const ResultReader* reader, const BatchWatch& watch)
        : m_conn(conn),
          m_lib(lib),
          m_dbproc(dbproc),
          m_text(utf8Text),
          m_reader(reader),
          m_watch(watch),
          m_encrypted(attentionFor(lib, dbproc)),
          m_cancel(socket, m_encrypted, conn.CancelTimeout, conn.m_tdsVersion),
          m_trailed(reader == nullptr && conn.m_trail.following()),
          m_large(utf8Text.size() > LargeBatch) {
        if (m_trailed) {
            m_conn.m_trail.expectReply();
            m_trail.emplace(m_conn.m_trail);
        }
    }

    void run(int socket);
    const WatchedReply& reply() const { return m_reply; }
    BatchCancel& cancel() { return m_cancel; }

private:
    // Only a watch that may cancel needs the library's help with the attention; a reply bound
    // alone drops the connection.
    LibraryAttention* attentionFor(const DbLibrary& lib, DBPROCESS* dbproc) {
        if (m_conn.m_plainWire || !m_watch.cancels()) {
            return nullptr;
        }
        m_attention.emplace(lib, dbproc, m_conn.m_tdsVersion);
        return &*m_attention;
    }
    void send() {
        m_conn.send(m_lib, m_dbproc, m_text);
        m_sent = true;
    }
    void endEarly(BatchWatch::Cancel due);
    void watchStep();
    void readReply();

    Connection& m_conn;
    const DbLibrary& m_lib;
    DBPROCESS* m_dbproc;
    const QByteArray& m_text;
    const ResultReader* m_reader;
    const BatchWatch& m_watch;
    std::optional<LibraryAttention> m_attention;
    LibraryAttention* m_encrypted;  // the attention the library sends; null on a plain session
    BatchCancel m_cancel;
    WatchedReply m_reply;
    // A script's reply is followed whole, wherever it is read, while a transaction is followed.
    bool m_trailed;
    std::optional<platform::TlsReadScope> m_trail;
    bool m_large;
    // A request still being sent must be finished before an attention may follow it.
    std::atomic<bool> m_sent{false};
    std::atomic<bool> m_read{false};  // the reply is in: a cancel due now has nothing to cut
};

void Connection::WatchedRun::endEarly(BatchWatch::Cancel due) {
    if (due == BatchWatch::Cancel::Silent) {
        m_cancel.dropSilent();
    } else {
        m_cancel.ask(due);
    }
}

void Connection::WatchedRun::run(int socket) {
    if (!m_large) {
        send();
    }
    const Reply first = m_large ? Reply::Arriving : m_conn.awaitReply(socket, &m_watch);
    if (first == Reply::Cancel) {
        endEarly(m_watch.due());
    }
    if (first == Reply::Whole) {
        m_reply = readWatched(m_lib, m_dbproc, nullptr, m_reader);
        if (m_conn.m_idleHook) {
            m_conn.m_idleHook();
        }
    } else if (m_reader != nullptr && !m_conn.m_idleHook && !m_large) {
        // Nothing to run here meanwhile: the reply is read on this thread, as an unwatched
        // statement's would be, and a helper thread watches (it touches nothing but the
        // cancel).
        const WatchThread helper([this] { watchStep(); }, std::chrono::milliseconds(WatchSliceMs));
        readReply();
    } else {
        m_conn.m_thread.run([this] { readReply(); }, [this] { watchStep(); });
    }
}

void Connection::WatchedRun::watchStep() {
    if (m_reader == nullptr) {
        m_conn.forwardLiveMessage();
    }
    if (m_conn.m_idleHook) {
        m_conn.m_idleHook();
    }
    if (m_sent && !m_read && !m_cancel.asked()) {
        if (const BatchWatch::Cancel due = m_watch.due(); due != BatchWatch::Cancel::None) {
            endEarly(due);
        }
    }
    m_cancel.follow();
}

void Connection::WatchedRun::readReply() {
    std::optional<platform::TlsReadScope> trailHere;
    if (m_trailed) {
        trailHere.emplace(m_conn.m_trail);
    }
    std::optional<LibraryAttention::Reading> reading;
    if (m_encrypted != nullptr) {
        reading.emplace(*m_encrypted);
    }
    if (!m_sent) {
        send();
    }
    m_reply = readWatched(m_lib, m_dbproc, m_encrypted, m_reader);
    m_read = true;
}

// A batch under a stop request, a time-out or the reply bound. The reply is read on the library
// thread unless it is whole at once, while this thread runs the hook and, as soon as the cancel
// is due, sends the attention (plain session) or has the library thread send it (encrypted
// session); the reply read to its end then tells what the server did. Past the reply bound the
// connection is dropped. `reader` is null for a script's batch, whose rows are dropped.
void Connection::runWatched(const DbLibrary& lib, DBPROCESS* dbproc, int socket,
                            const QByteArray& utf8Text, const ResultReader* reader,
                            const BatchWatch& watch) {
    const CallScope scope(m_inCall);
    WatchedRun run(*this, lib, dbproc, socket, utf8Text, reader, watch);
    run.run(socket);
    m_returnStatus = run.reply().returnStatus;
    settleWatched(run.reply(), run.cancel(), watch, reader == nullptr);
}

// Waits for the first bytes of the reply, running the hook meanwhile; then whether the whole
// reply is in. A watched batch whose stop or time-out comes first is to be cancelled.
Connection::Reply Connection::awaitReply(int socket, const BatchWatch* watch) {
    const std::chrono::milliseconds slice =
        m_idleHook ? LibraryThread::IdleInterval : std::chrono::milliseconds(WatchSliceMs);
    for (;;) {
        if (watch != nullptr && watch->due() != BatchWatch::Cancel::None) {
            return Reply::Cancel;
        }
        switch (platform::waitReadable(socket, slice)) {
            case platform::SocketWait::Readable:
                return wholeReplyWaiting(socket) ? Reply::Whole : Reply::Arriving;
            case platform::SocketWait::Failed:
                return Reply::Arriving;  // the library reports what is wrong with the socket
            case platform::SocketWait::TimedOut:
                if (m_idleHook) {
                    m_idleHook();
                }
                break;
            case platform::SocketWait::Interrupted:
                break;
        }
    }
}

}  // namespace qm
