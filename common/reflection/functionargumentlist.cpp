// Argument lists: placement of typed values in an inline area and an overflow area.
#include <nura/common/reflection/functionargumentlist.h>

#include <nura/common/exceptions/exception.h>
#include <nura/common/reflection/datatype.h>
#include <nura/common/reflection/reflectioninterface.h>

#include "common/reflection/reflection_internal.h"

#include <cstring>

namespace NURA { namespace Common { namespace Reflection { namespace Function {

namespace {
// A manager passed in wins. Otherwise the global one from ReflectionInterface is used, and a
// missing one throws (as a pointer).
const Datatype::DatatypeManager* chooseManager(const Datatype::DatatypeManager* given) {
    if (given) return given;
    const Datatype::DatatypeManager* manager = ReflectionInterface::getDatatypeManager();
    if (!manager)
        throw new Exceptions::InvalidStateException("No datatype manager: call ReflectionInterface::init first");
    return manager;
}
}  // namespace

// Every argument type must be attached: a declared-only id finds no datatype and is rejected.
// Exceptions are thrown as pointers.
FunctionArgumentList::FunctionArgumentList(const Signature& argumentTypes,
                                           const SharedPtr<Memory::Allocator>& allocator,
                                           const Datatype::DatatypeManager* datatypes)
    : m_allocator(allocator) {
    if (argumentTypes.size() > MaxArguments)
        throw new Exceptions::ArgumentOutOfRangeException("A function argument list holds at most 10 arguments",
                                                          "argumentTypes");
    m_manager = chooseManager(datatypes);
    const Datatype::DatatypeBase* types[MaxArguments] = {};
    for (std::size_t i = 0; i < argumentTypes.size(); ++i) {
        types[i] = m_manager->getDatatype(argumentTypes[i]);
        if (!types[i])
            throw new Exceptions::ArgumentException("Argument type is not a registered datatype", "argumentTypes");
    }
    build(types, static_cast<unsigned int>(argumentTypes.size()));
}

// build lays out the slots and default-constructs the non-plain values; copyValuesFrom then
// assigns over them. If the copy fails, release ends what was made and frees the overflow block.
FunctionArgumentList::FunctionArgumentList(const FunctionArgumentList& other)
    : m_allocator(other.m_allocator),
      m_manager(other.m_manager) {
    build(other.m_datatypes, other.m_count);
    try {
        copyValuesFrom(other);
    } catch (...) {
        release();
        throw;
    }
}

// Both lists have the same types and offsets, since build was given the same datatype array.
void FunctionArgumentList::copyValuesFrom(const FunctionArgumentList& other) {
    // Plain values (set or still 0xFF) are copied byte for byte.
    for (unsigned int i = 0; i < m_count; ++i) {
        if (m_datatypes[i]->isPlainValue())
            std::memcpy(getValuePtr(i), other.getValuePtr(i), m_datatypes[i]->getValueSize());
        else
            m_datatypes[i]->assignValue(other.getValuePtr(i), getValuePtr(i));
    }
}

// The source is copied before this list is released. If the rebuild or the value copy then throws,
// this list is left empty, not with its old values.
FunctionArgumentList& FunctionArgumentList::operator=(const FunctionArgumentList& other) {
    if (this == &other) return *this;
    FunctionArgumentList copy(other);
    release();
    m_allocator = copy.m_allocator;
    m_manager = copy.m_manager;
    build(copy.m_datatypes, copy.m_count);
    try {
        copyValuesFrom(copy);
    } catch (...) {
        release();
        throw;
    }
    return *this;
}

FunctionArgumentList::~FunctionArgumentList() { release(); }

// Values are placed in order at aligned offsets. Offsets below InlineSize land in m_inline; the
// rest go in a separately allocated overflow block. With InlineSize 16, a 4-byte value takes
// offset 0, and a following 16-byte value (align 4) would cover 4..20, so it moves to 16. The
// total then reaches 32, giving a 16-byte overflow block.
void FunctionArgumentList::build(const Datatype::DatatypeBase* const* types, unsigned int count) {
    m_count = 0;
    unsigned int offset = 0;
    unsigned int offsets[MaxArguments];
    for (unsigned int i = 0; i < count; ++i) {
        const unsigned int size = types[i]->getValueSize();
        const unsigned int align = types[i]->getValueAlignment() ? types[i]->getValueAlignment() : 1u;
        offset = (offset + align - 1) / align * align;
        // No value straddles the two areas; it is moved wholly into the overflow area.
        if (offset < InlineSize && offset + size > InlineSize) offset = InlineSize;
        offsets[i] = offset;
        offset += size;
    }
    const unsigned int overflow = offset > InlineSize ? offset - InlineSize : 0u;
    unsigned char* overflowArea = nullptr;
    if (overflow)
        overflowArea = static_cast<unsigned char*>(Datatype::Detail::allocateValueMemory(overflow, m_allocator));
    m_overflow = overflowArea;
    m_overflowSize = overflow;
    // Plain values that are never set keep all-0xFF bytes, and copies carry those bytes over.
    std::memset(m_inline, 0xFF, InlineSize);
    if (m_overflow) std::memset(m_overflow, 0xFF, m_overflowSize);
    // All slots are reset, so entries past count hold no stale types or offsets.
    for (unsigned int i = 0; i < MaxArguments; ++i) {
        m_types[i] = Datatype::InvalidDatatypeID;
        m_offsets[i] = 0;
        m_datatypes[i] = nullptr;
    }
    // Values that need construction are made one by one; on a failure those made
    // so far are ended again.
    try {
        for (unsigned int i = 0; i < count; ++i) {
            m_types[i] = types[i]->getDatatypeID();
            m_offsets[i] = offsets[i];
            m_datatypes[i] = types[i];
            if (!types[i]->isPlainValue()) types[i]->copyDefaultValue(addressOf(offsets[i]));
            // m_count grows only after each value is made, so release on failure ends only the
            // values that were constructed.
            m_count = i + 1;
        }
    } catch (...) {
        release();
        throw;
    }
}

// Only non-plain values are destroyed. Setting m_count to 0 hides the old types and offsets from
// the accessors. The inline area is part of the object, so only the overflow block is freed.
void FunctionArgumentList::release() {
    for (unsigned int i = 0; i < m_count; ++i)
        if (!m_datatypes[i]->isPlainValue()) m_datatypes[i]->destroyValue(addressOf(m_offsets[i]));
    m_count = 0;
    if (m_overflow) Datatype::Detail::freeValueMemory(m_overflow, m_allocator);
    m_overflow = nullptr;
    m_overflowSize = 0;
}

// Offsets at or above InlineSize are relative to the start of the overflow block.
unsigned char* FunctionArgumentList::addressOf(unsigned int offset) const {
    return offset < InlineSize ? m_inline + offset : m_overflow + (offset - InlineSize);
}

DatatypeID FunctionArgumentList::getDatatypeID(unsigned int index) const {
    return index < m_count ? m_types[index] : Datatype::InvalidDatatypeID;
}

void* FunctionArgumentList::getValuePtr(unsigned int index) const {
    return index < m_count ? addressOf(m_offsets[index]) : nullptr;
}

// Offset 0 is also the real offset of the first argument, so 0 alone does not show that the index
// is out of range.
unsigned int FunctionArgumentList::getValueOffset(unsigned int index) const {
    return index < m_count ? m_offsets[index] : 0u;
}

// A null value or a bad index returns false. There is no type check here: plain types use
// copyValue, and non-plain ones use assignValue onto the value already constructed in the slot.
bool FunctionArgumentList::setValue(const void* value, unsigned int index) {
    if (index >= m_count || !value) return false;
    const Datatype::DatatypeBase* type = m_datatypes[index];
    void* where = addressOf(m_offsets[index]);
    if (type->isPlainValue())
        type->copyValue(value, where);
    else
        type->assignValue(value, where);
    return true;
}

bool FunctionArgumentList::setValue(const void* value, DatatypeID type, unsigned int index) {
    if (index >= m_count) return false;
    // The given type must match the slot's type under Internal::idsMatch before the value is
    // stored.
    if (!Internal::idsMatch(type, m_types[index], Internal::integerPair(m_manager))) return false;
    return setValue(value, index);
}

}}}}  // namespace NURA::Common::Reflection::Function
