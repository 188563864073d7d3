#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include "common/LoginSecurity.h"

namespace qm {

// Where the session goes: the server name given to the library and its parts.
struct ServerAddress {
    QString name;  // as given to the library: host, host:port or host\instance
    QString host;
    int32_t port = 0;  // 0: the library's default
    QString instance;  // empty: none

    static ServerAddress of(const QString& hostName, int32_t port);
};

// Whether the certificate must name the server (only a probe looking for why a login failed
// leaves it out).
enum class NameCheck { On, Off };

// The client library's settings for one login, in a configuration file of this process alone:
// read by the library instead of any freetds.conf of the machine or the account, so nothing
// there can weaken the login. Its folder (only this account can open it) is removed with it.
class ClientConfig {
public:
    // Throws DatabaseError when a value cannot be written into the file's syntax, or when the
    // authorities file cannot be read.
    ClientConfig(const ServerAddress& server, const LoginSecurity& security,
                 const QByteArray& systemAuthorities, NameCheck nameCheck = NameCheck::On);

    const QString& path() const { return m_path; }

    // The file's text; `authoritiesPath` empty: the certificate is not checked.
    static QByteArray text(const ServerAddress& server, const LoginSecurity& security,
                           const QString& authoritiesPath, NameCheck nameCheck = NameCheck::On);

private:
    QTemporaryDir m_dir;
    QString m_path;
};

}  // namespace qm
