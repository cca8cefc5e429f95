#pragma once
// DatatypeSerializer<T>: how a value of a standard datatype is written to and read
// from a serialize storage, as scalar items:
//  - scalars and strings: one item named "value";
//  - Math::Vec2<X> / Math::Vec3<X>: one item per component, "x", "y" and "z";
//  - Container::Vector<X>: an unsigned 32-bit "count", then each element ("value"
//    for scalars and strings, the components for vectors).
// `available` tells whether a specialisation exists for T; datatypes of other types
// are registered without serializer functions.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/math/vec.h>
#include <nura/common/serialize/serializestorage.h>

#include <limits>

namespace NURA { namespace Common { namespace Reflection { namespace Datatype {

namespace Detail {
// One named scalar item per native type.
template <typename T>
struct ScalarItem {
    static constexpr bool available = false;
};

#define NURA_REFLECTION_SCALAR_ITEM(Type, Suffix)                                            \
    template <>                                                                              \
    struct ScalarItem<Type> {                                                                \
        static constexpr bool available = true;                                              \
        static void write(Serialize::SerializeStorage* s, const char* name, const Type& v) { \
            s->write##Suffix(name, v);                                                       \
        }                                                                                    \
        static void read(Serialize::SerializeStorage* s, Type& v) {                          \
            const char* name = nullptr;                                                      \
            s->read##Suffix(name, v);                                                        \
        }                                                                                    \
    };
NURA_REFLECTION_SCALAR_ITEM(bool, Bool)
NURA_REFLECTION_SCALAR_ITEM(signed char, Int08)
NURA_REFLECTION_SCALAR_ITEM(short, Int16)
NURA_REFLECTION_SCALAR_ITEM(int, Int32)
NURA_REFLECTION_SCALAR_ITEM(long long, Int64)
NURA_REFLECTION_SCALAR_ITEM(unsigned char, UInt08)
NURA_REFLECTION_SCALAR_ITEM(unsigned short, UInt16)
NURA_REFLECTION_SCALAR_ITEM(unsigned int, UInt32)
NURA_REFLECTION_SCALAR_ITEM(unsigned long long, UInt64)
NURA_REFLECTION_SCALAR_ITEM(float, Float32)
NURA_REFLECTION_SCALAR_ITEM(double, Float64)
NURA_REFLECTION_SCALAR_ITEM(BasicString<char>, BString)
NURA_REFLECTION_SCALAR_ITEM(BasicString<wchar_t>, WString)
#undef NURA_REFLECTION_SCALAR_ITEM
}  // namespace Detail

template <typename T>
struct DatatypeSerializer {
    static constexpr bool available = Detail::ScalarItem<T>::available;
    static void writeValue(Serialize::SerializeStorage* storage, const T& value) {
        Detail::ScalarItem<T>::write(storage, "value", value);
    }
    static void readValue(Serialize::SerializeStorage* storage, T& value) {
        Detail::ScalarItem<T>::read(storage, value);
    }
};

template <typename X>
struct DatatypeSerializer<Math::Vec2<X>> {
    static constexpr bool available = Detail::ScalarItem<X>::available;
    static void writeValue(Serialize::SerializeStorage* storage, const Math::Vec2<X>& value) {
        Detail::ScalarItem<X>::write(storage, "x", value.x);
        Detail::ScalarItem<X>::write(storage, "y", value.y);
    }
    static void readValue(Serialize::SerializeStorage* storage, Math::Vec2<X>& value) {
        Detail::ScalarItem<X>::read(storage, value.x);
        Detail::ScalarItem<X>::read(storage, value.y);
    }
};

template <typename X>
struct DatatypeSerializer<Math::Vec3<X>> {
    static constexpr bool available = Detail::ScalarItem<X>::available;
    static void writeValue(Serialize::SerializeStorage* storage, const Math::Vec3<X>& value) {
        Detail::ScalarItem<X>::write(storage, "x", value.x);
        Detail::ScalarItem<X>::write(storage, "y", value.y);
        Detail::ScalarItem<X>::write(storage, "z", value.z);
    }
    static void readValue(Serialize::SerializeStorage* storage, Math::Vec3<X>& value) {
        Detail::ScalarItem<X>::read(storage, value.x);
        Detail::ScalarItem<X>::read(storage, value.y);
        Detail::ScalarItem<X>::read(storage, value.z);
    }
};

template <typename X, typename A>
struct DatatypeSerializer<std::vector<X, A>> {
    static constexpr bool available = DatatypeSerializer<X>::available;
    // A container of more than 2^32-1 elements cannot be described by its count:
    // SerializeException, nothing written.
    static void writeValue(Serialize::SerializeStorage* storage, const std::vector<X, A>& value) {
        if (value.size() > std::numeric_limits<unsigned int>::max())
            throw new Serialize::SerializeException("Container too large to be serialized");
        storage->writeUInt32("count", static_cast<unsigned int>(value.size()));
        for (const X& element : value) DatatypeSerializer<X>::writeValue(storage, element);
    }
    // Replaces the container's contents. The count is not trusted for reserving
    // memory: elements are appended as they are read.
    static void readValue(Serialize::SerializeStorage* storage, std::vector<X, A>& value) {
        const char* name = nullptr;
        unsigned int count = 0;
        storage->readUInt32(name, count);
        value.clear();
        value.reserve(count < 4096u ? count : 4096u);
        for (unsigned int i = 0; i < count; ++i) {
            X element{};
            DatatypeSerializer<X>::readValue(storage, element);
            value.push_back(std::move(element));
        }
    }
};

}}}}  // namespace NURA::Common::Reflection::Datatype
