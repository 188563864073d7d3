/*
 * Peeks at a socket to tell whether a reply is complete or starts as plain TDS, leaving the bytes
 * for the library to read.
 */
#include "session/replies/ReplyPeek.h"

#include <array>
#include <optional>

#include "platform/SocketWait.h"
#include "session/replies/Tds.h"

namespace qm {

namespace {

// Replies to the short statements of a run are far smaller; larger ones are read on the
// library thread.
constexpr std::size_t PeekLimit = 64 * 1024;

}  // namespace

// Walks from header to header by packet length. Packets of 100 and 40 bytes, the second ending the
// message, pass with size 140; 139 cuts the last one short and 141 leaves a byte over.
bool wholeReply(const unsigned char* data, std::size_t size) {
    std::size_t pos = 0;
    while (const std::optional<tds::PacketHeader> header =
               tds::replyHeader(data + pos, size - pos)) {
        if (pos + header->length > size) {
            return false;
        }
        pos += header->length;
        if (header->endsMessage()) {
            return pos == size;
        }
    }
    return false;
}

bool wholeReplyWaiting(int socket) {
    // Static per thread, which keeps 64 KiB off the stack without sharing it between threads.
    thread_local std::array<unsigned char, PeekLimit> buffer;
    const std::size_t size = platform::peekArrived(socket, buffer.data(), buffer.size());
    if (size == 0) {
        return false;
    }
    return wholeReply(buffer.data(), size);
}

bool plainReplyArriving(int socket, std::chrono::milliseconds limit) {
    if (socket < 0 || platform::waitReadable(socket, limit) != platform::SocketWait::Readable) {
        return false;
    }
    unsigned char first = 0;
    return platform::peekArrived(socket, &first, 1) == 1 && first == tds::ReplyPacket;
}

}  // namespace qm
