// The catalogue of function declarations.
#include <nura/common/reflection/functiondeclarationmanager.h>

#include <nura/common/library.h>
#include <nura/common/reflection/datatype.h>
#include <nura/common/reflection/reflectioninterface.h>

#include "common/reflection/reflection_internal.h"

namespace NURA { namespace Common { namespace Reflection { namespace Function {

using Text = BasicString<char>;

// One record per FunctionID, stored by pointer at index id in m_declarations. fullSignature holds
// the return type at position 0 and the argument types after it; createFunctionDeclaration refuses
// empty signatures, so position 0 always exists.
struct FunctionDeclarationManager::Declaration {
    Declaration(const Text& c, const Text& n, const Signature& s, const Container::Vector<Text>& names)
        : classifier(c),
          name(n),
          fullSignature(s.begin(), s.end()),
          signatureNames(names.begin(), names.end()) {}
    // Delegates to the main constructor, so a copy rebuilds the signature and the name list
    // element by element from the source's ranges; copyFrom relies on this to deep-copy records.
    Declaration(const Declaration& o) : Declaration(o.classifier, o.name, o.fullSignature, o.signatureNames) {}
    Text classifier;
    Text name;
    Signature fullSignature;
    // Parameter names split from the comma list; nothing checks their count against the argument
    // count, and the list may be empty.
    Container::Vector<Text> signatureNames;
};

namespace {
// Locks in the constructor and unlocks in the destructor, so early returns and exceptions in the
// methods below still release the lock.
struct Guard {
    explicit Guard(Platform::CriticalSection& l) : lock(l) { lock.lock(); }
    ~Guard() { lock.unlock(); }
    Platform::CriticalSection& lock;
};

// Returned by reference for unknown ids in getClassifier; allocated once and never destroyed, so
// the reference stays valid even during static destruction.
const Text& emptyText() {
    static const Text* empty = new Text();
    return *empty;
}
// Counterpart of emptyText for getSignatureNames, likewise never destroyed.
const Container::Vector<Text>& emptyNames() {
    static const Container::Vector<Text>* empty =
        new Container::Vector<Text>(Memory::STLAllocator<Text>(SharedPtr<Memory::Allocator>()));
    return *empty;
}

// Splits a comma-separated list and trims spaces and tabs around each piece; empty pieces are kept
// so positions line up. Example: "a, b ,,c" gives a, b, an empty name and c; "a," gives a and an
// empty name; an empty text gives no names at all.
Container::Vector<Text> splitNames(const Text& text) {
    Container::Vector<Text> names;
    if (text.empty()) return names;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(',', start);
        Text piece = text.substr(start, end == Text::npos ? Text::npos : end - start);
        std::size_t first = piece.find_first_not_of(" \t");
        std::size_t last = piece.find_last_not_of(" \t");
        // A piece made only of blanks has no first non-blank character, so it becomes an empty
        // name instead of a substring taken from npos.
        names.push_back(first == Text::npos ? Text() : piece.substr(first, last - first + 1));
        if (end == Text::npos) break;
        start = end + 1;
    }
    return names;
}
}  // namespace

namespace Internal {
// The first candidate that knows both types wins: the given manager, then the process-wide one. A
// null candidate, or one missing either type, is skipped, and the fixed pair is used when neither
// qualifies.
IntegerPair integerPair(const Datatype::DatatypeManager* preferred) {
    const Datatype::DatatypeManager* candidates[2] = {preferred, ReflectionInterface::getDatatypeManager()};
    for (const Datatype::DatatypeManager* types : candidates) {
        if (!types) continue;
        IntegerPair pair{types->getDatatypeIDOf<int>(), types->getDatatypeIDOf<unsigned int>()};
        if (pair.integer32 != Datatype::InvalidDatatypeID && pair.unsignedInteger32 != Datatype::InvalidDatatypeID)
            return pair;
    }
    return IntegerPair{DatatypeID(3), DatatypeID(7)};
}

// Equal ids match, and so do the two 32-bit integer ids in either order, e.g. int against unsigned
// int; no other differing pair matches.
bool idsMatch(DatatypeID a, DatatypeID b, const IntegerPair& pair) {
    if (a == b) return true;
    return (a == pair.integer32 && b == pair.unsignedInteger32) || (a == pair.unsignedInteger32 && b == pair.integer32);
}

// Length is checked first, so an extra or missing argument never matches; then every position must
// satisfy idsMatch.
bool signaturesMatch(const Signature& a, const Signature& b, const IntegerPair& pair) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!idsMatch(a[i], b[i], pair)) return false;
    return true;
}
}  // namespace Internal

// ---- FunctionIterator ----

FunctionIterator::FunctionIterator(const FunctionDeclarationManager* declarations)
    : m_declarations(declarations),
      m_index(0) {}

// Returns the name at the current position, or an empty text when the iterator has no catalogue.
BasicString<char> FunctionIterator::getFunctionName() const {
    return m_declarations ? m_declarations->getFunctionName(getFunctionID()) : Text();
}
// Ids are positions in the catalogue, so the running index is the id; past the end the invalid id
// is returned.
FunctionID FunctionIterator::getFunctionID() const { return reachedEnd() ? InvalidFunctionID : FunctionID(m_index); }
void FunctionIterator::getFullSignature(Signature& out) const {
    if (m_declarations) m_declarations->getFullSignature(out, getFunctionID());
}
// Returns false both when already at the end and when this step reaches it, so a loop reads the
// current entry before calling getNext.
bool FunctionIterator::getNext() {
    if (reachedEnd()) return false;
    ++m_index;
    return !reachedEnd();
}
// Reads the count afresh on each call, so declarations added during iteration are visited; a null
// catalogue counts as ended.
bool FunctionIterator::reachedEnd() const { return !m_declarations || m_index >= m_declarations->getFunctionCount(); }

// ---- FunctionDeclarationManager ----

FunctionDeclarationManager::FunctionDeclarationManager(const BasicString<char>& name,
                                                       const SharedPtr<Memory::Allocator>& allocator)
    : m_name(name),
      m_allocator(allocator ? allocator : (getAllocator() ? getAllocator() : Library::getTempAlloc())),
      m_idsByName(std::less<Text>(),
                  Memory::STLAllocator<std::pair<const Text, Container::Vector<FunctionID>>>(m_allocator)),
      m_declarations(Memory::STLAllocator<Declaration*>(m_allocator)) {}

// Starts with empty containers on this object's allocator and fills them in copyFrom under the
// source's lock; the copy keeps the source's name, allocator and datatype manager.
FunctionDeclarationManager::FunctionDeclarationManager(const FunctionDeclarationManager& other)
    : MemoryManaged(other),
      m_name(other.m_name),
      m_allocator(other.m_allocator),
      m_datatypes(other.m_datatypes),
      m_idsByName(std::less<Text>(),
                  Memory::STLAllocator<std::pair<const Text, Container::Vector<FunctionID>>>(m_allocator)),
      m_declarations(Memory::STLAllocator<Declaration*>(m_allocator)) {
    copyFrom(other);
}

// Self-assignment returns early, before clear() would wipe the source. The name and allocator are
// kept; only the datatype manager and the records are replaced.
FunctionDeclarationManager& FunctionDeclarationManager::operator=(const FunctionDeclarationManager& other) {
    if (this == &other) return *this;
    Guard guard(m_lock);
    // Records are freed before copying; if copyFrom throws, it clears again, so this object is
    // left empty rather than half filled.
    clear();
    m_datatypes = other.m_datatypes;
    copyFrom(other);
    return *this;
}

FunctionDeclarationManager::~FunctionDeclarationManager() { clear(); }

// Frees every record through m_allocator, the allocator that created it, then empties the table
// and the name map, so the next declaration gets id 0 again.
void FunctionDeclarationManager::clear() {
    for (Declaration* record : m_declarations) Datatype::Detail::deleteValue(record, m_allocator);
    m_declarations.clear();
    m_idsByName.clear();
}

// Expects empty containers. Records are copied in order, so each copy keeps its id as its index,
// which lets the name map be copied verbatim afterwards.
void FunctionDeclarationManager::copyFrom(const FunctionDeclarationManager& other) {
    Guard guard(other.m_lock);
    try {
        m_declarations.reserve(other.m_declarations.size());
        for (const Declaration* record : other.m_declarations) {
            // A copy not yet owned by the vector is freed here if push_back fails, since clear()
            // only frees what the vector holds.
            Declaration* copy = Datatype::Detail::newValue<Declaration>(m_allocator, *record);
            try {
                m_declarations.push_back(copy);
            } catch (...) {
                Datatype::Detail::deleteValue(copy, m_allocator);
                throw;
            }
        }
        for (const auto& entry : other.m_idsByName) m_idsByName.emplace(entry.first, entry.second);
    } catch (...) {
        // Any failure undoes the partial copy, leaving this object empty before rethrowing.
        clear();
        throw;
    }
}

// Caller must hold m_lock. Candidates are tried in registration order and the first match wins.
// With full set, signature includes the return type; otherwise it holds only arguments and the
// return type is ignored, so among declarations sharing a name and argument types the earliest is
// returned.
FunctionID FunctionDeclarationManager::findLocked(const BasicString<char>& name, const Signature& signature,
                                                  bool full) const {
    auto it = m_idsByName.find(name);
    if (it == m_idsByName.end()) return InvalidFunctionID;
    // The int/unsigned int pair comes from this catalogue's datatype manager when it has one.
    const Internal::IntegerPair pair = Internal::integerPair(m_datatypes);
    for (const FunctionID& id : it->second) {
        const Signature& declared = m_declarations[id.getValue()]->fullSignature;
        if (full) {
            if (Internal::signaturesMatch(declared, signature, pair)) return id;
        } else {
            // Argument-only search: the declaration must be exactly one longer. Example: declared
            // {R, int, float} against query {unsigned int, float}: 3 == 2 + 1, then int matches
            // unsigned int and float matches float, so that id is returned.
            if (declared.size() != signature.size() + 1) continue;
            bool match = true;
            for (std::size_t i = 0; i < signature.size() && match; ++i)
                match = Internal::idsMatch(declared[i + 1], signature[i], pair);
            if (match) return id;
        }
    }
    return InvalidFunctionID;
}

// Caller must hold m_lock; an id at or past the table size yields null.
const FunctionDeclarationManager::Declaration* FunctionDeclarationManager::recordLocked(FunctionID id) const {
    return id.getValue() < m_declarations.size() ? m_declarations[id.getValue()] : nullptr;
}

// Declares with no classifier and no parameter names.
FunctionID FunctionDeclarationManager::createFunctionDeclaration(const BasicString<char>& name,
                                                                 const Signature& fullSignature) {
    return createFunctionDeclaration(name, fullSignature, Text(), Container::Vector<Text>());
}

// Names arrive as one comma-separated text; splitNames cuts and trims it.
FunctionID FunctionDeclarationManager::createFunctionDeclaration(const BasicString<char>& name,
                                                                 const Signature& fullSignature,
                                                                 const BasicString<char>& classifier,
                                                                 const BasicString<char>& signatureNames) {
    return createFunctionDeclaration(name, fullSignature, classifier, splitNames(signatureNames));
}

FunctionID FunctionDeclarationManager::createFunctionDeclaration(
    const BasicString<char>& name, const Signature& fullSignature, const BasicString<char>& classifier,
    const Container::Vector<BasicString<char>>& signatureNames) {
    // Position 0 is read as the return type elsewhere without a size check, so empty signatures
    // are refused here.
    if (fullSignature.empty()) return InvalidFunctionID;
    Guard guard(m_lock);
    // A declaration with the same name and an equal full signature (int and unsigned int counting
    // as equal) is reused rather than duplicated, so declaring twice yields one id.
    FunctionID existing = findLocked(name, fullSignature, true);
    if (existing != InvalidFunctionID) {
        Declaration* record = m_declarations[existing.getValue()];
        // The reused record gains parameter names only if it had none; its classifier and any
        // existing names are never replaced.
        if (record->signatureNames.empty() && !signatureNames.empty())
            record->signatureNames.assign(signatureNames.begin(), signatureNames.end());
        return existing;
    }
    // Ids are unsigned int indices, so the table stops growing once the next index would not fit.
    if (m_declarations.size() >= 0xFFFFFFFFu) return InvalidFunctionID;
    // The id is the record's index, so ids are dense, start at 0 and stay fixed until clear().
    FunctionID id(static_cast<unsigned int>(m_declarations.size()));
    Declaration* record =
        Datatype::Detail::newValue<Declaration>(m_allocator, classifier, name, fullSignature, signatureNames);
    try {
        m_declarations.push_back(record);
    } catch (...) {
        Datatype::Detail::deleteValue(record, m_allocator);
        throw;
    }
    // If the name map cannot take the id, the record just appended is removed and freed, so the
    // table and the map stay in step.
    try {
        m_idsByName[name].push_back(id);
    } catch (...) {
        m_declarations.pop_back();
        Datatype::Detail::deleteValue(record, m_allocator);
        throw;
    }
    return id;
}

bool FunctionDeclarationManager::existsFunctionDeclaration(const BasicString<char>& name,
                                                           const Signature& fullSignature) const {
    Guard guard(m_lock);
    return findLocked(name, fullSignature, true) != InvalidFunctionID;
}

FunctionID FunctionDeclarationManager::getFunctionID(const BasicString<char>& name,
                                                     const Signature& argumentSignature) const {
    Guard guard(m_lock);
    return findLocked(name, argumentSignature, false);
}

FunctionID FunctionDeclarationManager::getFunctionIDWithFullSignature(const BasicString<char>& name,
                                                                      const Signature& fullSignature) const {
    Guard guard(m_lock);
    return findLocked(name, fullSignature, true);
}

// Returns false and leaves out untouched for an unknown name; otherwise replaces out with all ids
// of that name in registration order.
bool FunctionDeclarationManager::getFunctionIDs(const BasicString<char>& name,
                                                Container::Vector<FunctionID>& out) const {
    Guard guard(m_lock);
    auto it = m_idsByName.find(name);
    if (it == m_idsByName.end()) return false;
    out.assign(it->second.begin(), it->second.end());
    return true;
}

DatatypeID FunctionDeclarationManager::getReturnValueType(FunctionID id) const {
    Guard guard(m_lock);
    const Declaration* record = recordLocked(id);
    // Index 0 is safe because every record has a non-empty signature.
    return record ? record->fullSignature[0] : Datatype::InvalidDatatypeID;
}

// Copies the arguments, skipping the return type; as in getFullSignature, out is left as it was
// for an unknown id.
void FunctionDeclarationManager::getArgumentSignature(Signature& out, FunctionID id) const {
    Guard guard(m_lock);
    if (const Declaration* record = recordLocked(id))
        out.assign(record->fullSignature.begin() + 1, record->fullSignature.end());
}

void FunctionDeclarationManager::getFullSignature(Signature& out, FunctionID id) const {
    Guard guard(m_lock);
    if (const Declaration* record = recordLocked(id))
        out.assign(record->fullSignature.begin(), record->fullSignature.end());
}

// Returned by value, unlike getClassifier, so the caller gets its own text.
BasicString<char> FunctionDeclarationManager::getFunctionName(FunctionID id) const {
    Guard guard(m_lock);
    const Declaration* record = recordLocked(id);
    return record ? record->name : Text();
}

// The record is found under the lock (the table of records may grow meanwhile);
// the record itself never moves, so the reference stays valid afterwards.
const BasicString<char>& FunctionDeclarationManager::getClassifier(FunctionID id) const {
    Guard guard(m_lock);
    const Declaration* record = recordLocked(id);
    return record ? record->classifier : emptyText();
}

// Same lookup as getClassifier. The referenced vector lives as long as the record, which clear(),
// assignment and destruction free, and it can still gain names when a later duplicate declaration
// supplies them to a record that had none.
const Container::Vector<BasicString<char>>& FunctionDeclarationManager::getSignatureNames(FunctionID id) const {
    Guard guard(m_lock);
    const Declaration* record = recordLocked(id);
    return record ? record->signatureNames : emptyNames();
}

unsigned int FunctionDeclarationManager::getFunctionCount() const {
    Guard guard(m_lock);
    // The cast cannot truncate because createFunctionDeclaration keeps the table size within
    // unsigned int.
    return static_cast<unsigned int>(m_declarations.size());
}

// Names types through the process-wide datatype manager, not this catalogue's. Example: name f
// with {R, A, B} gives "R f(A,B)" with each letter replaced by its type name; an empty signature
// gives "void f()"; with no manager every non-void name is empty, so three non-void ids give "
// f(,)".
BasicString<char> FunctionDeclarationManager::signatureToString(const BasicString<char>& functionName,
                                                                const Signature& fullSignature) {
    const Datatype::DatatypeManager* types = ReflectionInterface::getDatatypeManager();
    auto nameOf = [types](DatatypeID id) -> Text {
        if (id == Datatype::VoidDatatypeID) return Text("void");
        return types ? types->getDatatypeName(id) : Text();
    };
    Text text = fullSignature.empty() ? Text("void") : nameOf(fullSignature[0]);
    text += ' ';
    text += functionName;
    text += '(';
    for (std::size_t i = 1; i < fullSignature.size(); ++i) {
        if (i > 1) text += ',';
        text += nameOf(fullSignature[i]);
    }
    text += ')';
    return text;
}

// Produces three lines: head, then the expected and the existing signature, each after a leading
// space.
BasicString<char> FunctionDeclarationManager::createSignatureErrorMsg(const BasicString<char>& head,
                                                                      const BasicString<char>& functionName,
                                                                      const Signature& expected,
                                                                      const Signature& existing) {
    Text text(head);
    text += "\n expected signature: ";
    text += signatureToString(functionName, expected);
    text += "\n existing signature: ";
    text += signatureToString(functionName, existing);
    return text;
}

// Takes the integer pair from the process-wide manager or the fixed fallback, since a static
// member has no catalogue manager to prefer.
bool FunctionDeclarationManager::signaturesMatch(const Signature& a, const Signature& b) {
    return Internal::signaturesMatch(a, b, Internal::integerPair());
}

}}}}  // namespace NURA::Common::Reflection::Function
