#pragma once
// DatatypeManager: the registry of datatypes. It owns the datatype objects, hands
// out dense ids in registration order (0 for the first type) and translates between
// ids, names and native types. "void" (VoidDatatypeID) is the pseudo-type of
// functions returning nothing; unknown names and types answer InvalidDatatypeID.
//
// The manager has no lock: register types while no other thread uses it (the
// standard set is registered once, by ReflectionInterface::init); lookups may then
// run from any thread.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/reflection/datatype.h>
#include <nura/common/reflection/datatypeserializer.h>
#include <nura/common/reflection/reflectionids.h>

#include <cstdint>
#include <typeinfo>

namespace NURA { namespace Common { namespace Reflection { namespace Datatype {

class NURA_API DatatypeManager : public Memory::MemoryManaged {
public:
    // Datatype objects and tables come from `allocator`; without one, from the
    // allocator the manager was made from, else the library's debug allocator.
    explicit DatatypeManager(const SharedPtr<Memory::Allocator>& allocator = SharedPtr<Memory::Allocator>());
    // Deletes the datatype objects.
    ~DatatypeManager() override;
    DatatypeManager(const DatatypeManager&) = delete;
    DatatypeManager& operator=(const DatatypeManager&) = delete;

    // Registers the native type T under `name` with a default value and returns its
    // datatype object (a DatatypeClass, Datatype<T> unless given). When T is known
    // already, its existing object is returned and nothing is added. A name
    // declared before (declareDatatype) keeps its id; a name that already belongs
    // to another native type is refused: null, with an Error log entry.
    template <typename T, typename DatatypeClass = Datatype<T>>
    TypedDatatype<T>* registerDatatype(const BasicString<char>& name, const T& defaultValue,
                                       typename TypedDatatype<T>::StringConversion conversion = nullptr) {
        const char* typeName = typeid(T).name();
        if (DatatypeBase* existing = findByTypeName(typeName)) return static_cast<TypedDatatype<T>*>(existing);
        DatatypeID id;
        if (!reserveID(name, id)) return nullptr;
        typename TypedDatatype<T>::ReadFunction read = nullptr;
        typename TypedDatatype<T>::WriteFunction write = nullptr;
        if constexpr (DatatypeSerializer<T>::available) {
            read = &DatatypeSerializer<T>::readValue;
            write = &DatatypeSerializer<T>::writeValue;
        }
        DatatypeClass* object =
            new (m_allocator) DatatypeClass(name, defaultValue, id, conversion, read, write, m_allocator);
        attach(object, typeName);
        return object;
    }

    // Lets the native type Alias find the datatype of T (for example long and
    // LongEquivalent, which are distinct types of the same representation). False
    // when T is not registered or the two differ in size.
    template <typename Alias, typename T>
    bool addTypeAlias() {
        if (sizeof(Alias) != sizeof(T) || alignof(Alias) != alignof(T)) return false;
        return aliasTypeName(typeid(Alias).name(), typeid(T).name());
    }

    // Reserves an id for a name whose datatype object is registered later; the
    // existing id when the name is known.
    DatatypeID declareDatatype(const BasicString<char>& name);

    // Whether `name` is registered (`typeName` is not consulted).
    bool checkExistance(const BasicString<char>& name, const BasicString<char>& typeName) const;
    // "void" gives VoidDatatypeID; unknown names InvalidDatatypeID.
    DatatypeID getDatatypeID(const BasicString<char>& name) const;
    // VoidDatatypeID gives "void"; unknown ids the empty string.
    BasicString<char> getDatatypeName(DatatypeID id) const;
    // The id of native type T; InvalidDatatypeID when not registered.
    template <typename T>
    DatatypeID getDatatypeIDOf() const {
        DatatypeBase* object = findByTypeName(typeid(T).name());
        return object ? object->getDatatypeID() : InvalidDatatypeID;
    }
    template <typename T>
    TypedDatatype<T>* getDatatypeOf() const {
        return static_cast<TypedDatatype<T>*>(findByTypeName(typeid(T).name()));
    }
    // The datatype object of an id or name; null when unknown or only declared.
    DatatypeBase* getDatatype(DatatypeID id) const;
    DatatypeBase* getDatatype(const BasicString<char>& name) const;
    // Number of ids handed out (declared or registered).
    unsigned int getDatatypeCount() const { return static_cast<unsigned int>(m_objects.size()); }

    // Registers the 42 standard datatypes (scalars, vectors, strings and a
    // container of each) with zero or empty defaults and their member functions.
    // long and unsigned long find the integer datatypes of their width: Integer64
    // and UnsignedInteger64 on Linux, Integer32 and UnsignedInteger32 on Windows.
    // Types already known keep their ids.
    void registerStandardDatatypes();

    // Checks that every declared id has its datatype object; changes nothing.
    bool finishInitialization() const;

    const SharedPtr<Memory::Allocator>& getMemoryAllocator() const { return m_allocator; }

    // A number no other manager of the process had or will have: a cache of what
    // this manager's ids stand for tells managers apart by it, since a later
    // manager may take the same address.
    std::uint64_t getSerial() const { return m_serial; }

private:
    DatatypeBase* findByTypeName(const char* typeName) const;
    bool reserveID(const BasicString<char>& name, DatatypeID& id);
    // Stores the object in its slot and both maps; deletes it and rethrows when
    // the tables cannot grow.
    void attach(DatatypeBase* object, const char* typeName);
    bool aliasTypeName(const char* alias, const char* typeName);

    SharedPtr<Memory::Allocator> m_allocator;
    std::uint64_t m_serial;
    Container::StringLookUp<DatatypeID> m_idsByName;
    Container::StringLookUp<DatatypeID> m_idsByTypeName;
    Container::Vector<DatatypeBase*> m_objects;
};

}}}}  // namespace NURA::Common::Reflection::Datatype
