// The patch run through the real window on the offscreen platform against the same run through
// the recording window stand-in (no window at all): what the screen costs a run.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <ctime>
#include <memory>

#include "RecordingWindowOps.h"
#include "TdsTestServer.h"
#include "TempFolder.h"
#include "common/TextLines.h"
#include "console/TForm1.h"
#include "console/window/MainWindow.h"
#include "console/window/MessageDialog.h"

namespace {

using qm::test::TdsTestServer;
using qm::test::TempFolder;

constexpr int kScripts = 2000;

// One patch set of `kScripts` scripts, each one line of two batches.
void layOut(const TempFolder& dir) {
    dir.write(QStringLiteral("patch.ver"), "3\r\n");
    QByteArray list;
    for (int s = 0; s < kScripts; ++s) {
        const QString name = QStringLiteral("s%1.sql").arg(s, 4, 10, QChar(u'0'));
        list += name.toUtf8() + "\r\n";
        dir.write(QStringLiteral("B/") + name, "PRINT '" + name.toUtf8() + "' GO PRINT 'b'");
    }
    dir.write(QStringLiteral("B.patch"), list);
}

// Wall and processor seconds of one run.
struct Cost {
    double wall = 1e9;
    double cpu = 1e9;
};

double cpuSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

Cost recordedRun(const TdsTestServer& server, const TempFolder& dir) {
    qm::test::RecordingWindowOps ops;
    qm::MemoryLines memo1;
    qm::MemoryLines memo2;
    qm::TForm1 form(ops, memo1, memo2);
    form.FormShow(dir.path(QStringLiteral("quillmark")));
    ops.operatorInputs = {server.host(),         QString::number(server.port()), 0,
                          server.options().user, server.options().password,
                          qm::test::optionalEncryption()};
    form.btnLoginClick();
    ops.answer(qm::mbOK);
    ops.answer(qm::mbYes);
    QElapsedTimer timer;
    timer.start();
    const double cpu = cpuSeconds();
    form.btnPatchClick();
    const Cost cost{timer.nsecsElapsed() / 1e9, cpuSeconds() - cpu};
    if (form.LastPatchOutcome != qm::PatchOutcome::Finished) {
        qFatal("the recorded run did not finish");
    }
    return cost;
}

Cost windowRun(const TdsTestServer& server, const TempFolder& dir) {
    qm::MainWindow window(dir.path(QStringLiteral("quillmark")), [] { qFatal("aborted"); });
    window.showCentred();
    QCoreApplication::processEvents();
    window.findChild<QLineEdit*>(QStringLiteral("edtInstancia"))->setText(server.host());
    window.findChild<QLineEdit*>(QStringLiteral("edtPorta"))
        ->setText(QString::number(server.port()));
    window.findChild<QComboBox*>(QStringLiteral("cbAuth"))->setCurrentIndex(0);
    window.findChild<QLineEdit*>(QStringLiteral("edtUsername"))->setText(server.options().user);
    window.findChild<QLineEdit*>(QStringLiteral("edtPassword"))->setText(server.options().password);
    window.findChild<QPushButton*>(QStringLiteral("btnLogin"))->click();
    qm::MessageDialog::setNextAnswer(qm::mbOK);
    qm::MessageDialog::setNextAnswer(qm::mbYes);
    QElapsedTimer timer;
    timer.start();
    const double cpu = cpuSeconds();
    window.findChild<QPushButton*>(QStringLiteral("btnPatch"))->click();
    // Whatever the run left for the event loop is part of its cost.
    QCoreApplication::processEvents();
    const Cost cost{timer.nsecsElapsed() / 1e9, cpuSeconds() - cpu};
    qm::MessageDialog::clearTestHook();
    if (window.form().LastPatchOutcome != qm::PatchOutcome::Finished) {
        qFatal("the window run did not finish");
    }
    return cost;
}

// 2,000 scripts of two batches (10,002 statements with the lookups, switches and records),
// once through the window and once through the recording stand-in, each on a fresh server.
// Four pairs on a shared machine; the best of each side counts. Goal: ratio at most 1.2.
void BM_WindowRunVsRecordedRun(benchmark::State& state) {
    // Made and ended here: an application object left to the end of the process outlives
    // what it needs.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "quillmark_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    for (auto _ : state) {
        TempFolder dir;
        layOut(dir);
        Cost window;
        Cost recorded;
        auto best = [](Cost& kept, const Cost& run) {
            kept.wall = std::min(kept.wall, run.wall);
            kept.cpu = std::min(kept.cpu, run.cpu);
        };
        for (int pair = 0; pair < 4; ++pair) {
            {
                TdsTestServer server;
                best(recorded, recordedRun(server, dir));
            }
            TdsTestServer server;
            best(window, windowRun(server, dir));
        }
        state.SetIterationTime(window.wall);
        state.counters["window_s"] = window.wall;
        state.counters["recorded_s"] = recorded.wall;
        state.counters["ratio"] = window.wall / recorded.wall;
        // Processor time of this process alone (the server runs in its own).
        state.counters["window_cpu_s"] = window.cpu;
        state.counters["recorded_cpu_s"] = recorded.cpu;
    }
}
BENCHMARK(BM_WindowRunVsRecordedRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
