#pragma once

#include <QString>

namespace qm::cli {

// The command line's exit codes.
enum ExitCode : int {
    ExitFinished = 0,  // the run finished with no failed batch (status: printed; resolve: marked)
    ExitFailedBatches = 1,  // the run finished with failed batches
    // bad arguments, missing file, older release, lock held, cancelled, an interrupted script
    // without --rerun-interrupted; resolve: nothing to resolve
    ExitRefused = 2,
    ExitLoginFailed = 3,
    ExitStopped = 4,  // the run stopped on an error
};

// Whether the arguments ask for the window: none at all, or --dir PATH alone. Then `dir` is
// the release folder given, empty when none was.
bool wantsWindow(int argc, char** argv, QString& dir);

// The window asked for and no display: says what is missing and how to reach the command line;
// returns the exit code.
int reportNoDisplay();

// The window's --dir names no folder: says so; returns the exit code.
int reportNoSuchDirectory(const QString& dir);

// Runs `quillmark patch|status|--help|--version` with a core application object only, so no
// window system is started; returns the exit code.
int runCommandLine(int argc, char** argv);

}  // namespace qm::cli
