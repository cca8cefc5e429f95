#pragma once
// Comparison of secrets (access tokens, digests) whose time does not depend on
// where the bytes differ, so that timing answers cannot reveal a secret byte by byte.
#include <nura/common/export.h>

#include <cstddef>

namespace NURA { namespace Common { namespace Crypto {

// True when both byte ranges are equal. The time taken depends on the lengths
// only, never on the contents; `expected` (the secret) decides how many bytes are
// looked at, so a guess of another length learns nothing more than that.
NURA_API bool equalInConstantTime(const void* expected, std::size_t expectedLength, const void* given,
                                  std::size_t givenLength);

}}}  // namespace NURA::Common::Crypto
