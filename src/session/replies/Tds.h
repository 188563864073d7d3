#pragma once

// The one reading of TDS packet headers and of the tokens the program looks at in replies.
#include <cstddef>
#include <optional>

namespace qm::tds {

constexpr std::size_t HeaderSize = 8;
// A packet's length, its header included, is at most 32,767 bytes.
constexpr std::size_t MaxPacketLength = 32767;
constexpr unsigned char ReplyPacket = 0x04;      // a tabular result: every reply of the server
constexpr unsigned char AttentionPacket = 0x06;  // the client's cancel

// A packet header's fields: type, status, length (big-endian, the header included), then the
// process id, the packet id and the window, which nothing here needs.
struct PacketHeader {
    unsigned char type = 0;
    unsigned char status = 0;
    std::size_t length = 0;

    // The last packet of its message.
    bool endsMessage() const { return (status & 0x01) != 0; }
    std::size_t payloadSize() const { return length - HeaderSize; }
};

// The header of a server's reply packet in the `size` bytes at `data`: none when fewer than a
// header's 8 bytes are there, or they are no reply packet's (another type, a length shorter
// than the header or longer than TDS allows).
std::optional<PacketHeader> replyHeader(const unsigned char* data, std::size_t size);

constexpr unsigned char DoneToken = 0xFD;
constexpr unsigned char DoneProcToken = 0xFE;
constexpr unsigned char DoneInProcToken = 0xFF;
constexpr unsigned char EnvChangeToken = 0xE3;

// DONE status bits.
constexpr unsigned DoneMore = 0x01;
constexpr unsigned DoneAttention = 0x20;  // the acknowledgement of an attention

// DONE, DONEPROC or DONEINPROC.
constexpr bool isDone(unsigned char token) {
    return token == DoneToken || token == DoneProcToken || token == DoneInProcToken;
}

// The TDS version a session speaks (7.4, say); the login asks for 7.4, and a server may
// answer with less.
struct Version {
    int major = 7;
    int minor = 4;
};

// The length of a DONE, DONEPROC or DONEINPROC token, its token byte included: status and
// command (2 bytes each), then a row count of 4 bytes, of 8 since TDS 7.2.
constexpr std::size_t LongestDone = 13;
std::size_t doneLength(Version version);

// Whether a DONE that starts with these two bytes (its token, its status's low byte) is the
// acknowledgement of an attention.
constexpr bool acknowledgesAttention(unsigned char token, unsigned char status) {
    return token == DoneToken && (status & DoneAttention) != 0;
}

}  // namespace qm::tds
