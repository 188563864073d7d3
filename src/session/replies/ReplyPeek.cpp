#include "session/replies/ReplyPeek.h"

#include <array>
#include <cstdint>

#include "platform/SocketWait.h"

namespace qm {

namespace {

constexpr int HeaderSize = 8;
constexpr unsigned char ReplyPacket = 0x04;
constexpr unsigned char EndOfMessage = 0x01;
// Replies to the short statements of a run are far smaller; larger ones are read on the
// library thread.
constexpr std::size_t PeekLimit = 64 * 1024;

}  // namespace

bool wholeReplyWaiting(int socket) {
    thread_local std::array<unsigned char, PeekLimit> buffer;
    const std::size_t size = platform::peekArrived(socket, buffer.data(), buffer.size());
    if (size == 0) {
        return false;
    }
    std::size_t pos = 0;
    while (pos + HeaderSize <= size) {
        const unsigned char* header = buffer.data() + pos;
        const std::size_t length = (std::size_t{header[2]} << 8) | header[3];
        if (header[0] != ReplyPacket || length < HeaderSize || pos + length > size) {
            return false;
        }
        pos += length;
        if ((header[1] & EndOfMessage) != 0) {
            return pos == size;
        }
    }
    return false;
}

bool plainReplyArriving(int socket, std::chrono::milliseconds limit) {
    if (socket < 0 || platform::waitReadable(socket, limit) != platform::SocketWait::Readable) {
        return false;
    }
    unsigned char first = 0;
    return platform::peekArrived(socket, &first, 1) == 1 && first == ReplyPacket;
}

}  // namespace qm
