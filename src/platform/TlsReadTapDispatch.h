#pragma once

// What the system-specific halves of the read taps call, on the reading thread.
namespace qm::platform {

void tlsBeforeRead() noexcept;
void tlsDecrypted(const void* data, long size) noexcept;
void tlsHandshakeEnded(int result) noexcept;
// Bytes a read took from a socket, as they came off the wire.
void socketReceived(const void* data, long size) noexcept;

}  // namespace qm::platform
