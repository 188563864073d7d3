#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "ClosedPort.h"
#include "TdsTestServer.h"
#include "session/connection/Connection.h"

namespace qm::test {

// Where the session tests log in: the local TDS test server, or the real SQL Server named by
// QUILLMARK_TEST_SERVER ("host,port,user,password").
enum class Target { Local, Remote };

inline std::string targetName(const ::testing::TestParamInfo<Target>& info) {
    return info.param == Target::Local ? "LocalTestServer" : "RealSqlServer";
}

class SessionTest : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override {
        if (GetParam() == Target::Local) {
            server = std::make_unique<TdsTestServer>(options());
            host = server->host();
            port = server->port();
            user = server->options().user;
            password = server->options().password;
            return;
        }
        const QStringList parts = qEnvironmentVariable("QUILLMARK_TEST_SERVER").split(u',');
        if (parts.size() != 4) {
            GTEST_SKIP() << "QUILLMARK_TEST_SERVER is not set (host,port,user,password): the run "
                            "against a real SQL Server is skipped";
        }
        host = parts[0];
        port = parts[1].toInt();
        user = parts[2];
        password = parts[3];
    }

    // Server options for the local run; fixtures override to change the logins or databases.
    virtual TdsTestServer::Options options() const { return {}; }

    bool local() const { return server != nullptr; }

    void configure(Connection& c) const {
        c.HostName = host;
        c.Security.encryption = Encryption::Optional;  // the server offers none
        // A real server's certificate is seldom one this machine's authorities vouch for.
        c.Security.trustServerCertificate = !local();
        c.Port = port;
        c.User = user;
        c.Password = password;
        c.Properties.clear();
    }

    std::unique_ptr<TdsTestServer> server;
    QString host;
    int port = 0;
    QString user;
    QString password;
};

#define QM_REQUIRE_LOCAL_SERVER()                                             \
    do {                                                                      \
        if (!local()) {                                                       \
            GTEST_SKIP() << "needs the records of the local TDS test server"; \
        }                                                                     \
    } while (0)

#define QM_SESSION_TARGETS(suite)                                                                 \
    INSTANTIATE_TEST_SUITE_P(                                                                     \
        Targets, suite, ::testing::Values(::qm::test::Target::Local, ::qm::test::Target::Remote), \
        ::qm::test::targetName)

}  // namespace qm::test
