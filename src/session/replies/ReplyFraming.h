#pragma once

#include <array>
#include <cstddef>

#include "session/replies/ReplyPackets.h"
#include "session/replies/Tds.h"

namespace qm {

// Follows a reply's TDS packets as they stream by, without keeping them: how many messages have
// ended (a packet marked end-of-message ends one) and how the last one ended. An attention's
// acknowledgement is the DONE token, with DONE_ATTN, that ends a message: the batch's own
// message when the server cut the batch, a message of its own after the batch's when the
// server had completed it.
class ReplyFraming {
public:
    // For a session of that TDS version.
    explicit ReplyFraming(tds::Version version = {}) : m_doneLength(tds::doneLength(version)) {}

    void feed(const unsigned char* data, std::size_t size);

    int messagesEnded() const { return m_messagesEnded; }
    // The last message that ended was closed by an attention's acknowledgement.
    bool lastEndedInAcknowledgement() const { return m_lastAcknowledged; }
    // Bytes that do not read as reply packets went by: nothing above can be relied on.
    bool garbled() const { return m_packets.garbled(); }

private:
    void keepTail(unsigned char byte);
    void messageEnded();

    std::size_t m_doneLength;
    ReplyPackets m_packets;
    std::array<unsigned char, tds::LongestDone> m_tail{};  // the message's last DONE's worth of
                                                           // bytes, circular
    std::size_t m_tailFilled = 0;
    std::size_t m_tailNext = 0;
    int m_messagesEnded = 0;
    bool m_lastAcknowledged = false;
};

}  // namespace qm
