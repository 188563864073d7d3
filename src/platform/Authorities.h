#pragma once

#include <QByteArray>

namespace qm::platform {

// The certificate authorities the system trusts, as PEM text: the system's CA bundle on POSIX
// systems, the Windows certificate store's trusted roots on Windows. Empty when none is found.
QByteArray trustedAuthorities();

}  // namespace qm::platform
