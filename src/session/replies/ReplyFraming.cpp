/*
 * Counts the messages in a reply and remembers how the last one ended, holding no more than a DONE
 * token's worth of bytes in a ring that survives packet and feed boundaries.
 */
#include "session/replies/ReplyFraming.h"

#include <algorithm>

namespace qm {

void ReplyFraming::feed(const unsigned char* data, std::size_t size) {
    m_packets.feed(
        data, size,
        [this](const unsigned char* payload, std::size_t n) {
            // Earlier bytes of a long run would be overwritten anyway.
            for (std::size_t i = n - std::min(n, m_doneLength); i < n; ++i) {
                keepTail(payload[i]);
            }
        },
        [this] { messageEnded(); });
}

void ReplyFraming::keepTail(unsigned char byte) {
    m_tail[m_tailNext] = byte;
    m_tailNext = (m_tailNext + 1) % m_doneLength;
    m_tailFilled = std::min(m_tailFilled + 1, m_doneLength);
}

void ReplyFraming::messageEnded() {
    // The oldest byte kept is the DONE token's own when the message ends in a DONE.
    const unsigned char token = m_tail[m_tailNext];
    const unsigned char status = m_tail[(m_tailNext + 1) % m_doneLength];
    // A message shorter than a DONE leaves the ring part filled, with stale bytes in it, so it
    // never counts.
    m_lastAcknowledged = m_tailFilled == m_doneLength && tds::acknowledgesAttention(token, status);
    ++m_messagesEnded;
    m_tailFilled = 0;
    m_tailNext = 0;
}

}  // namespace qm
