// Opening the session: its settings, the login, and the session's set-up.
#include "common/Error.h"
#include "common/Secret.h"
#include "platform/SocketWait.h"
#include "session/connection/Connection.h"
#include "session/connection/LibraryAttention.h"
#include "session/connection/LibraryCalls.h"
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
// TCP keep-alive as Microsoft's SQL Server drivers set it: a probe after 30 s without traffic,
// then one a second; a link gone silent is dropped after 10 unanswered, while a server that
// works on a batch, however long, still answers them.
constexpr std::chrono::seconds KeepAliveIdle{30};
constexpr std::chrono::seconds KeepAliveInterval{1};
constexpr int KeepAliveProbes = 10;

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

// The TDS version the server answered the login with; the one the login asked for where the
// library does not tell.
tds::Version spokenVersion(const DbLibrary& lib, DBPROCESS* dbproc) {
    const int tds = lib.api().dbtds ? lib.api().dbtds(dbproc) : DBTDS_UNKNOWN;
    switch (tds) {
        case DBTDS_7_0:
            return {7, 0};
        case DBTDS_7_1:
            return {7, 1};
        case DBTDS_7_2:
            return {7, 2};
        case DBTDS_7_3:
            return {7, 3};
        default:  // 7.4, and 8.0 (strict), whose DONE is 7.4's
            return {7, 4};
    }
}

}  // namespace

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
    m_tdsVersion = spokenVersion(lib, dbproc);
    if (lib.api().dbsetinterrupt) {
        lib.api().dbsetinterrupt(dbproc, &LibraryAttention::checkInterrupt,
                                 &LibraryAttention::handleInterrupt);
    }
    receive(lib, dbproc, discardRows);
}

}  // namespace qm
