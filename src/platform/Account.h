#pragma once

#include <QString>

namespace qm::platform {

// Where COMPUTERNAME and USERNAME are unset: the host name and the login name on POSIX systems;
// empty on Windows, where those variables are the account.
QString hostNameFallback();
QString loginNameFallback();

}  // namespace qm::platform
