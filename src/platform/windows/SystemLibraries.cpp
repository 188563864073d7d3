#include "platform/SystemLibraries.h"

namespace qm::platform {

QStringList systemLibraryPaths(const QString& fileName) {
    return {fileName};
}

// Windows' loader has no variable that puts code before its own search.
QStringList loaderVariablesSet() {
    return {};
}

}  // namespace qm::platform
