#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>

#include "TdsTestServer.h"

namespace qm::test {
namespace {

// Runs FreeTDS's tsql against the server; returns its standard output.
QString runTsql(const TdsTestServer& server, const QString& user, const QString& password,
                const QByteArray& script) {
    QProcess tsql;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TDSVER", "7.4");
    tsql.setProcessEnvironment(env);
    tsql.start("tsql", {"-H", server.host(), "-p", QString::number(server.port()), "-U", user, "-P",
                        password});
    tsql.write(script + "\nexit\n");
    tsql.closeWriteChannel();
    EXPECT_TRUE(tsql.waitForFinished(30000));
    return QString::fromUtf8(tsql.readAllStandardOutput() + tsql.readAllStandardError());
}

TEST(TdsTestServer, RecordsLoginsAndBatchesOfARealClient) {
    TdsTestServer server;
    ASSERT_GT(server.port(), 0);
    const QString out =
        runTsql(server, "quillmark", "Qm-test-7", "select N'caf\xc3\xa9' as x\ngo\nprint 'p'\ngo");
    EXPECT_TRUE(out.contains(QString::fromUtf8("caf\xc3\xa9"))) << out.toStdString();
    EXPECT_EQ(server.lastLogin().value("user").toString(), "quillmark");
    EXPECT_TRUE(server.lastLogin().value("accepted").toBool());
    EXPECT_EQ(server.batches(),
              QStringList({QString::fromUtf8("select N'caf\xc3\xa9' as x\n"), "print 'p'\n"}));
}

TEST(TdsTestServer, OptionsReachTheServer) {
    TdsTestServer::Options options;
    options.user = "other";
    options.password = "S3cret!";
    options.databases = {"master", "elsewhere"};
    TdsTestServer server(options);
    runTsql(server, "quillmark", "Qm-test-7", "select 1\ngo");
    EXPECT_FALSE(server.lastLogin().value("accepted").toBool());
    const QString out =
        runTsql(server, "other", "S3cret!", "use elsewhere\ngo\nuse dbVantorel\ngo");
    EXPECT_TRUE(server.lastLogin().value("accepted").toBool());
    EXPECT_TRUE(out.contains("Database 'dbVantorel' does not exist")) << out.toStdString();
}

TEST(TdsTestServer, EncryptionSettingReachesTheServerWithACertificate) {
    struct {
        TdsTestServer::Encryption setting;
        bool loginEncrypted;
        bool sessionEncrypted;
    } const cases[] = {{TdsTestServer::Encryption::NotSupported, false, false},
                       {TdsTestServer::Encryption::Off, true, false},
                       {TdsTestServer::Encryption::Required, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.setting));
        TdsTestServer::Options options;
        options.encryption = c.setting;
        TdsTestServer server(options);
        const QString out = runTsql(server, "quillmark", "Qm-test-7", "select 40 + 2\ngo");
        EXPECT_TRUE(out.contains("42")) << out.toStdString();
        const QJsonObject login = server.lastLogin();
        EXPECT_EQ(login.value("login_encrypted").toBool(), c.loginEncrypted);
        EXPECT_EQ(login.value("session_encrypted").toBool(), c.sessionEncrypted);
    }
}

TEST(TdsTestServer, DelaysRepliesAndCountsEachConnectionsRequests) {
    TdsTestServer::Options options;
    options.replyDelayMs = 150;
    TdsTestServer server(options);
    QElapsedTimer timer;
    timer.start();
    runTsql(server, "quillmark", "Qm-test-7", "select 1\ngo\nselect 2 select 3\ngo");
    // Pre-login, login and two batches: four replies, each held back.
    EXPECT_GE(timer.elapsed(), 4 * 150);
    const int first = server.lastLogin().value("conn").toInt();
    runTsql(server, "quillmark", "Qm-test-7", "select 4\ngo");
    const int second = server.lastLogin().value("conn").toInt();
    EXPECT_NE(first, second);
    EXPECT_EQ(server.requestCount(first), 2);
    EXPECT_EQ(server.requestCount(second), 1);
    EXPECT_EQ(server.requestCount(second + 1), 0);
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

TEST(TdsTestServer, StopEndsTheServer) {
    TdsTestServer server;
    ASSERT_TRUE(accepts(server.port()));
    server.stop();
    EXPECT_FALSE(accepts(server.port()));
}

}  // namespace
}  // namespace qm::test
