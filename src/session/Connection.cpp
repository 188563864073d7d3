#include "session/Connection.h"

#include "common/Error.h"
#include "common/StopRequest.h"
#include "platform/SocketWait.h"
#include "session/BatchWatch.h"
#include "session/ClientConfig.h"
#include "session/DbLibrary.h"
#include "session/DbMessages.h"
#include "session/ReplyPeek.h"
#include "session/SecureOpen.h"
#include "session/SocketDeadline.h"

namespace qm {

namespace {

const char* const ClientCharset = "UTF-8";
const char* const TextLimit = "2147483647";
const QByteArray SessionSetUp = "set textsize 2147483647 set quoted_identifier on";
const QByteArray RollbackOpen = "if @@trancount > 0 rollback";
// A batch this long may fill the socket's buffers while the server reads it: it is sent from
// the library thread too.
constexpr qsizetype LargeBatch = 64 * 1024;
// How often a watched batch without an idle hook looks at its stop request and time-out.
constexpr int WatchSliceMs = 50;

struct LoginFreer {
    const DbLibrary* library;
    void operator()(LOGINREC* login) const { QM_DBCALL(*library, dbloginfree)(login); }
};
using LoginRecord = std::unique_ptr<LOGINREC, LoginFreer>;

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

void setLoginName(const DbLibrary& lib, LOGINREC* login, const QString& value, int which) {
    QM_DBCALL(lib, dbsetlname)(login, value.toUtf8().constData(), which);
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

QByteArray Connection::escapeLineContinuations(const QByteArray& text) {
    // Most batches hold none: they go out as they are, without a copy.
    if (!text.contains("\\\r")) {
        return text;
    }
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        out.append(text[i]);
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\r') {
            out.append('\\');
        }
    }
    return out;
}

void Connection::open() {
    if (!connected()) {
        connect();
    }
}

void Connection::connect() {
    const DbLibrary& lib = DbLibrary::load(LibraryLocation);
    SessionHandle session;
    libraryCall([&] {
        session = openSession(lib);
        setUpSession(lib, session.get());
    });
    m_session = std::move(session);
}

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
    DBPROCESS* dbproc = secureOpen(lib, login.get(), ServerAddress::of(HostName, Port), Security,
                                   trusted() ? Probes::None : Probes::Allowed);
    SessionHandle session(dbproc, SessionCloser{&lib});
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

void Connection::setUpSession(const DbLibrary& lib, DBPROCESS* dbproc) {
    const QByteArray database = Database.toUtf8();
    checkCall(QM_DBCALL(lib, dbuse)(dbproc, database.constData()), dbproc, "dbuse");
    failOnRecords(dbproc);
    checkCall(QM_DBCALL(lib, dbsetopt)(dbproc, DBTEXTLIMIT, TextLimit, 0), dbproc, "dbsetopt");
    runOn(lib, dbproc, SessionSetUp, discardRows);
}

void Connection::discardRows(const DbLibrary& lib, DBPROCESS* dbproc) {
    const auto nextRow = QM_DBCALL(lib, dbnextrow);
    for (STATUS st = nextRow(dbproc); st != NO_MORE_ROWS && st != FAIL; st = nextRow(dbproc)) {
    }
}

void Connection::execute(const QByteArray& utf8Text) {
    runBatch(utf8Text, discardRows, nullptr);
}

void Connection::executeScriptBatch(const QByteArray& utf8Text) {
    const BatchWatch watch(m_stop, BatchTimeout);
    if (watch.due() == BatchWatch::Cancel::Stop) {
        throw StopError(QStringLiteral("The run was stopped on request before the next batch"));
    }
    runBatch(utf8Text, discardRows, &watch);
}

void Connection::run(const QByteArray& utf8Text, const ResultReader& reader) {
    runBatch(utf8Text, reader, nullptr);
}

void Connection::runBatch(const QByteArray& utf8Text, const ResultReader& reader,
                          const BatchWatch* watch) {
    const DbLibrary* lib = DbLibrary::loaded();
    if (!m_session || !lib) {
        throw DatabaseError(QStringLiteral("The connection is not open"));
    }
    DBPROCESS* dbproc = m_session.get();
    const int socket = lib->api().dbiordesc ? lib->api().dbiordesc(dbproc) : -1;
    const bool watched = watch != nullptr && watch->active() && socket >= 0;
    const bool large = utf8Text.size() > LargeBatch;
    if (!watched && (!m_idleHook || socket < 0 || large)) {
        libraryCall([&] { runOn(*lib, dbproc, utf8Text, reader); });
        return;
    }
    // Most batches are answered at once: handing each to the library thread would cost more
    // than the batch. The batch goes out from here, the hook runs while the server works, and
    // a reply that is already whole is read here; one still arriving (a long batch streaming
    // its results) is read on the library thread, so nothing blocks this thread.
    const CallScope scope(m_inCall);
    if (large && m_idleHook) {
        m_thread.run([&] { send(*lib, dbproc, utf8Text); }, m_idleHook);
    } else {
        send(*lib, dbproc, utf8Text);
    }
    switch (awaitReply(socket, watched ? watch : nullptr)) {
        case Reply::Cancel:
            cancelBatch(*lib, dbproc, *watch);
        case Reply::Whole:
            receive(*lib, dbproc, reader, watch);
            if (m_idleHook) {
                m_idleHook();
            }
            break;
        case Reply::Arriving:
            if (m_idleHook) {
                m_thread.run([&] { receive(*lib, dbproc, reader, watch); }, m_idleHook);
            } else {
                receive(*lib, dbproc, reader, watch);
            }
            break;
    }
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

// Sends the attention and reads up to its acknowledgement. A server that does not acknowledge
// within the close time-out loses the connection, so a stop never waits longer than closing.
void Connection::cancelBatch(const DbLibrary& lib, DBPROCESS* dbproc, const BatchWatch& watch) {
    const int socket = lib.api().dbiordesc ? lib.api().dbiordesc(dbproc) : -1;
    {
        const SocketDeadline deadline(socket, CloseTimeout);
        QM_DBCALL(lib, dbcancel)(dbproc);
    }
    const QString records = DbMessages::take(dbproc).errorText();
    if (watch.due() == BatchWatch::Cancel::Stop) {
        throw StopError(
            QStringLiteral("The run was stopped on request; the running batch was cancelled"));
    }
    QString text = QStringLiteral(
                       "The batch ran longer than the batch time-out of %1 seconds "
                       "and was cancelled")
                       .arg(watch.limit().count());
    if (!records.isEmpty()) {
        text += QStringLiteral("\r\n") + records;
    }
    throw DatabaseError(text);
}

void Connection::runOn(const DbLibrary& lib, DBPROCESS* dbproc, const QByteArray& utf8Text,
                       const ResultReader& reader) {
    send(lib, dbproc, utf8Text);
    receive(lib, dbproc, reader);
}

void Connection::send(const DbLibrary& lib, DBPROCESS* dbproc, const QByteArray& utf8Text) {
    // The client character set is UTF-8, so the text goes out as it is.
    const QByteArray text = escapeLineContinuations(utf8Text);
    checkCall(QM_DBCALL(lib, dbcmd)(dbproc, text.constData()), dbproc, "dbcmd");
    checkCall(QM_DBCALL(lib, dbsqlsend)(dbproc), dbproc, "dbsqlsend");
}

void Connection::receive(const DbLibrary& lib, DBPROCESS* dbproc, const ResultReader& reader,
                         const BatchWatch* watch) {
    m_returnStatus.reset();
    bool refused = QM_DBCALL(lib, dbsqlok)(dbproc) != SUCCEED;
    refused = !readResults(lib, dbproc, reader, watch) || refused;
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
// A watched batch is looked at between its results, the only points where a reply that is
// streaming can be cancelled from the thread that reads it.
bool Connection::readResults(const DbLibrary& lib, DBPROCESS* dbproc, const ResultReader& reader,
                             const BatchWatch* watch) {
    const auto results = QM_DBCALL(lib, dbresults);
    const auto dead = QM_DBCALL(lib, dbdead);
    bool ok = true;
    for (RETCODE rc = results(dbproc); rc != NO_MORE_RESULTS; rc = results(dbproc)) {
        if (watch != nullptr && watch->due() != BatchWatch::Cancel::None && !dead(dbproc)) {
            cancelBatch(lib, dbproc, *watch);
        }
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

void Connection::disconnect() {
    if (!m_session) {
        return;
    }
    SessionHandle session = std::move(m_session);
    const DbLibrary& lib = *session.get_deleter().library;
    const int socket = lib.api().dbiordesc ? lib.api().dbiordesc(session.get()) : -1;
    SocketDeadline deadline(socket, CloseTimeout);
    try {
        libraryCall([&] { close(lib, std::move(session)); });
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
void Connection::close(const DbLibrary& lib, SessionHandle session) {
    if (!QM_DBCALL(lib, dbdead)(session.get())) {
        runOn(lib, session.get(), RollbackOpen, discardRows);
    }
}

}  // namespace qm
