#pragma once

#include <QString>
#include <QStringList>

namespace qm::platform {

// Where the system's loader finds the library `fileName` when the environment has no say: on
// POSIX the full paths /etc/ld.so.cache gives for the name, then the loader's own folders, only
// those that hold a file; on Windows the bare name, whose search leaves out the current folder
// and PATH.
QStringList systemLibraryPaths(const QString& fileName);

// The loader's variables set (and not empty) in this process's environment: code from where
// they point may already be in the process or come in with a library's dependencies.
QStringList loaderVariablesSet();

}  // namespace qm::platform
