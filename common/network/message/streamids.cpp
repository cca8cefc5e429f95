// Names of the item tags and the tag of a registered datatype.
#include <nura/common/network/message/streamids.h>

#include <nura/common/reflection/datatypemanager.h>
#include <nura/common/reflection/reflectioninterface.h>

#include <array>
#include <cstdint>
#include <string>

namespace NURA { namespace Common { namespace Network { namespace Message {

namespace {
const char* scalarName(int code) {
    switch (code) {
    case STREAM_TYPE_BOOL: return "BOOL";
    case STREAM_TYPE_INT08: return "INT08";
    case STREAM_TYPE_INT16: return "INT16";
    case STREAM_TYPE_INT32: return "INT32";
    case STREAM_TYPE_INT64: return "INT64";
    case STREAM_TYPE_UINT08: return "UINT08";
    case STREAM_TYPE_UINT16: return "UINT16";
    case STREAM_TYPE_UINT32: return "UINT32";
    case STREAM_TYPE_UINT64: return "UINT64";
    case STREAM_TYPE_FLOAT32: return "FLOAT32";
    case STREAM_TYPE_FLOAT64: return "FLOAT64";
    case STREAM_TYPE_BSTRING: return "BSTRING";
    case STREAM_TYPE_WSTRING: return "WSTRING";
    case STREAM_TYPE_VEC_2_FLOAT32: return "VEC_2_FLOAT32";
    case STREAM_TYPE_VEC_2_FLOAT64: return "VEC_2_FLOAT64";
    case STREAM_TYPE_VEC_2_INT32: return "VEC_2_INT32";
    case STREAM_TYPE_VEC_2_UINT32: return "VEC_2_UINT32";
    case STREAM_TYPE_VEC_3_FLOAT32: return "VEC_3_FLOAT32";
    case STREAM_TYPE_VEC_3_FLOAT64: return "VEC_3_FLOAT64";
    case STREAM_TYPE_VEC_3_INT32: return "VEC_3_INT32";
    case STREAM_TYPE_VEC_3_UINT32: return "VEC_3_UINT32";
    default: return nullptr;
    }
}
}  // namespace

bool isValidStreamID(int code) {
    // An array code is its element's code plus STREAM_TYPE_ARRAY, so the array tag is valid
    // exactly when its element is. For example, STREAM_TYPE_ARRAY + STREAM_TYPE_INT32 is checked
    // as STREAM_TYPE_INT32. Codes at or above twice STREAM_TYPE_ARRAY are not shifted, so they
    // only pass if they equal a scalar code.
    if (code >= STREAM_TYPE_ARRAY && code < 2 * STREAM_TYPE_ARRAY) code -= STREAM_TYPE_ARRAY;
    return scalarName(code) != nullptr;
}

// Gives the byte width of one value whose encoded size never varies, such as 8 for a pair of
// 32-bit ints or 24 for three doubles. Strings, array codes and unknown codes return 0, so callers
// can read 0 as having no fixed size.
std::uint32_t getFixedValueSize(int code) {
    switch (code) {
    case STREAM_TYPE_BOOL:
    case STREAM_TYPE_INT08:
    case STREAM_TYPE_UINT08: return 1;
    case STREAM_TYPE_INT16:
    case STREAM_TYPE_UINT16: return 2;
    case STREAM_TYPE_INT32:
    case STREAM_TYPE_UINT32:
    case STREAM_TYPE_FLOAT32: return 4;
    case STREAM_TYPE_INT64:
    case STREAM_TYPE_UINT64:
    case STREAM_TYPE_FLOAT64:
    case STREAM_TYPE_VEC_2_FLOAT32:
    case STREAM_TYPE_VEC_2_INT32:
    case STREAM_TYPE_VEC_2_UINT32: return 8;
    case STREAM_TYPE_VEC_3_FLOAT32:
    case STREAM_TYPE_VEC_3_INT32:
    case STREAM_TYPE_VEC_3_UINT32: return 12;
    case STREAM_TYPE_VEC_2_FLOAT64: return 16;
    case STREAM_TYPE_VEC_3_FLOAT64: return 24;
    default: return 0;
    }
}

// Valid codes get their constant's spelling, for example "STREAM_TYPE_ARRAY_INT32" for an array of
// INT32. Any other code is printed in decimal after "UNKNOWN Type ".
BasicString<char> getStreamIDName(int code) {
    if (isValidStreamID(code)) {
        // The isValidStreamID check above ensures that any code reaching this line lies below
        // twice STREAM_TYPE_ARRAY, so scalarName finds a name here.
        if (code >= STREAM_TYPE_ARRAY) return BasicString<char>("STREAM_TYPE_ARRAY_") + scalarName(code - 0x80);
        return BasicString<char>("STREAM_TYPE_") + scalarName(code);
    }
    return BasicString<char>("UNKNOWN Type ") + std::to_string(code).c_str();
}

namespace {
// Compares the id with T and then with the container of T.
template <typename T>
bool match(const Reflection::Datatype::DatatypeManager& manager, Reflection::Datatype::DatatypeID id, ItemTag& out) {
    // A type the manager never registered yields InvalidDatatypeID and is skipped rather than
    // compared. The scalar is tried before its vector, and out is written only on a match.
    const Reflection::Datatype::DatatypeID scalar = manager.getDatatypeIDOf<T>();
    if (scalar != Reflection::Datatype::InvalidDatatypeID && scalar == id) {
        out = getStreamID<T>();
        return true;
    }
    const Reflection::Datatype::DatatypeID vector = manager.getDatatypeIDOf<Container::Vector<T>>();
    if (vector != Reflection::Datatype::InvalidDatatypeID && vector == id) {
        out = getStreamID<Container::Vector<T>>();
        return true;
    }
    return false;
}

// The chain stops at the first type whose id or vector id equals id, thanks to short-circuit
// evaluation. If nothing matches, out keeps whatever the caller passed and the result is false.
bool findStreamID(const Reflection::Datatype::DatatypeManager& m, Reflection::Datatype::DatatypeID id, ItemTag& out) {
    return match<bool>(m, id, out) || match<unsigned char>(m, id, out) || match<unsigned short>(m, id, out) ||
           match<unsigned int>(m, id, out) || match<unsigned long long>(m, id, out) || match<signed char>(m, id, out) ||
           match<short>(m, id, out) || match<int>(m, id, out) || match<long long>(m, id, out) ||
           match<float>(m, id, out) || match<double>(m, id, out) || match<BasicString<char>>(m, id, out) ||
           match<BasicString<wchar_t>>(m, id, out) || match<Math::Vec2<float>>(m, id, out) ||
           match<Math::Vec2<double>>(m, id, out) || match<Math::Vec2<int>>(m, id, out) ||
           match<Math::Vec2<unsigned int>>(m, id, out) || match<Math::Vec3<float>>(m, id, out) ||
           match<Math::Vec3<double>>(m, id, out) || match<Math::Vec3<int>>(m, id, out) ||
           match<Math::Vec3<unsigned int>>(m, id, out);
}
}  // namespace

// Unknown ids are not remembered, so each repeat of an id without a tag runs the full comparison
// again. Ids of 128 and above are never stored and are searched on every call.
bool getStreamIDFromDatatypeID(ItemTag& out, Reflection::Datatype::DatatypeID id) {
    const Reflection::Datatype::DatatypeManager* manager = Reflection::ReflectionInterface::getDatatypeManager();
    if (!manager || id == Reflection::Datatype::InvalidDatatypeID) return false;
    // Finding an id's tag compares native type names, dozens of times for one id,
    // and every typed value a remote call reads or answers asks: each thread
    // remembers the tags it found for the low ids of the manager it asked last.
    // An id keeps its datatype for the manager's life, so a tag found stays true.
    struct Remembered {
        std::uint64_t serial = 0;
        // Storing the tag plus one lets the zero-filled array mean that nothing has been found
        // yet, so every stored tag must be below the largest uint16 value.
        std::array<std::uint16_t, 128> tags{};  // the tag + 1; 0 while not found
    };
    // Being thread_local, the array is read and written without any lock.
    thread_local Remembered remembered;
    // The serial changes when another manager answers, so tags remembered for the previous one are
    // all dropped together.
    if (remembered.serial != manager->getSerial()) {
        remembered.serial = manager->getSerial();
        remembered.tags.fill(0);
    }
    const unsigned int index = id.getValue();
    if (index < remembered.tags.size() && remembered.tags[index] != 0) {
        out = static_cast<ItemTag>(remembered.tags[index] - 1);
        return true;
    }
    if (!findStreamID(*manager, id, out)) return false;
    if (index < remembered.tags.size()) remembered.tags[index] = static_cast<std::uint16_t>(out + 1);
    return true;
}

}}}}  // namespace NURA::Common::Network::Message
