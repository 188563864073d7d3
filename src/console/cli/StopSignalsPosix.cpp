#include <unistd.h>

#include <atomic>
#include <csignal>

#include "common/StopRequest.h"
#include "console/cli/StopSignals.h"

namespace qm::cli {

namespace {

std::atomic<StopRequest*> g_stop{nullptr};
std::atomic<int> g_beforeRunCode{2};
std::atomic<int> g_stoppedCode{4};

extern "C" void onStopSignal(int) {
    StopRequest* stop = g_stop.load();
    if (stop != nullptr && stop->ask() == StopRequest::Answer::Stopping) {
        return;
    }
    _exit(endingSignalExitCode());
}

}  // namespace

void installStopSignals(StopRequest& stop, int beforeRunCode, int stoppedCode) {
    g_stop.store(&stop);
    g_beforeRunCode.store(beforeRunCode);
    g_stoppedCode.store(stoppedCode);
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

int endingSignalExitCode() {
    const StopRequest* stop = g_stop.load();
    return stop != nullptr && stop->runStarted() ? g_stoppedCode.load() : g_beforeRunCode.load();
}

}  // namespace qm::cli
