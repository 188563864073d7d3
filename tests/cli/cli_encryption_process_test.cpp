// The quillmark program run as a child process, as a deployment script runs it, against the local
// TDS test server (see CliProcessFixture.h). The login's encryption: the certificate, TLS and
// strict encryption.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <vector>

#include "CliProcessFixture.h"
#include "QtPrinters.h"
#include "SpecialFiles.h"

namespace qm {
namespace {

using namespace cli_process;

// The logins a server recorded; in a refused case only the program's probes (a name of no
// account, no password) may be among them, each one inside TLS.
std::vector<QJsonObject> loginsOf(const TdsTestServer& server) {
    return server.records(QStringLiteral("login"));
}

void expectNoCredentialsSent(const TdsTestServer& server) {
    for (const QJsonObject& login : loginsOf(server)) {
        EXPECT_NE(login.value("user").toString(), server.options().user);
        EXPECT_FALSE(login.value("password_sent").toBool());
        EXPECT_TRUE(login.value("login_encrypted").toBool()) << "a login record in clear";
    }
}

constexpr auto kTrustLine =
    "Atenção, o certificado do servidor não é verificado (confiar no certificado do servidor): "
    "a sessão é cifrada, mas o servidor pode não ser quem diz ser !";

// By default the session is encrypted: a server that cannot encrypt is refused before the login
// record goes out, which the server's record shows: one pre-login asking for encryption, no login.
TEST_F(CliProcessTest, DefaultRefusesAServerThatCannotEncryptBeforeTheLogin) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "print 'one'\r\n"}});
    const Result result = run(QStringList{QStringLiteral("patch")} + secureConnection(server) +
                                  QStringList{QStringLiteral("--yes")},
                              password());
    EXPECT_EQ(result.exitCode, 3) << result.describe();
    // The Windows library's TLS does not tell the program that no handshake was tried.
    const QString says = program().underWine()
                             ? QStringLiteral("did not complete an encrypted session")
                             : QStringLiteral("cannot encrypt the session");
    EXPECT_TRUE(QString::fromUtf8(result.out + result.err).contains(says)) << result.describe();
    EXPECT_TRUE(loginsOf(server).empty()) << "a login record reached a server that cannot encrypt";
    int prelogins = 0;
    for (const QJsonObject& r : server.records(QStringLiteral("prelogin"))) {
        ++prelogins;
        EXPECT_EQ(r.value("client_encryption").toInt(), 1) << "ENCRYPT_ON asked";
        EXPECT_EQ(r.value("follows").toString(), QStringLiteral("refused"));
    }
    EXPECT_GE(prelogins, 1);
    EXPECT_TRUE(server.batches().isEmpty());
}

// The server's certificate, signed by a test authority for the names given, against what the
// operator chose: refused cases send no credentials, accepted ones run in TLS end to end.
TEST_F(CliProcessTest, ServerCertificateIsCheckedUnlessTrustedKnowingly) {
    const bool recent = programLibraryIsAtLeast15();
    struct Case {
        const char* name;
        QStringList certificateNames;
        bool giveCa;
        QStringList extra;
        int exitCode;
        const char* says;  // in the output; empty: nothing in particular
        bool trustLine;
    };
    const Case cases[] = {
        {"untrusted authority",
         {"localhost", "127.0.0.1"},
         false,
         {},
         3,
         "not signed by an authority this computer trusts",
         false},
        {"authority given with --ca-file", {"localhost", "127.0.0.1"}, true, {}, 0, "", false},
        {"trusted without checking",
         {"localhost", "127.0.0.1"},
         false,
         {"--trust-server-certificate"},
         0,
         "",
         true},
        {"certificate for another name",
         {"db.example.test"},
         true,
         {},
         3,
         "does not name 127.0.0.1",
         false},
        {"another name named with --host-name-in-certificate",
         {"db.example.test"},
         true,
         {"--host-name-in-certificate", "db.example.test"},
         recent ? 0 : 3,
         recent ? "" : "needs FreeTDS 1.5 or later",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TdsTestServer::Options options;
        options.encryption = TdsTestServer::Encryption::Required;
        options.certificateNames = c.certificateNames;
        const TdsTestServer forcing(options);
        QStringList args =
            QStringList{QStringLiteral("status")} + secureConnection(forcing) + c.extra;
        if (c.giveCa) {
            args << QStringLiteral("--ca-file") << program().shown(forcing.caFile());
        }
        const Result result = run(args, forcing.options().password);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        const QString all = QString::fromUtf8(result.out + result.err);
        EXPECT_TRUE(all.contains(QString::fromUtf8(c.says))) << result.describe();
        EXPECT_EQ(messages(Result::lines(result.err)).contains(QString::fromUtf8(kTrustLine)),
                  c.trustLine)
            << result.describe();
        if (c.exitCode != 0) {
            expectNoCredentialsSent(forcing);
            EXPECT_TRUE(forcing.batches().isEmpty());
            continue;
        }
        const QJsonObject login = forcing.lastLogin();
        EXPECT_EQ(login.value("user").toString(), forcing.options().user);
        EXPECT_TRUE(login.value("accepted").toBool());
        EXPECT_TRUE(login.value("session_encrypted").toBool());
    }
}

// Each way a server's certificate or TLS falls short, made with openssl for the test: the
// refusal names the reason, the certificate and what fixes it, in one last line without the
// log's time, and nothing of the login leaves in a way that matters.
// The Windows library's TLS gives the program nothing of the handshake: there the refusals
// are only checked to happen, with nothing of the login sent, where its OpenSSL settings can
// express the minimum (not the extended key usage; the CN-only match is not told apart).
TEST_F(CliProcessTest, RefusedCertificateOrHandshakeIsNamedExactly) {
    const bool windows = program().underWine();
    using Cert = TdsTestServer::Certificate;
    using Offer = TdsTestServer::TlsOffer;
    auto certificate = [](auto change) {
        Cert c;
        change(c);
        return c;
    };
    struct Case {
        const char* name;
        Cert certificate;
        Offer offer;
        QStringList names;
        QString server;  // as given with --server
        int exitCode;
        QStringList says;  // in the last line of standard error (all of the log when accepted)
    };
    const QStringList usual{"localhost", "127.0.0.1"};
    const QString ip = QStringLiteral("127.0.0.1");
    const QString testCa = QStringLiteral("issuer \"O=Quillmark tests,CN=Quillmark Test CA\"");
    const Case cases[] = {
        {"expired",
         certificate([](Cert& c) { c.validFromDays = -10, c.validToDays = -1; }),
         Offer::Current,
         usual,
         ip,
         3,
         {"expired on " + QDateTime::currentDateTimeUtc().addDays(-1).toString("yyyy-MM-dd"),
          "renew it", "subject \"CN=localhost\"", testCa}},
        {"not yet valid",
         certificate([](Cert& c) { c.validFromDays = 5, c.validToDays = 10; }),
         Offer::Current,
         usual,
         ip,
         3,
         {"is not valid before " +
              QDateTime::currentDateTimeUtc().addDays(5).toString("yyyy-MM-dd"),
          "clock", testCa}},
        {"unknown authority",
         certificate([](Cert& c) { c.signedByTestAuthority = false; }),
         Offer::Current,
         usual,
         ip,
         3,
         {"not signed by an authority this computer trusts", "--ca-file",
          "--trust-server-certificate", "issuer \"O=Quillmark tests,CN=Unknown Test CA\""}},
        {"another name",
         Cert(),
         Offer::Current,
         {"db.example.test", "db2.example.test"},
         ip,
         3,
         {"does not name 127.0.0.1", "it names db.example.test, db2.example.test",
          "--host-name-in-certificate", "subject \"CN=db.example.test\""}},
        {"RSA key of 1024 bits",
         certificate([](Cert& c) { c.keyBits = 1024; }),
         Offer::Current,
         usual,
         ip,
         3,
         {"RSA key of 1024 bits", "2048"}},
        {"made for client authentication only",
         certificate([](Cert& c) { c.extendedKeyUsage = "clientAuth"; }),
         Offer::Current,
         usual,
         ip,
         3,
         {"not meant for server authentication", "lists only client authentication"}},
        {"TLS 1.0 alone",
         Cert(),
         Offer::Tls10Only,
         usual,
         ip,
         3,
         {"TLS handshake with the server", "offers no TLS 1.2 or later"}},
        {"RSA key exchange alone",
         Cert(),
         Offer::RsaKeyExchangeOnly,
         usual,
         ip,
         3,
         {"TLS handshake with the server", "forward-secret key exchange"}},
        {"its name in the CN alone",
         certificate([](Cert& c) { c.subjectAltName = false; }),
         Offer::Current,
         {"localhost"},
         QStringLiteral("localhost"),
         0,
         {"nomeia localhost apenas no CN (sem subjectAltName)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (windows && (c.exitCode == 0 || !c.certificate.extendedKeyUsage.startsWith("server"))) {
            continue;
        }
        TdsTestServer::Options options;
        options.encryption = TdsTestServer::Encryption::Required;
        options.certificate = c.certificate;
        options.certificateNames = c.names;
        options.tlsOffer = c.offer;
        const TdsTestServer forcing(options);
        QStringList args =
            QStringList{QStringLiteral("status")} + secureConnection(forcing) +
            QStringList{QStringLiteral("--ca-file"), program().shown(forcing.caFile())};
        args[args.indexOf(QStringLiteral("--server")) + 1] = c.server;
        const Result result = run(args, forcing.options().password);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        const QStringList err = Result::lines(result.err);
        const QString shown =
            c.exitCode == 0 ? QString::fromUtf8(result.err) : err.value(err.size() - 1);
        if (windows) {
            EXPECT_TRUE(shown.startsWith(QStringLiteral("quillmark: login failed: The ")))
                << result.describe();
            expectNoCredentialsSent(forcing);
            EXPECT_TRUE(forcing.batches().isEmpty());
            continue;
        }
        for (const QString& part : c.says) {
            EXPECT_TRUE(shown.contains(part)) << part.toStdString() << "\n" << result.describe();
        }
        if (c.exitCode == 0) {
            EXPECT_TRUE(forcing.lastLogin().value("session_encrypted").toBool());
            continue;
        }
        EXPECT_TRUE(shown.startsWith(QStringLiteral("quillmark: login failed: The ")))
            << "the message once, without the log's time or kind: " << shown.toStdString();
        EXPECT_EQ(messages(err).filter(QStringLiteral("EZSQLException: ") + shown.mid(25)).size(),
                  1)
            << "the log holds the same message once: " << result.describe();
        EXPECT_FALSE(shown.contains(QStringLiteral("cannot encrypt"))) << shown.toStdString();
        expectNoCredentialsSent(forcing);
        EXPECT_TRUE(loginsOf(forcing).empty()) << "the handshake's facts need no probe logins";
        EXPECT_TRUE(forcing.batches().isEmpty());
    }
}

// Trusting the certificate skips verifying it (its authority, names, dates and extended key
// usage), not the minimum of the channel and the key: a short RSA key, TLS 1.0 or a key exchange
// without forward secrecy are refused as without trust, with nothing of the login sent; a
// certificate made for client authentication only is taken.
TEST_F(CliProcessTest, UnderTrustTheChannelAndKeyMinimumsStillHold) {
    using Cert = TdsTestServer::Certificate;
    using Offer = TdsTestServer::TlsOffer;
    Cert weak;
    weak.keyBits = 1024;
    Cert clientOnly;
    clientOnly.extendedKeyUsage = "clientAuth";
    const struct {
        const char* name;
        Cert certificate;
        Offer offer;
        int exitCode;
        QStringList says;  // in the last line of standard error
    } cases[] = {
        {"RSA key of 1024 bits", weak, Offer::Current, 3, {"RSA key of 1024 bits", "2048"}},
        {"TLS 1.0 alone", Cert(), Offer::Tls10Only, 3, {"offers no TLS 1.2 or later"}},
        {"RSA key exchange alone",
         Cert(),
         Offer::RsaKeyExchangeOnly,
         3,
         {"forward-secret key exchange"}},
        {"made for client authentication only", clientOnly, Offer::Current, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TdsTestServer::Options options;
        options.encryption = TdsTestServer::Encryption::Required;
        options.certificate = c.certificate;
        options.tlsOffer = c.offer;
        const TdsTestServer forcing(options);
        const Result result =
            run(QStringList{QStringLiteral("status")} + secureConnection(forcing) +
                    QStringList{QStringLiteral("--trust-server-certificate")},
                forcing.options().password);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        EXPECT_TRUE(QString::fromUtf8(result.err).contains(QString::fromUtf8(kTrustLine)))
            << result.describe();
        if (c.exitCode == 0) {
            EXPECT_TRUE(forcing.lastLogin().value("session_encrypted").toBool());
            EXPECT_EQ(forcing.lastLogin().value("user").toString(), forcing.options().user);
            continue;
        }
        const QStringList err = Result::lines(result.err);
        const QString shown = err.value(err.size() - 1);
        EXPECT_TRUE(shown.startsWith(QStringLiteral("quillmark: login failed: The ")))
            << result.describe();
        // The Windows library's TLS tells the program nothing of the handshake.
        for (const QString& part : program().underWine() ? QStringList() : c.says) {
            EXPECT_TRUE(shown.contains(part)) << part.toStdString() << "\n" << result.describe();
        }
        EXPECT_TRUE(loginsOf(forcing).empty()) << "nothing of the login was sent";
        EXPECT_TRUE(forcing.batches().isEmpty());
    }
}

// An authority file that is a FIFO would wait for a writer for ever: it is refused at once.
TEST_F(CliProcessTest, AuthorityFileMustBeARegularFile) {
    if (program().underWine()) {
        GTEST_SKIP() << "no FIFOs on Windows";
    }
    TdsTestServer::Options options;
    options.encryption = TdsTestServer::Encryption::Required;
    const TdsTestServer forcing(options);
    const QString fifo = dir.path(QStringLiteral("authority.fifo"));
    qm::test::makeFifo(fifo);
    const Result result = run(QStringList{QStringLiteral("status")} + secureConnection(forcing) +
                                  QStringList{QStringLiteral("--ca-file"), fifo},
                              forcing.options().password);
    EXPECT_EQ(result.exitCode, 3) << result.describe();
    EXPECT_TRUE(QString::fromUtf8(result.err).contains(QStringLiteral("is not a regular file")))
        << result.describe();
    EXPECT_TRUE(forcing.records().empty()) << "nothing may reach the server";
}

// Whether `bytes` holds nothing but TLS records from its first byte to its last: each a content
// type (20 to 23), a version 3.x, a length and that many bytes.
bool onlyTlsRecords(const QByteArray& bytes) {
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 5) {
            return false;
        }
        const auto type = static_cast<unsigned char>(bytes[pos]);
        if (type < 20 || type > 23 || bytes[pos + 1] != 3) {
            return false;
        }
        pos += 5 + (static_cast<unsigned char>(bytes[pos + 3]) << 8 |
                    static_cast<unsigned char>(bytes[pos + 4]));
    }
    return !bytes.isEmpty() && pos == bytes.size();
}

// Where the library cannot do strict encryption, the refusal comes before anything goes on the
// wire.
TEST_F(CliProcessTest, StrictEncryptionIsRefusedWhereTheLibraryCannotDoIt) {
    if (programLibraryIsAtLeast15()) {
        GTEST_SKIP() << "the program's client library does strict encryption";
    }
    TdsTestServer::Options options;
    options.strict = TdsTestServer::Strict::Forced;
    const TdsTestServer forcing(options);
    const Result result =
        run(QStringList{QStringLiteral("status")} + secureConnection(forcing) +
                QStringList{QStringLiteral("--encrypt"), QStringLiteral("strict"),
                            QStringLiteral("--ca-file"), program().shown(forcing.caFile())},
            forcing.options().password);
    EXPECT_EQ(result.exitCode, 3) << result.describe();
    EXPECT_TRUE(QString::fromUtf8(result.err)
                    .contains(QStringLiteral("Strict encryption (TDS 8.0) needs FreeTDS 1.5")))
        << result.describe();
    EXPECT_TRUE(forcing.records().empty()) << "nothing may reach the server";
}

// Strict encryption (TDS 8.0): TLS from the client's first byte, the pre-login inside it, the
// certificate always checked. Each case against a server that forces it, or one of an older
// kind; on the wire of an accepted login nothing but TLS records goes either way.
TEST_F(CliProcessTest, StrictEncryptionIsTlsFromTheFirstByte) {
    if (!programLibraryIsAtLeast15()) {
        GTEST_SKIP() << "the program's client library has no strict encryption";
    }
    using Strict = TdsTestServer::Strict;
    const QStringList usual{"localhost", "127.0.0.1"};
    struct Case {
        const char* name;
        Strict strict;
        QStringList certificateNames;
        QStringList extra;  // after --ca-file, unless it says otherwise
        bool giveCa;
        int exitCode;
        const char* says;  // in standard error; empty: nothing in particular
        bool anyRecord;    // whether anything may reach the server
    };
    const Case cases[] = {
        {"checked against the authority given", Strict::Forced, usual, {}, true, 0, "", true},
        {"trusted without a check",
         Strict::Forced,
         usual,
         {"--trust-server-certificate"},
         false,
         3,
         "Strict encryption (TDS 8.0) always checks the server's certificate",
         false},
        {"no authority that signed it",
         Strict::Forced,
         usual,
         {},
         false,
         3,
         "not signed by an authority this computer trusts",
         true},
        {"certificate for another name",
         Strict::Forced,
         {"db.example.test"},
         {},
         true,
         3,
         "does not name 127.0.0.1",
         true},
        {"the other name given",
         Strict::Forced,
         {"db.example.test"},
         {"--host-name-in-certificate", "db.example.test"},
         true,
         0,
         "",
         true},
        {"a server without TDS 8.0 (SQL Server 2019)",
         Strict::Off,
         usual,
         {},
         true,
         3,
         "a server without strict encryption (TDS 8.0, before SQL Server 2022)",
         true},
        {"a server that offers it beside TDS 7.x", Strict::Offered, usual, {}, true, 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TdsTestServer::Options options;
        options.strict = c.strict;
        if (c.strict == Strict::Off) {
            options.encryption = TdsTestServer::Encryption::Required;
        }
        options.certificateNames = c.certificateNames;
        const TdsTestServer target(options);
        const test::TdsRelay wire(target, test::TdsRelay::Attack::Capture);
        QStringList args{
            QStringLiteral("status"),    QStringLiteral("--server"),   wire.host(),
            QStringLiteral("--port"),    QString::number(wire.port()), QStringLiteral("--user"),
            target.options().user,       QStringLiteral("--dir"),      dir.path(),
            QStringLiteral("--encrypt"), QStringLiteral("strict")};
        if (c.giveCa) {
            args << QStringLiteral("--ca-file") << program().shown(target.caFile());
        }
        const Result result = run(args + c.extra, target.options().password);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        EXPECT_TRUE(QString::fromUtf8(result.err).contains(QString::fromUtf8(c.says)))
            << result.describe();
        if (!c.anyRecord) {
            EXPECT_TRUE(target.records().empty()) << "nothing may reach the server";
            EXPECT_TRUE(wire.fromClient(1).isEmpty()) << "nothing may leave";
            continue;
        }
        // Every connection, the program's probes among them, starts with a TLS handshake.
        EXPECT_FALSE(wire.fromClient(1).isEmpty());
        for (int n = 1; !wire.fromClient(n).isEmpty(); ++n) {
            EXPECT_EQ(wire.fromClient(n).left(1), QByteArray("\x16")) << "connection " << n;
        }
        if (c.exitCode != 0) {
            expectNoCredentialsSent(target);
            EXPECT_TRUE(target.batches().isEmpty());
            continue;
        }
        const QJsonObject login = target.lastLogin();
        EXPECT_TRUE(login.value("accepted").toBool());
        EXPECT_TRUE(login.value("session_encrypted").toBool());
        const std::vector<QJsonObject> tls = target.records(QStringLiteral("tls"));
        ASSERT_EQ(tls.size(), 1u);
        EXPECT_EQ(tls[0].value("alpn").toString(), QStringLiteral("tds/8.0"));
        EXPECT_EQ(tls[0].value("protocol").toString(), QStringLiteral("TLSv1.3"));
        const std::vector<QJsonObject> prelogins = target.records(QStringLiteral("prelogin"));
        ASSERT_EQ(prelogins.size(), 1u);
        EXPECT_TRUE(prelogins[0].value("tds8").toBool()) << "the pre-login went inside TLS";
        EXPECT_TRUE(onlyTlsRecords(wire.fromClient(1)))
            << wire.fromClient(1).left(64).toHex().toStdString();
        EXPECT_TRUE(onlyTlsRecords(wire.fromServer(1)))
            << wire.fromServer(1).left(64).toHex().toStdString();
        EXPECT_FALSE(wire.fromClient(1).contains(target.options().user.toUtf8()));
    }
}

// A server that forces strict encryption ends the connection of a TDS 7.x client (its
// pre-login in clear), before any login; the program says what the server may want.
TEST_F(CliProcessTest, ServerForcingStrictEncryptionRefusesATds7Client) {
    TdsTestServer::Options options;
    options.strict = TdsTestServer::Strict::Forced;
    const TdsTestServer forcing(options);
    const Result result =
        run(QStringList{QStringLiteral("status")} + secureConnection(forcing) +
                QStringList{QStringLiteral("--ca-file"), program().shown(forcing.caFile())},
            forcing.options().password);
    EXPECT_EQ(result.exitCode, 3) << result.describe();
    EXPECT_TRUE(QString::fromUtf8(result.err)
                    .contains(QStringLiteral("a server that forces strict encryption (TDS 8.0) "
                                             "ends the connection of any client that does not "
                                             "use it")))
        << result.describe();
    EXPECT_TRUE(loginsOf(forcing).empty());
    const std::vector<QJsonObject> prelogins = forcing.records(QStringLiteral("prelogin"));
    ASSERT_FALSE(prelogins.empty());
    for (const QJsonObject& p : prelogins) {
        EXPECT_EQ(p.value("follows").toString(), QStringLiteral("refused"));
        EXPECT_FALSE(p.value("tds8").toBool());
    }
}

constexpr auto kPlainSessionLine = "Atenção, a sessão não é criptografada: ";

bool logHasLineStarting(const Result& result, const QString& start) {
    for (const QString& line : messages(Result::lines(result.out + result.err))) {
        if (line.startsWith(start)) {
            return true;
        }
    }
    return false;
}

// A server that encrypts when asked (SQL Server's default with a certificate), reached directly
// or through a man in the middle who turns the client's ENCRYPT_ON into ENCRYPT_OFF: the server
// then encrypts the login alone. Only optional encryption goes on with such a session, and says
// so; otherwise it is closed before its first batch.
TEST_F(CliProcessTest, SessionEncryptedForTheLoginOnlyIsRefusedUnlessOptional) {
    TdsTestServer::Options options;
    options.encryption = TdsTestServer::Encryption::Off;
    const TdsTestServer target(options);
    const test::TdsRelay relay(target, test::TdsRelay::Attack::EncryptionOff);
    const QStringList toRelay{QStringLiteral("--server"), relay.host(), QStringLiteral("--port"),
                              QString::number(relay.port())};
    const QStringList toServer{QStringLiteral("--server"), target.host(), QStringLiteral("--port"),
                               QString::number(target.port())};
    const QStringList ca{QStringLiteral("--ca-file"), program().shown(target.caFile())};
    const QStringList trust{QStringLiteral("--trust-server-certificate")};
    const QStringList optional{QStringLiteral("--encrypt"), QStringLiteral("optional")};
    struct Case {
        const char* name;
        QStringList args;
        int clientSent;  // the ENCRYPTION value the server received
        bool wholeSession;
        int exitCode;
    };
    const Case cases[] = {
        {"direct, mandatory", toServer + ca, 1, true, 0},
        {"flipped, mandatory", toRelay + ca, 0, false, 3},
        {"flipped, mandatory, certificate trusted", toRelay + trust, 0, false, 3},
        {"flipped, optional", toRelay + ca + optional, 0, false, 0},
        {"direct, optional", toServer + ca + optional, 0, false, 0},
    };
    int connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result =
            run(QStringList{QStringLiteral("status"), QStringLiteral("--user"),
                            target.options().user, QStringLiteral("--dir"), dir.path()} +
                    c.args,
                target.options().password);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        const std::vector<QJsonObject> prelogins = target.records(QStringLiteral("prelogin"));
        const std::vector<QJsonObject> logins = target.records(QStringLiteral("login"));
        ASSERT_EQ(prelogins.size(), static_cast<size_t>(connections + 1)) << result.describe();
        ASSERT_EQ(logins.size(), static_cast<size_t>(connections + 1)) << result.describe();
        const QJsonObject& login = logins.back();
        const int conn = login.value("conn").toInt();
        ++connections;
        EXPECT_EQ(prelogins.back().value("client_encryption").toInt(), c.clientSent);
        EXPECT_TRUE(login.value("login_encrypted").toBool()) << "the password in clear";
        EXPECT_EQ(login.value("session_encrypted").toBool(), c.wholeSession);
        const QString all = QString::fromUtf8(result.out + result.err);
        EXPECT_EQ(logHasLineStarting(result, QString::fromUtf8(kPlainSessionLine)),
                  !c.wholeSession && c.exitCode == 0)
            << result.describe();
        if (c.exitCode != 0) {
            EXPECT_TRUE(
                all.contains(QStringLiteral("encrypted only the login and not the "
                                            "session")))
                << result.describe();
            EXPECT_EQ(target.requestCount(conn), 0) << "a batch crossed in clear";
        } else {
            EXPECT_GT(target.requestCount(conn), 0);
        }
    }
}

// A server that accepts the connection and never answers, or a link dropped when the TLS
// handshake starts: the login, probes included, ends within its time-out and says what
// happened, never that the server cannot encrypt.
TEST_F(CliProcessTest, SilentOrDroppedServerIsReportedAsSuchWithinTheLoginTimeOut) {
    TdsTestServer::Options options;
    options.encryption = TdsTestServer::Encryption::Required;
    TdsTestServer silent(options);
    silent.suspend();
    const TdsTestServer target(options);
    const test::TdsRelay dropping(target, test::TdsRelay::Attack::DropAtHandshake);
    const test::TdsRelay resetting(target, test::TdsRelay::Attack::ResetAtHandshake);
    struct Case {
        const char* name;
        int port;
        const char* says;
    };
    const Case cases[] = {
        {"never answers", silent.port(), "did not answer the login within 10 seconds"},
        {"dropped at the TLS handshake", dropping.port(), "was lost during the login"},
        {"reset at the TLS handshake", resetting.port(), "was lost during the login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A reset leaves the library nothing but "connection failed"; only the handshake's own
        // end tells it apart, which this system's TLS library shows and the Windows build's not.
        if (program().underWine() && c.port == resetting.port()) {
            continue;
        }
        QElapsedTimer clock;
        clock.start();
        const Result result =
            run({QStringLiteral("status"), QStringLiteral("--server"), QStringLiteral("127.0.0.1"),
                 QStringLiteral("--port"), QString::number(c.port), QStringLiteral("--user"),
                 options.user, QStringLiteral("--dir"), dir.path()},
                options.password);
        const qint64 took = clock.elapsed();
        EXPECT_EQ(result.exitCode, 3) << result.describe();
        const QString all = QString::fromUtf8(result.out + result.err);
        EXPECT_TRUE(all.contains(QString::fromUtf8(c.says))) << result.describe();
        EXPECT_FALSE(all.contains(QStringLiteral("cannot encrypt"))) << result.describe();
        EXPECT_FALSE(all.contains(QStringLiteral("optional"))) << result.describe();
        // The login's own time-out and the program's start, with room for a loaded machine;
        // one more probe's time-out would pass it.
        EXPECT_LT(took, 18000) << "the login outlasted its time-out";
    }
    silent.resume();
    EXPECT_TRUE(target.records(QStringLiteral("login")).empty()) << "a login through the drop";
}

}  // namespace
}  // namespace qm
