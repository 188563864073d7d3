// Cutting, loading and running a 200 MB script of generated T-SQL. Compare BM_CutScript's
// bytes/second with md5sum over the same file (its path is printed once).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "runner/BatchCutter.h"
#include "runner/ScriptRunner.h"

namespace {

constexpr qsizetype kScriptBytes = 200LL * 1024 * 1024;

// One statement group of a patch script, numbered so the texts differ.
void appendStatements(std::string& out, std::mt19937& rng, const char* eol) {
    const unsigned n = rng() % 1000;
    const std::string id = std::to_string(n);
    const std::string nl = eol;
    switch (rng() % 6) {
        case 0:
            out += "-- Adds column col_" + id + " when missing" + nl;
            out += "IF NOT EXISTS (SELECT 1 FROM sys.columns WHERE [name] = N'col_" + id +
                   "' AND object_id = OBJECT_ID(N'[dbo].[tbl_" + id + "]'))" + nl;
            out += "    ALTER TABLE [dbo].[tbl_" + id + "] ADD [col_" + id +
                   "] NVARCHAR(50) NULL;" + nl;
            break;
        case 1:
            out += "INSERT INTO [dbo].[Config] ([Key], [Value]) VALUES (N'key_" + id +
                   "', N'it''s value " + id + "');" + nl;
            break;
        case 2:
            out += "/* Recomputes the totals of batch " + id + nl + "   for the monthly report */" +
                   nl;
            out += "UPDATE t SET a = a + 1, b = 'O''Brien', c = 1.5e-3 WHERE id >= " + id +
                   " AND id <> 20 ;" + nl;
            break;
        case 3:
            out +=
                "SELECT @total = COUNT(*) FROM #work w JOIN [dbo].[Orders] o ON o.id = w.id" + nl;
            out += "WHERE o.[state] != 'X' AND o.amount !< 0x1F;  -- skip drafts" + nl;
            break;
        case 4:
            out += "PRINT 'step " + id + " done';" + nl;
            break;
        default:
            out += "EXEC [dbo].[sp_refresh] @id = " + id + ", @name = N'[name \"" + id + "\"]';" +
                   nl + nl;
            break;
    }
}

// Writes the script once per build directory and returns its path.
QString scriptFile(const char* name, const char* eol) {
    const QString path = QDir::current().filePath(QString::fromLatin1(name));
    if (QFileInfo(path).size() >= kScriptBytes) {
        return path;
    }
    std::ofstream file(path.toStdString(), std::ios::binary);
    std::mt19937 rng(42);
    std::string chunk;
    qsizetype written = 0;
    int lines = 0;
    while (written < kScriptBytes) {
        chunk.clear();
        while (chunk.size() < 64 * 1024) {
            appendStatements(chunk, rng, eol);
            if (++lines % 300 == 0) {
                chunk += std::string("GO") + eol;
            }
        }
        file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        written += static_cast<qsizetype>(chunk.size());
    }
    std::fprintf(stderr, "script file: %s\n", qPrintable(path));
    return path;
}

QString crlfScript() {
    return scriptFile("bench_script_crlf.sql", "\r\n");
}
QString lfScript() {
    return scriptFile("bench_script_lf.sql", "\n");
}

class NoOpExecutor : public qm::BatchExecutor {
public:
    void open() override {}
    void execute(const QByteArray& text) override { benchmark::DoNotOptimize(text.data()); }
};

double residentMegabytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CutScript(benchmark::State& state) {
    qm::ScriptRunner runner;
    runner.loadFromFile(crlfScript());
    const QByteArray& text = runner.scriptText();
    int batches = 0;
    for (auto _ : state) {
        const qm::BatchList list = qm::cutBatches(text);
        batches = list.count();
        benchmark::DoNotOptimize(batches);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
    state.counters["batches"] = batches;
}
BENCHMARK(BM_CutScript)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadScript(benchmark::State& state) {
    const QString path = state.range(0) == 0 ? crlfScript() : lfScript();
    qm::ScriptRunner runner;
    for (auto _ : state) {
        runner.loadFromFile(path);
        benchmark::DoNotOptimize(runner.scriptText().data());
    }
    state.SetBytesProcessed(state.iterations() * QFileInfo(path).size());
    state.SetLabel(state.range(0) == 0 ? "CR LF file" : "LF file");
}
BENCHMARK(BM_LoadScript)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak memory of cutting and running beyond the loaded text. Run it alone for a clean figure:
//   quillmark_bench --benchmark_filter=BM_RunScriptMemory
void BM_RunScriptMemory(benchmark::State& state) {
    const QString path = crlfScript();
    const double before = residentMegabytes();
    NoOpExecutor db;
    qm::ScriptRunner runner(&db);
    runner.loadFromFile(path);
    const double text = static_cast<double>(runner.scriptText().size()) / (1024.0 * 1024.0);
    for (auto _ : state) {
        runner.run();
    }
    const double beyond = peakMegabytes() - before - text;
    state.counters["text_MB"] = text;
    state.counters["peak_beyond_text_MB"] = beyond;
    state.counters["beyond_per_text"] = beyond / text;
    state.SetBytesProcessed(state.iterations() * runner.scriptText().size());
}
BENCHMARK(BM_RunScriptMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
