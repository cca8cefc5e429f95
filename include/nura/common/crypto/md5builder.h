#pragma once
// Crypto::MD5Builder computes MD5 digests (RFC 1321) incrementally over memory
// blocks and streams; Crypto::MD5Sum is the 16-byte result.
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/sharedptr.h>

#include <cstdint>
#include <string>

namespace NURA { namespace Common {
namespace IO {
class Stream;
}
namespace Crypto {

// The digest, in the byte order RFC 1321 defines.
struct NURA_API MD5Sum {
    unsigned char bytes[16];

    // 32 lower-case hexadecimal digits.
    std::string toHexString() const;
    bool operator==(const MD5Sum& other) const;
    bool operator!=(const MD5Sum& other) const { return !(*this == other); }
};

class NURA_API MD5Builder {
public:
    // Size of the buffer addStream takes from the builder's allocator.
    static constexpr unsigned int STREAM_BUFFER_SIZE = 65535;

    // The state comes from `allocator` (OutOfMemoryException when it has none).
    explicit MD5Builder(const SharedPtr<Memory::Allocator>& allocator);
    MD5Builder(const MD5Builder& other);
    MD5Builder& operator=(const MD5Builder& other);
    ~MD5Builder();

    // Starts a new digest.
    void reset();
    void add(const void* data, unsigned int size);
    // Feeds `count` bytes read from the stream's position (all of the rest when
    // `count` is negative). True when `count` bytes could be read (always true
    // for a negative count).
    bool addStream(IO::Stream* stream, std::int64_t count);
    // The digest of everything fed since the last reset. The builder's state is
    // left as it was: asking again gives the same sum, and feeding may go on.
    MD5Sum computeSum();

    const SharedPtr<Memory::Allocator>& getAllocator() const { return m_allocator; }

private:
    struct State;
    State* m_state;
    SharedPtr<Memory::Allocator> m_allocator;
};

}  // namespace Crypto
}}  // namespace NURA::Common
