// The datatype registry: ids, names and native type names.
#include <nura/common/reflection/datatypemanager.h>

#include <nura/common/debug/log.h>
#include <nura/common/library.h>
#include <nura/common/reflection/functionregistrar.h>

#include <atomic>

namespace NURA { namespace Common { namespace Reflection { namespace Datatype {

namespace {
// Precedence: the allocator passed in, then the one from getAllocator(), then the library's debug
// allocator.
SharedPtr<Memory::Allocator> chooseAllocator(const SharedPtr<Memory::Allocator>& given,
                                             const SharedPtr<Memory::Allocator>& own) {
    if (given) return given;
    if (own) return own;
    return Library::getDebugAlloc();
}

// Process-wide and atomic, so managers built on different threads get distinct serials: the first
// manager gets 1, the next 2.
std::uint64_t nextSerial() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}
}  // namespace

// The three containers are built from m_allocator, so m_allocator must be initialized first.
// Members initialize in declaration order, not in the order written here.
DatatypeManager::DatatypeManager(const SharedPtr<Memory::Allocator>& allocator)
    : m_allocator(chooseAllocator(allocator, getAllocator())),
      m_serial(nextSerial()),
      m_idsByName(std::less<BasicString<char>>(),
                  Memory::STLAllocator<std::pair<const BasicString<char>, DatatypeID>>(m_allocator)),
      m_idsByTypeName(std::less<BasicString<char>>(),
                      Memory::STLAllocator<std::pair<const BasicString<char>, DatatypeID>>(m_allocator)),
      m_objects(Memory::STLAllocator<DatatypeBase*>(m_allocator)) {}

// The manager owns every attached datatype. Slots that were reserved or declared but never
// attached are still null, and deleting null does nothing.
DatatypeManager::~DatatypeManager() {
    for (DatatypeBase* object : m_objects) delete object;
}

DatatypeBase* DatatypeManager::findByTypeName(const char* typeName) const {
    auto it = m_idsByTypeName.find(BasicString<char>(typeName));
    if (it == m_idsByTypeName.end()) return nullptr;
    return getDatatype(it->second);
}

// First half of registration; attach is the second. A name that is already known but whose slot is
// still null (declared or reserved only) gives back its id and succeeds. A name whose slot is
// filled is logged and refused. A new name gets the current slot count as its id: with 3 slots the
// id is 3. The slot is pushed before the map entry, and popped again if the emplace throws, so the
// map and the slots stay in step.
bool DatatypeManager::reserveID(const BasicString<char>& name, DatatypeID& id) {
    auto it = m_idsByName.find(name);
    if (it != m_idsByName.end()) {
        id = it->second;
        if (m_objects[id.getValue()] == nullptr) return true;
        NURA_LOG(Debug::Error, "NURA::Common::Reflection::Datatype::DatatypeManager::registerDatatype",
                 "Datatype name '" + name + "' is already registered for another type");
        return false;
    }
    id = DatatypeID(static_cast<unsigned int>(m_objects.size()));
    m_objects.push_back(nullptr);
    try {
        m_idsByName.emplace(name, id);
    } catch (...) {
        m_objects.pop_back();
        throw;
    }
    return true;
}

// The object's id must come from reserveID, because the slot index below is not range-checked. The
// type-name entry is written first; if that throws, the object is deleted, so the manager takes
// ownership even on failure, and the slot stays null.
void DatatypeManager::attach(DatatypeBase* object, const char* typeName) {
    try {
        m_idsByTypeName[BasicString<char>(typeName)] = object->getDatatypeID();
    } catch (...) {
        delete object;
        throw;
    }
    m_objects[object->getDatatypeID().getValue()] = object;
    object->getMemberFunctions().setDatatypeManager(this);
}

// Only an attached type can be aliased. The alias overwrites any earlier mapping for the same
// text, and it points at the id, not the object.
bool DatatypeManager::aliasTypeName(const char* alias, const char* typeName) {
    DatatypeBase* object = findByTypeName(typeName);
    if (!object) return false;
    m_idsByTypeName[BasicString<char>(alias)] = object->getDatatypeID();
    return true;
}

// Returns the existing id for a known name, attached or not. Otherwise it reserves a null slot
// that a later reserveID/attach fills, with the same rollback if the emplace throws.
DatatypeID DatatypeManager::declareDatatype(const BasicString<char>& name) {
    auto it = m_idsByName.find(name);
    if (it != m_idsByName.end()) return it->second;
    DatatypeID id(static_cast<unsigned int>(m_objects.size()));
    m_objects.push_back(nullptr);
    try {
        m_idsByName.emplace(name, id);
    } catch (...) {
        m_objects.pop_back();
        throw;
    }
    return id;
}

// The second argument is ignored. Names that are only declared count as existing.
bool DatatypeManager::checkExistance(const BasicString<char>& name, const BasicString<char>&) const {
    return m_idsByName.find(name) != m_idsByName.end();
}

DatatypeID DatatypeManager::getDatatypeID(const BasicString<char>& name) const {
    // "void" is answered before any lookup, so an entry named "void" in the table is never
    // returned here.
    if (name == "void") return VoidDatatypeID;
    auto it = m_idsByName.find(name);
    return it == m_idsByName.end() ? InvalidDatatypeID : it->second;
}

// For an id that is only declared, the name is found by a linear scan of the name table.
BasicString<char> DatatypeManager::getDatatypeName(DatatypeID id) const {
    if (id == VoidDatatypeID) return BasicString<char>("void");
    if (id.getValue() >= m_objects.size()) return BasicString<char>();
    if (const DatatypeBase* object = m_objects[id.getValue()]) return object->getName();
    // Declared only: the name is in the name table.
    for (const auto& entry : m_idsByName)
        if (entry.second == id) return entry.first;
    return BasicString<char>();
}

// Both out-of-range ids and declared-only ids give null.
DatatypeBase* DatatypeManager::getDatatype(DatatypeID id) const {
    return id.getValue() < m_objects.size() ? m_objects[id.getValue()] : nullptr;
}

DatatypeBase* DatatypeManager::getDatatype(const BasicString<char>& name) const {
    auto it = m_idsByName.find(name);
    return it == m_idsByName.end() ? nullptr : getDatatype(it->second);
}

// Fails while any reserved or declared id is still unattached. An empty manager passes.
bool DatatypeManager::finishInitialization() const {
    for (const DatatypeBase* object : m_objects)
        if (!object) return false;
    return true;
}

}}}}  // namespace NURA::Common::Reflection::Datatype
