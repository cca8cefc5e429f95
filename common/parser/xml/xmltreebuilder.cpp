// XMLTreeBuilder: top-down construction of node trees in one tree memory.
#include <nura/common/parser/xml/xmltreebuilder.h>

#include <nura/common/exceptions/exception.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/parser/xml/xml_internal.h"

namespace NURA { namespace Common { namespace Parser { namespace XML {

XMLParsable::~XMLParsable() = default;
void XMLParsable::writeToXML(XMLTreeBuilder*) {}

XMLTreeBuilder::XMLTreeBuilder(const SharedPtr<Memory::Allocator>& allocator) {
    // Falls back from the given allocator to getAllocator() and then to Detail::defaultAllocator.
    // The scratch buffer starts as an empty string, so copyScratch reads valid text even before
    // any value has been formatted.
    m_allocatorUsed = allocator ? allocator : getAllocator();
    if (!m_allocatorUsed) m_allocatorUsed = Detail::defaultAllocator(allocator);
    m_scratch[0] = 0;
}

XMLTreeBuilder::~XMLTreeBuilder() { deleteXMLTree(); }

// The builder's pointers are cleared before anything is freed. When the root lives in the current
// memory and that memory is not mixed, destroying the memory removes every node at once. Otherwise
// the root is deleted on its own and the builder's reference to the memory is released.
void XMLTreeBuilder::deleteXMLTree() {
    XMLNodeElements* root = m_root;
    m_root = m_current = nullptr;
    m_last = nullptr;
    if (root && m_memory && root->treeMemory() == m_memory && !m_memory->isMixed()) {
        // The tree is the memory's nodes and nothing else (see markMixed).
        m_memory->destroyWithNodes();
        m_memory = nullptr;
        return;
    }
    delete root;
    if (m_memory) {
        m_memory->release();
        m_memory = nullptr;
    }
}

// Any earlier tree is dropped first, so each startXMLTree begins with an empty memory.
void XMLTreeBuilder::newMemory() {
    deleteXMLTree();
    m_memory = Detail::XMLTreeMemory::create(m_allocatorUsed);
}

void XMLTreeBuilder::startXMLTree(bool copyStrings) {
    newMemory();
    m_copyStrings = copyStrings;
}

void XMLTreeBuilder::startXMLTree(const char* rootName, bool copyStrings) {
    startXMLTree(copyStrings);
    enterSubTree(rootName);
}

// Passes the root to the caller and forgets it. m_memory stays held and is released at the next
// deleteXMLTree or at destruction.
XMLNodeElements* XMLTreeBuilder::takeRootNode() {
    XMLNodeElements* root = m_root;
    m_root = m_current = nullptr;
    m_last = nullptr;
    return root;
}

// A null text becomes a static empty string. Without copy-strings the tree stores the caller's
// pointer as given. With copy-strings it stores a copy made in tree memory.
const char* XMLTreeBuilder::keep(const char* text) {
    if (!text) return "";
    if (!m_copyStrings) return text;
    return m_memory->copyString(text, std::strlen(text));
}

// m_current is null until a root has been entered. The operation name only goes into the exception
// message.
XMLNodeElements* XMLTreeBuilder::requireOpenElement(const char* operation) {
    if (!m_current)
        throw new Exceptions::InvalidStateException(BasicString<char>("XMLTreeBuilder: ") + operation +
                                                    " needs an open element; start a tree first");
    return m_current;
}

static void requireName(const char* name) {
    if (!name) throw new Exceptions::ArgumentNullException("XMLTreeBuilder: Name cannot be a NULL pointer", "name");
}

// Attributes go on m_last, the most recently added node of any kind, and not on the open element.
// With valueInTree the value is stored without passing through keep.
void XMLTreeBuilder::addAttribute(const char* name, const char* value, bool valueInTree) {
    requireName(name);
    if (!m_last)
        throw new Exceptions::InvalidStateException("XMLTreeBuilder: addAttribute needs a node; add an element first");
    const char* n = keep(name);
    const char* v = valueInTree ? value : keep(value);
    m_last->addAttribute(n, v);
}

void XMLTreeBuilder::addText(const char* name, const char* text, bool textInTree) {
    requireName(name);
    XMLNodeElements* parent = requireOpenElement("addElemText");
    const char* n = keep(name);
    const char* t = textInTree ? text : keep(text);
    // The node is placement-allocated in the tree memory and becomes m_last but not m_current, so
    // it can take attributes but no children.
    XMLNodeText* node = new (m_memory) XMLNodeText(parent, n, t, m_memory);
    parent->addElement(node);
    m_last = node;
}

// m_scratch is overwritten by the next formatted value, so the tree needs its own copy.
const char* XMLTreeBuilder::copyScratch() { return m_memory->copyString(m_scratch, std::strlen(m_scratch)); }

void XMLTreeBuilder::addAttribText(const char* name, const char* value) { addAttribute(name, value, false); }

void XMLTreeBuilder::addAttribInt32(const char* name, int value) {
    std::snprintf(m_scratch, sizeof(m_scratch), "%d", value);
    // With no node yet, nullptr is passed and addAttribute throws. Skipping copyScratch avoids
    // touching m_memory, which may not exist yet.
    addAttribute(name, m_last ? copyScratch() : nullptr, true);
}

void XMLTreeBuilder::addAttribUInt32(const char* name, unsigned int value) {
    std::snprintf(m_scratch, sizeof(m_scratch), "%u", value);
    addAttribute(name, m_last ? copyScratch() : nullptr, true);
}

// The static literals "1" and "0" are stored directly.
void XMLTreeBuilder::addAttribBool(const char* name, bool value) { addAttribute(name, value ? "1" : "0", true); }

void XMLTreeBuilder::addAttribFloat32(const char* name, float value) {
    // %f always gives six decimals, for example 1.5f becomes "1.500000".
    std::snprintf(m_scratch, sizeof(m_scratch), "%f", static_cast<double>(value));
    addAttribute(name, m_last ? copyScratch() : nullptr, true);
}

void XMLTreeBuilder::addElemText(const char* name, const char* text) { addText(name, text, false); }

void XMLTreeBuilder::addElemEmpty(const char* name) {
    requireName(name);
    XMLNodeElements* parent = requireOpenElement("addElemEmpty");
    const char* n = keep(name);
    // An empty element becomes m_last only, so later attributes land on it but later elements go
    // to its parent.
    XMLNodeElements* node = new (m_memory) XMLNodeElements(parent, n, true, m_memory);
    parent->addElement(node);
    m_last = node;
}

// Tree memory is created on demand if no startXMLTree preceded. With no open element the new node
// becomes the root, and a second root is refused.
void XMLTreeBuilder::enterSubTree(const char* name) {
    requireName(name);
    if (!m_memory) m_memory = Detail::XMLTreeMemory::create(m_allocatorUsed);
    if (!m_current && m_root)
        throw new Exceptions::InvalidStateException("XMLTreeBuilder: The tree already has a root");
    const char* n = keep(name);
    XMLNodeElements* node = new (m_memory) XMLNodeElements(m_current, n, false, m_memory);
    if (m_current)
        m_current->addElement(node);
    else
        m_root = node;
    m_current = node;
    m_last = node;
}

// A given name must match the open element, otherwise nothing happens. initSearch runs on the
// element being closed, even when it is the root. The root never closes and returns false. For
// example, after entering "a" then "b", exitSubTree("b") gives true with "a" open, and
// exitSubTree("a") gives false with "a" still open.
bool XMLTreeBuilder::exitSubTree(const char* name) {
    if (!m_current) return false;
    if (name && std::strcmp(name, m_current->getName()) != 0) return false;
    m_current->initSearch();
    if (m_current == m_root) return false;
    m_current = static_cast<XMLNodeElements*>(m_current->getParent());
    return true;
}

// Typed element adders: the value is formatted into the scratch buffer, and the
// tree always gets a copy of it (whatever the copy-strings flag says).
#define NURA_XML_FORMAT_ELEM(...)                                 \
    do {                                                          \
        std::snprintf(m_scratch, sizeof(m_scratch), __VA_ARGS__); \
        addText(name, m_current ? copyScratch() : nullptr, true); \
    } while (0)

// The static literals "true" and "false" are stored without a copy.
void XMLTreeBuilder::addElemBool(const char* name, bool value) { addText(name, value ? "true" : "false", true); }
void XMLTreeBuilder::addElemInt32(const char* name, int value) { NURA_XML_FORMAT_ELEM("%d", value); }
void XMLTreeBuilder::addElemUInt32(const char* name, unsigned int value) { NURA_XML_FORMAT_ELEM("%u", value); }
void XMLTreeBuilder::addElemInt64(const char* name, std::int64_t value) { NURA_XML_FORMAT_ELEM("%" PRId64, value); }
void XMLTreeBuilder::addElemUInt64(const char* name, std::uint64_t value) { NURA_XML_FORMAT_ELEM("%" PRIu64, value); }
void XMLTreeBuilder::addElemFloat32(const char* name, float value) {
    // %g drops trailing zeros, for example 1.5f gives "1.5" and 1e20 gives "1e+20".
    NURA_XML_FORMAT_ELEM("%g", static_cast<double>(value));
}
void XMLTreeBuilder::addElemFloat64(const char* name, double value) { NURA_XML_FORMAT_ELEM("%g", value); }
void XMLTreeBuilder::addElemVec3f(const char* name, const Math::Vec3<float>& v) {
    // Components are joined with '/', for example (1, 2.5, 3) gives "1/2.5/3".
    NURA_XML_FORMAT_ELEM("%g/%g/%g", static_cast<double>(v.x), static_cast<double>(v.y), static_cast<double>(v.z));
}
void XMLTreeBuilder::addElemVec3u32(const char* name, const Math::Vec3<unsigned int>& v) {
    NURA_XML_FORMAT_ELEM("%u/%u/%u", v.x, v.y, v.z);
}
void XMLTreeBuilder::addElemVec3i32(const char* name, const Math::Vec3<int>& v) {
    NURA_XML_FORMAT_ELEM("%d/%d/%d", v.x, v.y, v.z);
}
void XMLTreeBuilder::addElemVec2f(const char* name, const Math::Vec2<float>& v) {
    NURA_XML_FORMAT_ELEM("%g/%g", static_cast<double>(v.x), static_cast<double>(v.y));
}
void XMLTreeBuilder::addElemVec2u32(const char* name, const Math::Vec2<unsigned int>& v) {
    NURA_XML_FORMAT_ELEM("%u/%u", v.x, v.y);
}
void XMLTreeBuilder::addElemVec2i32(const char* name, const Math::Vec2<int>& v) {
    NURA_XML_FORMAT_ELEM("%d/%d", v.x, v.y);
}

#undef NURA_XML_FORMAT_ELEM

}}}}  // namespace NURA::Common::Parser::XML
