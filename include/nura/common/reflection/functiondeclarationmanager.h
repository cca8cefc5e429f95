#pragma once
// FunctionDeclarationManager: the catalogue of declared function signatures (name,
// full signature, classifier, argument names), each under a dense FunctionID given
// in creation order. A name may carry several overloads. Several registrars may
// share one catalogue; every operation is serialised by the catalogue's own lock.
//
// Signatures match when they have the same length and, position by position, the
// same datatype ids, where "Integer32" and "UnsignedInteger32" count as equal (in
// either order). The two ids are those of the catalogue's datatype manager (see
// setDatatypeManager), else of the process-wide one (ReflectionInterface), else 3
// and 7, their ids in a manager holding the standard set alone.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/platform/criticalsection.h>
#include <nura/common/reflection/reflectionids.h>

namespace NURA { namespace Common { namespace Reflection { namespace Function {

class FunctionDeclarationManager;

// Walks every declaration in id order. The catalogue must outlive the iterator;
// declarations added meanwhile are visited when the walk reaches them.
class NURA_API FunctionIterator {
public:
    explicit FunctionIterator(const FunctionDeclarationManager* declarations);

    BasicString<char> getFunctionName() const;
    FunctionID getFunctionID() const;
    void getFullSignature(Signature& out) const;
    // Advances; false when the end is reached.
    bool getNext();
    bool operator++() { return getNext(); }
    bool reachedEnd() const;

private:
    const FunctionDeclarationManager* m_declarations;
    unsigned int m_index;
};

class NURA_API FunctionDeclarationManager : public Memory::MemoryManaged {
public:
    // Tables come from `allocator`; without one, from the allocator the catalogue
    // was made from, else the temporary allocator.
    explicit FunctionDeclarationManager(const BasicString<char>& name,
                                        const SharedPtr<Memory::Allocator>& allocator = SharedPtr<Memory::Allocator>());
    FunctionDeclarationManager(const FunctionDeclarationManager& other);
    FunctionDeclarationManager& operator=(const FunctionDeclarationManager& other);
    ~FunctionDeclarationManager() override;

    const BasicString<char>& getName() const { return m_name; }

    // Returns the id of the declaration with this name and a matching full
    // signature, creating it when missing. An existing declaration without
    // argument names takes the given ones. A signature must hold at least the
    // return type: an empty one is refused with InvalidFunctionID.
    FunctionID createFunctionDeclaration(const BasicString<char>& name, const Signature& fullSignature);
    // `signatureNames` lists the argument names separated by "," (blanks around
    // each name are dropped; an empty text gives no names).
    FunctionID createFunctionDeclaration(const BasicString<char>& name, const Signature& fullSignature,
                                         const BasicString<char>& classifier, const BasicString<char>& signatureNames);
    FunctionID createFunctionDeclaration(const BasicString<char>& name, const Signature& fullSignature,
                                         const BasicString<char>& classifier,
                                         const Container::Vector<BasicString<char>>& signatureNames);

    bool existsFunctionDeclaration(const BasicString<char>& name, const Signature& fullSignature) const;
    // The first overload (in creation order) whose argument types match.
    FunctionID getFunctionID(const BasicString<char>& name, const Signature& argumentSignature) const;
    FunctionID getFunctionIDWithFullSignature(const BasicString<char>& name, const Signature& fullSignature) const;
    // Copies the overloads of `name` in creation order; false when the name is unknown.
    bool getFunctionIDs(const BasicString<char>& name, Container::Vector<FunctionID>& out) const;

    // InvalidDatatypeID for an unknown id.
    DatatypeID getReturnValueType(FunctionID id) const;
    // Copies; `out` is left unchanged for an unknown id.
    void getArgumentSignature(Signature& out, FunctionID id) const;
    void getFullSignature(Signature& out, FunctionID id) const;
    // Empty for an unknown id.
    BasicString<char> getFunctionName(FunctionID id) const;
    // References into the declaration, valid while the catalogue lives (empty
    // values for an unknown id). A declaration's argument names are filled at most
    // once, when they were empty: read them after the declarations are made.
    const BasicString<char>& getClassifier(FunctionID id) const;
    const Container::Vector<BasicString<char>>& getSignatureNames(FunctionID id) const;
    unsigned int getFunctionCount() const;

    // The datatype manager whose ids the signatures use (null: the process-wide
    // one). Set once, before the catalogue is shared between threads.
    void setDatatypeManager(const Datatype::DatatypeManager* datatypes) { m_datatypes = datatypes; }
    const Datatype::DatatypeManager* getDatatypeManager() const { return m_datatypes; }

    FunctionIterator getFunctionIterator() const { return FunctionIterator(this); }

    // head + "\n expected signature: " + text of `expected` + "\n existing
    // signature: " + text of `existing`; a signature's text is "<return type>
    // <function name>(<argument types separated by ",">)", with type names from
    // the process-wide datatype manager ("void" for an empty signature).
    static BasicString<char> createSignatureErrorMsg(const BasicString<char>& head,
                                                     const BasicString<char>& functionName, const Signature& expected,
                                                     const Signature& existing);
    // The signature text described above.
    static BasicString<char> signatureToString(const BasicString<char>& functionName, const Signature& fullSignature);
    // The matching rule described at the top.
    static bool signaturesMatch(const Signature& a, const Signature& b);

private:
    struct Declaration;
    FunctionID findLocked(const BasicString<char>& name, const Signature& signature, bool full) const;
    const Declaration* recordLocked(FunctionID id) const;
    void copyFrom(const FunctionDeclarationManager& other);
    void clear();

    BasicString<char> m_name;
    SharedPtr<Memory::Allocator> m_allocator;
    const Datatype::DatatypeManager* m_datatypes = nullptr;
    Container::StringLookUp<Container::Vector<FunctionID>> m_idsByName;
    // Records live on their own so references handed out stay valid as the
    // catalogue grows.
    Container::Vector<Declaration*> m_declarations;
    mutable Platform::CriticalSection m_lock;
};

}}}}  // namespace NURA::Common::Reflection::Function
