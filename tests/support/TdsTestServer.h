#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <vector>

namespace qm::test {

// Runs tests/tds_server/tds_server.py on a free port of 127.0.0.1 for the lifetime of the object.
class TdsTestServer {
public:
    // What the server does about TLS, as SQL Server without a certificate, with one, and with
    // Force Encryption. With Off and Required a certificate is made for the server, signed by
    // a certificate authority made for this server alone (caFile()).
    enum class Encryption { NotSupported, Off, Required };

    // The server's certificate, as an administrator may have installed it.
    struct Certificate {
        int keyBits = 2048;                       // RSA
        QString extendedKeyUsage = "serverAuth";  // empty: no such extension
        bool subjectAltName = true;               // false: the first name in the CN alone
        int validFromDays = 0;                    // relative to now
        int validToDays = 2;
        bool signedByTestAuthority = true;  // false: by an authority other than caFile()'s
    };

    // What the server's TLS offers, as its operating system's TLS settings allow.
    enum class TlsOffer { Current, Tls10Only, RsaKeyExchangeOnly };

    // TDS 8.0 (strict encryption: TLS from the client's first byte, the PRELOGIN inside it):
    // SQL Server 2019 has none; 2022 offers it beside TDS 7.x; with Force Strict Encryption a
    // TDS 7.x client is disconnected. Offered and Forced make a certificate as Encryption does.
    enum class Strict { Off, Offered, Forced };

    struct Options {
        QString user = "quillmark";
        QString password = "Qm-test-7";
        bool allowIntegrated = true;
        // With a keytab, Kerberos logins are verified with it (the service account's keys);
        // `environment` then names the realm's configuration (KerberosRealm::environment()).
        QString kerberosKeytab;
        QStringList windowsLogins;  // DOMAIN\user; empty: every verified account has a login
        QProcessEnvironment environment;
        QStringList databases = {"master", "dbVantorel"};
        QString stateFile;     // empty: nothing is kept between runs
        QString seedFile;      // a state file to start from, never written back
        int streamMs = 0;      // above 0: WAITFOR streams a packet of tokens every streamMs ms
        int replyDelayMs = 0;  // above 0: every reply, login included, leaves this much later
        // "ACTION:WHEN:N:TEXT": the Nth batch holding TEXT (any case) stalls the server (stall:
        // nothing answers on that connection until the client goes) or drops the link (drop),
        // before the batch runs or after it ran with its reply held back; empty: no fault.
        QString fault;
        Encryption encryption = Encryption::NotSupported;
        // The names the server's certificate carries (DNS names, or IP addresses).
        QStringList certificateNames = {"localhost", "127.0.0.1"};
        Certificate certificate;
        TlsOffer tlsOffer = TlsOffer::Current;
        Strict strict = Strict::Off;
    };

    TdsTestServer();
    explicit TdsTestServer(Options options);
    ~TdsTestServer();
    TdsTestServer(const TdsTestServer&) = delete;
    TdsTestServer& operator=(const TdsTestServer&) = delete;

    int port() const { return port_; }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    const Options& options() const { return options_; }
    // The PEM file of the authority that signed the server's certificate (with encryption).
    QString caFile() const { return dir_.filePath("ca.pem"); }

    // Every event the server recorded so far (logins, batches, attentions, disconnects), in order.
    std::vector<QJsonObject> records() const;
    // The recorded events of one kind ("login", "batch", "attention", ...), in order.
    std::vector<QJsonObject> records(const QString& event) const;
    // The text of every batch received, in order.
    QStringList batches() const;
    // The most recent login event; empty when none.
    QJsonObject lastLogin() const;
    // Round trips a connection made after its login: SQL batches and remote procedure calls
    // (attentions are not counted). The connection number is a login event's "conn".
    int requestCount(int connection) const;
    // The rows of one of dbVantorel's tables as a state file (Options::stateFile) keeps them,
    // each named by its columns; none when the file or the table is not there.
    static std::vector<QJsonObject> tableRows(const QString& stateFile, const QString& table);

    void stop();
    // Stops the server process as SIGSTOP does: connections stay open, nothing answers.
    void suspend();
    void resume();

private:
    Options options_;
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    int port_ = 0;
};

// A man in the middle (tests/tds_server/tds_relay.py) between a client and `target`: it relays
// every connection, rewriting the ENCRYPTION option of the client's PRELOGIN to ENCRYPT_OFF, or
// ending the connection (closed, or reset) when the client starts its TLS handshake; or, as
// Capture, changing nothing and keeping the bytes each connection carried.
class TdsRelay {
public:
    enum class Attack { EncryptionOff, DropAtHandshake, ResetAtHandshake, Capture };

    TdsRelay(const TdsTestServer& target, Attack attack);
    ~TdsRelay();
    TdsRelay(const TdsRelay&) = delete;
    TdsRelay& operator=(const TdsRelay&) = delete;

    int port() const { return port_; }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    // With Capture: what the client (or the server) sent on the connection numbered from 1.
    QByteArray fromClient(int connection) const;
    QByteArray fromServer(int connection) const;

private:
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    int port_ = 0;
};

}  // namespace qm::test
