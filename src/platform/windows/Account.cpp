#include "platform/Account.h"

namespace qm::platform {

// COMPUTERNAME and USERNAME are the account on Windows; nothing stands in for them.
QString hostNameFallback() {
    return QString();
}

QString loginNameFallback() {
    return QString();
}

}  // namespace qm::platform
