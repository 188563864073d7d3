/*
 * Checks and decodes the header of a server reply packet, and sizes a DONE token by protocol
 * version.
 */
#include "session/replies/Tds.h"

namespace qm::tds {

std::optional<PacketHeader> replyHeader(const unsigned char* data, std::size_t size) {
    if (size < HeaderSize) {
        return std::nullopt;
    }
    PacketHeader header;
    header.type = data[0];
    header.status = data[1];
    // Bytes 0x01 0x2C give 256 + 44 = 300.
    header.length = (std::size_t{data[2]} << 8) | data[3];
    if (header.type != ReplyPacket || header.length < HeaderSize ||
        header.length > MaxPacketLength) {
        return std::nullopt;
    }
    return header;
}

std::size_t doneLength(Version version) {
    const bool longCount = version.major > 7 || (version.major == 7 && version.minor >= 2);
    // 7.1 gives 5 + 4 = 9; 7.2 gives 13, LongestDone.
    return 5 + (longCount ? 8 : 4);  // token, status and command, then the row count
}

}  // namespace qm::tds
