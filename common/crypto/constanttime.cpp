#include <nura/common/crypto/constanttime.h>

namespace NURA { namespace Common { namespace Crypto {

bool equalInConstantTime(const void* expected, std::size_t expectedLength, const void* given, std::size_t givenLength) {
    const volatile unsigned char* a = static_cast<const unsigned char*>(expected);
    const volatile unsigned char* b = static_cast<const unsigned char*>(given);
    // Every byte of the secret is compared, against the guess's byte at the same
    // place or against a zero past its end; differences are only collected, never
    // branched on, and the volatile reads keep the compiler from stopping early.
    unsigned int difference = expectedLength == givenLength ? 0u : 1u;
    for (std::size_t i = 0; i < expectedLength; ++i) {
        const unsigned char other = i < givenLength ? b[i] : static_cast<unsigned char>(0);
        difference |= static_cast<unsigned int>(a[i] ^ other);
    }
    return difference == 0;
}

}}}  // namespace NURA::Common::Crypto
