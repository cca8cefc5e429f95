// Variable types for the 42 value types, variable instances, and the destructors
// of the remaining elements.
#include <nura/common/debugger/objectmodel.h>

#include <nura/common/network/message/messagereader.h>
#include <nura/common/reflection/datatypemanager.h>
#include <nura/common/reflection/reflectioninterface.h>

#include <utility>

namespace NURA { namespace Common { namespace Debugger {

using namespace Network::Message;

namespace {

// The variable type whose host memory holds a T.
template <typename T>
class VariableTypeOf final : public VariableType {
public:
    VariableTypeOf(ItemTag code, const BasicString<char>& name, bool readOnly) : VariableType(code, name, readOnly) {}

    // With no datatype manager available, the type reports InvalidDatatypeID rather than failing.
    Reflection::Datatype::DatatypeID getDatatypeID() const override {
        const Reflection::Datatype::DatatypeManager* manager = Reflection::ReflectionInterface::getDatatypeManager();
        return manager ? manager->getDatatypeIDOf<T>() : Reflection::Datatype::InvalidDatatypeID;
    }
    bool readValue(MessageReader& reader, void* address) const override {
        // Read aside first: an item that breaks off half-way must not leave the
        // host a half-filled string or array.
        T value{};
        // When the read fails, false is returned and the host memory is left untouched.
        if (!reader.read(value)) return false;
        // With a null address the item is still read from the stream, only not stored.
        if (address) *static_cast<T*>(address) = std::move(value);
        return true;
    }
};

// The array bit chooses the storage. For example, INT32 with STREAM_TYPE_ARRAY gives
// VariableTypeOf<Container::Vector<int>>, and the type keeps the full tag with the array bit still
// set.
template <typename T>
VariableType* make(const SharedPtr<Memory::Allocator>& allocator, ItemTag code, const BasicString<char>& name,
                   bool readOnly) {
    if (code & STREAM_TYPE_ARRAY) return new (allocator) VariableTypeOf<Container::Vector<T>>(code, name, readOnly);
    return new (allocator) VariableTypeOf<T>(code, name, readOnly);
}

}  // namespace

// The array bit is masked off only to pick the element type, and make receives the unmasked tag.
// There are 21 base cases, each also usable as an array. Any other base tag yields null, even one
// that isValidStreamID accepts.
VariableType* VariableType::create(const SharedPtr<Memory::Allocator>& allocator, ItemTag streamType,
                                   const BasicString<char>& name, bool readOnly) {
    if (!isValidStreamID(streamType)) return nullptr;
    switch (static_cast<ItemTag>(streamType & ~STREAM_TYPE_ARRAY)) {
    case STREAM_TYPE_BOOL: return make<bool>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_INT08: return make<signed char>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_INT16: return make<short>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_INT32: return make<int>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_INT64: return make<long long>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_UINT08: return make<unsigned char>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_UINT16: return make<unsigned short>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_UINT32: return make<unsigned int>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_UINT64: return make<unsigned long long>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_FLOAT32: return make<float>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_FLOAT64: return make<double>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_BSTRING: return make<BasicString<char>>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_WSTRING: return make<BasicString<wchar_t>>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_VEC_2_FLOAT32: return make<Math::Vec2<float>>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_VEC_2_FLOAT64: return make<Math::Vec2<double>>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_VEC_2_INT32: return make<Math::Vec2<int>>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_VEC_2_UINT32: return make<Math::Vec2<unsigned int>>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_VEC_3_FLOAT32: return make<Math::Vec3<float>>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_VEC_3_FLOAT64: return make<Math::Vec3<double>>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_VEC_3_INT32: return make<Math::Vec3<int>>(allocator, streamType, name, readOnly);
    case STREAM_TYPE_VEC_3_UINT32: return make<Math::Vec3<unsigned int>>(allocator, streamType, name, readOnly);
    default: return nullptr;
    }
}

// Arrays and strings keep storage of their own, while plain scalars and vectors do not. For
// example, a float array or a BSTRING owns memory, but an INT32 does not. The string comparisons
// use the full tag, so string arrays are caught by the array bit.
bool VariableType::ownsMemory() const {
    return (m_streamType & STREAM_TYPE_ARRAY) || m_streamType == STREAM_TYPE_BSTRING ||
           m_streamType == STREAM_TYPE_WSTRING;
}

VariableType::~VariableType() = default;

VariableInstance::~VariableInstance() {
    // Only the pointers are cleared. Neither the host memory at m_address nor the VariableType is
    // freed here, because the owning ObjectType's destructor deletes its variable types.
    m_address = nullptr;
    m_type = nullptr;
}

BreakpointType::~BreakpointType() = default;

}}}  // namespace NURA::Common::Debugger
