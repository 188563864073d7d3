// The Windows build's client library does its TLS with OpenSSL inside the DLL and gives the
// program nothing of the handshake: every login's record stays empty.
#include "platform/TlsFacts.h"

namespace qm::platform {

bool tlsFactsAvailable() {
    return false;
}

void resetTlsFacts() {}

TlsFacts tlsFacts() {
    return TlsFacts();
}

bool handshakeCutByTransport(int) {
    return false;  // no handshake is reported here
}

}  // namespace qm::platform
