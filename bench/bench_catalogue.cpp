// Catalogue, fingerprint and run log throughput. Compare with the system tools on the same data:
//   md5sum /tmp/quillmark-bench-md5.bin
//   bash bench/compare_md5.sh    (fingerprint and md5sum as whole processes, paired)
//   find /tmp/quillmark-bench-catalogue -type f | wc -l
#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "catalogue/FileMD5.h"
#include "catalogue/LoadCatalogue.h"
#include "common/RunLog.h"
#include "common/TextLines.h"

namespace {

constexpr qsizetype kMd5FileSize = 200 * 1024 * 1024;
constexpr int kSets = 100;
constexpr int kScriptsPerSet = 1000;
constexpr int kLogLines = 1000000;

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        qFatal("cannot write %s", qPrintable(path));
    }
}

// Made once and kept in /tmp between runs, so that repeated runs measure the same files.
QString md5File() {
    const QString path = QStringLiteral("/tmp/quillmark-bench-md5.bin");
    if (QFileInfo(path).size() != kMd5FileSize) {
        QByteArray data(kMd5FileSize, Qt::Uninitialized);
        uint32_t x = 2463534242u;
        for (char& c : data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        writeFile(path, data);
    }
    return path;
}

QString catalogueFolder() {
    const QString root = QStringLiteral("/tmp/quillmark-bench-catalogue/");
    const QString done = root + QStringLiteral("complete");
    if (QFileInfo::exists(done)) {
        return root;
    }
    for (int s = 0; s < kSets; ++s) {
        const QString set = QStringLiteral("set%1").arg(s, 3, 10, QChar(u'0'));
        QDir().mkpath(root + set);
        QByteArray list;
        for (int i = 0; i < kScriptsPerSet; ++i) {
            const QString name = QStringLiteral("script_%1.sql").arg(i, 4, 10, QChar(u'0'));
            list += name.toUtf8() + "\r\n";
            writeFile(root + set + u'/' + name, "SELECT 1\r\nGO\r\n");
        }
        writeFile(root + set + QStringLiteral(".patch"), list);
    }
    writeFile(done, "");
    return root;
}

void BM_FileMD5(benchmark::State& state) {
    const QString path = md5File();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::FileMD5(path));
    }
    state.SetBytesProcessed(state.iterations() * kMd5FileSize);
}
BENCHMARK(BM_FileMD5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pending read's one pass over a script: MD5, the SHA-256 a plan binds, the decoding check.
void BM_FileFingerprint(benchmark::State& state) {
    const QString path = md5File();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::fileFingerprint(path));
    }
    state.SetBytesProcessed(state.iterations() * kMd5FileSize);
}
BENCHMARK(BM_FileFingerprint)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadCatalogue(benchmark::State& state) {
    const QString root = catalogueFolder();
    for (auto _ : state) {
        qm::CatalogueTree tv;
        qm::LoadCatalogue(root, tv);
        if (tv.count() != kSets * (kScriptsPerSet + 1) || tv.anyMissing()) {
            state.SkipWithError("catalogue incomplete");
        }
    }
    state.SetItemsProcessed(state.iterations() * kSets * kScriptsPerSet);
}
BENCHMARK(BM_LoadCatalogue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AddLog(benchmark::State& state) {
    const QDateTime now = QDateTime::currentDateTime();
    const QString message = QStringLiteral("Executando script_0001.sql do conjunto set001");
    for (auto _ : state) {
        qm::MemoryLines lines;
        qm::RunLog log(lines, [&now] { return now; });
        for (int i = 0; i < kLogLines; ++i) {
            log.AddLog(message);
        }
        benchmark::DoNotOptimize(lines.lines().size());
    }
    state.SetItemsProcessed(state.iterations() * kLogLines);
}
BENCHMARK(BM_AddLog)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveLog(benchmark::State& state) {
    QTemporaryDir dir;
    const QDateTime now = QDateTime::currentDateTime();
    qm::MemoryLines lines;
    qm::RunLog log(lines, [&now] { return now; });
    for (int i = 0; i < kLogLines; ++i) {
        log.AddLog(QStringLiteral("Execução do script %1 concluída").arg(i));
    }
    qint64 bytes = 0;
    for (auto _ : state) {
        const QString path = log.SaveLog(dir.path() + u'/', QStringLiteral("srv\\inst,1433"));
        bytes = QFileInfo(path).size();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_SaveLog)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
