#include "console/cli/StopSignals.h"

#include <atomic>

#include "common/StopRequest.h"
#include "console/cli/ExitCode.h"

namespace qm::cli {

namespace {

std::atomic<StopRequest*> g_stop{nullptr};
std::atomic<int> g_beforeRunCode{2};
std::atomic<int> g_stoppedCode{4};
std::atomic<int> g_settledCode{-1};

// No run yet: constant-initialised, so it is there before any initialiser has run.
constinit StopRequest g_noRun;

}  // namespace

void installEarlyStopSignals() {
    installStopSignals(g_noRun, ExitRefused, ExitStopped);
}

void setStopTargets(StopRequest& stop, int beforeRunCode, int stoppedCode) {
    g_stop.store(&stop);
    g_beforeRunCode.store(beforeRunCode);
    g_stoppedCode.store(stoppedCode);
}

void settleExitCode(int code) {
    g_settledCode.store(code);
}

bool stopSignalTaken() {
    if (g_settledCode.load() >= 0) {
        return false;
    }
    StopRequest* stop = g_stop.load();
    return stop != nullptr && stop->ask() != StopRequest::Answer::EndNow;
}

int endingSignalExitCode() {
    const int settled = g_settledCode.load();
    if (settled >= 0) {
        return settled;
    }
    const StopRequest* stop = g_stop.load();
    return stop != nullptr && stop->runStarted() ? g_stoppedCode.load() : g_beforeRunCode.load();
}

}  // namespace qm::cli
