#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>

#include <QJsonDocument>
#include <QJsonObject>

#include "RecordingWindowOps.h"
#include "SessionTarget.h"
#include "common/Error.h"
#include "common/RunLog.h"
#include "runner/ScriptRunner.h"
#include "session/connection/Connection.h"
#include "console/LoginToggle.h"
#include "session/connection/Query.h"
#include "session/tracking/TrackingStore.h"

namespace qm::test {
namespace {

const QString Stamp = "2024-05-06 07:08:09 -> ";

// The main window's parts that the login button works on.
class LoginToggleTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        tQuillmark.setScript(TrackingStore::bootstrapScript());
        window.operatorInputs = {host,     QString::number(port), 0, user,
                                 password, optionalEncryption()};
    }

    void click() { loginToggle(ctx); }

    // The line an optional login logs first when the session is not encrypted end to end: the
    // local server offers no encryption; a real one may encrypt the whole session.
    QStringList plainSessionLines() const {
        const QString plain =
            Stamp +
            "Atenção, a sessão não é criptografada: o servidor (ou algo entre ele e este "
            "computador) não cifrou a sessão inteira, e os lotes e os seus resultados trafegam "
            "sem proteção !";
        return local() || logLines().contains(plain) ? QStringList{plain} : QStringList{};
    }

    QStringList logLines() const { return memo.lines(); }

    RecordingWindowOps window;
    MemoryLines memo;
    RunLog log{memo, [] { return QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9)); }};
    Connection DBConn;
    ScriptRunner tQuillmark{&DBConn};
    Query qry1{DBConn};
    TrackingStore store{qry1};
    int32_t DbPatchVersion = -1;
    LoginContext ctx{window, log, DBConn, tQuillmark, store, DbPatchVersion};
};
QM_SESSION_TARGETS(LoginToggleTest);

// What the handler leaves behind when it stopped before or at the connect.
void expectLoggedOut(const RecordingWindowOps& window, const Connection& conn) {
    EXPECT_EQ(window.loginFlagValue, 0);
    EXPECT_FALSE(window.patchEnabled);
    EXPECT_FALSE(window.loginCursorBusy);
    EXPECT_FALSE(conn.connected());
}

TEST_P(LoginToggleTest, UnusableInputsAreRefusedWithOneLine) {
    QM_REQUIRE_LOCAL_SERVER();
    const struct {
        int authIndex;
        QString server;
        QString port;
        QString line;
    } cases[] = {
        {-1, host, "1433", "Atenção, escolha o método de autenticação !"},
        {0, "", "1433", "Atenção, digite o nome ou IP do servidor !"},
        {1, "", "1433", "Atenção, digite o nome ou IP do servidor !"},
        {0, host, "", "Atenção, porta do SQL Server inválida !"},
        {0, host, "   ", "Atenção, porta do SQL Server inválida !"},
        {0, host, "1433 ", "Atenção, porta do SQL Server inválida !"},
        {0, host, "14x3", "Atenção, porta do SQL Server inválida !"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.toStdString() + " / port '" + c.port.toStdString() + "'");
        log.AddLog("from an earlier run");
        window.operatorInputs = {c.server, c.port,   c.authIndex,
                                 user,     password, optionalEncryption()};
        click();
        EXPECT_EQ(logLines(), QStringList{Stamp + c.line});
        expectLoggedOut(window, DBConn);
    }
    EXPECT_TRUE(server->lastLogin().isEmpty()) << "nothing was sent to the server";
}

TEST_P(LoginToggleTest, PortTextFollowsTheVersionNumberRule) {
    QM_REQUIRE_LOCAL_SERVER();
    const QString n = QString::number(port);
    const QString hex = QString::number(port, 16);
    for (const QString& text : {n, " " + n, "\t" + n, "+" + n, "$" + hex, "0x" + hex.toUpper()}) {
        SCOPED_TRACE(text.toStdString());
        window.operatorInputs.port = text;
        click();
        EXPECT_EQ(DBConn.Port, port);
        EXPECT_EQ(window.loginFlagValue, 1);
        click();  // logout
        EXPECT_EQ(window.loginFlagValue, 0);
    }
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name)) {
        qputenv(name, value);
    }
    ~ScopedEnv() {
        if (m_had) {
            qputenv(m_name, m_old);
        } else {
            qunsetenv(m_name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// Port 0 gives the library the host alone, so the library's own default port applies: TDSPORT,
// pointed at the test server, is ignored and named in the log, and the login does not go there.
TEST_P(LoginToggleTest, PortZeroOpensTheHostAlone) {
    QM_REQUIRE_LOCAL_SERVER();
    ScopedEnv tdsPort("TDSPORT", QByteArray::number(port));
    log.AddLog("from an earlier run");
    window.operatorInputs.port = "0";
    click();
    EXPECT_EQ(DBConn.Port, 0);
    ASSERT_FALSE(logLines().isEmpty());
    EXPECT_EQ(logLines()[0], Stamp +
                                 "Atenção, a variável de ambiente TDSPORT foi ignorada: a "
                                 "biblioteca cliente usa apenas as configurações do programa !");
    EXPECT_TRUE(server->records("login").empty()) << "the login went to TDSPORT";
    EXPECT_FALSE(qEnvironmentVariableIsSet("TDSPORT"));
    if (window.loginFlagValue != 0) {
        click();  // something of this machine's own answered on the default port
    }
}

TEST_P(LoginToggleTest, LoginRunsTheBootstrapThenLogoutCloses) {
    click();
    QStringList expected = plainSessionLines();
    expected << Stamp << Stamp + "Verificando a tabela tQuillmark !!!" << Stamp + "Login OK!";
    if (!local() && DbPatchVersion != 0) {
        // A real server may already hold recorded versions; the local one starts empty.
        expected << Stamp + "Versão do patch do banco de dados: " + QString::number(DbPatchVersion);
    }
    EXPECT_EQ(logLines(), expected);
    EXPECT_EQ(window.loginCaption, "Logout");
    EXPECT_EQ(window.loginFlagValue, 1);
    EXPECT_TRUE(window.patchEnabled);
    EXPECT_FALSE(window.loginCursorBusy);
    if (local()) {
        EXPECT_EQ(DbPatchVersion, 0);
    }
    EXPECT_EQ(window.showLogPageCount, 1);
    EXPECT_EQ(window.catchUpCount, 1);
    EXPECT_TRUE(DBConn.connected());

    click();
    EXPECT_EQ(logLines().last(), Stamp + "Logout OK!");
    EXPECT_EQ(logLines().size(), expected.size() + 1) << "logout keeps the log";
    EXPECT_EQ(window.loginCaption, "Login");
    EXPECT_EQ(window.loginFlagValue, 0);
    EXPECT_FALSE(window.patchEnabled);
    EXPECT_FALSE(DBConn.connected());
}

// Sets up its own newest version row and takes it away again, so it runs on a shared server.
TEST_P(LoginToggleTest, RecordedVersionIsShownAtLogin) {
    const int32_t version = 2147000311;
    auto execute = [&](const QString& sql) {
        qry1.clearSQL();
        qry1.addSQL(sql);
        qry1.ExecSQL();
    };
    click();
    ASSERT_EQ(window.loginFlagValue, 1);
    execute(QStringLiteral("insert into [dbVantorel].[dbo].[tPatchVer] (patchver) values (%1)")
                .arg(version));
    click();
    click();
    EXPECT_EQ(DbPatchVersion, version);
    QStringList expected = plainSessionLines();
    expected << Stamp << Stamp + "Verificando a tabela tQuillmark !!!" << Stamp + "Login OK!"
             << Stamp + "Versão do patch do banco de dados: " + QString::number(version);
    EXPECT_EQ(logLines(), expected);
    execute(QStringLiteral("delete from [dbVantorel].[dbo].[tPatchVer] where patchver = %1")
                .arg(version));
}

TEST_P(LoginToggleTest, ConnectFailureIsLoggedAsTheErrorsTextForm) {
    window.operatorInputs.password = "wrong-" + password;
    log.AddLog("from an earlier run");
    click();
    ASSERT_FALSE(logLines().isEmpty());
    EXPECT_TRUE(logLines()[0].startsWith(Stamp + "EZSQLException: "))
        << logLines()[0].toStdString();
    EXPECT_TRUE(logLines().join("\r\n").contains("Login failed for user '" + user + "'."));
    for (const QString& line : logLines().mid(1)) {
        EXPECT_FALSE(line.startsWith(Stamp)) << "one log entry: " << line.toStdString();
    }
    expectLoggedOut(window, DBConn);
    EXPECT_EQ(window.loginCaption, "");
}

TEST_P(LoginToggleTest, FailedBootstrapLeavesTheSessionOpenUntilTheNextClick) {
    QM_REQUIRE_LOCAL_SERVER();
    tQuillmark.setScript({"RAISERROR('no tables for you', 16, 1)"});
    try {
        click();
        ADD_FAILURE() << "the bootstrap failure must leave the handler";
    } catch (const DatabaseError& e) {
        EXPECT_TRUE(e.message().endsWith("no tables for you"));
    }
    EXPECT_EQ(window.loginFlagValue, 0);
    EXPECT_FALSE(window.patchEnabled);
    EXPECT_FALSE(window.loginCursorBusy);
    EXPECT_TRUE(DBConn.connected());

    tQuillmark.setScript(TrackingStore::bootstrapScript());
    click();
    EXPECT_EQ(window.loginFlagValue, 1);
    int logins = 0;
    QStringList firstSession;
    for (const QJsonObject& r : server->records()) {
        logins += r.value("event").toString() == "login";
        if (r.value("conn").toInt() == 1 && r.value("event").toString() == "batch") {
            firstSession << r.value("text").toString();
        }
    }
    EXPECT_EQ(logins, 2);
    EXPECT_EQ(firstSession.last(), "if @@trancount > 0 rollback") << "the old session was closed";
}

TEST_P(LoginToggleTest, WindowsAuthenticationSendsNoUserAndNoPassword) {
    QM_REQUIRE_LOCAL_SERVER();
    DBConn.Password = "earlier";
    window.operatorInputs = {host,    QString::number(port), 1, "PC\\joe",
                             "typed", optionalEncryption()};
    click();
    EXPECT_EQ(DBConn.Properties, QStringList{"Trusted=yes"});
    EXPECT_EQ(DBConn.User, "PC\\joe");
    EXPECT_NE(DBConn.Password, "typed") << "the password box is ignored";
    // Without a Kerberos ticket the client library gives up before sending a login record.
    for (const QJsonObject& r : server->records()) {
        EXPECT_NE(r.value("event").toString(), "batch");
        if (r.value("event").toString() == "login") {
            EXPECT_TRUE(r.value("integrated").toBool());
            EXPECT_FALSE(r.value("password_sent").toBool());
            EXPECT_NE(r.value("user").toString(), "PC\\joe");
        }
    }
    if (window.loginFlagValue == 0) {
        ASSERT_FALSE(logLines().isEmpty());
        EXPECT_TRUE(logLines()[0].startsWith(Stamp + "EZSQLException: DBError : ["));
        expectLoggedOut(window, DBConn);
    }

    window.operatorInputs = {host, QString::number(port), 0, user, password, optionalEncryption()};
    click();
    EXPECT_TRUE(DBConn.Properties.isEmpty()) << "Trusted=yes only for Windows logins";
    EXPECT_EQ(window.loginFlagValue, 1);
    EXPECT_EQ(server->lastLogin().value("user").toString(), user);
    EXPECT_FALSE(server->lastLogin().value("integrated").toBool());
    EXPECT_TRUE(DBConn.Password.isEmpty()) << "the connection's copy is wiped after the login";
}

// Through a man in the middle who turns ENCRYPT_ON into ENCRYPT_OFF, a server that encrypts
// when asked encrypts the login alone. Mandatory encryption, certificate trusted or not, closes
// that session before its first batch and logs why in one line; optional encryption goes on
// and logs that the session is not encrypted.
TEST_P(LoginToggleTest, SessionEncryptedForTheLoginOnly) {
    QM_REQUIRE_LOCAL_SERVER();
    TdsTestServer::Options options;
    options.encryption = TdsTestServer::Encryption::Off;
    const TdsTestServer target(options);
    const TdsRelay relay(target, TdsRelay::Attack::EncryptionOff);
    LoginSecurity checked;
    checked.caFile = target.caFile();
    LoginSecurity trusted;
    trusted.trustServerCertificate = true;
    LoginSecurity optional = checked;
    optional.encryption = Encryption::Optional;
    const struct {
        const char* name;
        LoginSecurity security;
        bool loggedIn;
        const char* line;  // a log line starting so
    } cases[] = {
        {"mandatory", checked, false, "EZSQLException: The server 127.0.0.1:"},
        {"mandatory, trusted", trusted, false, "EZSQLException: The server 127.0.0.1:"},
        {"optional", optional, true, "Atenção, a sessão não é criptografada: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window.operatorInputs = {relay.host(),          QString::number(relay.port()), 0,
                                 target.options().user, target.options().password,     c.security};
        click();
        const QString all = logLines().join('\n');
        EXPECT_EQ(window.loginFlagValue, c.loggedIn ? 1 : 0) << all.toStdString();
        EXPECT_TRUE(all.contains(Stamp + c.line)) << all.toStdString();
        const QJsonObject login = target.lastLogin();
        EXPECT_TRUE(login.value("login_encrypted").toBool());
        EXPECT_FALSE(login.value("session_encrypted").toBool());
        const int requests = target.requestCount(login.value("conn").toInt());
        if (c.loggedIn) {
            EXPECT_GT(requests, 0);
            click();  // logout
        } else {
            EXPECT_TRUE(all.contains("encrypted only the login and not the session"))
                << all.toStdString();
            EXPECT_EQ(requests, 0) << "a batch crossed in clear";
            expectLoggedOut(window, DBConn);
        }
    }
}

// Captures what the process writes to stdout and stderr.
class OutputCapture {
public:
    OutputCapture() {
        fflush(nullptr);
        m_file = std::tmpfile();
        for (int fd : {1, 2}) {
            m_saved[fd - 1] = dup(fd);
            dup2(fileno(m_file), fd);
        }
    }
    QByteArray finish() {
        fflush(nullptr);
        for (int fd : {1, 2}) {
            dup2(m_saved[fd - 1], fd);
            close(m_saved[fd - 1]);
        }
        QByteArray out;
        std::rewind(m_file);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, m_file)) > 0;) {
            out.append(buf, static_cast<qsizetype>(n));
        }
        std::fclose(m_file);
        return out;
    }

private:
    FILE* m_file = nullptr;
    int m_saved[2] = {-1, -1};
};

TEST_P(LoginToggleTest, ThePasswordNeverShows) {
    QM_REQUIRE_LOCAL_SERVER();
    const QString secret = "Zebra-Secret-91";
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"refused login", [&] { window.operatorInputs.password = secret; }},
        {"server gone",
         [&] {
             window.operatorInputs.password = secret;
             window.operatorInputs.port = QString::number(closedPort());
         }},
        {"bootstrap fails after a good login",
         [&] {
             server->stop();
             TdsTestServer::Options o;
             o.password = secret;
             server = std::make_unique<TdsTestServer>(o);
             window.operatorInputs.port = QString::number(server->port());
             window.operatorInputs.password = secret;
             tQuillmark.setScript({"RAISERROR('bootstrap refused', 16, 1)"});
         }},
    };
    QTemporaryDir appDir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        OutputCapture capture;
        QString escaped;
        try {
            click();
        } catch (const Error& e) {
            escaped = e.text() + QString::fromUtf8(e.what());
        }
        const QByteArray output = capture.finish();
        EXPECT_FALSE(logLines().join('\n').contains(secret));
        EXPECT_FALSE(escaped.contains(secret));
        EXPECT_FALSE(output.contains(secret.toUtf8()));
        QFile saved(log.SaveLog(appDir.path() + "/", host));
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_FALSE(saved.readAll().contains(secret.toUtf8()));
        EXPECT_FALSE(logLines().isEmpty() && escaped.isEmpty()) << "the failure was reported";
    }
}

}  // namespace
}  // namespace qm::test
