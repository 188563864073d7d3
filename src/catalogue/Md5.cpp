#include "catalogue/Md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qm {

namespace {

inline uint32_t loadLE(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

inline void storeLE(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    std::memcpy(p, &v, 4);
}

// The four auxiliary functions in forms that need fewer operations than the textbook ones.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (z & (x ^ y));
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

#define QM_MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);            \
    a = std::rotl(a, s) + b

}  // namespace

void Md5::compress(const uint8_t* blocks, std::size_t count) {
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    for (; count > 0; --count, blocks += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = loadLE(blocks + 4 * i);
        }
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        QM_MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478u, 7);
        QM_MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756u, 12);
        QM_MD5_STEP(F, c, d, a, b, x[2], 0x242070dbu, 17);
        QM_MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceeeu, 22);
        QM_MD5_STEP(F, a, b, c, d, x[4], 0xf57c0fafu, 7);
        QM_MD5_STEP(F, d, a, b, c, x[5], 0x4787c62au, 12);
        QM_MD5_STEP(F, c, d, a, b, x[6], 0xa8304613u, 17);
        QM_MD5_STEP(F, b, c, d, a, x[7], 0xfd469501u, 22);
        QM_MD5_STEP(F, a, b, c, d, x[8], 0x698098d8u, 7);
        QM_MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7afu, 12);
        QM_MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1u, 17);
        QM_MD5_STEP(F, b, c, d, a, x[11], 0x895cd7beu, 22);
        QM_MD5_STEP(F, a, b, c, d, x[12], 0x6b901122u, 7);
        QM_MD5_STEP(F, d, a, b, c, x[13], 0xfd987193u, 12);
        QM_MD5_STEP(F, c, d, a, b, x[14], 0xa679438eu, 17);
        QM_MD5_STEP(F, b, c, d, a, x[15], 0x49b40821u, 22);

        QM_MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562u, 5);
        QM_MD5_STEP(G, d, a, b, c, x[6], 0xc040b340u, 9);
        QM_MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51u, 14);
        QM_MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aau, 20);
        QM_MD5_STEP(G, a, b, c, d, x[5], 0xd62f105du, 5);
        QM_MD5_STEP(G, d, a, b, c, x[10], 0x02441453u, 9);
        QM_MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681u, 14);
        QM_MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8u, 20);
        QM_MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6u, 5);
        QM_MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6u, 9);
        QM_MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87u, 14);
        QM_MD5_STEP(G, b, c, d, a, x[8], 0x455a14edu, 20);
        QM_MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905u, 5);
        QM_MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8u, 9);
        QM_MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9u, 14);
        QM_MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8au, 20);

        QM_MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942u, 4);
        QM_MD5_STEP(H, d, a, b, c, x[8], 0x8771f681u, 11);
        QM_MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122u, 16);
        QM_MD5_STEP(H, b, c, d, a, x[14], 0xfde5380cu, 23);
        QM_MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44u, 4);
        QM_MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9u, 11);
        QM_MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60u, 16);
        QM_MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70u, 23);
        QM_MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6u, 4);
        QM_MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fau, 11);
        QM_MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085u, 16);
        QM_MD5_STEP(H, b, c, d, a, x[6], 0x04881d05u, 23);
        QM_MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039u, 4);
        QM_MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5u, 11);
        QM_MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8u, 16);
        QM_MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665u, 23);

        QM_MD5_STEP(I, a, b, c, d, x[0], 0xf4292244u, 6);
        QM_MD5_STEP(I, d, a, b, c, x[7], 0x432aff97u, 10);
        QM_MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7u, 15);
        QM_MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039u, 21);
        QM_MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3u, 6);
        QM_MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92u, 10);
        QM_MD5_STEP(I, c, d, a, b, x[10], 0xffeff47du, 15);
        QM_MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1u, 21);
        QM_MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4fu, 6);
        QM_MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
        QM_MD5_STEP(I, c, d, a, b, x[6], 0xa3014314u, 15);
        QM_MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1u, 21);
        QM_MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82u, 6);
        QM_MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235u, 10);
        QM_MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
        QM_MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391u, 21);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    m_state[0] = a;
    m_state[1] = b;
    m_state[2] = c;
    m_state[3] = d;
}

#undef QM_MD5_STEP

void Md5::update(const void* data, std::size_t size) {
    auto in = static_cast<const uint8_t*>(data);
    m_length += size;
    if (m_buffered > 0) {
        const std::size_t take = std::min(size, sizeof m_buffer - m_buffered);
        std::memcpy(m_buffer + m_buffered, in, take);
        m_buffered += take;
        in += take;
        size -= take;
        if (m_buffered < sizeof m_buffer) {
            return;
        }
        compress(m_buffer, 1);
        m_buffered = 0;
    }
    // Whole blocks straight from the caller's memory, without copying.
    compress(in, size / 64);
    in += size / 64 * 64;
    size %= 64;
    std::memcpy(m_buffer, in, size);
    m_buffered = size;
}

Md5::Digest Md5::finish() {
    const uint64_t bits = m_length * 8;
    uint8_t pad[72] = {0x80};
    // Pad to 56 bytes modulo 64, then the message length in bits, little-endian.
    const std::size_t padLength = (m_buffered < 56 ? 56 : 120) - m_buffered;
    for (int i = 0; i < 8; ++i) {
        pad[padLength + i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    update(pad, padLength + 8);

    Digest digest;
    for (int i = 0; i < 4; ++i) {
        storeLE(digest.data() + 4 * i, m_state[i]);
    }
    *this = Md5();
    return digest;
}

}  // namespace qm
