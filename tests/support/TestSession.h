#pragma once

#include "TdsTestServer.h"
#include "session/connection/Connection.h"

namespace qm::test {

// Opens a session of the test's own on the test server: encrypted when the server offers it,
// trusting the authority made for the server.
inline void connectTo(Connection& conn, const TdsTestServer& server) {
    conn.HostName = server.host();
    conn.Port = server.port();
    conn.User = server.options().user;
    conn.Password = server.options().password;
    conn.Security.encryption = Encryption::Optional;
    if (server.options().encryption != TdsTestServer::Encryption::NotSupported) {
        conn.Security.caFile = server.caFile();
    }
    conn.connect();
}

}  // namespace qm::test
