#pragma once

#include <chrono>
#include <cstddef>

namespace qm {

// Whether the socket already holds the server's whole reply: a run of complete TDS packets
// ending with the one marked end-of-message, and nothing else. Looks without reading. False
// for anything else, an encrypted stream or a reply larger than it looks at included, so a
// false answer only means "not known to be complete".
bool wholeReplyWaiting(int socket);
// Whether the `size` bytes at `data` are such a reply, whole.
bool wholeReply(const unsigned char* data, std::size_t size);

// Whether the reply that arrives within `limit` starts as a plain TDS reply packet (not a TLS
// record), so the socket carries TDS packets as they are.
bool plainReplyArriving(int socket, std::chrono::milliseconds limit);

}  // namespace qm
