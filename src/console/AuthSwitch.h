#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

#include "platform/Account.h"

namespace qm {

// The user and password boxes as the authentication method switch leaves them. Both boxes are
// enabled or disabled together.
struct CredentialBoxes {
    QString user;
    QString password;
    bool enabled = true;
};

// Where the Windows account text comes from: the COMPUTERNAME and USERNAME variables when set;
// elsewhere than on Windows the host name and the login name stand in for unset variables.
struct AccountSource {
    std::optional<QString> computerName;
    std::optional<QString> userName;
    QString hostName;
    QString loginName;
};

inline QString accountText(const AccountSource& source) {
    return source.computerName.value_or(source.hostName) + QLatin1Char('\\') +
           source.userName.value_or(source.loginName);
}

inline std::optional<QString> environmentValue(const char* name) {
    if (!qEnvironmentVariableIsSet(name)) {
        return std::nullopt;
    }
    return qEnvironmentVariable(name);
}

inline AccountSource systemAccountSource() {
    return {environmentValue("COMPUTERNAME"), environmentValue("USERNAME"),
            platform::hostNameFallback(), platform::loginNameFallback()};
}

// cbAuthChange: the password is emptied on every change; SQL Server authentication (0) empties
// the user box and enables both; Windows authentication (1) fills the user box with the account
// and disables both; no selection (-1) changes nothing more.
inline CredentialBoxes switchAuthentication(int authIndex, CredentialBoxes boxes,
                                            const AccountSource& account) {
    boxes.password.clear();
    if (authIndex == 0) {
        boxes.user.clear();
        boxes.enabled = true;
    } else if (authIndex == 1) {
        boxes.user = accountText(account);
        boxes.enabled = false;
    }
    return boxes;
}

}  // namespace qm
