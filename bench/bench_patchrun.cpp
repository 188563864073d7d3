// A whole patch run against the local TDS test server, compared with FreeTDS's own bsqldb
// sending the same batches to the same server, and the run's memory for few and many scripts.
#include <benchmark/benchmark.h>

#include <algorithm>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>
#include <memory>
#include <vector>

#include "QuietWindow.h"
#include "TdsTestServer.h"
#include "TempFolder.h"
#include "catalogue/FileMD5.h"
#include "common/TextLines.h"
#include "console/TForm1.h"
#include "runner/ScriptRunner.h"
#include "session/connection/Connection.h"
#include "session/connection/Query.h"
#include "session/tracking/SessionReset.h"
#include "session/tracking/TrackingSql.h"
#include "session/tracking/TrackingStore.h"

namespace {

using qm::test::TdsTestServer;
using qm::test::TempFolder;

QByteArray scriptText(int batches) {
    QByteArray text;
    for (int b = 0; b < batches; ++b) {
        text += "select 1\r\nGO\r\n";
    }
    return text;
}

// A listed script: its name and its path under the program folder.
struct Listed {
    QString name;
    QString path;
};

// A program folder with `scripts` scripts. With one set they are script_0000.sql and on; with
// more, as numbered sets often are, every set lists the same names s000.sql and on, each
// script with content of its own.
std::vector<Listed> layOut(const TempFolder& dir, int scripts, int batches, int sets = 1) {
    dir.write(QStringLiteral("patch.ver"), "3\r\n");
    const QByteArray text = scriptText(batches);
    std::vector<Listed> listed;
    for (int set = 0; set < sets; ++set) {
        const QString folder =
            sets == 1 ? QStringLiteral("B") : QStringLiteral("S%1").arg(set, 2, 10, QChar(u'0'));
        QByteArray list;
        for (int s = 0; s < scripts / sets; ++s) {
            const QString name = sets == 1
                                     ? QStringLiteral("script_%1.sql").arg(s, 4, 10, QChar(u'0'))
                                     : QStringLiteral("s%1.sql").arg(s, 3, 10, QChar(u'0'));
            list += name.toUtf8() + "\r\n";
            listed.push_back({name, folder + QLatin1Char('/') + name});
            // Each script differs by a comment, so that every one has its own fingerprint.
            dir.write(listed.back().path, "-- " + listed.back().path.toUtf8() + "\r\n" + text);
        }
        dir.write(folder + QStringLiteral(".patch"), list);
    }
    return listed;
}

// A log memo that keeps nothing, so that what the run itself holds can be told from the log.
class DroppedLines : public qm::TextLines {
public:
    void clear() override {}
    void append(const QString&) override {}
    void setLines(const QStringList&) override {}
    QStringList lines() const override { return {}; }
};

// Logs in and runs the patch; returns the run's wall time in seconds and the log's size.
struct RunResult {
    double seconds = 0;
    qsizetype logBytes = 0;
};

// A link of `delayMs` round trip to the server: tests/tds_server/tds_relay.py holding every byte
// half of it each way.
class SlowLink {
public:
    SlowLink(const TdsTestServer& server, int delayMs) {
        m_relay.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_relay.start(QStringLiteral("python3"),
                      {QStringLiteral(QUILLMARK_TDS_RELAY), QStringLiteral("--target-port"),
                       QString::number(server.port()), QStringLiteral("--delay-ms"),
                       QString::number(delayMs)});
        while (m_relay.waitForReadyRead(10000) && !m_relay.canReadLine()) {
        }
        const QByteArray line = m_relay.readLine().trimmed();
        m_port = line.mid(line.lastIndexOf(':') + 1).toInt();
        if (m_port <= 0) {
            qFatal("the relay did not start: %s", line.constData());
        }
    }
    ~SlowLink() {
        m_relay.kill();
        m_relay.waitForFinished();
    }
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;
    int port() const { return m_port; }

private:
    QProcess m_relay;
    int m_port = 0;
};

RunResult patchRun(const TdsTestServer& server, const TempFolder& dir,
                   const std::function<void()>& beforeRun = {}, bool keepLog = true, int port = 0) {
    QuietWindow window;
    qm::MemoryLines kept;
    DroppedLines dropped;
    qm::TextLines& memo1 = keepLog ? static_cast<qm::TextLines&>(kept) : dropped;
    qm::MemoryLines memo2;
    qm::TForm1 form(window, memo1, memo2);
    form.FormShow(dir.path(QStringLiteral("quillmark")));
    window.in = {server.host(),
                 QString::number(port > 0 ? port : server.port()),
                 0,
                 server.options().user,
                 server.options().password,
                 unencryptedLogin()};
    form.btnLoginClick();
    if (window.flag != 1) {
        qFatal("login failed: %s", qPrintable(memo1.lines().join(u'\n')));
    }
    if (beforeRun) {
        beforeRun();
    }
    QElapsedTimer timer;
    timer.start();
    form.btnPatchClick();
    RunResult result;
    result.seconds = timer.nsecsElapsed() / 1e9;
    for (const QString& line : memo1.lines()) {
        result.logBytes += line.size() * 2;
    }
    return result;
}

// bsqldb from the command line sending `input`, login and process start included.
double bsqldbRun(const TdsTestServer& server, const TempFolder& dir, const QByteArray& input,
                 int port = 0) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("bsqldb"));
    if (program.isEmpty()) {
        return -1;
    }
    const QString file = dir.write(QStringLiteral("bsqldb.sql"), input);
    // The same protocol level as the program's login record.
    const QString conf =
        dir.write(QStringLiteral("freetds.conf"),
                  QStringLiteral("[qmbench]\n\thost = %1\n\tport = %2\n\ttds version = 7.4\n")
                      .arg(server.host())
                      .arg(port > 0 ? port : server.port())
                      .toUtf8());
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FREETDSCONF"), conf);
    env.insert(QStringLiteral("TDSVER"), QStringLiteral("7.4"));
    process.setProcessEnvironment(env);
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(program, {QStringLiteral("-S"), QStringLiteral("qmbench"), QStringLiteral("-U"),
                            server.options().user, QStringLiteral("-P"), server.options().password,
                            QStringLiteral("-D"), QStringLiteral("dbVantorel"),
                            QStringLiteral("-q"), QStringLiteral("-i"), file});
    if (!process.waitForFinished(-1) || process.exitCode() != 0) {
        qFatal("bsqldb failed: %s", process.readAllStandardError().constData());
    }
    return timer.nsecsElapsed() / 1e9;
}

// bsqldb sending the scripts' batches alone.
double bsqldbRun(const TdsTestServer& server, const TempFolder& dir, int scripts, int batches) {
    return bsqldbRun(server, dir, QByteArray("select 1\ngo\n").repeated(scripts * batches));
}

// 200 scripts of 50 batches (10,000 batches, plus 200 round trips that restore the session and
// record each script, the pending read, the version and the patch lock's two) against
// bsqldb sending the same 10,000 batches to the same server. The machine is shared, so each side
// runs three times, each pair on a fresh server, and the best times are compared. Goal: ratio at
// most 1.25.
void BM_PatchRunVsBsqldb(benchmark::State& state) {
    constexpr int kScripts = 200;
    constexpr int kBatches = 50;
    constexpr int kPairs = 3;
    if (QStandardPaths::findExecutable(QStringLiteral("bsqldb")).isEmpty()) {
        state.SkipWithError("bsqldb (Debian's freetds-bin) is not installed");
        return;
    }
    for (auto _ : state) {
        TempFolder dir;
        layOut(dir, kScripts, kBatches);
        double ours = 1e9;
        double bsqldb = 1e9;
        for (int pair = 0; pair < kPairs; ++pair) {
            TdsTestServer server;
            bsqldb = std::min(bsqldb, bsqldbRun(server, dir, kScripts, kBatches));
            ours = std::min(ours, patchRun(server, dir).seconds);
        }
        state.SetIterationTime(ours);
        state.counters["ours_s"] = ours;
        state.counters["bsqldb_s"] = bsqldb;
        state.counters["ratio"] = bsqldb > 0 ? ours / bsqldb : 0;
    }
}
BENCHMARK(BM_PatchRunVsBsqldb)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// What restoring the session after each script costs: its round trip (a select, the conditional
// rollback, USE and SET), next to the plainest one-row query on the same session.
void BM_SessionRestore(benchmark::State& state) {
    const bool check = state.range(0) != 0;
    TdsTestServer server;
    qm::Connection conn;
    conn.HostName = server.host();
    conn.Security.encryption = qm::Encryption::Optional;  // the server offers none
    conn.Port = server.port();
    conn.User = server.options().user;
    conn.Password = server.options().password;
    conn.connect();
    qm::Query plain(conn);
    plain.addSQL(QStringLiteral("select 1 as one"));
    for (auto _ : state) {
        if (check) {
            benchmark::DoNotOptimize(qm::restoreSession(conn));
        } else {
            plain.Open();
            plain.Close();
        }
    }
    state.counters["per_200_scripts"] = benchmark::Counter(
        1.0 / 200, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SessionRestore)
    ->ArgName("restore")
    ->Arg(1)
    ->Arg(0)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// How many times a run talks to the server for N scripts of B batches: the goal is the scripts'
// own batches plus one round trip per script, N * (B + 1), plus a constant for the run's start
// (lock, pending read per 1,000 scripts, the first script's row) and end (USE, version, lock,
// logout): 2,000 one-batch scripts within 4,010. Sets above 1 repeat
// the same names in every set, with other contents.
void BM_PatchRunRoundTrips(benchmark::State& state) {
    const int scripts = static_cast<int>(state.range(0));
    const int batches = static_cast<int>(state.range(1));
    const int sets = static_cast<int>(state.range(2));
    for (auto _ : state) {
        TempFolder dir;
        layOut(dir, scripts, batches, sets);
        TdsTestServer server;
        qsizetype before = 0;
        const RunResult run = patchRun(server, dir, [&] { before = server.batches().size(); });
        const auto trips = static_cast<double>(server.batches().size() - before);
        state.SetIterationTime(run.seconds);
        state.counters["round_trips"] = trips;
        state.counters["beyond_goal"] = trips - scripts * (batches + 1.0);
        state.counters["per_script_beyond_batches"] = (trips - scripts * batches) / scripts;
    }
}
BENCHMARK(BM_PatchRunRoundTrips)
    ->ArgNames({"scripts", "batches", "sets"})
    ->Args({100, 1, 1})
    ->Args({100, 10, 1})
    ->Args({2000, 1, 1})
    ->Args({2000, 1, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A state file whose tQuillmark holds `rows` earlier records, as a database with a history has.
QString historyState(const TempFolder& dir, int rows) {
    const QString file = dir.path(QStringLiteral("history.json"));
    TdsTestServer::Options options;
    options.stateFile = file;
    {
        TdsTestServer server(options);
        qm::Connection conn;
        conn.HostName = server.host();
        conn.Security.encryption = qm::Encryption::Optional;  // the server offers none
        conn.Port = server.port();
        conn.User = options.user;
        conn.Password = options.password;
        conn.connect();
        qm::ScriptRunner bootstrap(&conn);
        bootstrap.setScript(qm::TrackingStore::bootstrapScript());
        bootstrap.run();
        for (int first = 0; first < rows; first += 1000) {
            QString sql = QStringLiteral("insert into tQuillmark (patchfile, md5) values ");
            for (int r = first; r < std::min(rows, first + 1000); ++r) {
                sql += QStringLiteral("%1(N'history/old_%2.sql', N'%3')")
                           .arg(r > first ? QStringLiteral(", ") : QString())
                           .arg(r)
                           .arg(QString::number(r, 16).rightJustified(32, u'0'));
            }
            conn.execute(sql.toUtf8());
        }
        conn.disconnect();
        // The server writes its state once the session is gone.
        for (int i = 0; i < 500 && QFileInfo(file).size() < rows * 40; ++i) {
            QThread::msleep(20);
        }
    }
    return file;
}

// bsqldb sending the least a tracked run must send: each script's batches, then its record.
QByteArray trackedInput(const TempFolder& dir, const std::vector<Listed>& listed, int batches) {
    QByteArray input;
    const QByteArray one = QByteArray("select 1\ngo\n").repeated(batches);
    for (const Listed& script : listed) {
        input += one;
        input +=
            qm::recordScriptStatement(script.name, qm::FileMD5(dir.path(script.path))).toUtf8() +
            "\ngo\n";
    }
    return input;
}

// A run against bsqldb sending only what a tracked run must send, to the same server holding
// 20,000 earlier records, each side on a fresh copy of that database, optionally with every
// reply held back (a server that far away). Goals: at most 1.2x at 10 ms for one-batch scripts,
// at most 1.1x without delay. Without delay the test server's own work per statement counts:
// the run's round trip after each script holds five statements, bsqldb's record one. Sets above
// 1 repeat the same names in every set, with other contents.
void BM_TrackedRunVsBsqldb(benchmark::State& state) {
    const int scripts = static_cast<int>(state.range(0));
    const int batches = static_cast<int>(state.range(1));
    const int delayMs = static_cast<int>(state.range(2));
    const int sets = static_cast<int>(state.range(3));
    if (QStandardPaths::findExecutable(QStringLiteral("bsqldb")).isEmpty()) {
        state.SkipWithError("bsqldb (Debian's freetds-bin) is not installed");
        return;
    }
    for (auto _ : state) {
        TempFolder dir;
        const std::vector<Listed> listed = layOut(dir, scripts, batches, sets);
        const QString history = historyState(dir, 20000);
        const QByteArray input = trackedInput(dir, listed, batches);
        // Seeded, not saved: writing the state after every batch would cost more than the run.
        auto serverOn = [&] {
            TdsTestServer::Options options;
            options.seedFile = history;
            options.replyDelayMs = delayMs;
            return std::make_unique<TdsTestServer>(options);
        };
        // The machine is shared: the best of three, each run on a fresh server. bsqldb also
        // replays the run's own batches, which tells the client's cost from the server's.
        double bsqldb = 1e9;
        double ours = 1e9;
        double replay = 1e9;
        for (int pair = 0; pair < 3; ++pair) {
            bsqldb = std::min(bsqldb, bsqldbRun(*serverOn(), dir, input));
            const auto server = serverOn();
            qsizetype start = 0;
            ours = std::min(
                ours, patchRun(*server, dir, [&] { start = server->batches().size(); }).seconds);
            const QByteArray sent =
                server->batches().mid(start).join(QStringLiteral("\ngo\n")).toUtf8();
            replay = std::min(replay, bsqldbRun(*serverOn(), dir, sent + "\ngo\n"));
        }
        state.SetIterationTime(ours);
        state.counters["ours_s"] = ours;
        state.counters["bsqldb_s"] = bsqldb;
        state.counters["ratio"] = bsqldb > 0 ? ours / bsqldb : 0;
        state.counters["replay_s"] = replay;
        state.counters["ratio_to_replay"] = replay > 0 ? ours / replay : 0;
    }
}
BENCHMARK(BM_TrackedRunVsBsqldb)
    ->ArgNames({"scripts", "batches", "delay_ms", "sets"})
    ->Args({2000, 1, 0, 1})
    ->Args({200, 50, 0, 1})
    ->Args({300, 1, 10, 1})
    ->Args({2000, 1, 10, 1})
    ->Args({300, 1, 10, 10})
    ->Args({2000, 1, 10, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The same through a link of `delay_ms` round trip (the relay holds every byte half of it each
// way), as a server across a VPN is, with the round trips between the run's lock and its release
// counted. bsqldb sends the least a tracked run must send (each script's batches, then its
// record) through a relay of the same delay. Goals for 2,000 one-batch scripts: at most 4,010
// round trips, at most 1.1x bsqldb's time.
void BM_TrackedRunThroughSlowLink(benchmark::State& state) {
    const int scripts = static_cast<int>(state.range(0));
    const int batches = static_cast<int>(state.range(1));
    const int delayMs = static_cast<int>(state.range(2));
    if (QStandardPaths::findExecutable(QStringLiteral("bsqldb")).isEmpty()) {
        state.SkipWithError("bsqldb (Debian's freetds-bin) is not installed");
        return;
    }
    for (auto _ : state) {
        TempFolder dir;
        const std::vector<Listed> listed = layOut(dir, scripts, batches);
        const QString history = historyState(dir, 20000);
        const QByteArray input = trackedInput(dir, listed, batches);
        auto serverOn = [&] {
            TdsTestServer::Options options;
            options.seedFile = history;
            return std::make_unique<TdsTestServer>(options);
        };
        double bsqldb = 1e9;
        double ours = 1e9;
        double replay = 1e9;
        qsizetype trips = 0;
        for (int pair = 0; pair < 2; ++pair) {
            {
                const auto server = serverOn();
                const SlowLink link(*server, delayMs);
                bsqldb = std::min(bsqldb, bsqldbRun(*server, dir, input, link.port()));
            }
            const auto server = serverOn();
            const SlowLink link(*server, delayMs);
            qsizetype start = 0;
            ours = std::min(ours, patchRun(
                                      *server, dir, [&] { start = server->batches().size(); }, true,
                                      link.port())
                                      .seconds);
            const QStringList sent = server->batches();
            {
                // bsqldb sending the run's own batches: what the server's work on them costs.
                const auto again = serverOn();
                const SlowLink relay(*again, delayMs);
                const QByteArray own = sent.mid(start).join(QStringLiteral("\ngo\n")).toUtf8();
                replay = std::min(replay, bsqldbRun(*again, dir, own + "\ngo\n", relay.port()));
            }
            const auto lock = std::find_if(sent.begin(), sent.end(), [](const QString& b) {
                return b.contains(QStringLiteral("sp_getapplock"));
            });
            const auto release = std::find_if(lock, sent.end(), [](const QString& b) {
                return b.contains(QStringLiteral("sp_releaseapplock"));
            });
            trips = release - lock + 1;
        }
        state.SetIterationTime(ours);
        state.counters["ours_s"] = ours;
        state.counters["bsqldb_s"] = bsqldb;
        state.counters["ratio"] = bsqldb > 0 ? ours / bsqldb : 0;
        state.counters["round_trips"] = static_cast<double>(trips);
        state.counters["replay_s"] = replay;
        state.counters["ratio_to_replay"] = replay > 0 ? ours / replay : 0;
    }
}
BENCHMARK(BM_TrackedRunThroughSlowLink)
    ->ArgNames({"scripts", "batches", "delay_ms"})
    ->Args({2000, 1, 10})
    ->Args({300, 1, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

long statusKb(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

// Peak memory added by a run of N scripts of 5 batches each, with the log memo kept (it grows
// with the scripts) or dropped (then nothing else should grow: compare 100 with 400).
void BM_PatchRunMemory(benchmark::State& state) {
    const int scripts = static_cast<int>(state.range(0));
    const bool keepLog = state.range(1) != 0;
    for (auto _ : state) {
        TempFolder dir;
        layOut(dir, scripts, 5);
        TdsTestServer server;
        long base = 0;
        const RunResult run = patchRun(
            server, dir,
            [&] {
                // Restart the peak counter at the current size, so it measures this run only.
                QFile clear(QStringLiteral("/proc/self/clear_refs"));
                if (clear.open(QIODevice::WriteOnly)) {
                    clear.write("5");
                }
                base = statusKb("VmRSS:");
            },
            keepLog);
        const long peak = statusKb("VmHWM:");
        state.SetIterationTime(run.seconds);
        state.counters["peak_growth_kB"] = static_cast<double>(peak - base);
        state.counters["log_text_kB"] = run.logBytes / 1024.0;
        state.counters["per_script_B"] = (peak - base) * 1024.0 / scripts;
    }
}
BENCHMARK(BM_PatchRunMemory)
    ->ArgNames({"scripts", "keep_log"})
    ->Args({100, 1})
    ->Args({400, 1})
    ->Args({100, 0})
    ->Args({400, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
