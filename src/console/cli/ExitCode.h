#pragma once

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

}  // namespace qm::cli
