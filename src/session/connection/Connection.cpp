#include "session/connection/Connection.h"

#include <algorithm>
#include <functional>

#include "common/DecodeCheck.h"
#include "common/Error.h"
#include "common/StopRequest.h"
#include "platform/SocketWait.h"
#include "runner/WireText.h"
#include "session/connection/BatchWatch.h"
#include "session/connection/CallScope.h"
#include "session/connection/LibraryCalls.h"
#include "session/connection/SocketDeadline.h"
#include "session/library/DbLibrary.h"
#include "session/library/DbMessages.h"
#include "session/login/SecureOpen.h"

namespace qm {

namespace {

const QByteArray RollbackOpen = "if @@trancount > 0 rollback";
// The client library's "Error converting characters into server's character set".
constexpr int ConversionError = 2402;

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

void Connection::open() {
    if (!connected()) {
        connect();
    }
}

void Connection::libraryCall(const std::function<void()>& call) {
    const CallScope scope(m_inCall);
    if (m_idleHook) {
        m_thread.run(call, m_idleHook);
    } else {
        call();
    }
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
        m_trail.start(!m_plainWire, m_tdsVersion);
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
