#include "console/cli/CommandLine.h"

// The console program beside the window program on systems whose window programs have no
// console to print to: the command line alone, QtCore only.
int main(int argc, char** argv) {
    return qm::cli::runCommandLine(argc, argv);
}
