#include "session/connection/Connection.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/DecodeCheck.h"
#include "common/Error.h"
#include "common/Secret.h"
#include "common/StopRequest.h"
#include "platform/SocketWait.h"
#include "runner/WireText.h"
#include "session/connection/BatchCancel.h"
#include "session/connection/BatchWatch.h"
#include "session/connection/LibraryAttention.h"
#include "session/connection/SocketDeadline.h"
#include "session/library/DbLibrary.h"
#include "session/library/DbMessages.h"
#include "session/login/ClientConfig.h"
#include "session/login/SecureOpen.h"
#include "session/replies/ReplyPeek.h"

namespace qm {

namespace {

const char* const ClientCharset = "UTF-8";
const char* const TextLimit = "2147483647";
const QByteArray SessionSetUp = "set textsize 2147483647 set quoted_identifier on";
const QByteArray RollbackOpen = "if @@trancount > 0 rollback";
// A batch this long may fill the socket's buffers while the server reads it: it is sent from
// the library thread too.
constexpr qsizetype LargeBatch = 64 * 1024;
// The client library's "Error converting characters into server's character set".
constexpr int ConversionError = 2402;
// How often a watched batch without an idle hook looks at its stop request and time-out.
constexpr int WatchSliceMs = 50;
// TCP keep-alive as Microsoft's SQL Server drivers set it: a probe after 30 s without traffic,
// then one a second; a link gone silent is dropped after 10 unanswered, while a server that
// works on a batch, however long, still answers them.
constexpr std::chrono::seconds KeepAliveIdle{30};
constexpr std::chrono::seconds KeepAliveInterval{1};
constexpr int KeepAliveProbes = 10;

// Examines the records of `dbproc` (and of no connection) and fails with them when there are any.
void failOnRecords(DBPROCESS* dbproc) {
    const QString text = DbMessages::take(dbproc).errorText();
    if (!text.isEmpty()) {
        throw DatabaseError(text);
    }
}

// A call the library refused: fails with the records, or with the call's name when there are none.
void checkCall(RETCODE rc, DBPROCESS* dbproc, const char* call) {
    if (rc == FAIL) {
        failOnRecords(dbproc);
        throw DatabaseError(QStringLiteral("%1 failed").arg(QLatin1String(call)));
    }
}

bool isTrue(const QString& value) {
    const QString v = value.trimmed().toLower();
    return v == u"yes" || v == u"true" || v == u"1" || v == u"on" || v == u"y" || v == u"t";
}

// The UTF-8 copy may be the password's: it is wiped once the library has its own.
void setLoginName(const DbLibrary& lib, LOGINREC* login, const QString& value, int which) {
    QByteArray bytes = value.toUtf8();
    QM_DBCALL(lib, dbsetlname)(login, bytes.constData(), which);
    wipe(bytes);
}

}  // namespace

void SessionCloser::operator()(DBPROCESS* dbproc) const {
    DbMessages::unregisterSession(dbproc);
    QM_DBCALL(*library, dbclose)(dbproc);
}

Connection::Connection() = default;

// No hook here: whoever set one may be going away too. Closing is bounded all the same.
Connection::~Connection() {
    m_idleHook = nullptr;
    try {
        disconnect();
    } catch (const Error&) {
        // The session is closed in any case; nobody is left to tell.
    }
}

QString Connection::serverName(const QString& hostName, int32_t port) {
    return ServerAddress::of(hostName, port).name;
}

int Connection::protocolLevel(const QString& protocol) {
    if (protocol.contains(u"MsSQL 7.0") || protocol.contains(u"MsSQL 2000")) {
        return DBVERSION_70;
    }
    if (protocol.contains(u"MsSQL 2005+")) {
        return DBVERSION_72;
    }
    if (protocol.contains(u"Sybase-10+")) {
        return DBVERSION_100;
    }
    return DBVERSION_42;
}

bool Connection::trusted() const {
    for (const QString& line : Properties) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0 && line.left(eq).trimmed().compare(u"Trusted", Qt::CaseInsensitive) == 0) {
            return isTrue(line.mid(eq + 1));
        }
    }
    return false;
}

void Connection::open() {
    if (!connected()) {
        connect();
    }
}

void Connection::connect() {
    m_notices.clear();
    const DbLibrary& lib = DbLibrary::load(LibraryLocation);
    m_notices << DbLibrary::loadNotices();
    for (const QString& name : DbLibrary::ignoredEnvironment()) {
        m_notices << QStringLiteral(
                         "Atenção, a variável de ambiente %1 foi ignorada: a "
                         "biblioteca cliente usa apenas as configurações do programa !")
                         .arg(name);
    }
    SessionHandle session;
    libraryCall([&] {
        session = openSession(lib);
        // The session's set-up is bounded as the program's statements are.
        const int socket = lib.api().dbiordesc ? lib.api().dbiordesc(session.get()) : -1;
        if (socket >= 0) {
            platform::keepAlive(socket, KeepAliveIdle, KeepAliveInterval, KeepAliveProbes);
        }
        const SocketDeadline deadline(socket, replyBound());
        try {
            setUpSession(lib, session.get());
        } catch (const DatabaseError& e) {
            if (!deadline.expired()) {
                throw;
            }
            throw DatabaseError(QStringLiteral("The server did not answer within %1 seconds after "
                                               "the login; the connection was dropped")
                                    .arg(replyBound().count() / 1000.0) +
                                QStringLiteral("\r\n") + e.message());
        }
    });
    m_session = std::move(session);
}

namespace {

// Between two statements the server sends nothing: a socket readable with nothing on it has
// been closed by the server.
bool closedByServer(int socket) {
    if (platform::waitReadable(socket, std::chrono::milliseconds(0)) !=
        platform::SocketWait::Readable) {
        return false;
    }
    unsigned char byte = 0;
    return platform::peekArrived(socket, &byte, 1) == 0;
}

}  // namespace

// Marks the connection in use for a call; a second call meanwhile (from the idle hook) fails.
class Connection::CallScope {
public:
    explicit CallScope(bool& inCall) : m_inCall(inCall) {
        if (m_inCall) {
            throw DatabaseError(QStringLiteral("The connection is busy with another statement"));
        }
        m_inCall = true;
    }
    ~CallScope() { m_inCall = false; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    bool& m_inCall;
};

void Connection::libraryCall(const std::function<void()>& call) {
    const CallScope scope(m_inCall);
    if (m_idleHook) {
        m_thread.run(call, m_idleHook);
    } else {
        call();
    }
}

SessionHandle Connection::openSession(const DbLibrary& lib) {
    LoginRecord login(QM_DBCALL(lib, dblogin)(), LoginFreer{&lib});
    if (!login) {
        failOnRecords(nullptr);
        throw DatabaseError(QStringLiteral("dblogin failed"));
    }
    checkCall(QM_DBCALL(lib, dbsetlversion)(login.get(), DBVERSION_74), nullptr, "dbsetlversion");
    QM_DBCALL(lib, dbsetversion)(protocolLevel(Protocol));
    if (!trusted()) {
        setLoginName(lib, login.get(), User, DBSETUSER);
        setLoginName(lib, login.get(), Password, DBSETPWD);
    }
    QM_DBCALL(lib, dbsetlname)(login.get(), ClientCharset, DBSETCHARSET);
    failOnRecords(nullptr);

    // The Microsoft-compatible open: dbdatecrack then counts months from 1.
    m_msdblib = microsoftCompatibleOpen(lib);
    const SecureSession opened =
        secureOpen(lib, login.get(), ServerAddress::of(HostName, Port), Security,
                   trusted() ? LoginKind::Integrated : LoginKind::Password);
    DBPROCESS* dbproc = opened.dbproc;
    SessionHandle session(dbproc, SessionCloser{&lib});
    if (dbproc && !opened.encrypted) {
        m_notices << QStringLiteral(
            "Atenção, a sessão não é criptografada: o servidor (ou algo entre ele e este "
            "computador) não cifrou a sessão inteira, e os lotes e os seus resultados trafegam "
            "sem proteção !");
    }
    if (dbproc) {
        DbMessages::registerSession(dbproc);
    }
    failOnRecords(dbproc);
    if (!dbproc) {
        throw DatabaseError(QStringLiteral(
            "The connection to the server failed, no proper handle was returned. Insufficient "
            "memory, unable to connect for any reason. "));
    }
    return session;
}

// The set-up's reply also tells whether the session is encrypted: an attention can be written
// on the socket only when it is not.
void Connection::setUpSession(const DbLibrary& lib, DBPROCESS* dbproc) {
    const QByteArray database = Database.toUtf8();
    checkCall(QM_DBCALL(lib, dbuse)(dbproc, database.constData()), dbproc, "dbuse");
    failOnRecords(dbproc);
    checkCall(QM_DBCALL(lib, dbsetopt)(dbproc, DBTEXTLIMIT, TextLimit, 0), dbproc, "dbsetopt");
    send(lib, dbproc, SessionSetUp);
    const int socket = lib.api().dbiordesc ? lib.api().dbiordesc(dbproc) : -1;
    m_plainWire = plainReplyArriving(socket, std::chrono::seconds(LoginTimeoutSeconds));
    if (lib.api().dbsetinterrupt) {
        lib.api().dbsetinterrupt(dbproc, &LibraryAttention::checkInterrupt,
                                 &LibraryAttention::handleInterrupt);
    }
    receive(lib, dbproc, discardRows);
}

void Connection::discardRows(const DbLibrary& lib, DBPROCESS* dbproc) {
    const auto nextRow = QM_DBCALL(lib, dbnextrow);
    for (STATUS st = nextRow(dbproc); st != NO_MORE_ROWS && st != FAIL; st = nextRow(dbproc)) {
    }
}

void Connection::execute(const QByteArray& utf8Text) {
    runBatch(statementWireText(utf8Text), discardRows, nullptr);
}

void Connection::executeScriptBatch(const QByteArray& wireText) {
    const BatchWatch watch(m_stop, BatchTimeout);
    if (watch.due() == BatchWatch::Cancel::Stop) {
        throw StopBeforeBatchError(
            QStringLiteral("The run was stopped on request before the next batch"));
    }
    try {
        runBatch(wireText, discardRows, &watch);
    } catch (...) {
        forwardLiveMessage();
        throw;
    }
    forwardLiveMessage();
}

void Connection::followTransaction(bool on) {
    if (on) {
        m_trail.start(!m_plainWire);
    } else {
        m_trail.stop();
    }
}

void Connection::forwardLiveMessage() {
    if (!m_liveMessage || !m_session) {
        return;
    }
    const LiveMessage latest = DbMessages::latestInformation(m_session.get());
    if (latest.serial != 0 && latest.serial != m_liveSerial) {
        m_liveSerial = latest.serial;
        m_liveMessage(latest.text);
    }
}

void Connection::run(const QByteArray& utf8Text, const ResultReader& reader) {
    runBatch(statementWireText(utf8Text), reader, nullptr);
}

std::chrono::milliseconds Connection::replyBound() const {
    return std::max<std::chrono::milliseconds>(ReplyTimeout,
                                               std::chrono::seconds(LoginTimeoutSeconds));
}

// The program's own statements: a stop cancels them as it does a script's batch, and a server
// that leaves one unanswered past the reply bound is taken as gone. One sent after the stop (the
// rollback, the lock's release, the logout) is not cancelled by it but bounded by the cancel's
// time, so that the stop still ends the program within the time closing may take.
BatchWatch Connection::ownWatch() const {
    const bool stopping = m_stop != nullptr && m_stop->requested();
    const std::chrono::milliseconds bound =
        stopping ? std::min(replyBound(), CancelTimeout) : replyBound();
    return BatchWatch(stopping ? nullptr : m_stop, std::chrono::seconds(0), bound);
}

void Connection::runBatch(const QByteArray& utf8Text, const ResultReader& reader,
                          const BatchWatch* watch) {
    const DbLibrary* lib = DbLibrary::loaded();
    if (!m_session || !lib) {
        throw DatabaseError(QStringLiteral("The connection is not open"));
    }
    DBPROCESS* dbproc = m_session.get();
    if (QM_DBCALL(*lib, dbdead)(dbproc)) {
        throw DatabaseError(QStringLiteral("The connection to the server was lost"));
    }
    const int socket = lib->api().dbiordesc ? lib->api().dbiordesc(dbproc) : -1;
    // A connection the server closed before this statement: the library reports it (and marks
    // the session dead) at once, and nothing of the statement can have run.
    if (socket < 0 || closedByServer(socket)) {
        if (watch != nullptr && m_trail.following()) {
            m_trail.expectReply();  // a reply the trail will not see
        }
        libraryCall([&] { runOn(*lib, dbproc, utf8Text, reader); });
        return;
    }
    if (watch != nullptr) {
        runWatched(*lib, dbproc, socket, utf8Text, nullptr, *watch);
        return;
    }
    runWatched(*lib, dbproc, socket, utf8Text, &reader, ownWatch());
}

namespace {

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

// A batch under a stop request, a time-out or the reply bound. The reply is read on the library
// thread unless it is whole at once, while this thread runs the hook and, as soon as the cancel
// is due, sends the attention (plain session) or has the library thread send it (encrypted
// session); the reply read to its end then tells what the server did. Past the reply bound the
// connection is dropped. `reader` is null for a script's batch, whose rows are dropped.
void Connection::runWatched(const DbLibrary& lib, DBPROCESS* dbproc, int socket,
                            const QByteArray& utf8Text, const ResultReader* reader,
                            const BatchWatch& watch) {
    const CallScope scope(m_inCall);
    // Only a watch that may cancel needs the library's help with the attention; a reply bound
    // alone drops the connection.
    std::optional<LibraryAttention> attention;
    if (!m_plainWire && watch.cancels()) {
        attention.emplace(lib, dbproc);
    }
    LibraryAttention* const encrypted = attention ? &*attention : nullptr;
    BatchCancel cancel(socket, encrypted, CancelTimeout);
    auto endEarly = [&](BatchWatch::Cancel due) {
        if (due == BatchWatch::Cancel::Silent) {
            cancel.dropSilent();
        } else {
            cancel.ask(due);
        }
    };
    WatchedReply reply;
    // A script's reply is followed whole, wherever it is read, while a transaction is followed.
    const bool trailed = reader == nullptr && m_trail.following();
    std::optional<platform::TlsReadScope> trail;
    if (trailed) {
        m_trail.expectReply();
        trail.emplace(m_trail);
    }
    // A request still being sent must be finished before an attention may follow it.
    std::atomic<bool> sent{false};
    std::atomic<bool> read{false};  // the reply is in: a cancel due now has nothing to cut
    const bool large = utf8Text.size() > LargeBatch;
    if (!large) {
        send(lib, dbproc, utf8Text);
        sent = true;
    }
    const Reply first = large ? Reply::Arriving : awaitReply(socket, &watch);
    if (first == Reply::Cancel) {
        endEarly(watch.due());
    }
    if (first == Reply::Whole) {
        reply = readWatched(lib, dbproc, nullptr, reader);
        if (m_idleHook) {
            m_idleHook();
        }
    } else {
        const bool own = reader != nullptr;
        auto watcher = [&] {
            if (!own) {
                forwardLiveMessage();
            }
            if (m_idleHook) {
                m_idleHook();
            }
            if (sent && !read && !cancel.asked()) {
                if (const BatchWatch::Cancel due = watch.due(); due != BatchWatch::Cancel::None) {
                    endEarly(due);
                }
            }
            cancel.follow();
        };
        auto readReply = [&] {
            std::optional<platform::TlsReadScope> trailHere;
            if (trailed) {
                trailHere.emplace(m_trail);
            }
            std::optional<LibraryAttention::Reading> reading;
            if (encrypted != nullptr) {
                reading.emplace(*encrypted);
            }
            if (!sent) {
                send(lib, dbproc, utf8Text);
                sent = true;
            }
            reply = readWatched(lib, dbproc, encrypted, reader);
            read = true;
        };
        if (own && !m_idleHook && !large) {
            // Nothing to run here meanwhile: the reply is read on this thread, as an unwatched
            // statement's would be, and a helper thread watches (it touches nothing but the
            // cancel).
            const WatchThread helper(watcher, std::chrono::milliseconds(WatchSliceMs));
            readReply();
        } else {
            m_thread.run(readReply, watcher);
        }
    }
    m_returnStatus = reply.returnStatus;
    settleWatched(reply, cancel, watch, reader == nullptr);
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

void Connection::runOn(const DbLibrary& lib, DBPROCESS* dbproc, const QByteArray& utf8Text,
                       const ResultReader& reader) {
    send(lib, dbproc, utf8Text);
    receive(lib, dbproc, reader);
}

// The client character set is UTF-8, so the text goes out as it is. The library converts it for
// the wire and, at a byte it cannot convert, reports 2402 and sends what it converted so far: a
// batch cut there may run without its end. So only well-formed UTF-8 is handed over, and a
// conversion error reported anyway stops the run.
void Connection::send(const DbLibrary& lib, DBPROCESS* dbproc, const QByteArray& utf8Text) {
    if (const qsizetype bad = firstInvalidUtf8(utf8Text); bad >= 0) {
        throw DatabaseError(
            QStringLiteral("Batch not sent: its text is not well-formed UTF-8 at byte %1.")
                .arg(bad));
    }
    // Sent as given: the wire text was made before (WireText), where the plan makes it too.
    checkCall(QM_DBCALL(lib, dbcmd)(dbproc, utf8Text.constData()), dbproc, "dbcmd");
    const RETCODE sent = QM_DBCALL(lib, dbsqlsend)(dbproc);
    if (DbMessages::holds(dbproc, ConversionError)) {
        dropCutBatch(lib, dbproc);
    }
    checkCall(sent, dbproc, "dbsqlsend");
}

// Whatever of the batch reached the server is cancelled there (bounded as closing is), then the
// run stops with the library's report.
void Connection::dropCutBatch(const DbLibrary& lib, DBPROCESS* dbproc) {
    {
        const int socket = lib.api().dbiordesc ? lib.api().dbiordesc(dbproc) : -1;
        const SocketDeadline deadline(socket, CloseTimeout);
        QM_DBCALL(lib, dbcancel)(dbproc);
    }
    throw CutBatchError(DbMessages::take(dbproc).errorText() +
                        QStringLiteral("\r\nThe server may have received the batch cut short "
                                       "and run part of it; the run stops here."));
}

void Connection::receive(const DbLibrary& lib, DBPROCESS* dbproc, const ResultReader& reader) {
    m_returnStatus.reset();
    bool refused = QM_DBCALL(lib, dbsqlok)(dbproc) != SUCCEED;
    refused = !readResults(lib, dbproc, reader) || refused;
    if (QM_DBCALL(lib, dbhasretstat)(dbproc)) {
        m_returnStatus = QM_DBCALL(lib, dbretstatus)(dbproc);
    }
    failOnRecords(dbproc);
    if (refused) {
        throw DatabaseError(QStringLiteral("The server refused the batch"));
    }
}

// Reads every result of the batch; a failed statement does not stop the later ones. False when
// the library refused a result.
bool Connection::readResults(const DbLibrary& lib, DBPROCESS* dbproc, const ResultReader& reader) {
    const auto results = QM_DBCALL(lib, dbresults);
    const auto dead = QM_DBCALL(lib, dbdead);
    bool ok = true;
    for (RETCODE rc = results(dbproc); rc != NO_MORE_RESULTS; rc = results(dbproc)) {
        if (rc == FAIL) {
            ok = false;
            if (dead(dbproc)) {
                break;
            }
            continue;
        }
        reader(lib, dbproc);
    }
    return ok;
}

bool Connection::disconnect() {
    if (!m_session) {
        return false;
    }
    SessionHandle session = std::move(m_session);
    const DbLibrary& lib = *session.get_deleter().library;
    const int socket = lib.api().dbiordesc ? lib.api().dbiordesc(session.get()) : -1;
    SocketDeadline deadline(socket, CloseTimeout);
    bool answered = false;
    try {
        libraryCall([&] { answered = close(lib, std::move(session)); });
        return answered;
    } catch (const DatabaseError& e) {
        if (!deadline.expired()) {
            throw;
        }
        throw DatabaseError(QStringLiteral("The server did not answer within %1 seconds; the "
                                           "connection was dropped")
                                .arg(CloseTimeout.count() / 1000.0) +
                            QStringLiteral("\r\n") + e.message());
    }
}

// Rolls back what a script left open, then closes; the session is closed also when that fails.
bool Connection::close(const DbLibrary& lib, SessionHandle session) {
    if (QM_DBCALL(lib, dbdead)(session.get())) {
        return false;
    }
    runOn(lib, session.get(), RollbackOpen, discardRows);
    return true;
}

}  // namespace qm
