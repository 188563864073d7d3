#pragma once

namespace qm {
class StopRequest;
}

namespace qm::cli {

// How the command line answers the signals that ask a process to end (POSIX: SIGINT, SIGTERM,
// SIGHUP). While a patch run runs scripts, the first one asks it to stop through `stop`: the
// batch is cancelled at the server and the run ends as after an error, with its log saved. Any
// other one ends the process at once: with `beforeRunCode` when no run had started, else with
// `stoppedCode`. One that arrives while a finished run writes its end is ignored. `stop` must
// outlive the process's use of it.
void installStopSignals(StopRequest& stop, int beforeRunCode, int stoppedCode);

// The handlers with no run to stop (a signal ends the process with the refusal's code), for the
// program's very first moments: called before any other initialiser runs.
void installEarlyStopSignals();

// The exit code a signal ending the process now would give (for a prompt that has its own
// handler while it changes the terminal).
int endingSignalExitCode();

// Once the command's outcome is known (the run finished or stopped with its log saved, or was
// refused), a signal ends the process at once with this code instead of changing it.
void settleExitCode(int code);

// Shared by the platforms' handlers: what installStopSignals points at, and whether a signal
// arriving now is taken by the run (a stop asked, or the run past its end) rather than ending the
// process. Lock-free, for a signal handler.
void setStopTargets(StopRequest& stop, int beforeRunCode, int stoppedCode);
bool stopSignalTaken();

}  // namespace qm::cli
