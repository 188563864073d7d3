// The connection's batch round trip against the local TDS test server, next to Debian's bsqldb
// (FreeTDS's own DB-Library client) sending the same batches to the same server.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>

#include "TdsTestServer.h"
#include "common/Error.h"
#include "session/connection/Connection.h"

namespace {

constexpr int Batches = 10000;
const QByteArray Batch = "PRINT 'x'";

qm::test::TdsTestServer& testServer() {
    static qm::test::TdsTestServer server;
    return server;
}

void connectToTestServer(qm::Connection& conn) {
    auto& server = testServer();
    conn.HostName = server.host();
    conn.Security.encryption = qm::Encryption::Optional;  // the server offers none
    conn.Port = server.port();
    conn.User = server.options().user;
    conn.Password = server.options().password;
    conn.connect();
}

// A server that forces encryption, its certificate checked against its test authority: the
// whole session in TLS, as by default.
void connectThroughTls(qm::Connection& conn) {
    static qm::test::TdsTestServer server([] {
        qm::test::TdsTestServer::Options options;
        options.encryption = qm::test::TdsTestServer::Encryption::Required;
        return options;
    }());
    conn.HostName = server.host();
    conn.Security.caFile = server.caFile();
    conn.Port = server.port();
    conn.User = server.options().user;
    conn.Password = server.options().password;
    conn.connect();
}

// bsqldb reads the batches from a file, each ended by a "go" line. Empty when it cannot be
// written.
QString writeBatchFile(const QTemporaryDir& dir) {
    const QString input = dir.filePath("batches.sql");
    QFile file(input);
    if (!file.open(QIODevice::WriteOnly)) {
        return {};
    }
    for (int i = 0; i < Batches; ++i) {
        file.write(Batch + "\ngo\n");
    }
    return input;
}

QStringList bsqldbArguments(const QString& input) {
    auto& server = testServer();
    return {"-S", server.host() + ":" + QString::number(server.port()),
            "-U", server.options().user,
            "-P", server.options().password,
            "-D", "dbVantorel",
            "-i", input,
            "-o", "/dev/null",
            "-e", "/dev/null"};
}

// Range 0: without an idle hook the calls run on the calling thread; with one (as in the
// window) each batch runs on the library thread while the caller runs the hook.
// Range 1: the whole session in TLS, where the reply peek sees no packet headers.
void BM_ExecuteBatches(benchmark::State& state) {
    qm::Connection conn;
    if (state.range(1) != 0) {
        connectThroughTls(conn);
    } else {
        connectToTestServer(conn);
    }
    int idle = 0;
    if (state.range(0) != 0) {
        conn.setIdleHook([&idle] { ++idle; });
    }
    for (auto _ : state) {
        for (int i = 0; i < Batches; ++i) {
            conn.execute(Batch);
        }
    }
    state.counters["batches"] = Batches;
    state.counters["idle_calls"] = idle;
    state.counters["batch_us"] =
        benchmark::Counter(Batches * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExecuteBatches)
    ->ArgNames({"idle_hook", "tls"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// bsqldb's own login is included.
void BM_BsqldbBatches(benchmark::State& state) {
    QTemporaryDir dir;
    const QString input = writeBatchFile(dir);
    if (input.isEmpty()) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    const QStringList args = bsqldbArguments(input);
    for (auto _ : state) {
        QProcess bsqldb;
        QElapsedTimer timer;
        timer.start();
        bsqldb.start("bsqldb", args);
        if (!bsqldb.waitForFinished(-1) || bsqldb.exitCode() != 0) {
            state.SkipWithError("bsqldb (freetds-bin) did not run");
            return;
        }
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    }
    state.counters["batches"] = Batches;
    state.counters["batch_us"] =
        benchmark::Counter(Batches * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BsqldbBatches)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// The three sides in turns, five rounds on the shared machine, best time of each: the cost of
// the idle hook per batch and both sides against bsqldb (goal: the hook side at most 1.1 times
// bsqldb).
void BM_BatchesHookCostInTurns(benchmark::State& state) {
    QTemporaryDir dir;
    const QString input = writeBatchFile(dir);
    if (input.isEmpty()) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    const QStringList args = bsqldbArguments(input);
    auto ours = [&](bool hook) {
        qm::Connection conn;
        connectToTestServer(conn);
        if (hook) {
            conn.setIdleHook([] {});
        }
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < Batches; ++i) {
            conn.execute(Batch);
        }
        return timer.nsecsElapsed() / 1e9;
    };
    auto bsqldb = [&] {
        QProcess process;
        QElapsedTimer timer;
        timer.start();
        process.start("bsqldb", args);
        if (!process.waitForFinished(-1) || process.exitCode() != 0) {
            return -1.0;
        }
        return timer.nsecsElapsed() / 1e9;
    };
    for (auto _ : state) {
        double plain = 1e9;
        double hooked = 1e9;
        double tool = 1e9;
        for (int round = 0; round < 5; ++round) {
            plain = std::min(plain, ours(false));
            hooked = std::min(hooked, ours(true));
            tool = std::min(tool, bsqldb());
        }
        if (tool < 0) {
            state.SkipWithError("bsqldb (freetds-bin) did not run");
            return;
        }
        state.SetIterationTime(hooked);
        state.counters["plain_s"] = plain;
        state.counters["hook_s"] = hooked;
        state.counters["bsqldb_s"] = tool;
        state.counters["hook_per_batch_us"] = (hooked - plain) / Batches * 1e6;
        state.counters["hook_vs_bsqldb"] = hooked / tool;
    }
}
BENCHMARK(BM_BatchesHookCostInTurns)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
