// SHA-256 (FIPS 180-4), written out in full so that no outside library is
// needed. Complete blocks are compressed straight from the caller's bytes;
// only the final, padded block is assembled in a local buffer.
#include <cstring>

#include "module_internal.h"

namespace {

const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

const uint32_t initial_state[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Holds the running chaining words, the message length in bits and the buffer in which the final
// padded block is assembled.
struct Sha256State {
    uint32_t state[8];
    uint64_t bit_count;
    uint8_t block[64];
};

// Every caller passes n between 2 and 25, so neither shift is by 32.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t big_sigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
inline uint32_t big_sigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
inline uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
// Ch and Maj in their cheaper equivalent forms.
inline uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }

// Reads four bytes as one big-endian word, one byte at a time, so the block needs no alignment:
// bytes 01 02 03 04 give 0x01020304.
inline uint32_t load_be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

// One round with the working variables renamed instead of shifted: the
// caller rotates the argument order, so no register moves are needed.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, k, w)                   \
    do {                                                             \
        uint32_t t1 = (h) + big_sigma1(e) + ch((e), (f), (g)) + (k) + (w); \
        (d) += t1;                                                   \
        (h) = t1 + big_sigma0(a) + maj((a), (b), (c));               \
    } while (0)

// Message schedule kept in a 16-word ring: W[t] replaces W[t-16].
#define SHA256_SCHEDULE(t) \
    (W[(t) & 15] += small_sigma1(W[((t) - 2) & 15]) + W[((t) - 7) & 15] + small_sigma0(W[((t) - 15) & 15]))

// After eight rounds with the names rotated one place each time, every variable is back under its
// own name, so consecutive calls need no moves between them.
#define SHA256_EIGHT(t, w)                                          \
    SHA256_ROUND(a, b, c, d, e, f, g, h, K[(t) + 0], w((t) + 0));   \
    SHA256_ROUND(h, a, b, c, d, e, f, g, K[(t) + 1], w((t) + 1));   \
    SHA256_ROUND(g, h, a, b, c, d, e, f, K[(t) + 2], w((t) + 2));   \
    SHA256_ROUND(f, g, h, a, b, c, d, e, K[(t) + 3], w((t) + 3));   \
    SHA256_ROUND(e, f, g, h, a, b, c, d, K[(t) + 4], w((t) + 4));   \
    SHA256_ROUND(d, e, f, g, h, a, b, c, K[(t) + 5], w((t) + 5));   \
    SHA256_ROUND(c, d, e, f, g, h, a, b, K[(t) + 6], w((t) + 6));   \
    SHA256_ROUND(b, c, d, e, f, g, h, a, K[(t) + 7], w((t) + 7))

// Rounds 0 to 15 take the message words as loaded; from round 16 SHA256_SCHEDULE overwrites W[t &
// 15], the slot of W[t-16], which is why it adds in place.
#define SHA256_LOADED(t) W[(t)]

void sha256_transform(uint32_t state[8], const uint8_t* block) {
    uint32_t W[16];
    // The 16 words of the block are read fresh on every call; nothing is carried between blocks
    // except `state`.
    for (int t = 0; t < 16; t++) W[t] = load_be32(block + 4 * t);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

    SHA256_EIGHT(0, SHA256_LOADED);
    SHA256_EIGHT(8, SHA256_LOADED);
    SHA256_EIGHT(16, SHA256_SCHEDULE);
    SHA256_EIGHT(24, SHA256_SCHEDULE);
    SHA256_EIGHT(32, SHA256_SCHEDULE);
    SHA256_EIGHT(40, SHA256_SCHEDULE);
    SHA256_EIGHT(48, SHA256_SCHEDULE);
    SHA256_EIGHT(56, SHA256_SCHEDULE);

    // The compressed values are added to the incoming chaining words, mod 2^32, rather than
    // replacing them.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#undef SHA256_ROUND
#undef SHA256_SCHEDULE
#undef SHA256_EIGHT
#undef SHA256_LOADED

// Writes 64 lowercase hex digits and a terminating NUL into `out`, so the caller's buffer must
// hold 65 bytes.
void orvi_sha256(const uint8_t* data, uint64_t length, char out[65]) {
    Sha256State hs;
    memcpy(hs.state, initial_state, sizeof hs.state);
    // The bit length is taken before any block is processed; it goes big-endian into the last 8
    // bytes of the final block.
    hs.bit_count = length * 8;

    // For length 100, whole is 64: one block is compressed straight from `data` and the other 36
    // bytes are copied into the local buffer.
    uint64_t whole = length - length % 64;
    for (uint64_t offset = 0; offset < whole; offset += 64) sha256_transform(hs.state, data + offset);

    size_t rest = static_cast<size_t>(length - whole);
    if (rest) memcpy(hs.block, data + whole, rest);
    hs.block[rest++] = 0x80;
    // When the 0x80 byte leaves no room for the 8-byte length (rest above 56), one extra block is
    // needed. For length 60, rest becomes 61, so that block is zero-filled and compressed, and a
    // second block of zeros plus the length follows.
    if (rest > 56) {
        memset(hs.block + rest, 0, 64 - rest);
        sha256_transform(hs.state, hs.block);
        rest = 0;
    }
    memset(hs.block + rest, 0, 56 - rest);
    for (int i = 0; i < 8; i++) hs.block[56 + i] = static_cast<uint8_t>(hs.bit_count >> (56 - 8 * i));
    sha256_transform(hs.state, hs.block);

    // Each state word is printed as 8 digits, most significant byte first, high nibble before low.
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; i++) {
        for (int j = 0; j < 4; j++) {
            uint8_t byte = static_cast<uint8_t>(hs.state[i] >> (24 - 8 * j));
            out[8 * i + 2 * j] = hex[byte >> 4];
            out[8 * i + 2 * j + 1] = hex[byte & 15];
        }
    }
    out[64] = '\0';
}
