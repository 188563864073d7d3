#pragma once

namespace qm::cli {

// Opens the null device on each of the standard descriptors 0, 1 and 2 that is closed, before
// anything opens a file: a library would otherwise get one of those numbers for a file of its
// own, and the log lines written to standard output would land in it.
void openClosedStandardDescriptors();

// Whether the window can be shown: a window system to connect to, or a Qt platform chosen.
bool displayAvailable();

}  // namespace qm::cli
