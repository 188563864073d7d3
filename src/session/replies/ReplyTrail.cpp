#include "session/replies/ReplyTrail.h"

namespace qm {

namespace {

using tds::EnvChangeToken;
constexpr unsigned char BeginTransaction = 8;
// A begin's ENVCHANGE: its type, the new descriptor's length and 8 bytes, an empty old value.
constexpr unsigned BeginLength = 11;
// The status bits a DONE of no work may carry: more follows, and the acknowledgement of an
// attention (on an encrypted session the library reads it, as a message of its own when the
// request had ended before the attention).
constexpr unsigned QuietDone = tds::DoneMore | tds::DoneAttention;

bool endsTransaction(unsigned char type) {
    // Commit, rollback, enlist and defect of a distributed transaction, transaction ended.
    return type == 9 || type == 10 || type == 11 || type == 12 || type == 17;
}

}  // namespace

void ReplyTrail::start(bool encrypted, tds::Version version) {
    *this = ReplyTrail();
    m_following = true;
    m_encrypted = encrypted;
    m_doneBodyLength = static_cast<unsigned>(tds::doneLength(version) - 1);
}

bool ReplyTrail::seenWhole() const {
    return m_following && !m_packets.garbled() && !m_workBeforeBegin && m_expected > 0 &&
           m_messagesEnded >= m_expected && m_packets.betweenPackets();
}

bool ReplyTrail::transactionUnbroken() const {
    return seenWhole() && m_begun && !m_ended;
}

bool ReplyTrail::repliesQuiet() const {
    return seenWhole() && !m_begun && !m_ended && m_token == Token::Start;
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

// Every run of four payload bytes is looked at as an ENVCHANGE's start (token, length, type) for
// an end of the transaction; before its begin the tokens are read one by one.
void ReplyTrail::payloadByte(unsigned char byte) noexcept {
    if (!m_begun && !m_workBeforeBegin) {
        beforeBegin(byte);
    }
    if (m_windowFilled == m_window.size()) {
        m_window = {m_window[1], m_window[2], m_window[3], byte};
    } else {
        m_window[m_windowFilled++] = byte;
    }
    if (m_windowFilled < m_window.size() || m_window[0] != EnvChangeToken) {
        return;
    }
    if (endsTransaction(m_window[3])) {
        m_ended = true;
    }
}

void ReplyTrail::beforeBegin(unsigned char byte) noexcept {
    switch (m_token) {
        case Token::Start:
            if (tds::isDone(byte)) {
                m_token = Token::DoneBody;
                m_tokenRead = 0;
            } else if (byte == EnvChangeToken) {
                m_token = Token::EnvLength;
                m_tokenRead = 0;
                m_tokenLength = 0;
            } else {
                m_workBeforeBegin = true;
            }
            return;
        case Token::DoneBody:
            // The status's low byte, then its high byte: no count, no error.
            if ((m_tokenRead == 0 && (byte & ~QuietDone) != 0) || (m_tokenRead == 1 && byte != 0)) {
                m_workBeforeBegin = true;
            }
            if (++m_tokenRead == m_doneBodyLength) {
                m_token = Token::Start;
            }
            return;
        case Token::EnvLength:
            m_tokenLength |= unsigned{byte} << (8 * m_tokenRead);
            if (++m_tokenRead == 2) {
                m_token = Token::EnvBody;
                m_tokenRead = 0;
            }
            return;
        case Token::EnvBody:
            // Only the begin may come: its type first, and its length.
            if (m_tokenRead == 0 && (byte != BeginTransaction || m_tokenLength != BeginLength)) {
                m_workBeforeBegin = true;
            }
            if (++m_tokenRead == m_tokenLength) {
                m_begun = true;
                m_token = Token::Start;
            }
            return;
    }
}

}  // namespace qm
