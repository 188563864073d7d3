#include "session/connection/BatchCancel.h"

#include "platform/TlsReadTap.h"

#include <array>
#include <cstdint>
#include <vector>

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<unsigned char, 8> AttentionPacket = {0x06, 0x01, 0x00, 0x08,
                                                          0x00, 0x00, 0x01, 0x00};
constexpr int HeaderSize = 8;
constexpr unsigned char ReplyPacket = 0x04;
constexpr unsigned char EndOfMessage = 0x01;
constexpr unsigned char DoneToken = 0xFD;
constexpr unsigned char DoneAttention = 0x20;
// A reply packet is never larger than the largest packet size TDS negotiates.
constexpr std::size_t MaxPacket = 32767;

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

bool readAttentionAcknowledgement(int socket, Clock::time_point deadline) {
    const platform::OwnReadScope own;  // the script's reply has ended: this is not part of it
    std::vector<unsigned char> payload;
    for (;;) {
        std::array<unsigned char, HeaderSize> header{};
        if (!takeExactly(socket, header.data(), header.size(), deadline)) {
            return false;
        }
        const std::size_t length = (std::size_t{header[2]} << 8) | header[3];
        if (header[0] != ReplyPacket || length < HeaderSize || length > MaxPacket) {
            return false;
        }
        const std::size_t start = payload.size();
        payload.resize(start + length - HeaderSize);
        if (!takeExactly(socket, payload.data() + start, length - HeaderSize, deadline)) {
            return false;
        }
        if ((header[1] & EndOfMessage) != 0) {
            break;
        }
    }
    // The acknowledgement of an attention that came after the batch's end is a DONE alone:
    // status, command and a row count of 4 (before TDS 7.2) or 8 bytes.
    const bool doneAlone = payload.size() == 9 || payload.size() == 13;
    return doneAlone && payload[0] == DoneToken && (payload[1] & DoneAttention) != 0;
}

BatchCancel::BatchCancel(int socket, LibraryAttention* attention, std::chrono::milliseconds bound)
    : m_socket(socket), m_attention(attention), m_bound(bound) {}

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
    return readAttentionAcknowledgement(m_socket, m_deadline);
}

}  // namespace qm
