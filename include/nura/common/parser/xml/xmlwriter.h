#pragma once
// XMLWriter writes a node tree to a stream as indented text (one tab per level).
// Nothing is escaped: names, values and texts are written as stored.
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/parser/xml/xmlnode.h>

namespace NURA { namespace Common {

namespace IO {
class Stream;
}

namespace Parser { namespace XML {

class NURA_API XMLWriter : public Memory::MemoryManaged {
public:
    // Indentation stops growing at this depth.
    static const unsigned int MaxIndent = 1024;

    XMLWriter();
    virtual ~XMLWriter();

    // <?xml version="1.0" encoding="UTF-8" standalone="yes" ?> and a line feed.
    virtual void writeHeader(IO::Stream* stream);
    // The tree below `root` (included) from depth 0; attributes in name order.
    // ArgumentNullException for a null node. Deep trees are written without
    // recursion.
    virtual void writeTree(IO::Stream* stream, XMLNode* root);

private:
    char m_tabs[MaxIndent + 1];
};

}}  // namespace Parser::XML
}}  // namespace NURA::Common
