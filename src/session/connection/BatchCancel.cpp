#include "session/connection/BatchCancel.h"

#include "platform/TlsReadTap.h"

#include <array>
#include <vector>

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

// An attention: a header alone, marked end-of-message.
constexpr std::array<unsigned char, tds::HeaderSize> AttentionPacket = {
    tds::AttentionPacket, 0x01, 0x00, tds::HeaderSize, 0x00, 0x00, 0x01, 0x00};

std::chrono::milliseconds remaining(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Takes exactly `size` bytes from the socket, waiting for them until the deadline.
bool takeExactly(int socket, unsigned char* buffer, std::size_t size, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
        const platform::SocketWait wait = platform::waitReadable(socket, remaining(deadline));
        if (wait == platform::SocketWait::Interrupted) {
            continue;
        }
        if (wait != platform::SocketWait::Readable) {
            return false;
        }
        const std::size_t now = platform::receiveArrived(socket, buffer + got, size - got);
        if (now == 0) {
            return false;  // readable with nothing to take: the connection ended
        }
        got += now;
    }
    return true;
}

}  // namespace

bool readAttentionAcknowledgement(int socket, Clock::time_point deadline, tds::Version version) {
    const platform::OwnReadScope own;  // the script's reply has ended: this is not part of it
    std::vector<unsigned char> payload;
    for (;;) {
        std::array<unsigned char, tds::HeaderSize> bytes{};
        if (!takeExactly(socket, bytes.data(), bytes.size(), deadline)) {
            return false;
        }
        const std::optional<tds::PacketHeader> header =
            tds::replyHeader(bytes.data(), bytes.size());
        if (!header) {
            return false;
        }
        const std::size_t start = payload.size();
        payload.resize(start + header->payloadSize());
        if (!takeExactly(socket, payload.data() + start, header->payloadSize(), deadline)) {
            return false;
        }
        if (header->endsMessage()) {
            break;
        }
    }
    // The acknowledgement of an attention that came after the batch's end is a DONE alone.
    return payload.size() == tds::doneLength(version) &&
           tds::acknowledgesAttention(payload[0], payload[1]);
}

BatchCancel::BatchCancel(int socket, LibraryAttention* attention, std::chrono::milliseconds bound,
                         tds::Version version)
    : m_socket(socket), m_attention(attention), m_bound(bound), m_version(version) {}

void BatchCancel::ask(BatchWatch::Cancel reason) {
    if (asked()) {
        return;
    }
    m_reason = reason;
    m_deadline = Clock::now() + m_bound;
    m_drop = std::make_unique<platform::SocketDuplicate>(m_socket);
    if (m_attention != nullptr) {
        m_attention->ask();
    } else {
        m_attentionSent =
            platform::sendNow(m_socket, AttentionPacket.data(), AttentionPacket.size());
    }
}

void BatchCancel::dropSilent() {
    if (m_dropped) {
        return;
    }
    m_reason = BatchWatch::Cancel::Silent;
    m_drop = std::make_unique<platform::SocketDuplicate>(m_socket);
    m_drop->shutdownBoth();
    m_dropped = true;
}

void BatchCancel::follow() {
    if (!asked() || m_dropped) {
        return;
    }
    if (m_attention != nullptr) {
        m_attention->wakeReader();  // a wake that came just before the wait is lost
    }
    if (Clock::now() >= m_deadline) {
        m_drop->shutdownBoth();
        m_dropped = true;
    }
}

BatchEnd BatchCancel::settle(bool quietFailure, bool lost) {
    if (lost || m_dropped) {
        return BatchEnd::Unknown;
    }
    if (m_attention != nullptr) {
        return settleEncrypted();
    }
    if (!m_attentionSent) {
        return BatchEnd::Unknown;
    }
    if (quietFailure) {
        return BatchEnd::Cut;
    }
    if (takeAcknowledgement()) {
        return BatchEnd::Completed;
    }
    m_drop->shutdownBoth();
    m_dropped = true;
    return BatchEnd::Unknown;
}

// The library drops an attention handed over after the reply's end, and otherwise reads on to
// its acknowledgement: a message of its own when the batch's message had ended before it.
BatchEnd BatchCancel::settleEncrypted() const {
    if (!m_attention->handedOver()) {
        return BatchEnd::Completed;  // the reply ended before the library could send it
    }
    const ReplyFraming& reply = m_attention->reply();
    if (reply.garbled() || reply.messagesEnded() == 0) {
        return BatchEnd::Unknown;  // the decrypted reply could not be followed
    }
    if (!reply.lastEndedInAcknowledgement()) {
        return BatchEnd::Completed;
    }
    return reply.messagesEnded() > 1 ? BatchEnd::Completed : BatchEnd::Cut;
}

bool BatchCancel::takeAcknowledgement() {
    return readAttentionAcknowledgement(m_socket, m_deadline, m_version);
}

}  // namespace qm
