#pragma once

#include "TdsTestServer.h"
#include "session/Connection.h"

namespace qm::test {

// Opens a session of the test's own on the test server, which offers no encryption.
inline void connectTo(Connection& conn, const TdsTestServer& server) {
    conn.HostName = server.host();
    conn.Port = server.port();
    conn.User = server.options().user;
    conn.Password = server.options().password;
    conn.Security.encryption = Encryption::Optional;
    conn.connect();
}

}  // namespace qm::test
