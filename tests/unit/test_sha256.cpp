// SHA-256 against digests produced outside this project.
//
// The first five are the published FIPS 180-4 / NIST examples (empty text,
// "abc", the 56- and 112-byte messages, one million 'a'). The patterned ones
// hash bytes ((i * 31 + 7) & 255) for i = 0 .. n-1 (so NUL and high bytes
// occur); their digests were recorded with GNU coreutils sha256sum:
//   python3 -c "import sys; sys.stdout.buffer.write(bytes((i*31+7)&255 for i in range(N)))" | sha256sum
// The lengths sit on the padding boundaries: 55 bytes fit in one block with
// their padding, 56 and 63 need a second block, 64 gets a block of padding
// only, and 119/120/127/128/129 repeat that one block later.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modules.h"
#include "modules/module_internal.h"

namespace {

std::string digest_of(const std::vector<uint8_t>& data, size_t offset = 0) {
    char out[66];
    memset(out, 'X', sizeof out);
    orvi_sha256(data.data() + offset, data.size() - offset, out);
    EXPECT_EQ(out[64], '\0');
    EXPECT_EQ(out[65], 'X') << "wrote past the 65-byte digest buffer";
    return std::string(out);
}

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> patterned(size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>((i * 31 + 7) & 255);
    return data;
}

struct PublishedVector {
    std::string message;
    const char* digest;
};

TEST(Sha256, PublishedVectors) {
    const PublishedVector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
         "mnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const PublishedVector& v : vectors) {
        EXPECT_EQ(digest_of(bytes_of(v.message)), v.digest) << "message of " << v.message.size() << " bytes";
    }
}

struct LengthVector {
    size_t length;
    const char* digest;
};

const LengthVector patterned_vectors[] = {
    {55, "8aa994584139d128848eeebc4e815639ba5ab6e6e39574195a63ac4f14f7c43b"},
    {56, "ad574708f75c044c9b85de64cb568ee7711ff4f36448c6242f053ba8f6cc2b63"},
    {63, "280ed3e8ff1df845b2e7dfe6ac6cee817bef20e783cc65abc41b818b4d2fe076"},
    {64, "c6ab9724ade5b6a7a1edfffb12f3aa9181351355af8fd08c919952ad211339dd"},
    {65, "788367c73c7ddf4c53f65e68cc0d943e6227ab55b0e78ba63ace822b1c6301c0"},
    {119, "3d610547d68216dedf7435a4fb6260353911f6b3fd3f18805ddb8be285d726fe"},
    {120, "1f80156a804cb7862ad113e8200e9d74499723e7c7854d5f48776d3148e09656"},
    {127, "192409cd280e14b743642ad1343fbd3e82d9305de72c078117745a679210cc3d"},
    {128, "cc548ca2dec1f6fe4f58b2e27aa9c7521607df1130d140b55a4dad0665302356"},
    {129, "81e89a7b2911aaa7795f9e3d4910cb47d6cd2b00d83b8399481527261a1a7519"},
    {1000, "5097e7d587352f5097062ae679f37bda5802d9f875aba14c8cb4d1a188ada179"},
    {100000, "731620161155f68e1209f22bc34a726bf5a583f40acf23ae55684b674fdbebf2"},
};

TEST(Sha256, BlockBoundaryAndMultiBlockLengths) {
    for (const LengthVector& v : patterned_vectors) {
        EXPECT_EQ(digest_of(patterned(v.length)), v.digest) << "length " << v.length;
    }
}

// Complete blocks are read straight from the caller's memory, which need
// not be aligned to a word.
TEST(Sha256, UnalignedInput) {
    for (const LengthVector& v : patterned_vectors) {
        std::vector<uint8_t> shifted(1);
        std::vector<uint8_t> body = patterned(v.length);
        shifted.insert(shifted.end(), body.begin(), body.end());
        EXPECT_EQ(digest_of(shifted, 1), v.digest) << "length " << v.length;
    }
}

// Only `length` bytes are read: bytes after them do not change the digest.
TEST(Sha256, ReadsNoFurtherThanLength) {
    std::vector<uint8_t> data = patterned(64);
    data.push_back(0xff);
    char out[65];
    orvi_sha256(data.data(), 64, out);
    EXPECT_STREQ(out, "c6ab9724ade5b6a7a1edfffb12f3aa9181351355af8fd08c919952ad211339dd");
}

// The block function alone: the initial state compressed with the single
// padded block of "abc" gives the published digest words.
TEST(Sha256, TransformOfOnePaddedBlock) {
    uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;  // 3 bytes = 24 bits, big-endian at the end
    sha256_transform(state, block);
    const uint32_t expected[8] = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                                  0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
    for (int i = 0; i < 8; i++) EXPECT_EQ(state[i], expected[i]) << "word " << i;
}

}  // namespace
