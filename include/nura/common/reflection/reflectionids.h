#pragma once
// Identifiers of the reflection layer: datatype ids (dense, in registration order,
// with two reserved values) and function ids (dense, in declaration order), and
// the signature vectors built from datatype ids.
#include <nura/common/container/containers.h>
#include <nura/common/idwrapper.h>

#include <type_traits>

namespace NURA { namespace Common { namespace Reflection {

namespace Datatype {
class DatatypeManager;
class DatatypeBase;
using DatatypeID = IDWrapper<unsigned int, DatatypeManager, 0>;

// Answer for names and types that are not registered.
constexpr DatatypeID InvalidDatatypeID{0xFFFFFFFFu};
// The pseudo-type "void": no value, the return type of functions returning nothing.
constexpr DatatypeID VoidDatatypeID{0xFFFFFFFEu};

// The fixed-width integer that long (unsigned long) is taken as: long long where
// long has 64 bits (Linux x86-64), int where it has 32 (Windows x86-64). The
// datatypes, the item tags of messages and the serializers treat long as this type;
// long long and std::int64_t are 64-bit everywhere.
using LongEquivalent = std::conditional_t<sizeof(long) == sizeof(long long), long long, int>;
using UnsignedLongEquivalent =
    std::conditional_t<sizeof(unsigned long) == sizeof(unsigned long long), unsigned long long, unsigned int>;
static_assert(sizeof(LongEquivalent) == sizeof(long) && sizeof(UnsignedLongEquivalent) == sizeof(unsigned long),
              "long is 32 or 64 bits");
}  // namespace Datatype

namespace Function {
class FunctionDeclarationManager;
class FunctionRegistrar;
class FunctionArgumentList;
class CFunction;

using Datatype::DatatypeID;
using FunctionID = IDWrapper<unsigned int, FunctionDeclarationManager, 0>;
constexpr FunctionID InvalidFunctionID{0xFFFFFFFFu};

// A full signature holds the return type at index 0 and then the argument types;
// an argument signature holds the argument types only.
using Signature = Container::Vector<DatatypeID>;
}  // namespace Function

}}}  // namespace NURA::Common::Reflection
