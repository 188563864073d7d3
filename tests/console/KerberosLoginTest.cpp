// Windows authentication from Linux: the real client library gets a Kerberos ticket from the
// test's own KDC and the test server verifies it with its service principal's keytab.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonObject>
#include <QThread>
#include <functional>

#include "KerberosRealm.h"
#include "RecordingWindowOps.h"
#include "TdsTestServer.h"
#include "common/RunLog.h"
#include "common/TextLines.h"
#include "runner/ScriptRunner.h"
#include "session/connection/Connection.h"
#include "console/LoginToggle.h"
#include "session/connection/Query.h"
#include "session/tracking/TrackingStore.h"

namespace qm::test {
namespace {

const QString Stamp = "2024-05-06 07:08:09 -> ";
const QString Untrusted =
    "Login failed. The login is from an untrusted domain and cannot be used with Integrated "
    "authentication.";

std::vector<QJsonObject> events(const TdsTestServer& server, const QString& name) {
    return server.records(name);
}

class KerberosLoginTest : public ::testing::Test {
protected:
    // The test server verifying with the realm's keytab, its principal MSSQLSvc/<spnHost>:port
    // registered once the port is known. alice has a key in the server's realm, bob elsewhere.
    void start(QStringList windowsLogins = {}, const QString& spnHost = "127.0.0.1") {
        TdsTestServer::Options o;
        o.kerberosKeytab = realm.serverKeytab();
        o.environment = realm.environment();
        o.windowsLogins = std::move(windowsLogins);
        server = std::make_unique<TdsTestServer>(o);
        principal = QStringLiteral("MSSQLSvc/%1:%2").arg(spnHost).arg(server->port());
        realm.addService(principal, realm.serverKeytab());
    }

    // A Windows login from the window, with the user box as the window fills it.
    void clickLogin(const QString& host = "127.0.0.1") {
        window.operatorInputs = {
            host, QString::number(server->port()), 1, "PC01\\op1", "ignored", optionalEncryption()};
        loginToggle(ctx);
    }

    QStringList logLines() const { return memo.lines(); }

    KerberosRealm realm;
    ScopedEnvironment clientEnvironment{realm.environment()};
    std::unique_ptr<TdsTestServer> server;
    QString principal;
    RecordingWindowOps window;
    MemoryLines memo;
    RunLog log{memo, [] { return QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9)); }};
    Connection DBConn;
    ScriptRunner tQuillmark{&DBConn};
    Query qry1{DBConn};
    TrackingStore store{qry1};
    int32_t DbPatchVersion = -1;
    LoginContext ctx{window, log, DBConn, tQuillmark, store, DbPatchVersion};

    void SetUp() override {
        tQuillmark.setScript(TrackingStore::bootstrapScript());
        realm.addUser("alice");
        realm.addUser("bob", KerberosRealm::OtherRealm);
    }
};

// The library asks for MSSQLSvc/<host as typed>:<port>; the server has the principal for it.
TEST_F(KerberosLoginTest, TicketOfTheServersRealmLogsInAsTheVerifiedAccount) {
    for (const QString host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host.toStdString());
        server.reset();
        start({}, host);
        realm.kinit("alice");
        clickLogin(host);

        ASSERT_EQ(window.loginFlagValue, 1) << logLines().join('\n').toStdString();
        const QJsonObject login = server->lastLogin();
        EXPECT_TRUE(login.value("verified").toBool());
        EXPECT_EQ(login.value("mechanism").toString(), "kerberos");
        EXPECT_FALSE(login.value("password_sent").toBool());
        EXPECT_EQ(login.value("user").toString(), "QUILLMARK\\alice");
        // The log reports the server's view; the user box keeps what the window put there.
        EXPECT_TRUE(logLines().contains(Stamp + "Usuário no servidor: QUILLMARK\\alice"))
            << logLines().join('\n').toStdString();
        EXPECT_EQ(DBConn.User, "PC01\\op1");
        EXPECT_TRUE(server->batches().contains("select SUSER_SNAME() as login_name"));
        EXPECT_TRUE(events(*server, "errorlog").empty());

        loginToggle(ctx);  // logout
        EXPECT_FALSE(DBConn.connected());
    }
}

enum class Advice { None, NeedsTicket, NotVerified };

struct Refusal {
    const char* name;
    std::function<void(KerberosRealm&, const QString& principal)> prepare;
    QString host = "127.0.0.1";    // as typed; the server's principal is for 127.0.0.1
    QStringList windowsLogins{};   // empty: every verified account has a login
    bool loginSent = false;        // the library sent a login record (it had a ticket to send)
    QString serverMessage{};       // what the server answered; empty: nothing
    bool handshakeFailed = false;  // the server's error log got 17806
    QString kerberosSays{};        // the Kerberos library's reason, when no login went out
    Advice advice = Advice::NeedsTicket;
};

void withAlice(KerberosRealm& r, const QString&) {
    r.kinit("alice");
}

TEST_F(KerberosLoginTest, LoginsTheServerCannotVerifyAreRefusedSayingWhatToDo) {
    const std::vector<Refusal> cases = {
        {.name = "no ticket",
         .prepare = [](KerberosRealm&, const QString&) {},
         .kerberosSays = "Kerberos: No Kerberos credentials available (default cache: FILE:"},
        {.name = "expired ticket",
         .prepare =
             [](KerberosRealm& r, const QString&) {
                 r.kinit("alice", KerberosRealm::Realm, "2s");
                 QThread::sleep(5);  // past its end and the allowed clock skew
             },
         .kerberosSays = "Kerberos: Ticket expired"},
        {.name = "ticket of another realm",
         .prepare = [](KerberosRealm& r,
                       const QString&) { r.kinit("bob", KerberosRealm::OtherRealm); },
         .kerberosSays =
             "Kerberos: Server krbtgt/QUILLMARK.TEST@ELSEWHERE.TEST not found in Kerberos "
             "database"},
        {.name = "server reached by a name it has no principal for",
         .prepare = withAlice,
         .host = "localhost",
         .kerberosSays = "Kerberos: Server MSSQLSvc/localhost:"},
        {.name = "server keytab out of date",
         .prepare =
             [](KerberosRealm& r, const QString& spn) {
                 r.kinit("alice");
                 r.changeKey(spn);
             },
         .loginSent = true,
         .serverMessage = Untrusted,
         .handshakeFailed = true,
         .advice = Advice::NotVerified},
        {.name = "verified account without a login",
         .prepare = withAlice,
         .windowsLogins = {"QUILLMARK\\carol"},
         .loginSent = true,
         .serverMessage = "Login failed for user 'QUILLMARK\\alice'.",
         .advice = Advice::None},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        realm.destroyTickets();
        start(c.windowsLogins);
        c.prepare(realm, principal);
        clickLogin(c.host);

        EXPECT_EQ(window.loginFlagValue, 0);
        EXPECT_FALSE(DBConn.connected());
        const QStringList lines = logLines();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines[0].startsWith(Stamp + "EZSQLException: DBError : ["))
            << lines[0].toStdString();
        const QString all = lines.join('\n');
        EXPECT_TRUE(all.contains("Adaptive Server connection failed (" + c.host + ":"))
            << all.toStdString();
        if (c.serverMessage.isEmpty()) {
            ASSERT_EQ(lines.size(), 3) << all.toStdString();
            EXPECT_TRUE(lines[1].startsWith(c.kerberosSays)) << lines[1].toStdString();
        } else {
            EXPECT_TRUE(lines.contains(c.serverMessage)) << all.toStdString();
        }
        const QString asked = QStringLiteral("MSSQLSvc/%1:%2").arg(c.host).arg(server->port());
        switch (c.advice) {
            case Advice::None:
                EXPECT_FALSE(all.contains("Kerberos ticket")) << all.toStdString();
                break;
            case Advice::NeedsTicket:
                EXPECT_EQ(lines.last(),
                          "Windows Autentication needs a Kerberos ticket for the "
                          "server's principal " +
                              asked +
                              ": log on with a domain account (on Linux: kinit "
                              "user@REALM) and check with klist that the ticket "
                              "has not expired and comes from the server's realm "
                              "or one it trusts");
                break;
            case Advice::NotVerified:
                EXPECT_TRUE(
                    lines.last().startsWith("The server could not verify the Kerberos "
                                            "ticket for " +
                                            asked + ": "))
                    << lines.last().toStdString();
                break;
        }

        const std::vector<QJsonObject> logins = events(*server, "login");
        ASSERT_EQ(logins.size(), c.loginSent ? 1U : 0U);
        if (c.loginSent) {
            EXPECT_FALSE(logins[0].value("accepted").toBool());
            EXPECT_TRUE(logins[0].value("integrated").toBool());
        }
        const std::vector<QJsonObject> logged = events(*server, "errorlog");
        EXPECT_EQ(logged.size(), c.handshakeFailed ? 1U : 0U);
        if (c.handshakeFailed && !logged.empty()) {
            EXPECT_EQ(logged[0].value("number").toInt(), 17806);
        }
        EXPECT_TRUE(server->batches().isEmpty());
    }
}

}  // namespace
}  // namespace qm::test
