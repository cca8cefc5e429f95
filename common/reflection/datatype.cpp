// Type-free parts of the datatype objects: value memory, the member-function
// registrar and its lookups.
#include <nura/common/reflection/datatype.h>

#include <nura/common/exceptions/exception.h>
#include <nura/common/library.h>
#include <nura/common/memory/stlallocator.h>
#include <nura/common/reflection/functionregistrar.h>

#include <new>

namespace NURA { namespace Common { namespace Reflection { namespace Datatype {

namespace Detail {

// Takes memory from the given allocator, else from the library's temp allocator, else from nothrow
// global new. A size of 0 is raised to 1, so a zero-size value still gets its own non-null block.
// A null result throws through throwOutOfMemory, so callers never see null. Free the block with
// freeValueMemory and the same allocator argument, because it picks the source by the same rule.
void* allocateValueMemory(unsigned int size, const SharedPtr<Memory::Allocator>& allocator) {
    Memory::Allocator* source = allocator ? allocator.get() : Library::getTempAlloc().get();
    if (size == 0) size = 1;
    void* memory = source ? source->allocate(size) : ::operator new(size, std::nothrow);
    if (!memory) Memory::Detail::throwOutOfMemory();
    return memory;
}

// Null is ignored. The source is chosen exactly as in allocateValueMemory, so the allocator
// argument must match the one used for the allocation.
void freeValueMemory(void* memory, const SharedPtr<Memory::Allocator>& allocator) {
    if (!memory) return;
    Memory::Allocator* source = allocator ? allocator.get() : Library::getTempAlloc().get();
    if (source)
        source->free(memory);
    else
        ::operator delete(memory);
}

}  // namespace Detail

DatatypeBase::DatatypeBase(const BasicString<char>& name, DatatypeID id, unsigned int valueSize,
                           unsigned int valueAlignment, bool plain, const SharedPtr<Memory::Allocator>& allocator)
    : m_allocator(allocator),
      m_name(name),
      m_id(id),
      m_size(valueSize),
      m_alignment(valueAlignment),
      m_plain(plain),
      m_memberFunctions(nullptr) {
    // Each datatype owns its own member-function registrar, built from the datatype's allocator
    // and deleted by the destructor.
    m_memberFunctions = new (allocator) Function::FunctionRegistrar(allocator);
}

DatatypeBase::~DatatypeBase() { delete m_memberFunctions; }

Function::FunctionID DatatypeBase::getMemberFunctionID(const BasicString<char>& name,
                                                       const Function::Signature& argumentSignature) const {
    return m_memberFunctions->getFunctionID(name, argumentSignature);
}

void DatatypeBase::getMemberFunctionSignature(Function::Signature& out, Function::FunctionID id) const {
    m_memberFunctions->getArgumentSignature(out, id);
}

DatatypeID DatatypeBase::getMemberFunctionReturnType(Function::FunctionID id) const {
    return m_memberFunctions->getReturnValueType(id);
}

bool DatatypeBase::callMemberFunction(void* result, Function::FunctionID id, void* object,
                                      const Function::FunctionArgumentList& arguments) const {
    return m_memberFunctions->callFunction(result, id, object, arguments);
}

// This overload takes no object and passes the id before the result, the reverse of the overload
// above. It maps to the registrar's call without an instance.
bool DatatypeBase::callMemberFunction(Function::FunctionID id, void* result,
                                      const Function::FunctionArgumentList& arguments) const {
    return m_memberFunctions->callFunction(id, result, arguments);
}

void DatatypeBase::throwNotSerializable() const {
    // The exception is thrown as a pointer made with new, so handlers catch
    // Exceptions::NotSupportedException* and own the object.
    throw new Exceptions::NotSupportedException("Datatype '" + m_name + "' cannot be serialized");
}

}}}}  // namespace NURA::Common::Reflection::Datatype
