// Preloaded into the program under test: its initialiser runs with the libraries', before main,
// and sends the process a SIGTERM there, as a pipeline cancelling a job that has just started.
#include <signal.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void signalAtStart() {
    kill(getpid(), SIGTERM);
}

}  // namespace
