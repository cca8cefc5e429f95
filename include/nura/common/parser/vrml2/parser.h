#pragma once
// Parser::VRML2::Parser: reads a VRML 2.0 file ("#VRML V2.0 utf8") through an
// IO::FileSystem into a tree of scene nodes (nodes.h). Files named by Inline
// nodes are read through the same file system. Every syntax or validation error
// is a VRML2ParserException carrying the line, column and file name.
//
// Names given with DEF are known from the end of the named node to the end of the
// file that holds it; USE inserts a copy of the named node. A parser reads one
// file (with its inlined files) at a time and may be used for several files.
#include <nura/common/io/filesystem.h>
#include <nura/common/parser/vrml2/nodes.h>
#include <nura/common/parser/vrml2/vrml2parserexception.h>

namespace NURA { namespace Common { namespace Parser { namespace VRML2 {

class NURA_API Parser : public Memory::MemoryManaged {
public:
    // Limits that keep hostile files from exhausting the stack or the memory.
    static const unsigned int MAX_NESTING = 256;      // nodes inside nodes, across inlined files
    static const unsigned int MAX_INLINE_DEPTH = 32;  // files inlined into inlined files
    static const unsigned long long DEFAULT_COPY_LIMIT = 1ull << 26;

    // Registers the prototypes of the ten node classes under their node names.
    // Nodes and buffers come from this object's allocator (the temporary
    // allocator when the parser was not made with one).
    Parser();
    ~Parser() override;
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Reads `fileName` and returns the root of its scene: a GroupNode, owned by
    // the caller, whose children are the file's top-level nodes. Throws
    // ArgumentNullException for a null file system, the exceptions of
    // FileSystem::openFile, VRML2ParserException and Memory::OutOfMemoryException;
    // nothing is left allocated when it throws.
    SceneNode* parse(const BasicString<char>& fileName, IO::FileSystem* fileSystem);

    // Registers a further scene-node prototype under its getNodeName(); the parser
    // takes ownership (a prototype registered before under that name is deleted).
    void registerSceneNode(SceneNode* prototype);

    // Nodes of unregistered type, USE of unknown names, fields a node does not
    // know, and the PROTO, EXTERNPROTO and ROUTE statements and IS fields that
    // this reader does not interpret are skipped instead of being errors. Off by
    // default (the statements are then refused as "PROTO is not supported" and
    // likewise).
    void setSkipUnknownNodes(bool skip) { m_skipUnknown = skip; }
    bool getSkipUnknownNodes() const { return m_skipUnknown; }
    // A skipped node, field or statement is reported as a Message on the
    // library's reporter. On by default.
    void setLogSkippedNodes(bool log) { m_logSkipped = log; }
    bool getLogSkippedNodes() const { return m_logSkipped; }
    // Most field values plus nodes that USE may copy in one parse() (every USE
    // copies the whole named subtree, so a few lines could otherwise ask for
    // exponentially many nodes). Exceeding it is a VRML2ParserException.
    void setCopyLimit(unsigned long long limit) { m_copyLimit = limit; }
    unsigned long long getCopyLimit() const { return m_copyLimit; }

    // --- Used by the nodes' parse() ---

    // Reads "{" fields "}" into the described members; returns the "set" mask.
    unsigned int parseMembers(MemberDescription& members);
    // Throws VRML2ParserException at the start of the node being parsed.
    [[noreturn]] void throwNodeError(const BasicString<char>& message) const;
    // Reads each url (relative to the current file's directory) as a VRML 2.0
    // file and appends the root of its scene to `scenes`.
    void parseInlineFiles(const StringList& urls, NodeList<SceneNode>& scenes);

    const SharedPtr<Memory::Allocator>& getNodeAllocator() const { return m_allocator; }

private:
    struct Input;
    struct DefEntry;
    template <typename Kind>
    friend struct NodeKindTraits;

    SceneNode* parseFile(const BasicString<char>& fileName);
    template <typename Kind>
    Kind* parseNode();
    void readValue(const MemberDescription::Member& member);

    // Lexical layer.
    bool refill();
    int rawNext();      // next character as stored; -1 at the end of the input
    int next();         // next character, comments removed; -1 at the end of the input
    int nextOrThrow();  // as next(); the end of the input is an error
    void putBack();
    int skipSeparators();  // the first character after separators (not consumed), -1 at the end
    void readName(BasicString<char>& name);
    float readFloat();
    int readInt();
    bool readBool();
    void readString(BasicString<char>& text);
    bool readOpenBracket();   // consumes "[" if it comes next
    bool readCloseBracket();  // consumes "]" if it comes next
    void skipBody();
    void skipBlock();
    void skipToken();
    void skipValue();
    void skipStatement(const BasicString<char>& keyword);
    bool nextIsKeyword(const char* keyword);
    void reportSkipped(const BasicString<char>& message);
    void readNumberText(bool floating);  // into m_token
    [[noreturn]] void throwError(const BasicString<char>& message) const;
    [[noreturn]] void throwErrorAt(const BasicString<char>& message, unsigned int line, unsigned int column) const;
    void countCopy(unsigned long long size);

    SharedPtr<Memory::Allocator> m_allocator;
    IO::FileSystem* m_fileSystem = nullptr;
    Input* m_input = nullptr;  // the file being read (inlined files stack their own)
    unsigned int m_inlineDepth = 0;
    unsigned int m_nesting = 0;
    unsigned long long m_copied = 0;
    unsigned long long m_copyLimit = DEFAULT_COPY_LIMIT;
    bool m_skipUnknown = false;
    bool m_logSkipped = true;

    Container::StringLookUp<SceneNode*> m_sceneProtos;
    Container::StringLookUp<GeometryNode*> m_geometryProtos;
    Container::StringLookUp<GeometricProperty*> m_propertyProtos;
    BasicString<char> m_token;  // scratch for names and numbers
};

}}}}  // namespace NURA::Common::Parser::VRML2
