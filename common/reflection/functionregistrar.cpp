// Bindings of declarations to callables, and calls through them.
#include <nura/common/reflection/functionregistrar.h>

#include <nura/common/debug/log.h>
#include <nura/common/library.h>
#include <nura/common/reflection/reflectioninterface.h>

#include "common/reflection/reflection_internal.h"

#include <cstring>

namespace NURA { namespace Common { namespace Reflection { namespace Function {

namespace {
// Same scoped lock as in the declaration catalogue: unlocking in the destructor releases m_lock on
// every return and exception.
struct Guard {
    explicit Guard(Platform::CriticalSection& l) : lock(l) { lock.lock(); }
    ~Guard() { lock.unlock(); }
    Platform::CriticalSection& lock;
};
}  // namespace

// ---- CFunction ----

CFunction::CFunction(const SharedPtr<FunctionDeclarationManager>& declarations, FunctionID id, Stub first, Stub second,
                     const void* object, unsigned int objectSize, const void* callable, unsigned int callableSize,
                     const SharedPtr<Memory::Allocator>& allocator, const Datatype::DatatypeManager* datatypes)
    : m_allocator(allocator),
      m_declarations(declarations),
      m_id(id),
      m_first(first),
      m_second(second) {
    // The argument types are copied once at construction; with no catalogue they stay empty, so
    // only an empty argument list fits.
    if (m_declarations) m_declarations->getArgumentSignature(m_arguments, id);
    // Manager fallback for the integer pair: the one passed in, then the catalogue's, then
    // whatever integerPair falls back to.
    if (!datatypes && m_declarations) datatypes = m_declarations->getDatatypeManager();
    // Caching the two ids keeps argumentsFit from asking any manager on each call.
    const Internal::IntegerPair pair = Internal::integerPair(datatypes);
    m_integer32 = pair.integer32;
    m_unsignedInteger32 = pair.unsignedInteger32;
    // The object and callable are kept as raw byte copies in blocks from m_allocator; no copy
    // constructor of theirs runs.
    copyBlocks(object, objectSize, callable, callableSize);
}

CFunction::CFunction(const CFunction& other)
    : MemoryManaged(other),
      m_allocator(other.m_allocator),
      m_declarations(other.m_declarations),
      m_id(other.m_id),
      m_first(other.m_first),
      m_second(other.m_second),
      m_arguments(other.m_arguments),
      m_integer32(other.m_integer32),
      m_unsignedInteger32(other.m_unsignedInteger32) {
    // Each copy owns its own blocks, so destroying one binding never frees another's bytes.
    copyBlocks(other.m_object, other.m_objectSize, other.m_callable, other.m_callableSize);
}

// The copy is made first, so a failed allocation leaves this binding unchanged. Only after it
// succeeds are the old blocks freed and the copy's blocks swapped in; the copy then holds only the
// emptied pointers when it is destroyed.
CFunction& CFunction::operator=(const CFunction& other) {
    if (this == &other) return *this;
    CFunction copy(other);
    freeBlocks();
    m_allocator = copy.m_allocator;
    m_declarations = copy.m_declarations;
    m_id = copy.m_id;
    m_first = copy.m_first;
    m_second = copy.m_second;
    m_arguments = copy.m_arguments;
    m_integer32 = copy.m_integer32;
    m_unsignedInteger32 = copy.m_unsignedInteger32;
    std::swap(m_callable, copy.m_callable);
    std::swap(m_callableSize, copy.m_callableSize);
    std::swap(m_object, copy.m_object);
    std::swap(m_objectSize, copy.m_objectSize);
    return *this;
}

CFunction::~CFunction() { freeBlocks(); }

// A block is copied only when both pointer and size are non-zero. The callable goes first; if
// allocating the object then throws, freeBlocks releases the callable so nothing leaks.
void CFunction::copyBlocks(const void* object, unsigned int objectSize, const void* callable,
                           unsigned int callableSize) {
    if (callable && callableSize) {
        m_callable = Datatype::Detail::allocateValueMemory(callableSize, m_allocator);
        std::memcpy(m_callable, callable, callableSize);
        m_callableSize = callableSize;
    }
    if (object && objectSize) {
        try {
            m_object = Datatype::Detail::allocateValueMemory(objectSize, m_allocator);
        } catch (...) {
            freeBlocks();
            throw;
        }
        std::memcpy(m_object, object, objectSize);
        m_objectSize = objectSize;
    }
}

// Pointers and sizes are reset, so a later call, such as the destructor after assignment, does not
// free the same memory again.
void CFunction::freeBlocks() {
    Datatype::Detail::freeValueMemory(m_callable, m_allocator);
    Datatype::Detail::freeValueMemory(m_object, m_allocator);
    m_callable = nullptr;
    m_object = nullptr;
    m_callableSize = 0;
    m_objectSize = 0;
}

// The count must equal the declared argument count, and each type must match by idsMatch; e.g. a
// declared int argument accepts an unsigned int value but not a float.
bool CFunction::argumentsFit(const FunctionArgumentList& arguments) const {
    if (arguments.size() != m_arguments.size()) return false;
    const Internal::IntegerPair pair{m_integer32, m_unsignedInteger32};
    for (unsigned int i = 0; i < arguments.size(); ++i)
        if (!Internal::idsMatch(arguments.getDatatypeID(i), m_arguments[i], pair)) return false;
    return true;
}

// ---- FunctionRegistrar ----

FunctionRegistrar::FunctionRegistrar(const SharedPtr<Memory::Allocator>& allocator)
    : FunctionRegistrar(SharedPtr<FunctionDeclarationManager>(), allocator) {}

// Allocator fallback: the given one, then getAllocator(), then the library's temporary allocator;
// m_allocator must be initialized before the containers that use it.
FunctionRegistrar::FunctionRegistrar(const SharedPtr<FunctionDeclarationManager>& declarations,
                                     const SharedPtr<Memory::Allocator>& allocator)
    : m_allocator(allocator ? allocator : (getAllocator() ? getAllocator() : Library::getTempAlloc())),
      m_declarations(declarations),
      m_bindings(Memory::STLAllocator<CFunction*>(m_allocator)),
      m_retired(Memory::STLAllocator<CFunction*>(m_allocator)),
      m_required(Memory::STLAllocator<FunctionID>(m_allocator)) {
    // Without a given catalogue, each registrar creates its own, so its ids are not shared with
    // other registrars.
    if (!m_declarations)
        m_declarations = SharedPtr<FunctionDeclarationManager>(
            new (m_allocator) FunctionDeclarationManager(BasicString<char>("default"), m_allocator));
}

// The catalogue pointer is shared, not cloned, so ids stay valid in both registrars; live bindings
// are cloned in copyFrom, and retired ones are not carried over.
FunctionRegistrar::FunctionRegistrar(const FunctionRegistrar& other)
    : MemoryManaged(other),
      m_allocator(other.m_allocator),
      m_declarations(other.m_declarations),
      m_datatypes(other.m_datatypes),
      m_bindings(Memory::STLAllocator<CFunction*>(m_allocator)),
      m_retired(Memory::STLAllocator<CFunction*>(m_allocator)),
      m_required(Memory::STLAllocator<FunctionID>(m_allocator)) {
    copyFrom(other);
}

// The copy is made before taking m_lock, so a cloning failure leaves this registrar unchanged;
// then current and retired bindings are destroyed and the copy's tables swapped in.
FunctionRegistrar& FunctionRegistrar::operator=(const FunctionRegistrar& other) {
    if (this == &other) return *this;
    FunctionRegistrar copy(other);
    Guard guard(m_lock);
    clear();
    m_declarations = copy.m_declarations;
    m_datatypes = copy.m_datatypes;
    m_bindings.swap(copy.m_bindings);
    m_required.swap(copy.m_required);
    return *this;
}

FunctionRegistrar::~FunctionRegistrar() { clear(); }

// Retired bindings are destroyed only here, so raw pointers handed out by bindingOf stay usable
// after unregistering or replacement until clear() or destruction.
void FunctionRegistrar::clear() {
    for (CFunction* binding : m_bindings) delete binding;
    for (CFunction* binding : m_retired) delete binding;
    m_bindings.clear();
    m_retired.clear();
    m_required.clear();
}

void FunctionRegistrar::copyFrom(const FunctionRegistrar& other) {
    Guard guard(other.m_lock);
    try {
        // Null slots are kept so each binding stays at the index of its id.
        m_bindings.resize(other.m_bindings.size(), nullptr);
        for (std::size_t i = 0; i < other.m_bindings.size(); ++i)
            if (other.m_bindings[i]) m_bindings[i] = new (m_allocator) CFunction(*other.m_bindings[i]);
        m_required.assign(other.m_required.begin(), other.m_required.end());
    } catch (...) {
        clear();
        throw;
    }
}

// Also sets the manager on the shared catalogue, which affects every registrar using it; no lock
// is taken.
void FunctionRegistrar::setDatatypeManager(const Datatype::DatatypeManager* datatypes) {
    m_datatypes = datatypes;
    m_declarations->setDatatypeManager(datatypes);
}

// Falls back to the process-wide manager when none was set.
const Datatype::DatatypeManager* FunctionRegistrar::getDatatypeManager() const {
    return m_datatypes ? m_datatypes : ReflectionInterface::getDatatypeManager();
}

// The lock only guards the table lookup; the pointer is used after release, which holds because
// replaced or removed bindings move to m_retired instead of being deleted.
CFunction* FunctionRegistrar::bindingOf(FunctionID id) const {
    Guard guard(m_lock);
    return id.getValue() < m_bindings.size() ? m_bindings[id.getValue()] : nullptr;
}

FunctionID FunctionRegistrar::internalRegister(const BasicString<char>& name, Stub firstStub, Stub secondStub,
                                               void* object, unsigned int objectSize, void* callable,
                                               unsigned int callableSize, const Signature& fullSignature) {
    return internalRegister(name, firstStub, secondStub, object, objectSize, callable, callableSize, fullSignature,
                            BasicString<char>(), BasicString<char>());
}

// Binds a callable to a declaration, creating or reusing the declaration first; registering the
// same name and signature again replaces the binding under the same id.
FunctionID FunctionRegistrar::internalRegister(const BasicString<char>& name, Stub firstStub, Stub secondStub,
                                               void* object, unsigned int objectSize, void* callable,
                                               unsigned int callableSize, const Signature& fullSignature,
                                               const BasicString<char>& classifier,
                                               const BasicString<char>& argumentNames) {
    // The callable is required, the object optional; a null object is stored with size 0.
    if (!callable || !callableSize) return InvalidFunctionID;
    // The declaration is made outside this registrar's lock; the catalogue takes its own.
    const FunctionID id = m_declarations->createFunctionDeclaration(name, fullSignature, classifier, argumentNames);
    if (id == InvalidFunctionID) return id;
    CFunction* binding =
        new (m_allocator) CFunction(m_declarations, id, firstStub, secondStub, object, object ? objectSize : 0u,
                                    callable, callableSize, m_allocator, m_datatypes);
    Guard guard(m_lock);
    try {
        // Grows the table with null slots up to the id. Example: id 5 with 2 slots resizes to 6,
        // leaving slots 2 to 4 null.
        if (m_bindings.size() <= id.getValue()) m_bindings.resize(id.getValue() + 1, nullptr);
        // A replaced binding is retired instead of deleted, so a call already running through it
        // keeps a valid object. If growing or retiring throws, the new binding is deleted and the
        // old one stays in place.
        if (CFunction* previous = m_bindings[id.getValue()]) m_retired.push_back(previous);
    } catch (...) {
        delete binding;
        throw;
    }
    // Cannot throw: the slot exists after the resize above.
    m_bindings[id.getValue()] = binding;
    return id;
}

// Removes only the binding; the declaration remains, so lookups still find the id and
// existsFunction with declarationSuffices still reports it.
bool FunctionRegistrar::unregisterFunction(FunctionID id) {
    Guard guard(m_lock);
    if (id.getValue() >= m_bindings.size() || !m_bindings[id.getValue()]) return false;
    m_retired.push_back(m_bindings[id.getValue()]);
    m_bindings[id.getValue()] = nullptr;
    return true;
}

// Logs why a registration was refused and returns the invalid id for the caller to pass on.
FunctionID FunctionRegistrar::refuseSignature(const BasicString<char>& name) const {
    NURA_LOG(Debug::Error, "NURA::Common::Reflection::Function::FunctionRegistrar::registerFunction",
             "Function '" + name + "' not registered: its result or an argument is not a registered datatype");
    return InvalidFunctionID;
}

// Call without an object: the first stub receives null, the binding, the result buffer and the
// arguments. Returns false if the id has no binding or no first stub, otherwise the stub's own
// result.
bool FunctionRegistrar::callFunction(FunctionID id, void* result, const FunctionArgumentList& arguments) const {
    CFunction* binding = bindingOf(id);
    if (!binding || !binding->getFirstStub()) return false;
    return binding->getFirstStub()(nullptr, binding, result, arguments);
}

// Object call through the second stub, whose parameters come in a different order: result first,
// then binding, object and arguments.
bool FunctionRegistrar::callFunction(void* result, FunctionID id, void* object,
                                     const FunctionArgumentList& arguments) const {
    CFunction* binding = bindingOf(id);
    if (!binding || !binding->getSecondStub()) return false;
    return binding->getSecondStub()(result, binding, object, arguments);
}

// Declares the function if needed and marks it required, so a requirement can exist before any
// binding.
FunctionID FunctionRegistrar::addRequiredFunction(const BasicString<char>& name, const Signature& fullSignature) {
    const FunctionID id = m_declarations->createFunctionDeclaration(name, fullSignature);
    if (id != InvalidFunctionID) addRequiredFunction(id);
    return id;
}

// Invalid ids are ignored and duplicates skipped by a linear scan, keeping first-insertion order.
void FunctionRegistrar::addRequiredFunction(FunctionID id) {
    if (id == InvalidFunctionID) return;
    Guard guard(m_lock);
    for (const FunctionID& known : m_required)
        if (known == id) return;
    m_required.push_back(id);
}

Container::Vector<FunctionID> FunctionRegistrar::getRequiredFunctions() const {
    Guard guard(m_lock);
    return Container::Vector<FunctionID>(m_required.begin(), m_required.end());
}

// True only when every required id has a live binding; an empty requirement list gives true.
bool FunctionRegistrar::checkRegisteredFunctions() const {
    Guard guard(m_lock);
    for (const FunctionID& id : m_required)
        if (id.getValue() >= m_bindings.size() || !m_bindings[id.getValue()]) return false;
    return true;
}

// Finds by argument types only, so the first declaration with that name and those arguments
// decides; if that one is unbound the result is false even when a variant with another return type
// is bound.
bool FunctionRegistrar::existsFunction(const BasicString<char>& name, const Signature& argumentSignature,
                                       bool declarationSuffices) const {
    const FunctionID id = m_declarations->getFunctionID(name, argumentSignature);
    if (id == InvalidFunctionID) return false;
    return declarationSuffices || isRegistered(id);
}

bool FunctionRegistrar::isRegistered(FunctionID id) const {
    if (id == InvalidFunctionID) return false;
    return bindingOf(id) != nullptr;
}

// These lookups forward to the catalogue and rely on its lock, not m_lock.
FunctionID FunctionRegistrar::getFunctionID(const BasicString<char>& name, const Signature& argumentSignature) const {
    return m_declarations->getFunctionID(name, argumentSignature);
}
FunctionID FunctionRegistrar::getFunctionIDWithFullSignature(const BasicString<char>& name,
                                                             const Signature& fullSignature) const {
    return m_declarations->getFunctionIDWithFullSignature(name, fullSignature);
}
bool FunctionRegistrar::getFunctionIDs(const BasicString<char>& name, Container::Vector<FunctionID>& out) const {
    return m_declarations->getFunctionIDs(name, out);
}
DatatypeID FunctionRegistrar::getReturnValueType(FunctionID id) const { return m_declarations->getReturnValueType(id); }
BasicString<char> FunctionRegistrar::getFunctionName(FunctionID id) const {
    return m_declarations->getFunctionName(id);
}
void FunctionRegistrar::getArgumentSignature(Signature& out, FunctionID id) const {
    m_declarations->getArgumentSignature(out, id);
}
void FunctionRegistrar::getFullSignature(Signature& out, FunctionID id) const {
    m_declarations->getFullSignature(out, id);
}

}}}}  // namespace NURA::Common::Reflection::Function
