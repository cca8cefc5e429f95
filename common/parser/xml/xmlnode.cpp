// XML nodes: memory routing, attributes, the child list with its read cursor and
// the text conversions.
#include <nura/common/parser/xml/xmlnode.h>

#include <nura/common/library.h>
#include <nura/common/memory/stlallocator.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "common/parser/xml/xml_internal.h"

namespace NURA { namespace Common { namespace Parser { namespace XML {

namespace Detail {

void* allocateBlock(Memory::Allocator* allocator, std::size_t bytes) {
    // The allocator takes an unsigned int, so larger requests are refused here instead of being
    // cut down by the cast; with no allocator the non-throwing global new is used, so both paths
    // report failure as null and end in OutOfMemoryException.
    if (bytes > 0xFFFFFFF0u) Memory::Detail::throwOutOfMemory();
    void* p = allocator ? allocator->allocate(static_cast<unsigned int>(bytes)) : ::operator new(bytes, std::nothrow);
    if (!p) Memory::Detail::throwOutOfMemory();
    return p;
}

void freeBlock(Memory::Allocator* allocator, void* p) {
    // p must go back to the same allocator, or null, that allocateBlock used for it, since null
    // means the global delete.
    if (allocator)
        allocator->free(p);
    else
        ::operator delete(p);
}

const SharedPtr<Memory::Allocator>& defaultAllocator(const SharedPtr<Memory::Allocator>& given) {
    return given ? given : Library::getTempAlloc();
}

XMLTreeMemory* XMLTreeMemory::create(const SharedPtr<Memory::Allocator>& allocator) {
    // The memory object comes from the same allocator as its chunks and is built in place; destroy
    // undoes both steps in reverse.
    void* p = allocateBlock(allocator.get(), sizeof(XMLTreeMemory));
    return new (p) XMLTreeMemory(allocator);
}

void XMLTreeMemory::destroy() {
    // The allocator may go with the last reference held here: keep it until the
    // blocks (and this object) are back.
    SharedPtr<Memory::Allocator> allocator = m_allocator;
    // Chunks and adopted buffers share the Chunk header, so one loop gives back both lists.
    Chunk* lists[2] = {m_chunks, m_adopted};
    for (Chunk* list : lists) {
        while (list) {
            Chunk* next = list->next;
            freeBlock(allocator.get(), list);
            list = next;
        }
    }
    this->~XMLTreeMemory();
    freeBlock(allocator.get(), this);
}

void* XMLTreeMemory::allocateSlow(std::size_t bytes) {
    // Rounding to 8 keeps later pieces in the chunk aligned: a 13-byte request takes 16.
    bytes = (bytes + 7) & ~std::size_t(7);
    // A piece larger than a quarter of the next chunk size gets its own block: with 4032 bytes
    // next, a 1024-byte request exceeds 1008 and goes alone.
    if (bytes > m_nextChunkSize / 4) {
        // A large piece gets a chunk of its own; the current chunk stays in use.
        Chunk* chunk = static_cast<Chunk*>(allocateBlock(m_allocator.get(), sizeof(Chunk) + bytes));
        chunk->size = bytes;
        // The dedicated chunk is linked behind the head, leaving the head, m_next and m_end as
        // they were; with an empty list it becomes the head.
        if (m_chunks) {
            chunk->next = m_chunks->next;
            m_chunks->next = chunk;
        } else {
            chunk->next = nullptr;
            m_chunks = chunk;
        }
        return chunk + 1;
    }
    // Otherwise a fresh chunk of m_nextChunkSize becomes the current one, and whatever was left in
    // the old chunk stays unused.
    Chunk* chunk = static_cast<Chunk*>(allocateBlock(m_allocator.get(), sizeof(Chunk) + m_nextChunkSize));
    chunk->size = m_nextChunkSize;
    chunk->next = m_chunks;
    m_chunks = chunk;
    char* p = reinterpret_cast<char*>(chunk + 1);
    m_end = p + m_nextChunkSize;
    m_next = p + bytes;
    // Sizes double up to the cap: 4032, 8064, 16128, 32256, 64512, then 65472 for every later
    // chunk.
    m_nextChunkSize = m_nextChunkSize * 2 < MaxChunkSize ? m_nextChunkSize * 2 : MaxChunkSize;
    return p;
}

char* XMLTreeMemory::allocateBuffer(Memory::Allocator* allocator, std::size_t bytes) {
    // The same header as a chunk sits in front of the bytes handed out, so adopt and freeBuffer
    // find it one Chunk back.
    Chunk* chunk = static_cast<Chunk*>(allocateBlock(allocator, sizeof(Chunk) + bytes));
    chunk->next = nullptr;
    chunk->size = bytes;
    return reinterpret_cast<char*>(chunk + 1);
}

void XMLTreeMemory::freeBuffer(Memory::Allocator* allocator, char* buffer) {
    // For a buffer that was never adopted, since an adopted one is given back when its tree memory
    // is destroyed; null is ignored.
    if (buffer) freeBlock(allocator, reinterpret_cast<Chunk*>(buffer) - 1);
}

void XMLTreeMemory::adopt(char* buffer) {
    // Pushed onto m_adopted and freed in destroy with this memory's allocator, so the buffer must
    // have come from allocateBuffer with that same allocator.
    Chunk* chunk = reinterpret_cast<Chunk*>(buffer) - 1;
    chunk->next = m_adopted;
    m_adopted = chunk;
}

}  // namespace Detail

// ---- memory routing ---------------------------------------------------------
// Every node made by operator new has a word in front of it: the allocator it came
// from (with a reference), or its tree memory with the low bit set. Nodes of a
// tree memory sit behind an 8-byte word, single nodes behind 16 bytes so that the
// allocator's block stays the block handed out.
namespace {
constexpr std::uintptr_t TreeTag = 1;
// The word right in front of the object, written by both operator new overloads and read by
// operator delete.
inline std::uintptr_t& routingWord(void* object) { return *(static_cast<std::uintptr_t*>(object) - 1); }
}  // namespace

void* XMLNode::operator new(std::size_t size, const SharedPtr<Memory::Allocator>& allocator) {
    char* block = static_cast<char*>(Detail::allocateBlock(allocator.get(), size + 16));
    // The reference taken here belongs to the node's block and is dropped in operator delete; a
    // null allocator stores 0 and the block comes from the process heap.
    if (allocator) allocator->addReference();
    void* object = block + 16;
    routingWord(object) = reinterpret_cast<std::uintptr_t>(allocator.get());
    return object;
}

void* XMLNode::operator new(std::size_t size, Detail::XMLTreeMemory* memory) {
    char* block = static_cast<char*>(memory->allocate(size + 8));
    // Piece and object stay 8-aligned since the offset is 8; the reference taken here is given
    // back by operator delete or by the release in the elements destructor.
    memory->addReference();
    void* object = block + 8;
    routingWord(object) = reinterpret_cast<std::uintptr_t>(memory) | TreeTag;
    return object;
}

void XMLNode::operator delete(void* p) {
    if (!p) return;
    const std::uintptr_t word = routingWord(p);
    // A tree node's piece is never freed alone: dropping its reference lets the memory free all
    // its chunks together once the count reaches zero.
    if (word & TreeTag) {
        reinterpret_cast<Detail::XMLTreeMemory*>(word & ~TreeTag)->release();
        return;
    }
    Memory::Allocator* allocator = reinterpret_cast<Memory::Allocator*>(word);
    Detail::freeBlock(allocator, static_cast<char*>(p) - 16);
    // The allocator's reference goes only after its block is back, so the allocator is still alive
    // for the freeBlock above.
    if (allocator && allocator->releaseReference() == 0) delete allocator;
}

// Called only when a constructor throws after the matching operator new; both forms go through the
// routing word like plain delete.
void XMLNode::operator delete(void* p, const SharedPtr<Memory::Allocator>&) { operator delete(p); }
void XMLNode::operator delete(void* p, Detail::XMLTreeMemory*) { operator delete(p); }

// ---- XMLNode ------------------------------------------------------------------

XMLNode::XMLNode(unsigned int type, XMLNode* parent, const char* name, const char* text,
                 const SharedPtr<Memory::Allocator>& allocator)
    : m_type(type),
      m_parent(parent),
      m_name(name ? name : ""),
      m_text(text ? text : ""),
      m_home(reinterpret_cast<std::uintptr_t>(allocator.get())) {
    // A second reference, separate from the one operator new took for the block; the destructor
    // drops it when m_home has no low bit set.
    if (allocator) allocator->addReference();
}

XMLNode::~XMLNode() {
    // With the low bit of m_home set the node belongs to a tree memory, and its attribute array is
    // part of that memory, so nothing is given back here.
    if (m_home & 1) return;
    freeStorage(m_attributes.m_items);
    // Node memory itself holds its own reference (see operator delete), so the
    // allocator outlives this release when the node came from it.
    Memory::Allocator* allocator = ownAllocator();
    if (allocator && allocator->releaseReference() == 0) delete allocator;
}

SharedPtr<Memory::Allocator> XMLNode::getAllocator() const {
    // A tree node answers with its memory's allocator, any other node with its own.
    if (Detail::XMLTreeMemory* memory = treeMemory()) return memory->getAllocator();
    return SharedPtr<Memory::Allocator>(ownAllocator());
}

void* XMLNode::allocateStorage(std::size_t bytes) {
    // A tree node's storage comes from its memory and is only ever given back with it; a single
    // node gets a block of its own allocator each time.
    if (Detail::XMLTreeMemory* memory = treeMemory()) return memory->allocate(bytes);
    return Detail::allocateBlock(ownAllocator(), bytes);
}

void XMLNode::freeStorage(void* p) {
    if (!p || (m_home & 1)) return;  // a tree memory takes its pieces back all at once
    Detail::freeBlock(ownAllocator(), p);
}

const char* XMLAttributeMap::find(const char* name) const {
    // Names compare exactly, case included; an absent name or a null one gives null.
    if (!name) return nullptr;
    // Nodes hold few attributes: a straight scan beats a binary search here.
    for (unsigned int i = 0; i < m_count; ++i)
        if (std::strcmp(m_items[i].name, name) == 0) return m_items[i].value;
    return nullptr;
}

void XMLNode::addAttribute(const char* name, const char* value) {
    if (!name) name = "";
    if (!value) value = "";
    XMLAttributeMap& map = m_attributes;
    unsigned int position = 0;
    // The array stays in strcmp order of names. The scan stops at an equal name, which takes the
    // new value, or at the first larger one, where the new entry goes; adding 'b' to a, c puts it
    // at position 1.
    while (position < map.m_count) {
        const int order = std::strcmp(map.m_items[position].name, name);
        if (order == 0) {
            map.m_items[position].value = value;
            return;
        }
        if (order > 0) break;
        ++position;
    }
    // Capacity goes 4, 8, 16 and so on; the old array goes through freeStorage, which leaves it to
    // the tree memory when this is a tree node.
    if (map.m_count == map.m_capacity) {
        const unsigned int capacity = map.m_capacity ? map.m_capacity * 2 : 4;
        XMLAttribute* items = static_cast<XMLAttribute*>(allocateStorage(sizeof(XMLAttribute) * capacity));
        if (map.m_count) std::memcpy(items, map.m_items, sizeof(XMLAttribute) * map.m_count);
        freeStorage(map.m_items);
        map.m_items = items;
        map.m_capacity = capacity;
    }
    // Entries from position on move up one; when position equals the count nothing moves.
    std::memmove(map.m_items + position + 1, map.m_items + position, sizeof(XMLAttribute) * (map.m_count - position));
    map.m_items[position] = XMLAttribute{name, value};
    ++map.m_count;
}

void XMLNode::setSortedAttributes(XMLAttribute* items, unsigned int count) {
    // The array is taken as given. It must already be in strcmp order for addAttribute to keep
    // placing names right, and it must come from this node's storage, as freeStorage later gives
    // it back; capacity equals count, so the next new name grows the array.
    freeStorage(m_attributes.m_items);
    m_attributes.m_items = items;
    m_attributes.m_count = count;
    m_attributes.m_capacity = count;
}

bool XMLNode::getAttributeInt32(int& out, const char* name) const {
    const char* value = getAttributeString(name);
    // As in the other attribute getters here, out is set only when the attribute exists; the text
    // is converted unchecked, so a value without digits gives 0.
    if (!value) return false;
    out = TextConversion::toInt32(value);
    return true;
}

bool XMLNode::getAttributeUInt32(unsigned int& out, const char* name) const {
    const char* value = getAttributeString(name);
    if (!value) return false;
    out = TextConversion::toUInt32(value);
    return true;
}

bool XMLNode::getAttributeFloat32(float& out, const char* name) const {
    const char* value = getAttributeString(name);
    if (!value) return false;
    out = TextConversion::toFloat32(value);
    return true;
}

bool XMLNode::getAttributeBool(bool& out, const char* name) const {
    const char* value = getAttributeString(name);
    if (!value) return false;
    if (std::strcmp(value, "1") == 0) {
        out = true;
        return true;
    }
    if (std::strcmp(value, "0") == 0) {
        out = false;
        return true;
    }
    // Other spellings are lowered before comparing, so 'TRUE' and 'False' are accepted; an
    // unrecognised value returns false and leaves out as it was.
    char lower[6] = {0};
    for (int i = 0; i < 5 && value[i]; ++i) {
        const char c = value[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (std::strcmp(lower, "true") == 0) {
        out = true;
        return true;
    }
    if (std::strcmp(lower, "false") == 0) {
        out = false;
        return true;
    }
    return false;
}

// ---- conversions ----------------------------------------------------------------

namespace TextConversion {

int toInt32(const char* text) {
    const long long v = std::strtoll(text ? text : "", nullptr, 10);
    // Values past the int range saturate: '3000000000' gives INT_MAX.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Parsed as 64-bit and cut to the low 32 bits: '-1' gives 4294967295 and '4294967296' gives 0.
unsigned int toUInt32(const char* text) { return static_cast<unsigned int>(static_cast<std::uint64_t>(toInt64(text))); }

// Null reads as empty text, which, like any text without leading digits, gives 0.
std::int64_t toInt64(const char* text) { return std::strtoll(text ? text : "", nullptr, 10); }

std::uint64_t toUInt64(const char* text) { return std::strtoull(text ? text : "", nullptr, 10); }

float toFloat32(const char* text) { return static_cast<float>(toFloat64(text)); }

double toFloat64(const char* text) { return std::strtod(text ? text : "", nullptr); }

bool toBool(const char* text) {
    if (!text) return false;
    if (std::strcmp(text, "1") == 0) return true;
    if (std::strcmp(text, "0") == 0) return false;
    // Otherwise the text must start with 'true' in any case. The loop stops at the first mismatch,
    // the terminator of a shorter text included, so 'tr' gives false.
    static const char word[] = "true";
    for (int i = 0; i < 4; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

namespace {
// Components separated by '/': each is read as a number; reading stops at the
// first component that is missing or malformed (the rest stay 0), as a
// formatted scan does. Integers outside their type's range saturate.
template <typename T>
int readComponents(const char* text, T* out, int count) {
    // Returns the number of components read; the callers here ignore it and keep the zeros they
    // preset.
    if (!text) return 0;
    const char* p = text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            // Each later component must follow right after a '/': '1/2/3' fills three, while '1 2
            // 3' stops after one.
            if (*p != '/') return i;
            ++p;
        }
        char* after = nullptr;
        if constexpr (std::is_same<T, float>::value) {
            out[i] = std::strtof(p, &after);
        } else if constexpr (std::is_same<T, int>::value) {
            const long long v = std::strtoll(p, &after, 10);
            out[i] = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
        } else {
            // An unsigned conversion accepts a sign; "-1" wraps to the largest value.
            out[i] = static_cast<unsigned int>(std::strtoull(p, &after, 10));
        }
        // When nothing is consumed there is no number: out[i] keeps the 0 the conversion returns,
        // and reading stops.
        if (after == p) return i;
        p = after;
    }
    return count;
}
}  // namespace

Math::Vec3<float> toVec3f(const char* text) {
    float v[3] = {0, 0, 0};
    // Missing or unreadable components stay 0: '1.5/2' gives (1.5, 2, 0) and a null text gives all
    // zeros.
    readComponents(text, v, 3);
    return Math::Vec3<float>(v[0], v[1], v[2]);
}
Math::Vec3<int> toVec3i32(const char* text) {
    int v[3] = {0, 0, 0};
    readComponents(text, v, 3);
    return Math::Vec3<int>(v[0], v[1], v[2]);
}
Math::Vec3<unsigned int> toVec3u32(const char* text) {
    unsigned int v[3] = {0, 0, 0};
    readComponents(text, v, 3);
    return Math::Vec3<unsigned int>(v[0], v[1], v[2]);
}
Math::Vec2<float> toVec2f(const char* text) {
    float v[2] = {0, 0};
    readComponents(text, v, 2);
    return Math::Vec2<float>(v[0], v[1]);
}
Math::Vec2<int> toVec2i32(const char* text) {
    int v[2] = {0, 0};
    readComponents(text, v, 2);
    return Math::Vec2<int>(v[0], v[1]);
}
Math::Vec2<unsigned int> toVec2u32(const char* text) {
    unsigned int v[2] = {0, 0};
    readComponents(text, v, 2);
    return Math::Vec2<unsigned int>(v[0], v[1]);
}

}  // namespace TextConversion

// ---- XMLNodeText ------------------------------------------------------------------

XMLNodeText::XMLNodeText(XMLNode* parent, const char* name, const char* text,
                         const SharedPtr<Memory::Allocator>& allocator)
    : XMLNode(NODE_TEXT, parent, name, text, allocator) {}

// Null becomes the empty string, as in the constructor.
void XMLNodeText::setText(const char* text) { m_text = text ? text : ""; }

// ---- XMLNodeElements ---------------------------------------------------------------

XMLNodeElements::XMLNodeElements(XMLNode* parent, const char* name, const SharedPtr<Memory::Allocator>& allocator)
    : XMLNode(NODE_ELEMENTS, parent, name, "", allocator) {}

XMLNodeElements::~XMLNodeElements() {
    // Children are deleted one by one; the children of a child are first moved up
    // into this list, so no destructor ever finds a child of its own and the depth
    // of the tree never reaches the call stack.
    while (XMLNode* child = m_first) {
        // Every type other than NODE_TEXT is taken to be an XMLNodeElements, here and in
        // getNextElements.
        if (child->m_type != NODE_TEXT) {
            XMLNodeElements* elements = static_cast<XMLNodeElements*>(child);
            if (elements->m_first) {
                // Splice: the grandchildren go between the child and its old next. A(B, C)
                // followed by D becomes A, B, C, D, and B is deleted right after A.
                elements->m_last->m_next = child->m_next;
                if (child->m_next)
                    child->m_next->m_previous = elements->m_last;
                else
                    m_last = elements->m_last;
                child->m_next = elements->m_first;
                elements->m_first->m_previous = child;
                elements->m_first = elements->m_last = elements->m_cursor = nullptr;
                elements->m_childCount = 0;
            }
        }
        m_first = child->m_next;
        if (m_first)
            m_first->m_previous = nullptr;
        else
            m_last = nullptr;
        if (Detail::XMLTreeMemory* memory = child->treeMemory()) {
            // Nodes of a tree memory are made by the library with exactly these
            // classes and hold nothing but their reference to the memory (their
            // children have been moved up above): giving that back ends them.
            memory->release();
        } else {
            delete child;
        }
    }
}

void XMLNodeElements::noteLink(XMLNode* child) {
    // Linking nodes of different memories, or a tree node with a single one, marks each tree
    // memory involved as mixed; two nodes of the same memory, or two single nodes, change nothing.
    Detail::XMLTreeMemory* memory = treeMemory();
    Detail::XMLTreeMemory* childMemory = child->treeMemory();
    if (memory == childMemory) return;
    if (memory) memory->markMixed();
    if (childMemory) childMemory->markMixed();
}

XMLNode* XMLNodeElements::removeLastElement() {
    XMLNode* last = m_last;
    if (!last) return nullptr;
    // A tree node leaving its tree makes its memory mixed.
    if (Detail::XMLTreeMemory* memory = last->treeMemory()) memory->markMixed();
    // A cursor on the removed node is cleared, so reading does not run on into a detached node.
    if (m_cursor == last) m_cursor = nullptr;
    m_last = last->m_previous;
    if (m_last)
        m_last->m_next = nullptr;
    else
        m_first = nullptr;
    // The node comes back detached from parent and siblings, so this node's destructor no longer
    // reaches it.
    last->m_previous = last->m_next = nullptr;
    last->m_parent = nullptr;
    --m_childCount;
    return last;
}

XMLNode* XMLNodeElements::getNextNode(const char* name) {
    // The cursor moves only when the node under it has the requested name. A mismatch or a null
    // name gives null and leaves the cursor in place, so children are read in document order.
    XMLNode* node = m_cursor;
    if (!node || !name || std::strcmp(node->m_name, name) != 0) return nullptr;
    m_cursor = node->m_next;
    return node;
}

XMLNode* XMLNodeElements::getNextNode() {
    XMLNode* node = m_cursor;
    if (node) m_cursor = node->m_next;
    return node;
}

XMLNodeElements* XMLNodeElements::getNextElements(const char* name) {
    XMLNode* node = getNextNode(name);
    // A text node of that name is consumed yet gives null.
    if (!node || node->m_type == NODE_TEXT) return nullptr;
    return static_cast<XMLNodeElements*>(node);
}

bool XMLNodeElements::checkNextEmpty(const char* name) const {
    // Only looks: the cursor stays where it is.
    return m_cursor && name && m_cursor->m_type == NODE_EMPTY && std::strcmp(m_cursor->m_name, name) == 0;
}

bool XMLNodeElements::getNextText(const char*& out, const char* name) {
    XMLNode* node = getNextNode(name);
    if (!node) return false;
    // An element with children has no single text, so this gives false, though the node has
    // already been consumed.
    if (node->m_type == NODE_ELEMENTS && static_cast<XMLNodeElements*>(node)->m_childCount != 0) return false;
    out = node->m_text;
    return true;
}

const char* XMLNodeElements::nextValueText(const char* name) {
    XMLNode* node = getNextNode(name);
    // Any node but NODE_ELEMENTS gives its text; an element node gives null after being consumed.
    if (!node || node->m_type == NODE_ELEMENTS) return nullptr;
    return node->m_text;
}

// Each getter consumes the next child with the given name and converts its text; out stays
// untouched when there is none.
#define NURA_XML_NEXT_GETTER(Method, Type, Convert)             \
    bool XMLNodeElements::Method(Type& out, const char* name) { \
        const char* text = nextValueText(name);                 \
        if (!text) return false;                                \
        out = TextConversion::Convert(text);                    \
        return true;                                            \
    }

NURA_XML_NEXT_GETTER(getNextInt32, int, toInt32)
NURA_XML_NEXT_GETTER(getNextUInt32, unsigned int, toUInt32)
NURA_XML_NEXT_GETTER(getNextInt64, std::int64_t, toInt64)
NURA_XML_NEXT_GETTER(getNextUInt64, std::uint64_t, toUInt64)
NURA_XML_NEXT_GETTER(getNextFloat32, float, toFloat32)
NURA_XML_NEXT_GETTER(getNextFloat64, double, toFloat64)
NURA_XML_NEXT_GETTER(getNextBool, bool, toBool)
NURA_XML_NEXT_GETTER(getNextVec3f, Math::Vec3<float>, toVec3f)
NURA_XML_NEXT_GETTER(getNextVec3i32, Math::Vec3<int>, toVec3i32)
NURA_XML_NEXT_GETTER(getNextVec3u32, Math::Vec3<unsigned int>, toVec3u32)
NURA_XML_NEXT_GETTER(getNextVec2f, Math::Vec2<float>, toVec2f)
NURA_XML_NEXT_GETTER(getNextVec2i32, Math::Vec2<int>, toVec2i32)
NURA_XML_NEXT_GETTER(getNextVec2u32, Math::Vec2<unsigned int>, toVec2u32)

#undef NURA_XML_NEXT_GETTER

}}}}  // namespace NURA::Common::Parser::XML
