// Waiting on the server: the idle hook keeps running through every kind of wait (a login that
// gets no answer, a batch whose reply streams for seconds), the library is never used by two
// threads at once, and closing a session whose server stopped answering is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonObject>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "TdsTestServer.h"
#include "common/Error.h"
#include "session/connection/Connection.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// When the hook ran, in milliseconds since the clock started, and on which thread.
struct HookClock {
    QElapsedTimer clock;
    std::vector<qint64> ticks;
    bool offThread = false;
    std::thread::id caller = std::this_thread::get_id();

    HookClock() { clock.start(); }
    std::function<void()> hook() {
        return [this] {
            ticks.push_back(clock.elapsed());
            offThread = offThread || std::this_thread::get_id() != caller;
        };
    }
    // The longest time without the hook from the start to `end`.
    qint64 longestGap(qint64 end) const {
        qint64 last = 0;
        qint64 longest = 0;
        for (qint64 t : ticks) {
            longest = std::max(longest, t - last);
            last = t;
        }
        return std::max(longest, end - last);
    }
};

void configure(Connection& conn, const TdsTestServer& server) {
    conn.HostName = server.host();
    conn.Security.encryption = Encryption::Optional;  // the server offers none
    conn.Port = server.port();
    conn.User = server.options().user;
    conn.Password = server.options().password;
}

TdsTestServer::Options streaming() {
    TdsTestServer::Options o;
    o.streamMs = 5;
    return o;
}

// What a DatabaseError from `action` says; empty when none was raised.
template <typename F>
std::optional<QString> databaseError(F&& action) {
    try {
        action();
    } catch (const DatabaseError& e) {
        return e.message();
    }
    return std::nullopt;
}

int disconnects(const TdsTestServer& server) {
    const std::vector<QJsonObject> records = server.records();
    return static_cast<int>(std::count_if(records.begin(), records.end(), [](const auto& r) {
        return r.value("event").toString() == "disconnect";
    }));
}

TEST(ConnectionWait, HookRunsThroughoutABatchWhoseReplyStreams) {
    TdsTestServer server(streaming());
    Connection conn;
    configure(conn, server);
    conn.connect();
    HookClock hook;
    conn.setIdleHook(hook.hook());
    conn.execute("WAITFOR DELAY '00:00:02'");
    const qint64 elapsed = hook.clock.elapsed();
    EXPECT_GE(elapsed, 2000);
    // Every few milliseconds in principle; the bounds leave room for a loaded machine.
    EXPECT_GE(hook.ticks.size(), static_cast<size_t>(elapsed / 100));
    EXPECT_LE(hook.longestGap(elapsed), 300);
    EXPECT_FALSE(hook.offThread) << "the hook runs on the thread that called";
}

TEST(ConnectionWait, HookRunsWhileALoginGetsNoAnswer) {
    // A listener that never accepts: the kernel completes the connection, nobody answers.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    Connection conn;
    conn.HostName = "127.0.0.1";
    conn.Security.encryption = Encryption::Optional;  // the server offers none
    conn.Port = ntohs(addr.sin_port);
    conn.User = "nobody";
    HookClock clock;
    const auto record = clock.hook();
    bool closed = false;
    // Closing the listener after a while resets the waiting connection and ends the login.
    conn.setIdleHook([&] {
        record();
        if (!closed && clock.clock.elapsed() > 1500) {
            closed = true;
            close(listener);
        }
    });
    EXPECT_TRUE(databaseError([&] { conn.connect(); }).has_value());
    EXPECT_TRUE(closed);
    EXPECT_FALSE(conn.connected());
    EXPECT_LE(clock.longestGap(1500), 300);
    if (!closed) {
        close(listener);
    }
}

TEST(ConnectionWait, BatchesHaveNoTimeLimit) {
    TdsTestServer server;
    for (const bool withHook : {false, true}) {
        SCOPED_TRACE(withHook ? "with a hook" : "without a hook");
        Connection conn;
        configure(conn, server);
        conn.CloseTimeout = 300ms;
        conn.connect();
        if (withHook) {
            conn.setIdleHook([] {});
        }
        EXPECT_FALSE(databaseError([&] { conn.execute("WAITFOR DELAY '00:00:01'"); }));
        EXPECT_FALSE(databaseError([&] { conn.disconnect(); }));
    }
}

// The hook runs while the library works on the other thread: a statement it sends is refused
// rather than run by a second thread.
TEST(ConnectionWait, HookCannotUseTheConnectionMeanwhile) {
    TdsTestServer server;
    Connection conn;
    configure(conn, server);
    conn.connect();
    bool tried = false;
    std::optional<QString> nested;
    conn.setIdleHook([&] {
        if (!tried) {
            tried = true;
            nested = databaseError([&] { conn.execute("PRINT 'nested'"); });
        }
    });
    conn.execute("WAITFOR DELAY '00:00:00.300'");
    ASSERT_TRUE(tried);
    ASSERT_TRUE(nested.has_value());
    EXPECT_TRUE(nested->contains("busy")) << nested->toStdString();
    EXPECT_FALSE(server.batches().contains("PRINT 'nested'"));
    EXPECT_FALSE(databaseError([&] { conn.execute("PRINT 'after'"); }));
}

// A server that stopped answering (SIGSTOP) while logged in, with a transaction open: closing
// gives up on the rollback after CloseTimeout, drops the socket and goes on, with or without a
// hook, through disconnect() and through the destructor.
TEST(ConnectionWait, ClosingWhenTheServerStoppedAnsweringIsBounded) {
    const struct {
        bool withHook;
        bool throughDestructor;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "hook " << c.withHook << ", destructor " << c.throughDestructor);
        TdsTestServer server;
        auto conn = std::make_unique<Connection>();
        configure(*conn, server);
        conn->CloseTimeout = 1500ms;
        conn->connect();
        conn->execute("BEGIN TRANSACTION");
        HookClock hook;
        if (c.withHook) {
            conn->setIdleHook(hook.hook());
        }
        server.suspend();
        QElapsedTimer timer;
        timer.start();
        if (c.throughDestructor) {
            conn.reset();
        } else {
            const std::optional<QString> error = databaseError([&] { conn->disconnect(); });
            ASSERT_TRUE(error.has_value());
            EXPECT_TRUE(
                error->startsWith("The server did not answer within 1.5 seconds; the "
                                  "connection was dropped\r\n"))
                << error->toStdString();
            EXPECT_FALSE(conn->connected());
        }
        const qint64 elapsed = timer.elapsed();
        EXPECT_GE(elapsed, 1400);
        EXPECT_LT(elapsed, 8000) << "closing must not wait for the server";
        if (c.withHook && !c.throughDestructor) {
            EXPECT_LE(hook.longestGap(elapsed), 300);
        }
        server.resume();
        // The server sees the connection go once it runs again.
        for (int i = 0; i < 250 && disconnects(server) == 0; ++i) {
            QThread::msleep(20);
        }
        EXPECT_EQ(disconnects(server), 1);
    }
}

}  // namespace
}  // namespace qm::test
