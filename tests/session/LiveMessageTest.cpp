// A script batch's informational messages reach the caller while the batch still runs, as the
// server sends them: RAISERROR ... WITH NOWAIT at once, PRINT when the batch ends. Errors and the
// session's context changes are not among them.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>
#include <vector>

#include "TdsTestServer.h"
#include "TestSession.h"
#include "common/Error.h"
#include "common/StopRequest.h"
#include "session/connection/Connection.h"

namespace qm::test {
namespace {

struct Arrival {
    QString text;
    qint64 atMs;  // since the batch was handed over
    bool onCallingThread;
};

struct Case {
    const char* name;
    const char* batch;
    // The messages in order, each with the window of its arrival in milliseconds.
    struct Expected {
        const char* text;
        qint64 earliest;
        qint64 latest;
    };
    std::vector<Expected> expected;
    bool fails;
};

TEST(LiveMessageTest, ScriptBatchMessagesArriveAsTheServerSendsThem) {
    const std::vector<Case> cases{
        {"nowait messages while the batch waits",
         "RAISERROR('step 1', 0, 1) WITH NOWAIT; WAITFOR DELAY '00:00:01'; "
         "RAISERROR('step %d of 2', 10, 1, 2) WITH NOWAIT; WAITFOR DELAY '00:00:01'",
         {{"step 1", 0, 700}, {"step 2 of 2", 1000, 1700}},
         false},
        {"a print waits for the batch's end",
         "PRINT 'buffered'; WAITFOR DELAY '00:00:01'",
         {{"buffered", 1000, 5000}},
         false},
        {"errors are not progress",
         "RAISERROR('broken', 16, 1) WITH NOWAIT; WAITFOR DELAY '00:00:00.3'",
         {},
         true},
        {"nor is a database change", "USE dbVantorel", {}, false},
    };
    for (const bool encrypted : {false, true}) {
        TdsTestServer::Options options;
        options.encryption = encrypted ? TdsTestServer::Encryption::Required
                                       : TdsTestServer::Encryption::NotSupported;
        TdsTestServer server(options);
        Connection conn;
        StopRequest stop;  // watched as a run's batches are
        conn.setStopRequest(&stop);
        connectTo(conn, server);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (encrypted ? ", encrypted" : ", plain"));
            std::vector<Arrival> arrivals;
            QElapsedTimer clock;
            QThread* const caller = QThread::currentThread();
            conn.setLiveMessageHook([&](const QString& text) {
                arrivals.push_back({text, clock.elapsed(), QThread::currentThread() == caller});
            });
            clock.start();
            bool failed = false;
            try {
                conn.executeScriptBatch(QByteArray(c.batch));
            } catch (const DatabaseError&) {
                failed = true;
            }
            const qint64 ended = clock.elapsed();
            conn.setLiveMessageHook(nullptr);
            EXPECT_EQ(failed, c.fails);
            ASSERT_EQ(arrivals.size(), c.expected.size());
            for (size_t i = 0; i < arrivals.size(); ++i) {
                const Case::Expected& e = c.expected[i];
                EXPECT_EQ(arrivals[i].text, QString::fromUtf8(e.text));
                EXPECT_GE(arrivals[i].atMs, e.earliest) << e.text;
                EXPECT_LE(arrivals[i].atMs, e.latest) << e.text;
                EXPECT_TRUE(arrivals[i].onCallingThread);
                if (e.latest < 1000) {
                    EXPECT_LT(arrivals[i].atMs + 500, ended) << e.text << ": not while it ran";
                }
            }
        }
    }
}

}  // namespace
}  // namespace qm::test
