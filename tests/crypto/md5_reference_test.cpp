/*
 * Checks the library's MD5 builder against OpenSSL's one-shot MD5: every input length from 0 to
 * 1000, added whole and in irregular chunks, a stream of over five megabytes added in random chunk
 * sizes and through addStream, and how addStream reads and honours a byte count. Inputs come from
 * a seeded xorshift generator, so each run hashes the same bytes.
 */
#include "support/library_fixture.h"

#include <nura/common/crypto/md5builder.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/library.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// Digests compared with OpenSSL's MD5 over many lengths, chunkings and streams. Built only where
// OpenSSL is found (or required with NURA_REQUIRE_REFERENCES).

using namespace NURA::Common;
using Crypto::MD5Builder;

namespace {

// Hashes with EVP_Digest and EVP_md5, then writes each byte as two lowercase hex digits, high
// nibble first, the same form toHexString is compared in.
std::string reference(const std::vector<unsigned char>& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out, &length, EVP_md5(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 15];
    }
    return hex;
}

std::vector<unsigned char> randomBytes(std::size_t n, std::uint32_t seed) {
    std::vector<unsigned char> v(n);
    // The seed is scaled and then incremented so that seed 0 still starts from 1; a xorshift state
    // of zero would stay zero and give all-zero bytes.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    return v;
}

// Counts the reads that delivered data.
class CountingStream : public Memory::MemoryStream {
public:
    using MemoryStream::MemoryStream;
    std::uint64_t read(void* dst, std::uint64_t count) override {
        std::uint64_t n = MemoryStream::read(dst, count);
        // Only reads that return data are counted, so a final empty read at the end of the stream
        // adds nothing.
        if (n > 0) ++readsWithData;
        return n;
    }
    int readsWithData = 0;
};

}  // namespace

class MD5ReferenceTest : public nuratest::LibraryTest {};

TEST_F(MD5ReferenceTest, EveryLengthUpTo1000MatchesOpenSSL) {
    MD5Builder whole(Library::getTempAlloc());
    MD5Builder pieces(Library::getTempAlloc());
    for (std::size_t n = 0; n <= 1000; ++n) {
        std::vector<unsigned char> data = randomBytes(n, static_cast<std::uint32_t>(n));
        whole.reset();
        whole.add(data.data(), static_cast<unsigned int>(n));
        const std::string expect = reference(data);
        ASSERT_EQ(whole.computeSum().toHexString(), expect) << n;
        // The same bytes in chunks of varying sizes, crossing block borders anywhere.
        pieces.reset();
        // The first chunk is n % 67 + 1 bytes, and later ones follow (step * 7 + 3) % 131 + 1, so
        // sizes stay within 1..131 and cross 64-byte block borders at shifting offsets; for n = 10
        // the steps are 11, then 81, clamped to what is left.
        std::size_t at = 0, step = n % 67 + 1;
        while (at < n) {
            std::size_t take = std::min(step, n - at);
            pieces.add(data.data() + at, static_cast<unsigned int>(take));
            at += take;
            step = (step * 7 + 3) % 131 + 1;
        }
        ASSERT_EQ(pieces.computeSum().toHexString(), expect) << n;
    }
}

TEST_F(MD5ReferenceTest, MultiMegabyteStreamInRandomChunks) {
    std::vector<unsigned char> data = randomBytes(5 * 1024 * 1024 + 17, 99);
    MD5Builder b(Library::getTempAlloc());
    std::uint32_t x = 12345;
    std::size_t at = 0;
    while (at < data.size()) {
        x = x * 1103515245u + 12345u;
        // Chunk sizes run from 0 to 199999, so zero-length adds are also fed to the builder, and
        // the last chunk is clamped to the bytes remaining.
        std::size_t take = std::min<std::size_t>((x >> 8) % 200000, data.size() - at);
        b.add(data.data() + at, static_cast<unsigned int>(take));
        at += take;
    }
    EXPECT_EQ(b.computeSum().toHexString(), reference(data));

    Memory::MemoryStream s("big", 65536);
    s.write(data.data(), data.size());
    // Writing left the position at the end; rewinding lets addStream read from the first byte, and
    // a count of -1 reads to the end.
    s.seek(0, IO::Stream::SORIGIN_BEGIN);
    b.reset();
    EXPECT_TRUE(b.addStream(&s, -1));
    EXPECT_EQ(b.computeSum().toHexString(), reference(data));
}

TEST_F(MD5ReferenceTest, AddStreamCounts) {
    std::vector<unsigned char> data = randomBytes(200000, 5);
    CountingStream s("s", 4096);
    s.write(data.data(), data.size());
    s.seek(0, IO::Stream::SORIGIN_BEGIN);
    MD5Builder b(Library::getTempAlloc());
    EXPECT_TRUE(b.addStream(&s, -1));
    EXPECT_EQ(s.readsWithData, 4);  // 3 x 65535 + 3395
    EXPECT_EQ(b.computeSum().toHexString(), reference(data));

    CountingStream small("small", 16);
    small.write("abcd", 4);
    small.seek(0, IO::Stream::SORIGIN_BEGIN);
    b.reset();
    // Asking for 10 bytes from a 4-byte stream returns false, yet the 4 bytes that were read are
    // still in the digest.
    EXPECT_FALSE(b.addStream(&small, 10));
    EXPECT_EQ(b.computeSum().toHexString(), "e2fc714c4727ee9395f324cd2e7f331f");  // md5("abcd")

    // An exact count stops there, even when the stream holds more.
    s.seek(0, IO::Stream::SORIGIN_BEGIN);
    b.reset();
    // With a count of 1000 the builder reads exactly 1000 bytes and leaves the stream positioned
    // right after them.
    EXPECT_TRUE(b.addStream(&s, 1000));
    EXPECT_EQ(b.computeSum().toHexString(), reference(std::vector<unsigned char>(data.begin(), data.begin() + 1000)));
    EXPECT_EQ(s.getPosition(), 1000u);
}
