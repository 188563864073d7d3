#include "session/replies/ReplyFraming.h"

#include <algorithm>

namespace qm {

namespace {

constexpr unsigned char DoneToken = 0xFD;
constexpr unsigned char DoneAttention = 0x20;

}  // namespace

void ReplyFraming::feed(const unsigned char* data, std::size_t size) {
    m_packets.feed(
        data, size,
        [this](const unsigned char* payload, std::size_t n) {
            for (std::size_t i = n - std::min(n, DoneSize); i < n; ++i) {
                keepTail(payload[i]);
            }
        },
        [this] { messageEnded(); });
}

void ReplyFraming::keepTail(unsigned char byte) {
    m_tail[m_tailNext] = byte;
    m_tailNext = (m_tailNext + 1) % DoneSize;
    m_tailFilled = std::min(m_tailFilled + 1, DoneSize);
}

void ReplyFraming::messageEnded() {
    // The oldest byte kept is the DONE token's own when the message ends in a DONE.
    const unsigned char token = m_tail[m_tailNext];
    const unsigned char status = m_tail[(m_tailNext + 1) % DoneSize];
    m_lastAcknowledged =
        m_tailFilled == DoneSize && token == DoneToken && (status & DoneAttention) != 0;
    ++m_messagesEnded;
    m_tailFilled = 0;
    m_tailNext = 0;
}

}  // namespace qm
