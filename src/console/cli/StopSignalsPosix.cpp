#include <unistd.h>

#include <csignal>
#include <initializer_list>

#include "console/cli/StopSignals.h"

namespace qm::cli {

namespace {

extern "C" void onStopSignal(int) {
    if (!stopSignalTaken()) {
        _exit(endingSignalExitCode());
    }
}

}  // namespace

void installStopSignals(StopRequest& stop, int beforeRunCode, int stoppedCode) {
    setStopTargets(stop, beforeRunCode, stoppedCode);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Reads and writes go on after the handler; the waits on the server's socket do not, and
    // look at the stop request at once.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace qm::cli
