#include "session/login/SecureOpen.h"

#include <chrono>
#include <memory>

#include "common/Error.h"
#include "platform/Authorities.h"
#include "platform/SocketWait.h"
#include "platform/TlsFacts.h"
#include "platform/TlsReadTap.h"
#include "session/library/DbLibrary.h"
#include "session/library/DbMessages.h"
#include "session/login/IntegratedLogin.h"
#include "session/login/TlsRefusal.h"
#include "session/replies/Tds.h"

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

// The library's "connection failed": the server was reached, the login did not complete.
constexpr int ConnectionFailed = 20002;
// The library's login time-out, and its ways of saying the connection broke under it.
constexpr int TimedOut = 20003;
constexpr int ReadFailed = 20004;
constexpr int WriteFailed = 20006;
constexpr int UnexpectedEof = 20017;
const char* const ProbeUser = "quillmark-tls-probe";

// Whether the library reads the library version text ("freetds v1.3.17") as at least major.minor.
bool libraryAtLeast(const QString& version, int major, int minor) {
    const qsizetype v = version.lastIndexOf(QLatin1Char('v'));
    const QStringList parts = version.mid(v + 1).split(QLatin1Char('.'));
    if (v < 0 || parts.size() < 2) {
        return false;
    }
    const int haveMajor = parts[0].toInt();
    return haveMajor > major || (haveMajor == major && parts[1].toInt() >= minor);
}

// Refuses, before anything goes on the wire, what cannot be had: a certificate left unchecked
// under strict encryption (TDS 8.0 always checks it, as Microsoft's drivers do), and what the
// loaded library cannot do.
void checkLibrarySupports(const DbLibrary& lib, const LoginSecurity& security) {
    if (security.encryption == Encryption::Strict && security.trustServerCertificate) {
        throw DatabaseError(
            QStringLiteral("Strict encryption (TDS 8.0) always checks the server's certificate, "
                           "so %1 cannot go with it: give the authority that signed the "
                           "certificate with %2, and the name it carries with %3 when the "
                           "server is reached by another name")
                .arg(security.names.trust, security.names.caFile, security.names.hostName));
    }
    const QString version =
        lib.api().dbversion ? QString::fromLatin1(lib.api().dbversion()) : QString();
    if (libraryAtLeast(version, 1, 5)) {
        return;
    }
    const QString shown = version.isEmpty() ? QStringLiteral("this client library") : version;
    if (security.encryption == Encryption::Strict) {
        throw DatabaseError(
            QStringLiteral("Strict encryption (TDS 8.0) needs FreeTDS 1.5 or later; %1 cannot "
                           "do it: choose mandatory encryption or install a newer libsybdb")
                .arg(shown));
    }
    if (!security.hostNameInCertificate.isEmpty() && !security.trustServerCertificate) {
        throw DatabaseError(
            QStringLiteral("Checking the certificate for another host name needs FreeTDS 1.5 "
                           "or later; %1 cannot do it: connect by the name in the certificate "
                           "or install a newer libsybdb")
                .arg(shown));
    }
}

// The library reads this process's own settings file, and no other, while the scope lasts.
class PrivateSettings {
public:
    PrivateSettings(const DbLibrary& lib, const QString& path) : m_lib(lib) {
        QByteArray file = path.toUtf8();
        QM_DBCALL(m_lib, dbsetifile)(file.data());
    }
    // An empty name puts the library back to its own search (a null one is an error to it).
    ~PrivateSettings() {
        char none[] = "";
        QM_DBCALL(m_lib, dbsetifile)(none);
    }
    PrivateSettings(const PrivateSettings&) = delete;
    PrivateSettings& operator=(const PrivateSettings&) = delete;

private:
    const DbLibrary& m_lib;
};

// The one time bound of the login and its probes.
class LoginDeadline {
public:
    LoginDeadline() : m_end(Clock::now() + std::chrono::seconds(LoginTimeoutSeconds)) {}
    // Whole seconds left; the library's login time is counted in them.
    int secondsLeft() const {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(m_end - Clock::now()).count());
    }

private:
    Clock::time_point m_end;
};

// Whether the library decrypted the login's reply: on a session encrypted end to end the reply
// is the first thing read inside TLS; where only the login was encrypted it comes in clear. Also
// how the login's TLS handshake ended, and what came off the wire after it, where the platform
// shows them.
class EncryptedReplyTap final : public platform::TlsReadObserver {
public:
    void beforeRead() noexcept override {}
    void decrypted(const unsigned char* data, std::size_t size) noexcept override {
        if (!m_seen && size > 0) {
            m_seen = true;
            m_reply = data[0] == tds::ReplyPacket;
        }
    }
    void received(const unsigned char* data, std::size_t size) noexcept override {
        if (size == 0) {
            return;
        }
        m_received = true;
        if (m_handshakeDone && m_firstAfterHandshake < 0) {
            m_firstAfterHandshake = data[0];
        }
    }
    void handshakeEnded(int result) noexcept override {
        m_handshake = result;
        m_handshakeSeen = true;
        m_handshakeDone = result == 0;
        m_firstAfterHandshake = -1;
    }
    bool replyDecrypted() const { return m_reply; }
    // Whether a TLS handshake was cut by the connection: the far end agreed to encrypt, then
    // the link broke (a reset, a truncated record), which is no refusal of encryption.
    bool handshakeCut() const { return platform::handshakeCutByTransport(m_handshake); }
    bool anythingReceived() const { return m_received; }
    bool handshakeSeen() const { return m_handshakeSeen; }
    // After a completed handshake the server's next bytes were no TDS packet in clear: TLS
    // records, which the library then decrypted.
    bool recordsAfterHandshake() const {
        return m_handshakeDone && m_firstAfterHandshake >= 0 &&
               m_firstAfterHandshake != tds::ReplyPacket;
    }

private:
    bool m_seen = false;
    bool m_reply = false;
    int m_handshake = 0;
    bool m_received = false;
    bool m_handshakeSeen = false;
    bool m_handshakeDone = false;
    int m_firstAfterHandshake = -1;
};

DBPROCESS* openWith(const DbLibrary& lib, LOGINREC* login, const ServerAddress& server,
                    const LoginSecurity& security, int seconds,
                    NameCheck nameCheck = NameCheck::On) {
    const ClientConfig config(
        server, security,
        security.trustServerCertificate ? QByteArray() : platform::trustedAuthorities(), nameCheck);
    const PrivateSettings settings(lib, config.path());
    const QByteArray name = server.name.toUtf8();
    QM_DBCALL(lib, dbsetlogintime)(seconds);
    platform::resetTlsFacts();
    return microsoftCompatibleOpen(lib) ? lib.api().tdsdbopen(login, name.constData(), 1)
                                        : QM_DBCALL(lib, dbopen)(login, name.constData());
}

bool holdsError(const DbRecords& records, int dberr) {
    for (const DbErrorRecord& e : records.errors) {
        if (e.dberr == dberr) {
            return true;
        }
    }
    return false;
}

// How a failed open ended, as the library's records tell.
enum class OpenEnd { Refused, TimedOut, Lost, Other };

OpenEnd endOf(const DbRecords& records) {
    if (holdsError(records, TimedOut)) {
        return OpenEnd::TimedOut;
    }
    if (holdsError(records, UnexpectedEof) || holdsError(records, ReadFailed) ||
        holdsError(records, WriteFailed)) {
        return OpenEnd::Lost;
    }
    if (holdsError(records, ConnectionFailed) && records.messages.empty()) {
        return OpenEnd::Refused;
    }
    return OpenEnd::Other;
}

[[noreturn]] void failNotAnswering(const ServerAddress& server) {
    throw DatabaseError(QStringLiteral("The server %1 did not answer the login within %2 "
                                       "seconds: check that it runs and that this is its address "
                                       "and port")
                            .arg(server.name)
                            .arg(LoginTimeoutSeconds));
}

[[noreturn]] void failLost(const ServerAddress& server, const LoginSecurity& security) {
    QString text = QStringLiteral(
                       "The connection to the server %1 was lost during the login: the server, "
                       "or something between it and this computer, ended it")
                       .arg(server.name);
    // What SQL Server does to a client that starts otherwise than it expects.
    if (security.encryption == Encryption::Strict) {
        text += QStringLiteral(
            "; a server without strict encryption (TDS 8.0, before SQL "
            "Server 2022) ends the connection of a client that starts with "
            "TLS: then choose mandatory encryption");
    } else {
        text += QStringLiteral(
            "; a server that forces strict encryption (TDS 8.0) ends the "
            "connection of any client that does not use it: then choose "
            "strict encryption");
    }
    throw DatabaseError(text);
}

// A failed open that timed out, or whose connection was lost (the TLS handshake cut among
// them), is reported as such here; how any other ended is returned.
OpenEnd failIfCut(const DbRecords& records, const ServerAddress& server,
                  const LoginSecurity& security, bool handshakeCut) {
    if (handshakeCut) {
        failLost(server, security);
    }
    const OpenEnd end = endOf(records);
    if (end == OpenEnd::TimedOut) {
        failNotAnswering(server);
    }
    if (end == OpenEnd::Lost) {
        failLost(server, security);
    }
    return end;
}

// A login with these settings, a user name of no account and no password: true when the server
// answered it (so TLS worked as configured), false when the library gave up before that. A probe
// that times out or loses the connection tells that the server stopped answering.
bool probeAnswered(const DbLibrary& lib, const ServerAddress& server, const LoginSecurity& security,
                   const LoginDeadline& deadline, NameCheck nameCheck = NameCheck::On) {
    const int seconds = deadline.secondsLeft();
    if (seconds < 1) {
        failNotAnswering(server);
    }
    LoginRecord login(QM_DBCALL(lib, dblogin)(), LoginFreer{&lib});
    if (!login) {
        return false;
    }
    QM_DBCALL(lib, dbsetlversion)(login.get(), DBVERSION_74);
    // A name of no account (without one the library would try integrated authentication).
    QM_DBCALL(lib, dbsetlname)(login.get(), ProbeUser, DBSETUSER);
    EncryptedReplyTap tap;
    DBPROCESS* dbproc = nullptr;
    {
        const platform::TlsReadScope scope(tap);
        dbproc = openWith(lib, login.get(), server, security, seconds, nameCheck);
    }
    if (dbproc) {
        QM_DBCALL(lib, dbclose)(dbproc);
        return true;
    }
    const DbRecords records = DbMessages::take(nullptr);
    failIfCut(records, server, security, tap.handshakeCut());
    return !records.messages.empty();
}

// Under strict encryption the library always checks the certificate, so no probe can go
// without it: only the name check can be left out.
QString strictRefusalReason(const DbLibrary& lib, const ServerAddress& server,
                            const LoginSecurity& security, const LoginDeadline& deadline) {
    const QString unknown = platform::tlsFactsAvailable() ? QString() : tlsDetailsUnavailable();
    if (probeAnswered(lib, server, security, deadline, NameCheck::Off)) {
        const QString host =
            security.hostNameInCertificate.isEmpty() ? server.host : security.hostNameInCertificate;
        return QStringLiteral(
                   "The server's certificate does not name %1: connect by a name it carries, or "
                   "give that name with %2%3")
            .arg(host, security.names.hostName, unknown);
    }
    return QStringLiteral(
               "The server %1 did not complete a session under strict encryption (TDS 8.0), so "
               "the login was not sent: it may have no strict encryption (that needs SQL Server "
               "2022 or later; otherwise choose mandatory encryption), or its certificate is not "
               "signed by an authority this computer trusts (give it with %2) or falls short of "
               "this program's minimum (TLS 1.2, an RSA key of 2048 bits, made for server "
               "authentication)%3")
        .arg(server.name, security.names.caFile, unknown);
}

// Why the TLS part of the login failed, as one line; empty when the probes cannot tell.
// The probes always require TLS: none of them goes out in clear, even when the login would have.
QString refusalReason(const DbLibrary& lib, const ServerAddress& server,
                      const LoginSecurity& security, const LoginDeadline& deadline) {
    LoginSecurity required = security;
    if (required.encryption == Encryption::Optional) {
        required.encryption = Encryption::Mandatory;
    }
    if (probeAnswered(lib, server, required, deadline)) {
        return QString();  // TLS and the certificate pass: the login failed for another reason
    }
    if (security.encryption == Encryption::Strict) {
        return strictRefusalReason(lib, server, required, deadline);
    }
    LoginSecurity unchecked = required;
    unchecked.trustServerCertificate = true;
    if (!probeAnswered(lib, server, unchecked, deadline)) {
        if (security.encryption == Encryption::Mandatory && !platform::tlsFactsAvailable()) {
            // Without the handshake's facts a server that cannot encrypt looks like one whose
            // TLS falls short of the minimum, or a handshake that broke.
            return QStringLiteral(
                       "The server %1 did not complete an encrypted session, so the login was "
                       "not sent: it cannot encrypt, or offers no TLS 1.2 or later with a "
                       "forward-secret key exchange, or its certificate's RSA key is shorter "
                       "than 2048 bits, or the TLS handshake broke; have the server's "
                       "administrator check its certificate and TLS settings")
                .arg(server.name);
        }
        if (security.encryption == Encryption::Mandatory) {
            return QStringLiteral(
                       "The server %1 cannot encrypt the session: have a certificate installed "
                       "on the server, or choose optional encryption to log in unprotected")
                .arg(server.name);
        }
        return QString();
    }
    if (security.trustServerCertificate) {
        return QString();
    }
    const QString host =
        security.hostNameInCertificate.isEmpty() ? server.host : security.hostNameInCertificate;
    const QString unknown = platform::tlsFactsAvailable() ? QString() : tlsDetailsUnavailable();
    if (!probeAnswered(lib, server, required, deadline, NameCheck::Off)) {
        return QStringLiteral(
                   "The server's certificate is not signed by an authority this computer "
                   "trusts, or falls short of this program's minimum (TLS 1.2, an RSA key of "
                   "2048 bits, made for server authentication): give the authority that signed "
                   "it with %1 (or add it to the system's trusted authorities), or, knowing "
                   "that whoever poses as the server then gets the login, choose %2%3")
            .arg(security.names.caFile, security.names.trust, unknown);
    }
    return QStringLiteral(
               "The server's certificate does not name %1: connect by a name it carries, or "
               "give that name with %2%3")
        .arg(host, security.names.hostName, unknown);
}

// Closes a session that must not be used and fails with `reason`; nothing was sent in it.
[[noreturn]] void closeAndFail(const DbLibrary& lib, DBPROCESS* dbproc, const QString& reason) {
    QM_DBCALL(lib, dbclose)(dbproc);
    DbMessages::take(nullptr);
    throw DatabaseError(reason);
}

// The library connected where this process's settings said: another port means it took its
// settings from somewhere else.
void checkPeer(const DbLibrary& lib, DBPROCESS* dbproc, const ServerAddress& server) {
    const int socket = lib.api().dbiordesc ? lib.api().dbiordesc(dbproc) : -1;
    const int port = socket >= 0 ? platform::peerPort(socket) : 0;
    if (server.port != 0 && port != 0 && port != server.port) {
        closeAndFail(lib, dbproc,
                     QStringLiteral("The client library connected to port %1 instead of %2 of "
                                    "the server %3: it did not use this program's settings, so "
                                    "the session was closed before its first batch")
                         .arg(port)
                         .arg(server.port)
                         .arg(server.name));
    }
}

// Where the platform sees the library's reads, a login that decrypted no reply may show that
// the library reads past the program's taps rather than a server that encrypted only the login:
// the reads it made, empty when the taps are not at fault.
QString readsPastTheTap(const EncryptedReplyTap& tap, const LoginSecurity& security) {
    if (tap.replyDecrypted() || !platform::libraryReadsSeen()) {
        return QString();
    }
    // A plain session the program cannot follow still errs the safe way (a stop leaves the
    // script's row open); only a session that must be encrypted cannot go on unseen.
    if (!tap.anythingReceived()) {
        return security.encryption != Encryption::Optional ? QStringLiteral("its socket reads")
                                                           : QString();
    }
    if (tap.recordsAfterHandshake()) {
        return QStringLiteral("its decrypted TLS records");
    }
    if (security.encryption != Encryption::Optional && !tap.handshakeSeen()) {
        return QStringLiteral("its TLS handshake");
    }
    return QString();
}

// The login went through, but the program cannot follow the session's replies: refused before
// the first batch, naming the library rather than the server.
void checkTheTapSaw(const DbLibrary& lib, DBPROCESS* dbproc, const EncryptedReplyTap& tap,
                    const LoginSecurity& security) {
    const QString reads = readsPastTheTap(tap, security);
    if (reads.isEmpty()) {
        return;
    }
    const QString version =
        lib.api().dbversion ? QString::fromLatin1(lib.api().dbversion()) : QString();
    closeAndFail(lib, dbproc,
                 QStringLiteral("The client library %1 did the login without this program seeing "
                                "%2, so it could not follow the session's replies: the session "
                                "was closed before its first batch. That library reads otherwise "
                                "than the one shipped with the program (another TLS library, a "
                                "fortified or static build): use the shipped libsybdb")
                     .arg(version.isEmpty() ? QStringLiteral("loaded") : version, reads));
}

void failOpen(const DbLibrary& lib, const ServerAddress& server, const LoginSecurity& security,
              LoginKind kind, const LoginDeadline& deadline, bool handshakeCut) {
    const DbRecords records = DbMessages::take(nullptr);
    if (failIfCut(records, server, security, handshakeCut) == OpenEnd::Refused) {
        // What the handshake showed says it exactly; the probes only where it showed nothing.
        const platform::TlsFacts facts = platform::tlsFacts();
        QString reason = tlsRefusal(facts, server.name, security);
        if (reason.isEmpty() && kind == LoginKind::Password && !facts.handshakeDone &&
            deadline.secondsLeft() >= 1) {
            reason = refusalReason(lib, server, security, deadline);
        }
        if (!reason.isEmpty()) {
            throw DatabaseError(reason);
        }
    }
    QStringList lines{records.errorText()};
    if (kind == LoginKind::Integrated) {
        lines << integratedLoginAdvice(server, records);
    }
    lines.removeAll(QString());
    if (!lines.isEmpty()) {
        throw DatabaseError(lines.join(QStringLiteral("\r\n")));
    }
}

}  // namespace

bool microsoftCompatibleOpen(const DbLibrary& lib) {
    return lib.api().tdsdbopen != nullptr;
}

SecureSession secureOpen(const DbLibrary& lib, LOGINREC* login, const ServerAddress& server,
                         const LoginSecurity& security, LoginKind kind) {
    checkLibrarySupports(lib, security);
    const LoginDeadline deadline;
    EncryptedReplyTap tap;
    DBPROCESS* dbproc = nullptr;
    {
        const platform::TlsReadScope scope(tap);
        dbproc = openWith(lib, login, server, security, LoginTimeoutSeconds);
    }
    if (!dbproc) {
        failOpen(lib, server, security, kind, deadline, tap.handshakeCut());
        return {};
    }
    checkPeer(lib, dbproc, server);
    checkTheTapSaw(lib, dbproc, tap, security);
    if (!tap.replyDecrypted() && security.encryption != Encryption::Optional) {
        closeAndFail(lib, dbproc,
                     QStringLiteral("The server %1, or something between it and this computer, "
                                    "encrypted only the login and not the session: the session "
                                    "was closed before its first batch. Have the server encrypt "
                                    "whole sessions (Force Encryption), and if it does, look for "
                                    "what answers in its place")
                         .arg(server.name));
    }
    return {dbproc, tap.replyDecrypted()};
}

}  // namespace qm
