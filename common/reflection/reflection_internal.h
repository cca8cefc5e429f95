#pragma once
// Signature matching shared by the declaration catalogue, bindings and argument
// lists: "Integer32" and "UnsignedInteger32" stand for each other.
#include <nura/common/reflection/reflectionids.h>

namespace NURA { namespace Common { namespace Reflection { namespace Function { namespace Internal {

struct IntegerPair {
    DatatypeID integer32;
    DatatypeID unsignedInteger32;
};

// The two ids in the process-wide datatype manager (3 and 7 without one).
IntegerPair integerPair();
bool idsMatch(DatatypeID a, DatatypeID b, const IntegerPair& pair);
bool signaturesMatch(const Signature& a, const Signature& b, const IntegerPair& pair);

}}}}}  // namespace NURA::Common::Reflection::Function::Internal
