#pragma once

#include <QStringList>

namespace qm {

// The environment variables through which the client library (and the TLS layer it loads)
// would take settings of its own: another server or port, another protocol version with no
// encryption, another configuration file, or a dump of the decrypted session.
const QStringList& libraryEnvironmentVariables();

// Removes every one of them from this process's environment; returns the names that were set.
QStringList clearLibraryEnvironment();

}  // namespace qm
