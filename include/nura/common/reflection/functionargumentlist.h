#pragma once
// FunctionArgumentList: the typed buffer in which argument values travel to a
// bound function. Values are placed one after another by the size their datatype
// reports, each rounded up to its type's alignment; a value that would straddle
// the 32-byte border of the inline area starts at offset 32 instead, and offsets
// from 32 on address an overflow area of exactly the size needed. Both areas start
// filled with 0xFF bytes. Values of plain types (numbers, vectors) are left in that
// state until set; values that need construction (strings, containers) are made
// with the type's default, so that setValue and formula evaluation can assign to
// them, and are destroyed with the list.
//
// Datatypes come from the datatype manager given, or the process-wide one
// (ReflectionInterface); it must outlive the list.
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/reflection/reflectionids.h>

namespace NURA { namespace Common { namespace Reflection { namespace Function {

class NURA_API FunctionArgumentList {
public:
    static constexpr unsigned int MaxArguments = 10;
    static constexpr unsigned int InlineSize = 32;

    // Throws Exceptions::ArgumentOutOfRangeException for more than MaxArguments
    // types, Exceptions::ArgumentException for a type that is not registered (or
    // "void"), Exceptions::InvalidStateException when there is no datatype manager.
    FunctionArgumentList(const Signature& argumentTypes, const SharedPtr<Memory::Allocator>& allocator,
                         const Datatype::DatatypeManager* datatypes = nullptr);
    FunctionArgumentList(const FunctionArgumentList& other);
    FunctionArgumentList& operator=(const FunctionArgumentList& other);
    ~FunctionArgumentList();

    unsigned int size() const { return m_count; }
    // InvalidDatatypeID beyond size().
    DatatypeID getDatatypeID(unsigned int index) const;
    // Address of the value (null beyond size()).
    void* getValuePtr(unsigned int index) const;
    // Byte offset of the value (32 and above: in the overflow area).
    unsigned int getValueOffset(unsigned int index) const;
    // Size in bytes of the overflow area.
    unsigned int getOverflowSize() const { return m_overflowSize; }

    // Copies `*value` into place with the argument's datatype. False (nothing
    // copied) for an index beyond size() or a null value.
    bool setValue(const void* value, unsigned int index);
    // As above, with the type of `*value` given: it must be the argument's type
    // ("Integer32" and "UnsignedInteger32" stand for each other), else false.
    bool setValue(const void* value, DatatypeID type, unsigned int index);

    const SharedPtr<Memory::Allocator>& getAllocator() const { return m_allocator; }

private:
    void build(const Datatype::DatatypeBase* const* types, unsigned int count);
    void release();
    void copyValuesFrom(const FunctionArgumentList& other);
    unsigned char* addressOf(unsigned int offset) const;

    unsigned int m_count = 0;
    DatatypeID m_types[MaxArguments];
    unsigned int m_offsets[MaxArguments];
    const Datatype::DatatypeBase* m_datatypes[MaxArguments];
    alignas(16) mutable unsigned char m_inline[InlineSize];
    unsigned char* m_overflow = nullptr;
    unsigned int m_overflowSize = 0;
    SharedPtr<Memory::Allocator> m_allocator;
    const Datatype::DatatypeManager* m_manager = nullptr;
};

}}}}  // namespace NURA::Common::Reflection::Function
