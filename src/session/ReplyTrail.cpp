#include "session/ReplyTrail.h"

namespace qm {

namespace {

constexpr unsigned char EnvChange = 0xE3;
constexpr unsigned char BeginTransaction = 8;
// A begin's ENVCHANGE: its type, the new descriptor's length and 8 bytes, an empty old value.
constexpr unsigned BeginLength = 11;

bool endsTransaction(unsigned char type) {
    // Commit, rollback, enlist and defect of a distributed transaction, transaction ended.
    return type == 9 || type == 10 || type == 11 || type == 12 || type == 17;
}

}  // namespace

void ReplyTrail::start(bool encrypted) {
    *this = ReplyTrail();
    m_following = true;
    m_encrypted = encrypted;
}

bool ReplyTrail::transactionUnbroken() const {
    return m_following && !m_packets.garbled() && m_begun && !m_ended && m_expected > 0 &&
           m_messagesEnded >= m_expected && m_packets.betweenPackets();
}

void ReplyTrail::received(const unsigned char* data, std::size_t size) noexcept {
    if (m_following && !m_encrypted) {
        feed(data, size);
    }
}

void ReplyTrail::decrypted(const unsigned char* data, std::size_t size) noexcept {
    if (m_following && m_encrypted) {
        feed(data, size);
    }
}

void ReplyTrail::feed(const unsigned char* data, std::size_t size) noexcept {
    m_packets.feed(
        data, size,
        [this](const unsigned char* payload, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                payloadByte(payload[i]);
            }
        },
        [this] { ++m_messagesEnded; });
}

// Every run of four payload bytes is looked at as an ENVCHANGE's start: token, length, type.
void ReplyTrail::payloadByte(unsigned char byte) noexcept {
    if (m_windowFilled == m_window.size()) {
        m_window = {m_window[1], m_window[2], m_window[3], byte};
    } else {
        m_window[m_windowFilled++] = byte;
    }
    if (m_windowFilled < m_window.size() || m_window[0] != EnvChange) {
        return;
    }
    const unsigned length = m_window[1] | (unsigned{m_window[2]} << 8);
    if (m_window[3] == BeginTransaction && length == BeginLength) {
        m_begun = true;
    } else if (endsTransaction(m_window[3])) {
        m_ended = true;
    }
}

}  // namespace qm
