#pragma once
// XMLTreeBuilder builds a node tree top-down: the parser builds every document
// through one, and code that writes XML fills one (objects implementing
// XMLParsable write themselves into it) and hands the tree to XMLWriter.
#include <nura/common/export.h>
#include <nura/common/math/vec.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/parser/xml/xmlnode.h>

#include <cstdint>

namespace NURA { namespace Common { namespace Parser { namespace XML {

class XMLTreeBuilder;

// An object that can be read from and written to an XML element.
class NURA_API XMLParsable {
public:
    virtual ~XMLParsable();
    // Reads the object from `node`; false when the element does not describe one.
    virtual bool readFromXML(XMLNodeElements* node) = 0;
    // Writes the object into the builder's innermost open element; does nothing
    // by default.
    virtual void writeToXML(XMLTreeBuilder* builder);
};

class NURA_API XMLTreeBuilder : public Memory::MemoryManaged {
public:
    // The nodes come from `allocator` (the library's temporary allocator when null).
    explicit XMLTreeBuilder(const SharedPtr<Memory::Allocator>& allocator = SharedPtr<Memory::Allocator>());
    ~XMLTreeBuilder() override;
    XMLTreeBuilder(const XMLTreeBuilder&) = delete;
    XMLTreeBuilder& operator=(const XMLTreeBuilder&) = delete;

    // Deletes any previous tree, sets the copy-strings flag, and creates and opens
    // the root element. With copyStrings every name, value and text handed to the
    // builder is copied into the tree's memory; without, the builder keeps the
    // caller's pointers (which must then outlive the tree).
    void startXMLTree(const char* rootName, bool copyStrings);
    // Deletes any previous tree and sets the flag; the first enterSubTree makes
    // the root.
    void startXMLTree(bool copyStrings);
    void deleteXMLTree();

    // Attributes of the node last created; a name already present gets the new
    // value. Numbers are written "%d", "%u", "%f"; bools "1" or "0".
    void addAttribText(const char* name, const char* value);
    void addAttribInt32(const char* name, int value);
    void addAttribUInt32(const char* name, unsigned int value);
    void addAttribBool(const char* name, bool value);
    void addAttribFloat32(const char* name, float value);

    // Text elements appended to the innermost open element.
    void addElemText(const char* name, const char* text);
    void addElemBool(const char* name, bool value);  // "true" / "false"
    void addElemInt32(const char* name, int value);
    void addElemUInt32(const char* name, unsigned int value);
    void addElemInt64(const char* name, std::int64_t value);
    void addElemUInt64(const char* name, std::uint64_t value);
    void addElemFloat32(const char* name, float value);   // "%g"
    void addElemFloat64(const char* name, double value);  // "%g"
    void addElemVec3f(const char* name, const Math::Vec3<float>& value);
    void addElemVec3u32(const char* name, const Math::Vec3<unsigned int>& value);
    void addElemVec3i32(const char* name, const Math::Vec3<int>& value);
    void addElemVec2f(const char* name, const Math::Vec2<float>& value);
    void addElemVec2u32(const char* name, const Math::Vec2<unsigned int>& value);
    void addElemVec2i32(const char* name, const Math::Vec2<int>& value);
    // An empty element appended to the innermost open element.
    void addElemEmpty(const char* name);

    // Appends an element with children to the innermost open element (or makes it
    // the root when there is none) and opens it.
    void enterSubTree(const char* name);
    // With a name that differs from the innermost open element's: false, nothing
    // changes. Otherwise puts that element's cursor on its first child; the root
    // stays open (false), any other element is closed (true).
    bool exitSubTree(const char* name = nullptr);

    XMLNodeElements* getRootNode() const { return m_root; }
    XMLNode* getLastNode() const { return m_last; }
    XMLNodeElements* getCurrentElement() const { return m_current; }
    bool getCopyStrings() const { return m_copyStrings; }

    // Hands the root over to the caller, who deletes it; the builder forgets the
    // tree.
    XMLNodeElements* takeRootNode();

private:
    friend class XMLParser;
    // The open element that receives children; InvalidStateException when none.
    XMLNodeElements* requireOpenElement(const char* operation);
    const char* keep(const char* text);
    const char* copyScratch();
    void addAttribute(const char* name, const char* value, bool valueInTree);
    void addText(const char* name, const char* text, bool textInTree);
    void newMemory();

    SharedPtr<Memory::Allocator> m_allocatorUsed;
    Detail::XMLTreeMemory* m_memory = nullptr;
    XMLNodeElements* m_root = nullptr;
    XMLNodeElements* m_current = nullptr;  // innermost open element
    XMLNode* m_last = nullptr;             // node last created
    bool m_copyStrings = false;
    char m_scratch[128];
};

}}}}  // namespace NURA::Common::Parser::XML
