#pragma once

#include <QString>
#include <cstdint>
#include <exception>

#include "console/cli/ExitCode.h"
#include "execution/PatchRun.h"

namespace qm {
class TForm1;
}

namespace qm::cli {

struct PatchEnding;

// How a patch run that got past the login ended, for the command line's exit code and the run
// report (the window's too).
int exitCodeFor(PatchOutcome outcome, int32_t errorCount);
// An error left the run.
int exitCodeAfterError(PatchOutcome outcome);
// Why the run ended as it did; `error` is the text of the error that left it, if any.
PatchEnding patchEnding(const TForm1& form, int code, const QString& error);
// The error as the log writes it.
QString errorText(const std::exception& e);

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
