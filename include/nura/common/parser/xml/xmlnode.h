#pragma once
// The XML node tree: XMLNode (name, attributes, parent), XMLNodeText (an element
// holding text) and XMLNodeElements (an element holding child elements, or an
// empty element). Trees are made by XMLParser and XMLTreeBuilder; names, values and
// texts are zero-terminated strings the tree does not copy unless its builder was
// told to.
#include <nura/common/export.h>
#include <nura/common/math/vec.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/sharedptr.h>

#include <cstddef>
#include <cstdint>

namespace NURA { namespace Common { namespace Parser { namespace XML {

namespace Detail {
class XMLTreeMemory;
}

// One attribute; both strings are zero-terminated.
struct XMLAttribute {
    const char* name;
    const char* value;
};

// The attributes of a node, ordered by name (byte-wise comparison), one value per
// name. Lookups compare names exactly (case-sensitive).
class NURA_API XMLAttributeMap {
public:
    typedef const XMLAttribute* const_iterator;
    const_iterator begin() const { return m_items; }
    const_iterator end() const { return m_items + m_count; }
    unsigned int size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    // The value stored for `name`, or null.
    const char* find(const char* name) const;

private:
    friend class XMLNode;
    XMLAttribute* m_items = nullptr;
    unsigned int m_count = 0;
    unsigned int m_capacity = 0;
};

class NURA_API XMLNode {
public:
    // Type codes; they are the first field of every node.
    enum NodeType : unsigned int {
        NODE_EMPTY = 0,    // <name .../>
        NODE_TEXT = 1,     // <name ...>text</name>
        NODE_ELEMENTS = 2  // <name ...> child elements </name>
    };

    virtual ~XMLNode();
    XMLNode(const XMLNode&) = delete;
    XMLNode& operator=(const XMLNode&) = delete;

    unsigned int getType() const { return m_type; }
    bool isEmpty() const { return m_type == NODE_EMPTY; }
    XMLNode* getParent() const { return m_parent; }
    const char* getName() const { return m_name; }
    // The text of a text element; "" for element nodes.
    const char* getText() const { return m_text; }
    XMLNode* getNextSibling() const { return m_next; }
    XMLNode* getPreviousSibling() const { return m_previous; }
    // The allocator the node's memory came from.
    SharedPtr<Memory::Allocator> getAllocator() const;

    const XMLAttributeMap& getAttributes() const { return m_attributes; }
    // Stores the two pointers (the strings are not copied); a name already present
    // gets the new value.
    void addAttribute(const char* name, const char* value);
    // The value, or null when absent.
    const char* getAttributeString(const char* name) const { return m_attributes.find(name); }
    // The typed readers return false when the attribute is absent; otherwise they
    // convert (trailing characters are ignored, malformed text gives 0) and return
    // true. Int32 saturates at the int range; UInt32 keeps the low 32 bits of a
    // 64-bit decimal; Float32 reads a decimal floating-point number.
    bool getAttributeInt32(int& out, const char* name) const;
    bool getAttributeUInt32(unsigned int& out, const char* name) const;
    bool getAttributeFloat32(float& out, const char* name) const;
    // "1" and "0"; otherwise the first five characters (at most), lower-cased, must
    // be "true" or "false" (so "falsely" reads false). Anything else returns false
    // and leaves `out` alone.
    bool getAttributeBool(bool& out, const char* name) const;

    // Nodes are made from an allocator (`new (allocator) XMLNodeText(...)`) and
    // deleted with `delete`; a node owns its children.
    static void* operator new(std::size_t size, const SharedPtr<Memory::Allocator>& allocator);
    static void* operator new(std::size_t size, Detail::XMLTreeMemory* memory);  // library use
    static void operator delete(void* p);
    static void operator delete(void* p, const SharedPtr<Memory::Allocator>&);
    static void operator delete(void* p, Detail::XMLTreeMemory*);

protected:
    XMLNode(unsigned int type, XMLNode* parent, const char* name, const char* text,
            const SharedPtr<Memory::Allocator>& allocator);
    // Inline: the parser makes one node per element.
    XMLNode(unsigned int type, XMLNode* parent, const char* name, const char* text, Detail::XMLTreeMemory* memory)
        : m_type(type),
          m_parent(parent),
          m_name(name),
          m_text(text),
          m_home(reinterpret_cast<std::uintptr_t>(memory) | 1) {}

private:
    friend class XMLNodeElements;
    friend class XMLNodeText;
    friend class XMLTreeBuilder;
    friend class XMLParser;

    void* allocateStorage(std::size_t bytes);
    void freeStorage(void* p);
    // Adopts an attribute array already sorted by name, without duplicates.
    void setSortedAttributes(XMLAttribute* items, unsigned int count);

    unsigned int m_type;
    XMLNode* m_parent;
    const char* m_name;
    const char* m_text;
    XMLNode* m_previous = nullptr;
    XMLNode* m_next = nullptr;
    XMLAttributeMap m_attributes;
    // Where the node's attribute arrays come from: its tree memory (low bit set;
    // nodes of a builder's tree) or the allocator it was made with (a reference
    // is held; null: the process heap). One word keeps the nodes small.
    std::uintptr_t m_home;
    Detail::XMLTreeMemory* treeMemory() const {
        return (m_home & 1) ? reinterpret_cast<Detail::XMLTreeMemory*>(m_home & ~std::uintptr_t(1)) : nullptr;
    }
    Memory::Allocator* ownAllocator() const {
        return (m_home & 1) ? nullptr : reinterpret_cast<Memory::Allocator*>(m_home);
    }
};

// Text conversions shared by the text getters of XMLNodeText and XMLNodeElements.
namespace TextConversion {
NURA_API int toInt32(const char* text);            // as atoi, saturating
NURA_API unsigned int toUInt32(const char* text);  // low 32 bits of a 64-bit decimal
NURA_API std::int64_t toInt64(const char* text);
NURA_API std::uint64_t toUInt64(const char* text);
NURA_API float toFloat32(const char* text);
NURA_API double toFloat64(const char* text);
// "1" true, "0" false, otherwise true exactly when the text starts with "true" in
// any case.
NURA_API bool toBool(const char* text);
// Components are written with a slash between them; missing ones stay 0.
NURA_API Math::Vec3<float> toVec3f(const char* text);
NURA_API Math::Vec3<int> toVec3i32(const char* text);
NURA_API Math::Vec3<unsigned int> toVec3u32(const char* text);
NURA_API Math::Vec2<float> toVec2f(const char* text);
NURA_API Math::Vec2<int> toVec2i32(const char* text);
NURA_API Math::Vec2<unsigned int> toVec2u32(const char* text);
}  // namespace TextConversion

// An element holding text: <name ...>text</name>. The text is raw: entity
// references are not decoded.
class NURA_API XMLNodeText : public XMLNode {
public:
    XMLNodeText(XMLNode* parent, const char* name, const char* text, const SharedPtr<Memory::Allocator>& allocator);
    XMLNodeText(XMLNode* parent, const char* name, const char* text, Detail::XMLTreeMemory* memory)  // library use
        : XMLNode(NODE_TEXT, parent, name, text ? text : "", memory) {}

    void setText(const char* text);

    int getInt32() const { return TextConversion::toInt32(getText()); }
    std::int64_t getInt64() const { return TextConversion::toInt64(getText()); }
    std::uint64_t getUInt64() const { return TextConversion::toUInt64(getText()); }
    float getFloat32() const { return TextConversion::toFloat32(getText()); }
    double getFloat64() const { return TextConversion::toFloat64(getText()); }
    bool getBool() const { return TextConversion::toBool(getText()); }
    Math::Vec3<float> getVec3f() const { return TextConversion::toVec3f(getText()); }
    Math::Vec3<int> getVec3i32() const { return TextConversion::toVec3i32(getText()); }
    Math::Vec3<unsigned int> getVec3u32() const { return TextConversion::toVec3u32(getText()); }
    Math::Vec2<float> getVec2f() const { return TextConversion::toVec2f(getText()); }
    Math::Vec2<int> getVec2i32() const { return TextConversion::toVec2i32(getText()); }
    Math::Vec2<unsigned int> getVec2u32() const { return TextConversion::toVec2u32(getText()); }
};

// An element with child elements (type 2), or an empty element (type 0, no
// children). The children form a list in document order with a read cursor for
// the getNext... family.
class NURA_API XMLNodeElements : public XMLNode {
public:
    XMLNodeElements(XMLNode* parent, const char* name, const SharedPtr<Memory::Allocator>& allocator);
    XMLNodeElements(XMLNode* parent, const char* name, bool empty, Detail::XMLTreeMemory* memory)  // library use
        : XMLNode(empty ? NODE_EMPTY : NODE_ELEMENTS, parent, name, "", memory) {}
    // Deletes the children (without recursion, so deep trees are safe).
    ~XMLNodeElements() override;

    // Appends `child` (which becomes owned by this node and gets it as parent). An
    // empty element that receives a child becomes an element with children.
    void addElement(XMLNode* child) {
        if (!child) return;
        // Inline: the parser links one node per element; only a node from
        // another memory needs noting.
        if (child->m_home != m_home || !(m_home & 1)) noteLink(child);
        child->m_parent = this;
        child->m_next = nullptr;
        child->m_previous = m_last;
        if (m_last)
            m_last->m_next = child;
        else
            m_first = child;
        m_last = child;
        ++m_childCount;
        if (m_type == NODE_EMPTY) m_type = NODE_ELEMENTS;
    }
    // Unlinks the last child and hands it to the caller (null when there is none).
    XMLNode* removeLastElement();

    unsigned int getChildCount() const { return m_childCount; }
    XMLNode* getFirstElement() const { return m_first; }
    XMLNode* getLastElement() const { return m_last; }

    // The cursor.
    void initSearch() { m_cursor = m_first; }
    bool atLastNode() const { return m_cursor == nullptr; }
    XMLNode* getCurrentNode() const { return m_cursor; }
    // The child under the cursor if it has this name (then the cursor moves on);
    // null otherwise, and the cursor stays.
    XMLNode* getNextNode(const char* name);
    // The child under the cursor (null at the end); the cursor moves on.
    XMLNode* getNextNode();
    // getNextNode(name), then only an element node (type 2 or 0) is returned.
    XMLNodeElements* getNextElements(const char* name);
    // True when the child under the cursor has this name and is empty; no move.
    bool checkNextEmpty(const char* name) const;

    // getNextNode(name); a text element, an empty element or an element without
    // children gives its text ("" for elements).
    bool getNextText(const char*& out, const char* name);
    // getNextNode(name); a text element or an empty element (whose text is "")
    // is converted as XMLNodeText converts; false otherwise (the cursor may
    // have moved).
    bool getNextInt32(int& out, const char* name);
    bool getNextUInt32(unsigned int& out, const char* name);
    bool getNextInt64(std::int64_t& out, const char* name);
    bool getNextUInt64(std::uint64_t& out, const char* name);
    bool getNextFloat32(float& out, const char* name);
    bool getNextFloat64(double& out, const char* name);
    bool getNextBool(bool& out, const char* name);
    bool getNextVec3f(Math::Vec3<float>& out, const char* name);
    bool getNextVec3i32(Math::Vec3<int>& out, const char* name);
    bool getNextVec3u32(Math::Vec3<unsigned int>& out, const char* name);
    bool getNextVec2f(Math::Vec2<float>& out, const char* name);
    bool getNextVec2i32(Math::Vec2<int>& out, const char* name);
    bool getNextVec2u32(Math::Vec2<unsigned int>& out, const char* name);

private:
    friend class XMLTreeBuilder;
    friend class XMLParser;
    // The text of the next child when it is a text or empty element, else null.
    const char* nextValueText(const char* name);
    // Tells the tree memories of this node and of `child`, when they differ,
    // that their trees now mix nodes of more than one home.
    void noteLink(XMLNode* child);

    XMLNode* m_first = nullptr;
    XMLNode* m_last = nullptr;
    XMLNode* m_cursor = nullptr;
    unsigned int m_childCount = 0;
};

}}}}  // namespace NURA::Common::Parser::XML
