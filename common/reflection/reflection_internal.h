#pragma once
// Signature matching shared by the declaration catalogue, bindings and argument
// lists: "Integer32" and "UnsignedInteger32" stand for each other.
#include <nura/common/reflection/reflectionids.h>

namespace NURA { namespace Common { namespace Reflection { namespace Function { namespace Internal {

struct IntegerPair {
    DatatypeID integer32;
    DatatypeID unsignedInteger32;
};

// The two ids in `preferred` when it knows them, else in the process-wide
// datatype manager, else 3 and 7 (their ids in a manager holding the standard set
// alone).
IntegerPair integerPair(const Datatype::DatatypeManager* preferred = nullptr);
bool idsMatch(DatatypeID a, DatatypeID b, const IntegerPair& pair);
bool signaturesMatch(const Signature& a, const Signature& b, const IntegerPair& pair);

}}}}}  // namespace NURA::Common::Reflection::Function::Internal
