#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "session/replies/Tds.h"

namespace qm {

// Cuts a server's reply, as its bytes go by in pieces of any size, into the TDS packets it is
// made of: each packet's payload, and the end of each message (the packet marked
// end-of-message). Bytes that do not read as reply packets stop it for good.
class ReplyPackets {
public:
    // `payload(data, size)` for every run of payload bytes, in order; `ended()` at each end.
    template <typename Payload, typename Ended>
    void feed(const unsigned char* data, std::size_t size, Payload&& payload, Ended&& ended) {
        std::size_t at = 0;
        while (at < size && !m_garbled) {
            if (m_headerFilled < tds::HeaderSize) {
                m_header[m_headerFilled++] = data[at++];
                if (m_headerFilled == tds::HeaderSize && headerComplete() && m_payloadLeft == 0) {
                    packetEnded(ended);
                }
                continue;
            }
            const std::size_t take = std::min(m_payloadLeft, size - at);
            payload(data + at, take);
            at += take;
            m_payloadLeft -= take;
            if (m_payloadLeft == 0) {
                packetEnded(ended);
            }
        }
    }

    bool garbled() const { return m_garbled; }
    // No packet is partly read.
    bool betweenPackets() const { return m_headerFilled == 0; }

private:
    bool headerComplete() {
        const std::optional<tds::PacketHeader> header =
            tds::replyHeader(m_header.data(), m_header.size());
        if (!header) {
            m_garbled = true;
            return false;
        }
        m_payloadLeft = header->payloadSize();
        m_endsMessage = header->endsMessage();
        return true;
    }

    template <typename Ended>
    void packetEnded(Ended& ended) {
        m_headerFilled = 0;
        if (m_endsMessage) {
            ended();
        }
    }

    std::array<unsigned char, tds::HeaderSize> m_header{};
    std::size_t m_headerFilled = 0;
    std::size_t m_payloadLeft = 0;
    bool m_endsMessage = false;
    bool m_garbled = false;
};

}  // namespace qm
