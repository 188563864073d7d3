#include <windows.h>

#include "console/cli/StopSignals.h"

namespace qm::cli {

namespace {

// Ctrl+C, Ctrl+Break and closing the console window are what a signal is on POSIX. The handler
// runs on a thread of its own; returning TRUE keeps the process alive for the stop.
BOOL WINAPI onConsoleEvent(DWORD) {
    if (stopSignalTaken()) {
        return TRUE;
    }
    ExitProcess(static_cast<UINT>(endingSignalExitCode()));
}

}  // namespace

void installStopSignals(StopRequest& stop, int beforeRunCode, int stoppedCode) {
    setStopTargets(stop, beforeRunCode, stoppedCode);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace qm::cli
