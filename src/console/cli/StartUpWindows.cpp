#include <io.h>

#include <cstdio>

#include "console/cli/StartUp.h"

namespace qm::cli {

// A program started without one of its standard handles gets the null device there, so no
// later file takes its place.
void openClosedStandardDescriptors() {
    std::FILE* const streams[] = {stdin, stdout, stderr};
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) == -1) {
            std::FILE* reopened = std::freopen("NUL", fd == 0 ? "r" : "w", streams[fd]);
            (void)reopened;
        }
    }
}

// A Windows session always has a desktop to show the window on.
bool displayAvailable() {
    return true;
}

}  // namespace qm::cli
