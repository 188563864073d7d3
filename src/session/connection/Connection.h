#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/LoginSecurity.h"
#include "session/library/DbHandle.h"
#include "session/library/LibraryThread.h"
#include "session/replies/ReplyTrail.h"

#include "runner/BatchExecutor.h"
#include "common/TrackingDatabase.h"

namespace qm {

class BatchWatch;
class DbLibrary;
class StopRequest;

// Closes a DB-Library session (DBPROCESS) through the loaded library.
struct SessionCloser {
    const DbLibrary* library = nullptr;
    void operator()(DBPROCESS* dbproc) const;
};
using SessionHandle = std::unique_ptr<DBPROCESS, SessionCloser>;

// The one connection to the server: its settings, connect and disconnect, and the
// execution of statement batches for the script runners and the query.
class Connection : public BatchExecutor {
public:
    // Called for every result set of a batch, with the session positioned on it; the reader
    // must fetch the rows (the default reader discards them).
    using ResultReader = std::function<void(const DbLibrary& lib, DBPROCESS* dbproc)>;

    Connection();
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Settings
    QString Protocol = QStringLiteral("FreeTDS_MsSQL>=2005");
    QString LibraryLocation;
    QString HostName;
    int32_t Port = 0;
    const QString& Database = trackingDatabase();  // the login makes it current
    QString User;
    QString Password;
    QStringList Properties;  // key=value lines
    LoginSecurity Security;
    // How long closing may wait for the server's rollback and close before the socket is
    // dropped. Batches have no time limit.
    std::chrono::milliseconds CloseTimeout{10000};
    // How long a cancelled batch's reply and the server's acknowledgement may take before the
    // connection is dropped and the batch's end is taken as unknown; short of CloseTimeout, so
    // the rollback and logout after a stop still fit in it.
    std::chrono::milliseconds CancelTimeout{8000};
    // How long a script batch (executeScriptBatch) may run before it is cancelled at the server and
    // fails; 0: no limit.
    std::chrono::seconds BatchTimeout{0};
    // How long the server may leave one of the program's own statements (the tracking tables'
    // reads and records, the journal, the run lock, the logout) unanswered before the connection
    // is dropped and the statement's end taken as unknown. Never shorter than the login time-out.
    static constexpr std::chrono::seconds DefaultReplyTimeout{120};
    std::chrono::seconds ReplyTimeout{DefaultReplyTimeout};
    // ReplyTimeout, raised to the login time-out when shorter.
    std::chrono::milliseconds replyBound() const;

    void connect();  // throws Error ("Exception") or DatabaseError
    // Rolls back an open transaction and closes the session; throws DatabaseError. The session
    // is closed in any case, within CloseTimeout. True when the server answered the rollback
    // (a logout that happened); false when there was no session or it had been lost.
    bool disconnect();
    bool connected() const { return static_cast<bool>(m_session); }
    // Lines for the run's log about the last connect, also when it failed: the client library's
    // environment variables that were ignored, a session not encrypted end to end.
    const QStringList& loginNotices() const { return m_notices; }

    void open() override;
    void execute(const QByteArray& utf8Text) override;
    // A script batch: cancelled at the server (an attention) when the stop request is made or
    // BatchTimeout passes while it runs, however its reply is arriving. Its reply is read to the
    // end: a batch the server had completed returns (or fails with its own errors); one the
    // server cut throws StopError for a stop, DatabaseError for a time-out; one whose end cannot
    // be told (the connection lost meanwhile included) throws UnsettledBatchError. The program's
    // own statements (execute, run) are cancelled by a stop too, and bounded by ReplyTimeout; one
    // whose end cannot be told throws UnsettledBatchError.
    // Its text is the wire text the runner made (batchWireText), sent as it is.
    void executeScriptBatch(const QByteArray& wireText) override;
    // The replies to script batches are followed, from the next one on, for the transaction it
    // opens (see ReplyTrail); on a session whose reads the program cannot see, nothing is ever
    // vouched for.
    void followTransaction(bool on) override;
    bool transactionUnbroken() const override { return m_trail.transactionUnbroken(); }
    bool repliesQuiet() const override { return m_trail.repliesQuiet(); }
    // The run's stop request, watched by executeScriptBatch; null: none.
    void setStopRequest(const StopRequest* stop) { m_stop = stop; }
    // Runs one batch and hands each result set to `reader`; throws DatabaseError.
    void run(const QByteArray& utf8Text, const ResultReader& reader);

    // The return status of the last batch's stored procedure, when it sent one. DB-Library has
    // it only once every result of the batch has been read.
    std::optional<int> lastReturnStatus() const { return m_returnStatus; }

    // Whether dbdatecrack counts months from 1 (a Microsoft-compatible session).
    bool monthsFromOne() const { return m_msdblib; }

    // With a hook, the client library's blocking calls (login, batches, closing) run on a
    // thread of their own while the calling thread runs the hook every few milliseconds and
    // once after each call, so a window can repaint. The hook must not use this connection.
    void setIdleHook(std::function<void()> hook) { m_idleHook = std::move(hook); }

    // Called on this thread with the newest informational message (a PRINT, a RAISERROR ...
    // WITH NOWAIT) of a script batch as soon as the library has read it, while the batch runs
    // and once more when it has ended. The hook must not use this connection. Null: none.
    void setLiveMessageHook(std::function<void(const QString&)> hook) {
        m_liveMessage = std::move(hook);
    }

    // The server name given to the library: HostName, plus ":" and the port when the port is
    // not 0 and the host names no instance.
    static QString serverName(const QString& hostName, int32_t port);
    // The library-wide protocol level chosen from the protocol name.
    static int protocolLevel(const QString& protocol);
    // Whether Properties asks for integrated authentication (Trusted with a true value).
    bool trusted() const;
    // The default reader: fetches and drops the rows of the current result set.
    static void discardRows(const DbLibrary& lib, DBPROCESS* dbproc);

private:
    SessionHandle openSession(const DbLibrary& lib);
    void setUpSession(const DbLibrary& lib, DBPROCESS* dbproc);
    enum class Reply { Whole, Arriving, Cancel };
    void runBatch(const QByteArray& utf8Text, const ResultReader& reader, const BatchWatch* watch);
    void runWatched(const DbLibrary& lib, DBPROCESS* dbproc, int socket, const QByteArray& utf8Text,
                    const ResultReader* reader, const BatchWatch& watch);
    BatchWatch ownWatch() const;
    void runOn(const DbLibrary& lib, DBPROCESS* dbproc, const QByteArray& utf8Text,
               const ResultReader& reader);
    void send(const DbLibrary& lib, DBPROCESS* dbproc, const QByteArray& utf8Text);
    [[noreturn]] void dropCutBatch(const DbLibrary& lib, DBPROCESS* dbproc);
    void receive(const DbLibrary& lib, DBPROCESS* dbproc, const ResultReader& reader);
    Reply awaitReply(int socket, const BatchWatch* watch);
    bool close(const DbLibrary& lib, SessionHandle session);
    // Runs a call into the client library: on the library thread while the hook runs here, or
    // directly when there is no hook.
    void libraryCall(const std::function<void()>& call);
    class WatchedRun;
    bool readResults(const DbLibrary& lib, DBPROCESS* dbproc, const ResultReader& reader);
    void forwardLiveMessage();

    SessionHandle m_session;
    bool m_msdblib = true;
    bool m_plainWire = false;   // the session's TDS packets go on the socket as they are
    tds::Version m_tdsVersion;  // what the server answered the login with
    std::optional<int> m_returnStatus;
    QStringList m_notices;
    std::function<void()> m_idleHook;
    std::function<void(const QString&)> m_liveMessage;
    quint64 m_liveSerial = 0;  // the last message handed to m_liveMessage
    bool m_inCall = false;
    const StopRequest* m_stop = nullptr;
    LibraryThread m_thread;
    ReplyTrail m_trail;
};

}  // namespace qm
