#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qm {

// MD5 message digest (RFC 1321), fed in pieces of any size.
class Md5 {
public:
    using Digest = std::array<uint8_t, 16>;

    void update(const void* data, std::size_t size);
    // Pads, returns the digest and leaves the hasher ready for a new message.
    Digest finish();

private:
    void compress(const uint8_t* blocks, std::size_t count);

    uint32_t m_state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    uint64_t m_length = 0;  // bytes fed so far
    uint8_t m_buffer[64] = {};
    std::size_t m_buffered = 0;
};

}  // namespace qm
