#pragma once

// Reply streams built byte by byte for the tests of what follows them.
#include <cstddef>
#include <vector>

namespace qm::test {

using Bytes = std::vector<unsigned char>;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A reply packet (type 4) around the payload; `last` marks the end of its message.
inline Bytes packet(bool last, const Bytes& payload) {
    const std::size_t length = payload.size() + 8;
    return Bytes{0x04,
                 static_cast<unsigned char>(last ? 0x01 : 0x00),
                 static_cast<unsigned char>(length >> 8),
                 static_cast<unsigned char>(length & 0xFF),
                 0x00,
                 0x34,
                 0x01,
                 0x00} +
           payload;
}

}  // namespace qm::test
