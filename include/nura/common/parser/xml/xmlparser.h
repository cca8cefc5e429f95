#pragma once
// XMLParser reads a small, strict subset of XML (elements, attributes in double
// quotes, text, empty elements, comments, processing instructions and
// xi:include of further files) from a stream, a file or a memory buffer into a
// tree of XMLNodes. It parses in place: names, values and texts are terminated
// inside its character buffer and the nodes point into it. Entity references
// are kept as written (see convertSpecialCharacters).
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/parser/xml/xmlnode.h>
#include <nura/common/parser/xml/xmltreebuilder.h>

#include <cstdint>

namespace NURA { namespace Common {

namespace IO {
class Stream;
class FileSystem;
}  // namespace IO

namespace Parser { namespace XML {

// A document that is not in the supported form; carries the line and row (both
// 1-based) of the place where reading stopped.
class NURA_API XMLParserException : public ParserException {
public:
    XMLParserException(const BasicString<char>& message, unsigned int line, unsigned int row);
    BasicString<char> getName() const override;
};

class NURA_API XMLParser : public Memory::MemoryManaged {
public:
    // What may start at a position of a document. The numbers appear in the
    // message "XMLParser: Invalid XML format. Found nodetype : N".
    enum TagKind : unsigned int {
        TAG_EMPTY = 0,       // <name .../>
        TAG_TEXT = 1,        // <name ...>text</name>
        TAG_ELEMENTS = 2,    // <name ...> elements </name>
        TAG_PROCESSING = 3,  // <? ... ?>, skipped
        TAG_COMMENT = 4,     // <!-- ... -->, skipped
        TAG_INCLUDE = 5,     // <xi:include .../>
        TAG_END = 6,         // </name>
        TAG_INVALID = 7      // <! without --, or no '<'
    };
    // Files including each other deeper than this are refused, as is a file that
    // includes itself through any chain.
    static const unsigned int MaxIncludeDepth = 32;

    // Buffers and trees come from `allocator` (the library's temporary allocator
    // when null).
    explicit XMLParser(const SharedPtr<Memory::Allocator>& allocator = SharedPtr<Memory::Allocator>());
    virtual ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // Reads the whole stream into a new buffer and parses it. xi:include is only
    // available through parseFile.
    XMLNodeElements* parseStream(IO::Stream* stream);
    // Opens the file through `fileSystem` and parses it; xi:include tags name
    // further files that are opened through the same file system (names as
    // written, so relative ones are resolved as the file system resolves them).
    XMLNodeElements* parseFile(const BasicString<char>& fileName, IO::FileSystem* fileSystem);
    // Parses `buffer` in place (it is modified). `size` counts a terminating zero
    // if there is one. With copyStrings the tree gets copies of names, values and
    // texts, so it does not depend on the buffer afterwards.
    XMLNodeElements* parseBuffer(char* buffer, unsigned int size, bool copyStrings);

    // The message of the last failure ("" when the last parse succeeded) and
    // where it happened (line and row 1-based; 0 and 0 when the failure has no
    // place in the document, such as a file that cannot be opened).
    char* getError(unsigned int& line, unsigned int& row);
    // The name of the file in which the last failure happened (an included file
    // for a failure inside an include); empty for buffers and streams.
    const BasicString<char>& getErrorDocument() const { return m_errorDocument; }

    // The root of the last parse (null when none); owned by the parser.
    XMLNodeElements* getRootNode() const { return m_builder.getRootNode(); }
    XMLTreeBuilder& getTreeBuilder() { return m_builder; }

    // Decodes entity references in place: first "&amp;", "&lt;", "&gt;",
    // "&quot;" and "&apos;" each throughout the text in this order (so "&amp;lt;"
    // becomes "<"), then decimal references "&#65;" (one char of that code).
    static void convertSpecialCharacters(BasicString<char>& text);

private:
    struct IncludeFrame;
    struct Cursor;

    XMLNodeElements* parseOwnedBuffer(std::uint64_t length);
    XMLNodeElements* parse(char* buffer, unsigned int size, bool copyStrings);
    XMLNodeElements* parseDocument();
    void releaseBuffer();
    [[noreturn]] void fail(const char* at, const BasicString<char>& message);
    [[noreturn]] void failText(const char* at, const char* message);
    [[noreturn]] void failChar(const char* at, const char* prefix, char c, const char* suffix);
    [[noreturn]] void failRepeatedAttribute(const char* name);
    void recordError(const char* at, const BasicString<char>& message);
    void recordUnplacedError(const BasicString<char>& message);
    void include(const char* tagStart, XMLNodeElements* parent);

    char* skipWhitespace(char* p);
    char* skipWhitespace(char* p, char* end, bool terminated);
    char* readName(char* p, std::size_t& length);
    char* readName(char* p, std::size_t& length, char* end, bool terminated);
    char* readStartTag(char* p, char*& name, std::size_t& nameLength, bool& empty);
    char* readEndTag(char* p, const char* startName);
    char* skipProcessingInstruction(char* p);
    char* skipComment(char* p);
    void checkAfterRoot(char* p);
    XMLNodeElements* newElements(XMLNodeElements* parent, char* name, std::size_t nameLength, bool empty);
    XMLAttribute* sortAttributes(unsigned int& count);
    void addTagAttribute(std::uint64_t key, const char* name, const char* value);
    void growTagAttributes();
    void attachAttributes(XMLNode* node, XMLAttribute* items, unsigned int count);
    void terminate(char* at);
    char* findQuote(char* p, char* end);
    const char* findAttribute(const char* name) const;

    SharedPtr<Memory::Allocator> m_allocatorUsed;
    XMLTreeBuilder m_builder;
    char* m_buffer = nullptr;
    std::uint64_t m_size = 0;
    bool m_ownsBuffer = false;
    char* m_end = nullptr;         // end of the document's characters
    bool m_terminated = false;     // a zero byte stands at m_end
    std::uint64_t m_position = 0;  // where the last failure was found
    BasicString<char> m_error;
    unsigned int m_errorLine = 0;
    unsigned int m_errorRow = 0;
    BasicString<char> m_errorDocument;
    BasicString<char> m_documentName;
    IO::FileSystem* m_fileSystem = nullptr;
    const IncludeFrame* m_includeFrame = nullptr;
    // An attribute of the start tag being read. The key is the first eight bytes
    // of the name as a big-endian number, zero-padded: keys order as the names
    // do, and most names differ within them.
    struct TagAttribute {
        std::uint64_t key;
        const char* name;
        const char* value;
    };
    // Attributes of the start tag being read (the first m_tagCount), the first
    // few kept in name order as they come (equal names in document order).
    Container::Vector<TagAttribute> m_tagAttributes;
    std::size_t m_tagCount = 0;
    std::size_t m_tagCapacity = 0;  // m_tagAttributes.size()
    // The first attribute of the tag whose name an earlier one has (among the
    // first few), or null.
    const char* m_tagRepeated = nullptr;
    // Offsets of line feeds that ended a name and were overwritten by its
    // terminating zero, in document order.
    Container::Vector<std::uint64_t> m_cutFeeds;
};

}}  // namespace Parser::XML
}}  // namespace NURA::Common
