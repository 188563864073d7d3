#pragma once

#include "common/LoginSecurity.h"
#include "session/login/ClientConfig.h"
#include "session/library/DbHandle.h"

namespace qm {

class DbLibrary;

// How long the whole login may take, the probes that look for the reason of a refusal
// included.
inline constexpr int LoginTimeoutSeconds = 10;

// Integrated logins are not probed (a probe would send a login of another kind than the
// operator chose); a failed one is told what the ticket needs instead.
enum class LoginKind { Password, Integrated };

// An open session and whether its replies came inside TLS from the login's reply on.
struct SecureSession {
    DBPROCESS* dbproc = nullptr;
    bool encrypted = false;
};

// Opens the session for `login` with this process's own client settings for `server`, within
// LoginTimeoutSeconds. A server that does not answer in time, or a connection lost during the
// login, is reported as such. When the library refuses the connection after reaching the server
// while encryption or the certificate is in play, the reason is found with probe logins that
// carry no password and the name of no account, and thrown as one line saying what to do. A
// session that is not encrypted end to end is closed at once unless encryption is optional.
// Other failures leave their records for the caller. Returns a null session when the open
// failed otherwise.
SecureSession secureOpen(const DbLibrary& lib, LOGINREC* login, const ServerAddress& server,
                         const LoginSecurity& security, LoginKind kind);

// Whether dbdatecrack counts months from 1 in sessions `secureOpen` opens with this library.
bool microsoftCompatibleOpen(const DbLibrary& lib);

}  // namespace qm
