#include "platform/Account.h"

#include <pwd.h>
#include <unistd.h>

#include <QSysInfo>

namespace qm::platform {

QString hostNameFallback() {
    return QSysInfo::machineHostName();
}

QString loginNameFallback() {
    if (const passwd* account = getpwuid(geteuid())) {
        return QString::fromLocal8Bit(account->pw_name);
    }
    return QString();
}

}  // namespace qm::platform
