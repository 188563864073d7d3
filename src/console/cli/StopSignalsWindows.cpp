#include <windows.h>

#include <atomic>

#include "common/StopRequest.h"
#include "console/cli/StopSignals.h"

namespace qm::cli {

namespace {

std::atomic<StopRequest*> g_stop{nullptr};
std::atomic<int> g_beforeRunCode{2};
std::atomic<int> g_stoppedCode{4};

// Ctrl+C, Ctrl+Break and closing the console window are what a signal is on POSIX. The handler
// runs on a thread of its own; returning TRUE keeps the process alive for the stop.
BOOL WINAPI onConsoleEvent(DWORD) {
    StopRequest* stop = g_stop.load();
    if (stop != nullptr && stop->ask() == StopRequest::Answer::Stopping) {
        return TRUE;
    }
    ExitProcess(static_cast<UINT>(endingSignalExitCode()));
}

}  // namespace

void installStopSignals(StopRequest& stop, int beforeRunCode, int stoppedCode) {
    g_stop.store(&stop);
    g_beforeRunCode.store(beforeRunCode);
    g_stoppedCode.store(stoppedCode);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int endingSignalExitCode() {
    const StopRequest* stop = g_stop.load();
    return stop != nullptr && stop->runStarted() ? g_stoppedCode.load() : g_beforeRunCode.load();
}

}  // namespace qm::cli
