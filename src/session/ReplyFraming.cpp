#include "session/ReplyFraming.h"

#include <algorithm>

namespace qm {

namespace {

constexpr unsigned char ReplyPacket = 0x04;
constexpr unsigned char EndOfMessage = 0x01;
constexpr unsigned char DoneToken = 0xFD;
constexpr unsigned char DoneAttention = 0x20;
constexpr std::size_t MaxPacket = 32767;

}  // namespace

void ReplyFraming::feed(const unsigned char* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size && !m_garbled) {
        if (m_headerFilled < HeaderSize) {
            m_header[m_headerFilled++] = data[at++];
            if (m_headerFilled == HeaderSize) {
                headerComplete();
            }
            continue;
        }
        const std::size_t take = std::min(m_payloadLeft, size - at);
        for (std::size_t i = at + take - std::min(take, DoneSize); i < at + take; ++i) {
            keepTail(data[i]);
        }
        at += take;
        m_payloadLeft -= take;
        if (m_payloadLeft == 0) {
            m_headerFilled = 0;
            if (m_lastPacket) {
                messageEnded();
            }
        }
    }
}

void ReplyFraming::headerComplete() {
    const std::size_t length = (std::size_t{m_header[2]} << 8) | m_header[3];
    if (m_header[0] != ReplyPacket || length < HeaderSize || length > MaxPacket) {
        m_garbled = true;
        return;
    }
    m_lastPacket = (m_header[1] & EndOfMessage) != 0;
    m_payloadLeft = length - HeaderSize;
    if (m_payloadLeft == 0) {
        m_headerFilled = 0;
        if (m_lastPacket) {
            messageEnded();
        }
    }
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
