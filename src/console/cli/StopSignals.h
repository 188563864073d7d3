#pragma once

namespace qm {
class StopRequest;
}

namespace qm::cli {

// How the command line answers the signals that ask a process to end (POSIX: SIGINT, SIGTERM,
// SIGHUP). While a patch run runs scripts, the first one asks it to stop through `stop`: the
// batch is cancelled at the server and the run ends as after an error, with its log saved. Any
// other one ends the process at once: with `beforeRunCode` when no run had started, else with
// `stoppedCode`. `stop` must outlive the process's use of it.
void installStopSignals(StopRequest& stop, int beforeRunCode, int stoppedCode);

// The exit code a signal ending the process now would give (for a prompt that has its own
// handler while it changes the terminal).
int endingSignalExitCode();

}  // namespace qm::cli
