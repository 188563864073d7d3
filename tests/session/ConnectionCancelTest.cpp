// Cancelling a script batch at the server: the attention goes out promptly however the reply is
// arriving, and the reply read to its end tells a batch the server completed from one it cut.
// What the server did is checked in its own record and rows, never in the client's word alone.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TdsTestServer.h"
#include "TestSession.h"
#include "common/Error.h"
#include "common/StopRequest.h"
#include "platform/TlsReadTap.h"
#include "session/connection/Connection.h"
#include "session/connection/Query.h"
#include "session/replies/ReplyFraming.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

int countRows(Connection& conn, const QString& table) {
    Query q(conn);
    q.addSQL(QStringLiteral("SELECT COUNT(*) AS n FROM ") + table);
    q.Open();
    return q.field(0, "n").toInt();
}

// Asks the run to stop `after` from now, on a thread of its own, and keeps the time it asked
// (milliseconds since the epoch, the clock the server's record uses).
class LateStop {
public:
    LateStop(StopRequest& stop, std::chrono::milliseconds after)
        : m_thread([&stop, after, this] {
              std::this_thread::sleep_for(after);
              m_askedAt = QDateTime::currentMSecsSinceEpoch();
              stop.ask();
          }) {}
    ~LateStop() { m_thread.join(); }
    LateStop(const LateStop&) = delete;
    LateStop& operator=(const LateStop&) = delete;
    qint64 askedAt() const { return m_askedAt; }

private:
    std::atomic<qint64> m_askedAt{0};
    std::thread m_thread;
};

struct Outcome {
    QString kind;  // "none", "stop", "unsettled", "database"
    QString message;
};

Outcome outcomeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const UnsettledBatchError& e) {
        return {"unsettled", e.message()};
    } catch (const StopError& e) {
        return {"stop", e.message()};
    } catch (const DatabaseError& e) {
        return {"database", e.message()};
    }
    return {"none", {}};
}

struct Session {
    explicit Session(TdsTestServer::Options options) : server(std::move(options)) {
        connectTo(conn, server);
        conn.execute("CREATE TABLE tC (a int)");
        conn.setStopRequest(&stop);
    }
    TdsTestServer server;
    Connection conn;
    StopRequest stop;
    RunUnderway underway{stop};
};

using Wire = TdsTestServer::Encryption;

// Plain, where the attention goes on the socket, and encrypted, where the library sends it.
const struct {
    const char* name;
    Wire encryption;
} Wires[] = {{"plain", Wire::NotSupported}, {"encrypted", Wire::Required}};

TdsTestServer::Options streamingEvery(int ms, Wire encryption) {
    TdsTestServer::Options o;
    o.streamMs = ms;
    o.encryption = encryption;
    return o;
}

const QByteArray LongBatch =
    "INSERT INTO tC VALUES (1) WAITFOR DELAY '00:00:20' INSERT INTO tC VALUES (2)";

// A script's replies are followed whole on both wires, read at once or as they stream in on
// the library's thread: a transaction begun is vouched for through batches with rows, until a
// commit goes by; a trail started where no transaction begins vouches for nothing.
TEST(ConnectionCancel, EveryReplyByteIsSeenOnBothWires) {
    for (const auto& wire : Wires) {
        for (const int streamMs : {0, 20}) {
            SCOPED_TRACE(std::string(wire.name) + (streamMs ? ", streaming" : ", at once"));
            Session s(streamingEvery(streamMs, wire.encryption));
            s.conn.followTransaction(true);
            s.conn.executeScriptBatch("BEGIN TRAN\r\nINSERT INTO tC VALUES (1)");
            EXPECT_TRUE(s.conn.transactionUnbroken());
            s.conn.executeScriptBatch("INSERT INTO tC VALUES (2)\r\nSELECT a, 'x' FROM tC");
            EXPECT_TRUE(s.conn.transactionUnbroken());
            s.conn.executeScriptBatch("COMMIT");
            EXPECT_FALSE(s.conn.transactionUnbroken());

            s.conn.followTransaction(true);
            s.conn.executeScriptBatch("INSERT INTO tC VALUES (3)");
            EXPECT_FALSE(s.conn.transactionUnbroken());
        }
    }
}

// What the client library decrypts is seen on the thread that reads it, and only on an
// encrypted session: the whole reply, packet by packet.
TEST(ConnectionCancel, TheDecryptedReplyIsSeenOnTheReadingThread) {
    class Watch final : public platform::TlsReadObserver {
    public:
        void beforeRead() noexcept override { ++reads; }
        void decrypted(const unsigned char* data, std::size_t size) noexcept override {
            framing.feed(data, size);
        }
        int reads = 0;
        ReplyFraming framing;
    };
    for (const auto& wire : Wires) {
        SCOPED_TRACE(wire.name);
        Session s(streamingEvery(0, wire.encryption));
        // Without a stop to watch for, no attention of the session's own follows the reply.
        s.conn.setStopRequest(nullptr);
        Watch watch;
        {
            const platform::TlsReadScope scope(watch);
            EXPECT_THROW(s.conn.execute("INSERT INTO tC VALUES (1) SELECT * FROM tNowhere"),
                         DatabaseError);
        }
        // A scope on another thread sees nothing of the reads made here.
        Watch elsewhere;
        std::atomic<bool> done{false};
        std::atomic<bool> watching{false};
        std::thread other([&] {
            const platform::TlsReadScope scope(elsewhere);
            watching = true;
            while (!done) {
                std::this_thread::sleep_for(5ms);
            }
        });
        while (!watching) {
            std::this_thread::sleep_for(5ms);
        }
        s.conn.execute("INSERT INTO tC VALUES (2)");
        done = true;
        other.join();
        const bool encrypted = wire.encryption == Wire::Required;
        EXPECT_EQ(watch.reads > 0, encrypted);
        EXPECT_EQ(watch.framing.messagesEnded(), encrypted ? 1 : 0);
        EXPECT_FALSE(watch.framing.garbled());
        EXPECT_EQ(elsewhere.reads, 0);
    }
}

// A stop or a time-out while the reply streams (DONEINPROC packets), while nothing arrives, and
// with or without the window's idle hook: the attention reaches the server within about a
// second of being due, the server cuts the batch, and the client says so.
TEST(ConnectionCancel, AttentionGoesOutWhileTheReplyIsArrivingAndTheCutIsReported) {
    const struct {
        const char* name;
        int streamMs;
        bool hook;
        bool timeout;
    } cases[] = {{"stop, streaming", 20, false, false},
                 {"stop, streaming, hook", 20, true, false},
                 {"stop, silent", 0, false, false},
                 {"time-out, streaming", 20, false, true},
                 {"time-out, streaming, hook", 20, true, true},
                 {"time-out, silent", 0, false, true}};
    for (const auto& wire : Wires) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(wire.name) + ", " + c.name);
            Session s(streamingEvery(c.streamMs, wire.encryption));
            if (c.hook) {
                s.conn.setIdleHook([] {});
            }
            if (c.timeout) {
                s.conn.BatchTimeout = 1s;
            }
            const qint64 started = QDateTime::currentMSecsSinceEpoch();
            std::optional<LateStop> late;
            if (!c.timeout) {
                late.emplace(s.stop, 700ms);
            }
            const Outcome out = outcomeOf([&] { s.conn.executeScriptBatch(LongBatch); });
            const std::vector<QJsonObject> att = s.server.records("attention");
            ASSERT_EQ(att.size(), 1u);
            EXPECT_TRUE(att[0].value("cut").toBool());
            const qint64 attentionAt = static_cast<qint64>(att[0].value("at").toDouble() * 1000);
            const qint64 dueAt = c.timeout ? started + 1000 : late->askedAt();
            EXPECT_GE(attentionAt, dueAt - 50);
            EXPECT_LT(attentionAt - dueAt, 1000) << "the attention must follow the cancel at once";
            if (c.timeout) {
                EXPECT_EQ(out.kind, "database");
                EXPECT_EQ(out.message.toStdString(),
                          "The batch ran longer than the batch time-out of 1 seconds and was "
                          "cancelled");
            } else {
                EXPECT_EQ(out.kind, "stop");
                EXPECT_EQ(out.message.toStdString(),
                          "The run was stopped on request; the running batch was cancelled");
            }
            // The session goes on in step: the statement before the cut stays, the one after never
            // ran.
            s.conn.setStopRequest(nullptr);
            EXPECT_EQ(countRows(s.conn, "tC"), 1);
        }
    }
}

// The cancel crosses the reply on the wire: the server had completed the batch (its reply is
// late), so the batch is reported as it ended, with its own errors, and never as cancelled;
// the acknowledgement that follows is read, so the next statement gets its own reply.
TEST(ConnectionCancel, ABatchTheServerCompletedIsReportedAsCompleted) {
    const struct {
        const char* name;
        QByteArray batch;
        bool timeout;
        QString kind;
        QString message;
        int rows;
    } cases[] = {
        {"stop", "INSERT INTO tC VALUES (1) INSERT INTO tC VALUES (2)", false, "none", {}, 2},
        {"stop, own error", "INSERT INTO tC VALUES (1) SELECT * FROM tNowhere", false, "database",
         "Invalid object name 'tNowhere'.", 1},
        {"time-out", "INSERT INTO tC VALUES (1)", true, "none", {}, 1},
    };
    for (const auto& wire : Wires) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(wire.name) + ", " + c.name);
            TdsTestServer::Options options;
            options.replyDelayMs = 1300;
            options.encryption = wire.encryption;
            Session s(options);
            if (c.timeout) {
                s.conn.BatchTimeout = 1s;
            }
            std::optional<LateStop> late;
            if (!c.timeout) {
                late.emplace(s.stop, 400ms);
            }
            const Outcome out = outcomeOf([&] { s.conn.executeScriptBatch(c.batch); });
            EXPECT_EQ(out.kind, c.kind) << out.message.toStdString();
            EXPECT_TRUE(out.message.contains(c.message)) << out.message.toStdString();
            EXPECT_FALSE(out.message.contains("cancelled")) << out.message.toStdString();
            const std::vector<QJsonObject> att = s.server.records("attention");
            ASSERT_EQ(att.size(), 1u);
            EXPECT_FALSE(att[0].value("cut").toBool());
            s.conn.setStopRequest(nullptr);
            EXPECT_EQ(countRows(s.conn, "tC"), c.rows);
        }
    }
}

// A server that never answers the attention: within the bound the client gives up, drops the
// connection and says that the batch may have run to its end.
TEST(ConnectionCancel, NoAcknowledgementLeavesTheBatchUnsettled) {
    for (const auto& wire : Wires) {
        SCOPED_TRACE(wire.name);
        Session s(streamingEvery(0, wire.encryption));
        s.conn.CancelTimeout = 1500ms;
        QElapsedTimer timer;
        Outcome out;
        {
            LateStop late(s.stop, 400ms);
            std::thread freeze([&] {
                std::this_thread::sleep_for(200ms);
                s.server.suspend();
            });
            timer.start();
            out = outcomeOf([&] { s.conn.executeScriptBatch(LongBatch); });
            freeze.join();
        }
        const qint64 elapsed = timer.elapsed();
        s.server.resume();
        EXPECT_EQ(out.kind, "unsettled");
        EXPECT_EQ(
            out.message.toStdString(),
            "The run was stopped on request; the server did not confirm that the running batch "
            "was cancelled: it may have run to its end at the server, and the run lock is held "
            "there until it does");
        EXPECT_GE(elapsed, 1800);
        EXPECT_LT(elapsed, 6000) << "the client must not wait for the server beyond the bound";
    }
}

// The program's own statements: a stop cuts one the server is running, one sent after the stop
// still runs, and a server that leaves one unanswered past the reply time-out is dropped with its
// end unknown.
TEST(ConnectionCancel, OwnStatementsAreCutByAStopAndBoundedByTheReplyTimeOut) {
    for (const auto& wire : Wires) {
        SCOPED_TRACE(wire.name);
        {
            Session s(streamingEvery(0, wire.encryption));
            QElapsedTimer timer;
            timer.start();
            Outcome cut;
            {
                LateStop late(s.stop, 400ms);
                cut = outcomeOf([&] { s.conn.execute(LongBatch); });
            }
            EXPECT_LT(timer.elapsed(), 3000);
            EXPECT_EQ(cut.kind, "stop") << cut.message.toStdString();
            EXPECT_TRUE(cut.message.contains("the program's statement was cancelled at the server"))
                << cut.message.toStdString();
            const std::vector<QJsonObject> att = s.server.records("attention");
            ASSERT_EQ(att.size(), 1u);
            EXPECT_TRUE(att[0].value("cut").toBool());
            // After the stop: not cancelled by it.
            const Outcome after = outcomeOf([&] { s.conn.execute("INSERT INTO tC VALUES (3)"); });
            EXPECT_EQ(after.kind, "none") << after.message.toStdString();
            EXPECT_EQ(countRows(s.conn, "tC"), 2) << "the first insert and the one after the stop";
        }
        TdsTestServer::Options stalling = streamingEvery(0, wire.encryption);
        stalling.fault = "stall:after:1:INSERT INTO tC VALUES (7)";
        Session s(stalling);
        s.conn.ReplyTimeout = 3s;  // below the login time-out: the login time-out holds
        QElapsedTimer timer;
        timer.start();
        const Outcome silent = outcomeOf([&] { s.conn.execute("INSERT INTO tC VALUES (7)"); });
        const qint64 elapsed = timer.elapsed();
        EXPECT_EQ(silent.kind, "unsettled");
        EXPECT_EQ(silent.message.toStdString(),
                  "The server did not answer the program's statement within 10 seconds; the "
                  "connection was dropped: it may have been carried out at the server, in full "
                  "or in part, or not at all");
        EXPECT_GE(elapsed, 9500);
        EXPECT_LT(elapsed, 13000);
        EXPECT_TRUE(s.server.records("attention").empty()) << "nothing to cancel: it was dropped";
    }
}

}  // namespace
}  // namespace qm::test
