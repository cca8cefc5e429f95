// MD5 (RFC 1321). The compression function is written out round by round so that
// the compiler keeps the four chaining words in registers; whole blocks are taken
// straight from the caller's memory and only a partial block is copied.
#include <nura/common/crypto/md5builder.h>

#include <nura/common/compiler.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/io/stream.h>

#include <cstring>

namespace NURA { namespace Common { namespace Crypto {

// 92 bytes: chaining words, message length in bits, block buffer, bytes in it.
// The length is kept as two 32-bit halves so the record has no padding.
struct MD5Builder::State {
    // The four chaining words, rewritten by `transform` after each complete 64-byte block.
    std::uint32_t h[4];
    // Together with `bitsHigh`, the message length in bits modulo 2^64; `add` joins the halves,
    // adds and splits them again.
    std::uint32_t bitsLow;
    std::uint32_t bitsHigh;
    // Holds the start of an incomplete block; `used` bytes are valid and stays between 0 and 63
    // between calls.
    unsigned char buffer[64];
    std::uint32_t used;
};

namespace {

// Only called with constant shifts between 4 and 23, so neither shift reaches 32.
inline std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// MD5 reads message words little-endian; on such hosts a memcpy does it without alignment demands,
// elsewhere the bytes are assembled in that order.
inline std::uint32_t load32(const unsigned char* p) {
#if NURA_LITTLE_ENDIAN
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
#else
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
#endif
}

// Writes least significant byte first on any host, so digests agree across platforms.
inline void store32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// The four auxiliary functions in forms with fewer operations than RFC 1321's
// (same truth tables): F = (x & y) | (~x & z), G = (x & z) | (y & ~z).
#define NURA_MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define NURA_MD5_G(x, y, z) ((((x) ^ (y)) & (z)) ^ (y))
#define NURA_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define NURA_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements without braces, so it may only stand as a whole statement, never as
// the body of an unbraced if or loop.
#define NURA_MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);              \
    a = rotl(a, s) + b;

// Processes `blocks` consecutive 64-byte blocks starting at `data`.
void transform(std::uint32_t h[4], const unsigned char* data, std::size_t blocks) {
    // Working copies stay local across all blocks and are written back once at the end, so several
    // blocks chain without touching memory.
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (; blocks > 0; --blocks, data += 64) {
        const std::uint32_t x0 = load32(data + 0), x1 = load32(data + 4), x2 = load32(data + 8), x3 = load32(data + 12),
                            x4 = load32(data + 16), x5 = load32(data + 20), x6 = load32(data + 24),
                            x7 = load32(data + 28), x8 = load32(data + 32), x9 = load32(data + 36),
                            x10 = load32(data + 40), x11 = load32(data + 44), x12 = load32(data + 48),
                            x13 = load32(data + 52), x14 = load32(data + 56), x15 = load32(data + 60);
        // Saved for the feed-forward after the 64 steps, which adds the block's input chaining
        // words to its output.
        const std::uint32_t aa = a, bb = b, cc = c, dd = d;

        // Four rounds of 16 steps, one auxiliary function each; the destination rotates a, d, c,
        // b, which is why the register arguments shift by one on each line, and each round takes
        // the 16 words in its own order.
        NURA_MD5_STEP(NURA_MD5_F, a, b, c, d, x0, 0xd76aa478u, 7)
        NURA_MD5_STEP(NURA_MD5_F, d, a, b, c, x1, 0xe8c7b756u, 12)
        NURA_MD5_STEP(NURA_MD5_F, c, d, a, b, x2, 0x242070dbu, 17)
        NURA_MD5_STEP(NURA_MD5_F, b, c, d, a, x3, 0xc1bdceeeu, 22)
        NURA_MD5_STEP(NURA_MD5_F, a, b, c, d, x4, 0xf57c0fafu, 7)
        NURA_MD5_STEP(NURA_MD5_F, d, a, b, c, x5, 0x4787c62au, 12)
        NURA_MD5_STEP(NURA_MD5_F, c, d, a, b, x6, 0xa8304613u, 17)
        NURA_MD5_STEP(NURA_MD5_F, b, c, d, a, x7, 0xfd469501u, 22)
        NURA_MD5_STEP(NURA_MD5_F, a, b, c, d, x8, 0x698098d8u, 7)
        NURA_MD5_STEP(NURA_MD5_F, d, a, b, c, x9, 0x8b44f7afu, 12)
        NURA_MD5_STEP(NURA_MD5_F, c, d, a, b, x10, 0xffff5bb1u, 17)
        NURA_MD5_STEP(NURA_MD5_F, b, c, d, a, x11, 0x895cd7beu, 22)
        NURA_MD5_STEP(NURA_MD5_F, a, b, c, d, x12, 0x6b901122u, 7)
        NURA_MD5_STEP(NURA_MD5_F, d, a, b, c, x13, 0xfd987193u, 12)
        NURA_MD5_STEP(NURA_MD5_F, c, d, a, b, x14, 0xa679438eu, 17)
        NURA_MD5_STEP(NURA_MD5_F, b, c, d, a, x15, 0x49b40821u, 22)

        NURA_MD5_STEP(NURA_MD5_G, a, b, c, d, x1, 0xf61e2562u, 5)
        NURA_MD5_STEP(NURA_MD5_G, d, a, b, c, x6, 0xc040b340u, 9)
        NURA_MD5_STEP(NURA_MD5_G, c, d, a, b, x11, 0x265e5a51u, 14)
        NURA_MD5_STEP(NURA_MD5_G, b, c, d, a, x0, 0xe9b6c7aau, 20)
        NURA_MD5_STEP(NURA_MD5_G, a, b, c, d, x5, 0xd62f105du, 5)
        NURA_MD5_STEP(NURA_MD5_G, d, a, b, c, x10, 0x02441453u, 9)
        NURA_MD5_STEP(NURA_MD5_G, c, d, a, b, x15, 0xd8a1e681u, 14)
        NURA_MD5_STEP(NURA_MD5_G, b, c, d, a, x4, 0xe7d3fbc8u, 20)
        NURA_MD5_STEP(NURA_MD5_G, a, b, c, d, x9, 0x21e1cde6u, 5)
        NURA_MD5_STEP(NURA_MD5_G, d, a, b, c, x14, 0xc33707d6u, 9)
        NURA_MD5_STEP(NURA_MD5_G, c, d, a, b, x3, 0xf4d50d87u, 14)
        NURA_MD5_STEP(NURA_MD5_G, b, c, d, a, x8, 0x455a14edu, 20)
        NURA_MD5_STEP(NURA_MD5_G, a, b, c, d, x13, 0xa9e3e905u, 5)
        NURA_MD5_STEP(NURA_MD5_G, d, a, b, c, x2, 0xfcefa3f8u, 9)
        NURA_MD5_STEP(NURA_MD5_G, c, d, a, b, x7, 0x676f02d9u, 14)
        NURA_MD5_STEP(NURA_MD5_G, b, c, d, a, x12, 0x8d2a4c8au, 20)

        NURA_MD5_STEP(NURA_MD5_H, a, b, c, d, x5, 0xfffa3942u, 4)
        NURA_MD5_STEP(NURA_MD5_H, d, a, b, c, x8, 0x8771f681u, 11)
        NURA_MD5_STEP(NURA_MD5_H, c, d, a, b, x11, 0x6d9d6122u, 16)
        NURA_MD5_STEP(NURA_MD5_H, b, c, d, a, x14, 0xfde5380cu, 23)
        NURA_MD5_STEP(NURA_MD5_H, a, b, c, d, x1, 0xa4beea44u, 4)
        NURA_MD5_STEP(NURA_MD5_H, d, a, b, c, x4, 0x4bdecfa9u, 11)
        NURA_MD5_STEP(NURA_MD5_H, c, d, a, b, x7, 0xf6bb4b60u, 16)
        NURA_MD5_STEP(NURA_MD5_H, b, c, d, a, x10, 0xbebfbc70u, 23)
        NURA_MD5_STEP(NURA_MD5_H, a, b, c, d, x13, 0x289b7ec6u, 4)
        NURA_MD5_STEP(NURA_MD5_H, d, a, b, c, x0, 0xeaa127fau, 11)
        NURA_MD5_STEP(NURA_MD5_H, c, d, a, b, x3, 0xd4ef3085u, 16)
        NURA_MD5_STEP(NURA_MD5_H, b, c, d, a, x6, 0x04881d05u, 23)
        NURA_MD5_STEP(NURA_MD5_H, a, b, c, d, x9, 0xd9d4d039u, 4)
        NURA_MD5_STEP(NURA_MD5_H, d, a, b, c, x12, 0xe6db99e5u, 11)
        NURA_MD5_STEP(NURA_MD5_H, c, d, a, b, x15, 0x1fa27cf8u, 16)
        NURA_MD5_STEP(NURA_MD5_H, b, c, d, a, x2, 0xc4ac5665u, 23)

        NURA_MD5_STEP(NURA_MD5_I, a, b, c, d, x0, 0xf4292244u, 6)
        NURA_MD5_STEP(NURA_MD5_I, d, a, b, c, x7, 0x432aff97u, 10)
        NURA_MD5_STEP(NURA_MD5_I, c, d, a, b, x14, 0xab9423a7u, 15)
        NURA_MD5_STEP(NURA_MD5_I, b, c, d, a, x5, 0xfc93a039u, 21)
        NURA_MD5_STEP(NURA_MD5_I, a, b, c, d, x12, 0x655b59c3u, 6)
        NURA_MD5_STEP(NURA_MD5_I, d, a, b, c, x3, 0x8f0ccc92u, 10)
        NURA_MD5_STEP(NURA_MD5_I, c, d, a, b, x10, 0xffeff47du, 15)
        NURA_MD5_STEP(NURA_MD5_I, b, c, d, a, x1, 0x85845dd1u, 21)
        NURA_MD5_STEP(NURA_MD5_I, a, b, c, d, x8, 0x6fa87e4fu, 6)
        NURA_MD5_STEP(NURA_MD5_I, d, a, b, c, x15, 0xfe2ce6e0u, 10)
        NURA_MD5_STEP(NURA_MD5_I, c, d, a, b, x6, 0xa3014314u, 15)
        NURA_MD5_STEP(NURA_MD5_I, b, c, d, a, x13, 0x4e0811a1u, 21)
        NURA_MD5_STEP(NURA_MD5_I, a, b, c, d, x4, 0xf7537e82u, 6)
        NURA_MD5_STEP(NURA_MD5_I, d, a, b, c, x11, 0xbd3af235u, 10)
        NURA_MD5_STEP(NURA_MD5_I, c, d, a, b, x2, 0x2ad7d2bbu, 15)
        NURA_MD5_STEP(NURA_MD5_I, b, c, d, a, x9, 0xeb86d391u, 21)

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    h[0] = a;
    h[1] = b;
    h[2] = c;
    h[3] = d;
}

#undef NURA_MD5_F
#undef NURA_MD5_G
#undef NURA_MD5_H
#undef NURA_MD5_I
#undef NURA_MD5_STEP

// Zeroes all 92 bytes (length, buffer and `used`) and then writes the initial chaining words; the
// cast relies on `h` being the first member, at offset 0.
void initState(void* p) {
    std::memset(p, 0, 92);
    std::uint32_t* h = static_cast<std::uint32_t*>(p);
    h[0] = 0x67452301u;
    h[1] = 0xefcdab89u;
    h[2] = 0x98badcfeu;
    h[3] = 0x10325476u;
}

// The exceptions are thrown as pointers made with new, so callers catch pointers.
void* allocateOrThrow(const SharedPtr<Memory::Allocator>& allocator, unsigned int size) {
    if (!allocator) throw new Exceptions::ArgumentNullException("MD5Builder: An allocator is required", "allocator");
    void* p = allocator->allocate(size);
    if (p == nullptr) throw new Memory::OutOfMemoryException("MD5Builder: Cannot allocate memory");
    return p;
}

}  // namespace

// Two lowercase digits per byte, high nibble first: byte 0x3c becomes "3c", giving 32 characters
// for the 16 bytes.
std::string MD5Sum::toHexString() const {
    static const char digits[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

bool MD5Sum::operator==(const MD5Sum& other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }

// The state block comes from the given allocator; a null allocator or a failed allocation throws
// before the builder exists.
MD5Builder::MD5Builder(const SharedPtr<Memory::Allocator>& allocator) : m_state(nullptr), m_allocator(allocator) {
    static_assert(sizeof(State) == 92, "MD5 state layout");
    m_state = static_cast<State*>(allocateOrThrow(m_allocator, sizeof(State)));
    reset();
}

// Shares the allocator but takes a state block of its own and copies the running state, so both
// builders can go on independently.
MD5Builder::MD5Builder(const MD5Builder& other) : m_state(nullptr), m_allocator(other.m_allocator) {
    m_state = static_cast<State*>(allocateOrThrow(m_allocator, sizeof(State)));
    std::memcpy(m_state, other.m_state, sizeof(State));
}

// Keeps its own state block and allocator and copies only the running state.
MD5Builder& MD5Builder::operator=(const MD5Builder& other) {
    if (this != &other) std::memcpy(m_state, other.m_state, sizeof(State));
    return *this;
}

// The state goes back to the allocator it came from, which the builder still shares.
MD5Builder::~MD5Builder() { m_allocator->free(m_state); }

void MD5Builder::reset() { initState(m_state); }

void MD5Builder::add(const void* data, unsigned int size) {
    if (size == 0) return;
    State& s = *m_state;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    // Adds the new length in bits with carry into the high half: 10 bytes add 80 bits.
    const std::uint64_t bits =
        ((static_cast<std::uint64_t>(s.bitsHigh) << 32) | s.bitsLow) + (static_cast<std::uint64_t>(size) << 3);
    s.bitsLow = static_cast<std::uint32_t>(bits);
    s.bitsHigh = static_cast<std::uint32_t>(bits >> 32);
    // Tops up a pending partial block first: with 60 bytes buffered and 10 added, 4 complete the
    // block, it is compressed, and 6 remain for the steps below.
    if (s.used > 0) {
        unsigned int take = 64 - s.used;
        if (take > size) take = size;
        std::memcpy(s.buffer + s.used, in, take);
        s.used += take;
        in += take;
        size -= take;
        if (s.used < 64) return;
        transform(s.h, s.buffer, 1);
        s.used = 0;
    }
    // Whole blocks are compressed straight from the caller's memory without copying.
    if (size >= 64) {
        std::size_t blocks = size / 64;
        transform(s.h, in, blocks);
        in += blocks * 64;
        size -= static_cast<unsigned int>(blocks * 64);
    }
    // `used` is 0 here, either from the start or after the buffered block was compressed, and
    // fewer than 64 bytes remain, so they are kept at the start of the buffer.
    if (size > 0) {
        std::memcpy(s.buffer, in, size);
        s.used = size;
    }
}

// With a negative count, reads until `read` returns 0 and returns true; otherwise reads up to
// `count` bytes and returns whether all arrived, keeping in the digest whatever was read before
// the stream ended.
bool MD5Builder::addStream(IO::Stream* stream, std::int64_t count) {
    if (stream == nullptr)
        throw new Exceptions::ArgumentNullException("MD5Builder: The stream cannot be NULL.", "stream");
    // `release` frees the buffer on every way out of this method, including exceptions thrown by
    // the stream.
    void* buffer = allocateOrThrow(m_allocator, STREAM_BUFFER_SIZE);
    // Exceptions of the stream pass to the caller; only the buffer is ours to give back.
    struct Release {
        Memory::Allocator* allocator;
        void* buffer;
        ~Release() { allocator->free(buffer); }
    } release{m_allocator.get(), buffer};

    if (count < 0) {
        for (;;) {
            std::uint64_t n = stream->read(buffer, STREAM_BUFFER_SIZE);
            if (n == 0) return true;
            // `n` is at most STREAM_BUFFER_SIZE bytes, the size that was asked for.
            add(buffer, static_cast<unsigned int>(n));
        }
    }
    std::uint64_t remaining = static_cast<std::uint64_t>(count);
    while (remaining > 0) {
        std::uint64_t want = remaining < STREAM_BUFFER_SIZE ? remaining : STREAM_BUFFER_SIZE;
        std::uint64_t n = stream->read(buffer, want);
        if (n == 0) break;
        if (n > want) n = want;  // a stream must not claim more than it was asked for
        add(buffer, static_cast<unsigned int>(n));
        remaining -= n;
    }
    return remaining == 0;
}

MD5Sum MD5Builder::computeSum() {
    // Finishing works on a copy: asking twice gives the same digest, and more data
    // may still be added to the running message.
    State s = *m_state;
    const std::uint64_t bits = (static_cast<std::uint64_t>(s.bitsHigh) << 32) | s.bitsLow;
    // Padding: a one bit, zeros up to 56 bytes into a block, then the length.
    unsigned char tail[128] = {0};
    std::memcpy(tail, s.buffer, s.used);
    tail[s.used] = 0x80;
    // With 3 bytes buffered, 0x80 goes at 3 and the length at 56 to 63, one block; with 60
    // buffered, 0x80 goes at 60 and there is no room for the length, so it goes at 120 to 127, two
    // blocks.
    const unsigned int total = s.used < 56 ? 64 : 128;
    // The 64-bit length is written least significant byte first.
    for (int i = 0; i < 8; ++i) tail[total - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    transform(s.h, tail, total / 64);
    MD5Sum sum;
    // The digest is the four chaining words, each stored little-endian, 16 bytes in all.
    for (int i = 0; i < 4; ++i) store32(sum.bytes + 4 * i, s.h[i]);
    return sum;
}

}}}  // namespace NURA::Common::Crypto
