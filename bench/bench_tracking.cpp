// The tracking view read at login for 10,000 scripts against the local TDS test server: the
// first login computes every fingerprint, a second one takes them from the cache. The counters
// give the statements the view sent per login.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QStringList>
#include <memory>

#include "QuietWindow.h"
#include "TdsTestServer.h"
#include "TempFolder.h"
#include "catalogue/FileMD5.h"
#include "catalogue/FingerprintCache.h"
#include "common/TextLines.h"
#include "console/TForm1.h"
#include "execution/PlanText.h"
#include "session/connection/Connection.h"
#include "session/connection/Query.h"
#include "session/tracking/TrackingSql.h"
#include "session/tracking/TrackingStore.h"

namespace {

using qm::test::TdsTestServer;
using qm::test::TempFolder;

constexpr int Sets = 10;
constexpr int ScriptsPerSet = 1000;
constexpr int Scripts = Sets * ScriptsPerSet;

// About 2 KB of SQL per script, different in every file.
QByteArray scriptText(int n) {
    QByteArray text = "-- script " + QByteArray::number(n) + "\r\n";
    while (text.size() < 2048) {
        text += "update t set c = c + " + QByteArray::number(n) + " where id = 1\r\nGO\r\n";
    }
    return text;
}

// A program folder of 10,000 scripts; the tracking table records half of them as they are and
// a tenth with another fingerprint.
struct Program {
    TempFolder dir;
    TdsTestServer server;
    QuietWindow window;
    qm::MemoryLines memo1;
    qm::MemoryLines memo2;
    std::unique_ptr<qm::TForm1> form;

    Program() {
        dir.write(QStringLiteral("patch.ver"), "3\r\n");
        QStringList rows;
        for (int s = 0; s < Sets; ++s) {
            QByteArray list;
            for (int i = 0; i < ScriptsPerSet; ++i) {
                const int n = s * ScriptsPerSet + i;
                const QString name = QStringLiteral("script_%1.sql").arg(n, 5, 10, QChar(u'0'));
                list += name.toUtf8() + "\r\n";
                const QString path =
                    dir.write(QStringLiteral("set%1/").arg(s) + name, scriptText(n));
                if (n % 2 == 0) {
                    rows << row(name, qm::FileMD5(path));
                } else if (n % 10 == 1) {
                    rows << row(name, QStringLiteral("0123456789ABCDEF0123456789ABCDEF"));
                }
            }
            dir.write(QStringLiteral("set%1.patch").arg(s), list);
        }
        form = std::make_unique<qm::TForm1>(window, memo1, memo2);
        form->FormShow(dir.path(QStringLiteral("quillmark")));
        window.in = {server.host(),         QString::number(server.port()), 0,
                     server.options().user, server.options().password,      unencryptedLogin()};
        form->btnLoginClick();  // creates the tables
        form->btnLoginClick();
        seed(rows);
    }

    static QString row(const QString& name, const QString& md5) {
        return QStringLiteral("(%1, %2)").arg(qm::textLiteral(name), qm::textLiteral(md5));
    }

    void seed(const QStringList& rows) {
        qm::Connection conn;
        conn.HostName = server.host();
        conn.Security.encryption = qm::Encryption::Optional;  // the server offers none
        conn.Port = server.port();
        conn.User = server.options().user;
        conn.Password = server.options().password;
        conn.connect();
        qm::Query query(conn);
        for (qsizetype first = 0; first < rows.size(); first += 1000) {
            query.clearSQL();
            query.addSQL(QStringLiteral("insert into tQuillmark (patchfile, md5) values ") +
                         rows.mid(first, 1000).join(QStringLiteral(", ")));
            query.ExecSQL();
        }
    }

    qsizetype matchStatementsSince(qsizetype first) const {
        return server.batches().mid(first).filter(QStringLiteral("select v.n, ")).size();
    }
};

Program& program() {
    static Program p;
    return p;
}

// range(0): 0 = every fingerprint computed (first login), 1 = taken from the cache.
void BM_LoginWithTrackingView(benchmark::State& state) {
    Program& p = program();
    const bool cached = state.range(0) == 1;
    qsizetype statements = 0;
    qm::TrackingSummary summary;
    if (cached) {
        p.form->btnLoginClick();
        p.form->btnLoginClick();
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!cached) {
            p.form->Fingerprints.clear();
        }
        const qsizetype before = p.server.batches().size();
        state.ResumeTiming();
        p.form->btnLoginClick();
        state.PauseTiming();
        if (p.window.flag != 1 || p.form->Tracking.empty()) {
            state.SkipWithError("the login or the view failed");
            return;
        }
        statements = p.matchStatementsSince(before);
        summary = p.form->Tracking.summary();
        p.form->btnLoginClick();
        state.ResumeTiming();
    }
    state.counters["scripts"] = Scripts;
    state.counters["round_trips"] = static_cast<double>(statements);
    state.counters["new"] = summary.newCount;
    state.counters["changed"] = summary.changedCount;
}
BENCHMARK(BM_LoginWithTrackingView)
    ->ArgName("cached")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The fingerprint part alone, without the server: every file read against the cache's stat.
void BM_Fingerprints(benchmark::State& state) {
    Program& p = program();
    const bool cached = state.range(0) == 1;
    qm::FingerprintCache cache;
    const QString root = p.dir.path();
    auto all = [&] {
        for (int n = 0; n < Scripts; ++n) {
            benchmark::DoNotOptimize(cache.fingerprint(root + QStringLiteral("set%1/script_%2.sql")
                                                                  .arg(n / ScriptsPerSet)
                                                                  .arg(n, 5, 10, QChar(u'0'))));
        }
    };
    all();
    for (auto _ : state) {
        if (!cached) {
            state.PauseTiming();
            cache.clear();
            state.ResumeTiming();
        }
        all();
    }
    state.counters["scripts"] = Scripts;
}
BENCHMARK(BM_Fingerprints)
    ->ArgName("cached")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// A plan against the run's pending read alone, logged in, fingerprints cached: range(0) 0 = the
// pending read a run makes under its lock, 1 = the read and the plan's decisions, 2 = and its
// T-SQL text and JSON document with every batch of the scripts that run (half of them).
void BM_PlanAgainstPendingRead(benchmark::State& state) {
    Program& p = program();
    p.form->btnLoginClick();
    if (p.window.flag != 1) {
        state.SkipWithError("the login failed");
        return;
    }
    qm::TForm1& f = *p.form;
    qsizetype bytes = 0;
    for (auto _ : state) {
        if (state.range(0) == 0) {
            f.Tracking.refresh(f.tv, f.AppDir, f.qry1, f.Fingerprints);
            continue;
        }
        const qm::RunPlan plan = f.plan(false);
        if (state.range(0) == 2) {
            const qm::PlanSource source{f.tv, f.AppDir, f.Who};
            QBuffer sql;
            sql.open(QIODevice::WriteOnly);
            qm::writePlanSql(plan, source, sql);
            bytes = sql.size() + qm::planJson(plan, source).size();
        }
        benchmark::DoNotOptimize(plan.id);
    }
    p.form->btnLoginClick();
    state.counters["scripts"] = Scripts;
    state.counters["plan_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlanAgainstPendingRead)
    ->ArgName("step")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
