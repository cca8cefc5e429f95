// Reading VRML 2.0 files into scene nodes. The parser reads characters from a
// 65535-byte buffer that keeps the last character of the previous fill, so one
// character can always be put back; line and column follow every character so
// that errors say where they happened.
#include <nura/common/parser/vrml2/parser.h>

#include <nura/common/debug/log.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/library.h>
#include <nura/common/memory/ownedptr.h>

#include <cfloat>
#include <charconv>
#include <cstdio>
#include <new>
#include <system_error>

namespace NURA { namespace Common { namespace Parser { namespace VRML2 {

namespace {

// The first 15 raw characters of every file, inlined ones too, must equal this text, and
// HEADER_LENGTH is its length.
const char* const HEADER = "#VRML V2.0 utf8";
const unsigned int HEADER_LENGTH = 15;

// Character classes, indexed by the unsigned character.
struct CharTable {
    // Each table is indexed by an unsigned char value from 0 to 255; rawNext never returns 0,
    // since a zero byte throws.
    bool separator[256] = {};
    bool nameBreak[256] = {};
    bool floatChar[256] = {};
    bool intChar[256] = {};
    // The tables are built once, when CHARS is constructed, and are only read after that.
    CharTable() {
        for (const char* p = ", \n\r\t"; *p; ++p) separator[static_cast<unsigned char>(*p)] = true;
        // Control characters 1 to 31 and 127 end a name, as do the listed punctuation characters.
        // A name therefore stops at a brace, bracket, quote, comment sign or dot.
        for (int c = 1; c < 32; ++c) nameBreak[c] = true;
        for (const char* p = " \"'#,.[]\\{}"; *p; ++p) nameBreak[static_cast<unsigned char>(*p)] = true;
        nameBreak[127] = true;
        // These tables only decide where a number token ends. Whether the text is a valid number
        // is decided afterwards by from_chars, so "1e" is gathered whole and then rejected.
        for (const char* p = "0123456789.-+eE"; *p; ++p) floatChar[static_cast<unsigned char>(*p)] = true;
        for (const char* p = "0123456789-+"; *p; ++p) intChar[static_cast<unsigned char>(*p)] = true;
    }
};
const CharTable CHARS;

// This is only used to put counts and line numbers into messages.
BasicString<char> numberText(long long value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%lld", value);
    return BasicString<char>(text);
}

// A path is absolute when it starts with a slash or backslash, or when its second character is ':'
// as in "C:"; everything else is joined to the current file's directory.
bool isAbsolutePath(const BasicString<char>& path) {
    if (path.empty()) return false;
    if (path[0] == '/' || path[0] == '\\') return true;
    return path.size() >= 2 && path[1] == ':';
}

// Restores a counter on leaving a scope, also when an exception passes.
struct CounterGuard {
    unsigned int& counter;
    explicit CounterGuard(unsigned int& c) : counter(c) { ++counter; }
    ~CounterGuard() { --counter; }
};

}  // namespace

// One DEF name: the kind of node (0 scene, 1 geometry, 2 geometric property)
// and the stored copy, owned by the file's Input.
struct Parser::DefEntry {
    // kind uses the same numbers as NodeKindTraits::kind; parseNode compares the two before it
    // casts a USE'd node.
    unsigned int kind = 0;
    // Because ~Input deletes these copies, DEF names last only while their own file is read. An
    // inlined file has its own Input, so its DEFs are not seen by the file that inlines it, and
    // the reverse also holds.
    Memory::MemoryManaged* node = nullptr;
};

// The state of one file being read; inlined files stack their own on top.
struct Parser::Input {
    // BUFFER_SIZE + 1 bytes are allocated: slot 0 holds the character kept from the previous fill.
    static const unsigned int BUFFER_SIZE = 65535;

    explicit Input(const SharedPtr<Memory::Allocator>& alloc) : allocator(alloc) {
        // Without an allocator this uses nothrow global new, so failure shows up as null and is
        // turned into the out-of-memory exception below.
        void* block = allocator ? allocator->allocate(BUFFER_SIZE + 1) : ::operator new(BUFFER_SIZE + 1, std::nothrow);
        if (!block) Memory::Detail::throwOutOfMemory();
        buffer = static_cast<char*>(block);
    }
    ~Input() {
        // The stored DEF copies are owned here and freed with the buffer; nodes already returned
        // by USE are separate clones and are not affected.
        for (auto& entry : defs) delete entry.second.node;
        if (allocator)
            allocator->free(buffer);
        else
            ::operator delete(buffer);
    }
    // Copying is deleted because the Input owns the buffer and the DEF copies and would free them
    // twice.
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    SharedPtr<Memory::Allocator> allocator;
    IO::FileSystem::FileStreamPtr stream;
    // buffer[1..fill] holds the current fill, buffer[0] the last character of
    // the previous one; pos is the next character to read.
    char* buffer = nullptr;
    // pos starts at 1 and fill at 0, so the first rawNext finds pos > fill and fills the buffer.
    unsigned int pos = 1;
    unsigned int fill = 0;
    bool ended = false;       // the stream has no more data
    bool lastWasEnd = false;  // the last read found the end (nothing to put back)
    unsigned int line = 1;
    unsigned int column = 0;
    // This is only right for one step back: putBack over a line feed restores this column.
    unsigned int previousColumn = 0;              // length of the previous line, to step back over a line feed
    unsigned int tokenLine = 1, tokenColumn = 0;  // start of the last name or number
    // parseNode sets these to the current node's type name and restores them when that node ends;
    // throwNodeError reports this position.
    unsigned int nodeLine = 0, nodeColumn = 0;    // start of the node being parsed
    BasicString<char> fileName;
    BasicString<char> directory;
    BasicString<char> fullPath;
    // outer links each inlined file's Input to the file that inlined it. parseInlineFiles walks
    // this chain to find cycles, and parseFile's Stack restores m_input from it.
    Input* outer = nullptr;
    Container::StringLookUp<DefEntry> defs;
    StringList defNames;
};

// NodeKindTraits ties each node base type to its DEF kind number and its own prototype table, so
// parseNode<Kind> needs no switch.
template <typename Kind>
struct NodeKindTraits;
template <>
struct NodeKindTraits<SceneNode> {
    static const unsigned int kind = 0;
    static Container::StringLookUp<SceneNode*>& prototypes(Parser& p) { return p.m_sceneProtos; }
};
template <>
struct NodeKindTraits<GeometryNode> {
    static const unsigned int kind = 1;
    static Container::StringLookUp<GeometryNode*>& prototypes(Parser& p) { return p.m_geometryProtos; }
};
template <>
struct NodeKindTraits<GeometricProperty> {
    static const unsigned int kind = 2;
    static Container::StringLookUp<GeometricProperty*>& prototypes(Parser& p) { return p.m_propertyProtos; }
};

namespace {
template <typename Map>
void deletePrototypes(Map& map) {
    for (auto& entry : map) delete entry.second;
    map.clear();
}

// Registers `prototype` (owned) under its node name, replacing an earlier one.
template <typename Map, typename Kind>
void registerPrototype(Map& map, Kind* prototype) {
    // The OwnedPtr deletes the prototype if getNodeName or a map operation throws, and lets go of
    // it only once the map holds it.
    Memory::OwnedPtr<Kind> held(prototype);
    BasicString<char> name(prototype->getNodeName());
    auto it = map.find(name);
    // A name already registered has its old prototype deleted and replaced, so a later
    // registration of the same node name wins.
    if (it != map.end()) {
        delete it->second;
        it->second = held.release();
    } else {
        map.emplace(name, prototype);
        held.release();
    }
}
}  // namespace

Parser::Parser() {
    // The parser's own allocator is used if it has one, else the library's temporary one; every
    // node and buffer below comes from it.
    m_allocator = getAllocator() ? getAllocator() : Library::getTempAlloc();
    // Without this catch, a throw part way through would leak the prototypes already registered,
    // since the destructor does not run for a constructor that throws.
    try {
        registerPrototype(m_sceneProtos, static_cast<SceneNode*>(new (m_allocator) GroupNode()));
        registerPrototype(m_sceneProtos, static_cast<SceneNode*>(new (m_allocator) TransformNode()));
        registerPrototype(m_sceneProtos, static_cast<SceneNode*>(new (m_allocator) SwitchNode()));
        registerPrototype(m_sceneProtos, static_cast<SceneNode*>(new (m_allocator) ShapeNode()));
        registerPrototype(m_sceneProtos, static_cast<SceneNode*>(new (m_allocator) AppearanceNode()));
        registerPrototype(m_sceneProtos, static_cast<SceneNode*>(new (m_allocator) InlineNode()));
        registerPrototype(m_sceneProtos, static_cast<SceneNode*>(new (m_allocator) AnchorNode()));
        registerPrototype(m_sceneProtos, static_cast<SceneNode*>(new (m_allocator) BillboardNode()));
        registerPrototype(m_sceneProtos, static_cast<SceneNode*>(new (m_allocator) CollisionNode()));
        registerPrototype(m_sceneProtos, static_cast<SceneNode*>(new (m_allocator) LODNode()));
        registerPrototype(m_geometryProtos, static_cast<GeometryNode*>(new (m_allocator) BoxNode()));
        registerPrototype(m_geometryProtos, static_cast<GeometryNode*>(new (m_allocator) IndexedFaceSetNode()));
        registerPrototype(m_geometryProtos, static_cast<GeometryNode*>(new (m_allocator) ElevationGridNode()));
        registerPrototype(m_propertyProtos, static_cast<GeometricProperty*>(new (m_allocator) CoordinateProp()));
    } catch (...) {
        deletePrototypes(m_sceneProtos);
        deletePrototypes(m_geometryProtos);
        deletePrototypes(m_propertyProtos);
        throw;
    }
}

Parser::~Parser() {
    deletePrototypes(m_sceneProtos);
    deletePrototypes(m_geometryProtos);
    deletePrototypes(m_propertyProtos);
}

// The parser takes ownership of the prototype. A prototype whose node name matches a built-in one
// replaces it.
void Parser::registerSceneNode(SceneNode* prototype) {
    if (!prototype)
        throw new Exceptions::ArgumentNullException("VRML2::Parser: prototype pointer cannot be NULL", "prototype");
    registerPrototype(m_sceneProtos, prototype);
}

SceneNode* Parser::parse(const BasicString<char>& fileName, IO::FileSystem* fileSystem) {
    if (!fileSystem)
        throw new Exceptions::ArgumentNullException("VRML2::Parser: file system pointer cannot be NULL", "fSystem");
    // m_input is non-null only during a parse. Inlined files are read through parseFile and not
    // through parse, so this guard does not block them.
    if (m_input)
        throw new Exceptions::InvalidStateException("VRML2::Parser: parse cannot be called while a file is being read");
    m_fileSystem = fileSystem;
    // The counters start at zero for each top-level call, so the copy limit and the depths cover
    // one file together with everything it inlines.
    m_nesting = 0;
    m_inlineDepth = 0;
    m_copied = 0;
    // Reset clears m_fileSystem on every way out of parse, including a thrown parse error.
    struct Reset {
        Parser& p;
        ~Reset() { p.m_fileSystem = nullptr; }
    } reset{*this};
    return parseFile(fileName);
}

SceneNode* Parser::parseFile(const BasicString<char>& fileName) {
    // The Input lives on this stack frame. Its buffer and DEF copies are freed when parseFile
    // returns, while the returned nodes are separate objects.
    Input input(m_allocator);
    input.fileName = fileName;
    input.directory = m_fileSystem->getDirectoryName(fileName);
    input.fullPath = m_fileSystem->getFullPath(fileName);
    input.stream = m_fileSystem->openFile(fileName);
    if (!input.stream)
        throw new IO::FileNotFoundException("VRML2::Parser: file could not be opened", fileName, input.fullPath);
    input.outer = m_input;
    // stack is declared after input, so it is destroyed first: m_input goes back to the outer file
    // before this Input is freed.
    struct Stack {
        Parser& p;
        Input* outer;
        ~Stack() { p.m_input = outer; }
    } stack{*this, m_input};
    m_input = &input;

    // The header is read raw: its "#" does not start a comment.
    char header[HEADER_LENGTH];
    unsigned int got = 0;
    // A file shorter than the header ends the loop early and then fails the length test.
    while (got < HEADER_LENGTH) {
        const int c = rawNext();
        if (c < 0) break;
        header[got++] = static_cast<char>(c);
    }
    if (got < HEADER_LENGTH || std::char_traits<char>::compare(header, HEADER, HEADER_LENGTH) != 0)
        throwError("VRML2::Parser: Wrong header in VRML2 file.");
    // Anything after the header, up to and including the line feed, is dropped unread.
    for (int c = rawNext(); c >= 0 && c != '\n'; c = rawNext()) {}

    // The root group collects the top-level nodes, and the OwnedPtr frees it and everything
    // already appended if a later node throws.
    Memory::OwnedPtr<GroupNode> root(new (m_allocator) GroupNode());
    // The loop stops once only separators and comments remain. NULL, skipped statements and
    // skipped nodes yield null and are not appended.
    while (skipSeparators() >= 0) {
        if (SceneNode* node = parseNode<SceneNode>()) root->children.append(node);
    }
    return root.release();
}

// --- Characters --------------------------------------------------------------

bool Parser::refill() {
    // refill copies the last character into buffer[0] before reading over the buffer, and then
    // restarts pos at 1. A putBack right after a refill therefore steps back to slot 0 and still
    // finds the right character. For example, after a full fill of 65535, buffer[65535] moves to
    // buffer[0].
    Input& in = *m_input;
    if (in.ended) return false;
    if (in.fill > 0) in.buffer[0] = in.buffer[in.fill];
    const std::uint64_t n = in.stream->read(in.buffer + 1, Input::BUFFER_SIZE);
    // A read of zero bytes marks the stream as ended, so later calls return false without reading
    // again.
    if (n == 0) {
        in.ended = true;
        return false;
    }
    in.fill = static_cast<unsigned int>(n);
    in.pos = 1;
    return true;
}

// rawNext ignores comments; the header, strings and comment bodies are read with it. lastWasEnd
// records a hit on the end so that the following putBack does nothing.
inline int Parser::rawNext() {
    Input& in = *m_input;
    if (in.pos > in.fill && !refill()) {
        in.lastWasEnd = true;
        return -1;
    }
    in.lastWasEnd = false;
    const unsigned char c = static_cast<unsigned char>(in.buffer[in.pos++]);
    if (c == '\n') {
        in.previousColumn = in.column;
        in.column = 0;
        ++in.line;
    } else {
        ++in.column;
    }
    // The zero byte is counted into the column first, so the error points at it.
    if (c == 0) throwError("VRML2::Parser: Invalid character in VRML2 file.");
    return c;
}

inline int Parser::next() {
    int c = rawNext();
    // A comment runs to the line feed, which is returned as a separator, or to the end of the
    // stream. Since only the line feed can be put back, the comment is never read twice.
    if (c == '#') {
        do {
            c = rawNext();
        } while (c != '\n' && c >= 0);
    }
    return c;
}

// This is for places where the grammar still needs a character; it turns the end of the stream
// into a parse error.
int Parser::nextOrThrow() {
    const int c = next();
    if (c < 0) throwError("VRML2::Parser: End of file reached - corrupt VRML2 file");
    return c;
}

// Only one character can be stepped back. When the last read hit the end, nothing was consumed, so
// nothing is undone.
inline void Parser::putBack() {
    Input& in = *m_input;
    if (in.lastWasEnd) return;
    --in.pos;
    if (in.buffer[in.pos] == '\n') {
        --in.line;
        in.column = in.previousColumn;
    } else {
        --in.column;
    }
}

// The first non-separator is returned but left unread, so callers can peek with it. Comments count
// as separators because next() swallows them.
inline int Parser::skipSeparators() {
    for (;;) {
        const int c = next();
        if (c < 0) return -1;
        if (!CHARS.separator[c]) {
            putBack();
            return c;
        }
    }
}

// --- Lexical items -----------------------------------------------------------

void Parser::readName(BasicString<char>& name) {
    Input& in = *m_input;
    skipSeparators();
    int c = nextOrThrow();
    if (CHARS.nameBreak[c]) {
        const char text[2] = {static_cast<char>(c), 0};
        throwError(BasicString<char>("invalid character '") + text + "' in name");
    }
    // The start of the token is saved so that later errors about it, such as a duplicate DEF,
    // point at its first character.
    in.tokenLine = in.line;
    in.tokenColumn = in.column;
    name.clear();
    name.push_back(static_cast<char>(c));
    for (;;) {
        c = next();
        if (c < 0) break;
        if (CHARS.nameBreak[c]) {
            putBack();
            break;
        }
        name.push_back(static_cast<char>(c));
    }
}

// If the first character is not in the table, m_token stays empty and that character is put back.
// The empty text then fails in readFloat or readInt with the token's position.
void Parser::readNumberText(bool floating) {
    Input& in = *m_input;
    const bool* table = floating ? CHARS.floatChar : CHARS.intChar;
    skipSeparators();
    int c = nextOrThrow();
    in.tokenLine = in.line;
    in.tokenColumn = in.column;
    m_token.clear();
    while (c >= 0 && table[c]) {
        m_token.push_back(static_cast<char>(c));
        c = next();
    }
    if (c >= 0) putBack();
}

float Parser::readFloat() {
    readNumberText(true);
    const char* begin = m_token.data();
    const char* end = begin + m_token.size();
    // from_chars does not take a leading '+', so it is dropped, but only when more text follows
    // and that text does not start with another sign. "+5" becomes "5", while "+" and "+-5" stay
    // as they are and fail.
    if (begin < end && *begin == '+' && end - begin > 1 && begin[1] != '-' && begin[1] != '+') ++begin;
    float value = 0.0f;
    std::from_chars_result r = std::from_chars(begin, end, value);
    if (r.ec == std::errc::result_out_of_range) {
        // Values too small for a float become 0 (or a denormal), as the runtime's
        // conversion gives; values too large are refused.
        double wide = 0.0;
        // For example, "1e-50" is out of range as a float but reads as a double below FLT_MIN, so
        // it becomes 0. "1e50" is too large as a float and keeps its error.
        std::from_chars_result w = std::from_chars(begin, end, wide);
        if (w.ec == std::errc() && wide > -FLT_MIN && wide < FLT_MIN) {
            value = static_cast<float>(wide);
            r.ec = std::errc();
        }
    }
    if (r.ec != std::errc() || r.ptr == begin) {
        const Input& in = *m_input;
        throwErrorAt("Constant '" + m_token + "' is no valid float value!", in.tokenLine, in.tokenColumn);
    }
    return value;
}

int Parser::readInt() {
    readNumberText(false);
    const char* begin = m_token.data();
    const char* end = begin + m_token.size();
    if (begin < end && *begin == '+' && end - begin > 1 && begin[1] != '-' && begin[1] != '+') ++begin;
    int value = 0;
    // Base 10 only; a value outside int, such as 3000000000, gives result_out_of_range and is
    // refused.
    const std::from_chars_result r = std::from_chars(begin, end, value, 10);
    if (r.ec != std::errc() || r.ptr == begin) {
        const Input& in = *m_input;
        throwErrorAt("Constant '" + m_token + "' is no valid float value!", in.tokenLine, in.tokenColumn);
    }
    return value;
}

// The word is gathered like a name, and only "TRUE" and "FALSE" in upper case are accepted.
bool Parser::readBool() {
    skipSeparators();
    int c = nextOrThrow();
    m_token.clear();
    while (c >= 0 && !CHARS.nameBreak[c]) {
        m_token.push_back(static_cast<char>(c));
        c = next();
    }
    if (c >= 0) putBack();
    if (m_token == "TRUE") return true;
    if (m_token == "FALSE") return false;
    throwError("bool wanted but not found while parsing!");
}

void Parser::readString(BasicString<char>& text) {
    skipSeparators();
    if (nextOrThrow() != '"') throwError("string must begin with '\"'");
    text.clear();
    for (;;) {
        int c = rawNext();
        if (c == '\\')
            c = rawNext();
        else if (c == '"')
            break;
        if (c < 0) throwError("VRML2::Parser: End of file reached - corrupt VRML2 file");
        text.push_back(static_cast<char>(c));
    }
}

// At the end of the stream, nextOrThrow turns the missing value into the end-of-file error.
// Otherwise only a '[' is consumed.
bool Parser::readOpenBracket() {
    if (skipSeparators() < 0) nextOrThrow();
    if (next() == '[') return true;
    putBack();
    return false;
}

// The list loops in readValue call this before each element, so a missing ']' ends in the
// end-of-file error or in a bad element.
bool Parser::readCloseBracket() {
    if (skipSeparators() < 0) nextOrThrow();
    if (next() == ']') return true;
    putBack();
    return false;
}

// Skips the body of a node of unknown type: braces are matched, strings and
// comments are passed over whole.
void Parser::skipBody() {
    // Only braces are counted here; brackets inside the body do not matter. Comments are dropped
    // by next(), so a brace inside a comment is not counted.
    skipSeparators();
    if (nextOrThrow() != '{') throwError("memberdescription must begin with a '{'");
    unsigned long long depth = 1;
    while (depth > 0) {
        const int c = nextOrThrow();
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
        } else if (c == '"') {
            for (int s = rawNext(); s != '"'; s = rawNext()) {
                if (s == '\\') s = rawNext();
                if (s < 0) throwError("VRML2::Parser: End of file reached - corrupt VRML2 file");
            }
        }
    }
}

void Parser::reportSkipped(const BasicString<char>& message) {
    // Skip reports only go to the log when m_logSkipped is on; they never change the result.
    if (m_logSkipped) NURA_LOG(Debug::Message, "NURA::Common::Parser::VRML2::Parser::parseNode", message);
}

// Skips a bracketed or braced block whose opening character comes next; the
// brackets and braces inside are matched, strings passed over whole.
void Parser::skipBlock() {
    // Both kinds of opening raise the depth and both kinds of closing lower it, so a '[' block may
    // hold nested '{' blocks and the reverse.
    skipSeparators();
    const int open = nextOrThrow();
    if (open != '[' && open != '{') throwError(BasicString<char>("'[' or '{' expected"));
    unsigned long long depth = 1;
    while (depth > 0) {
        const int c = nextOrThrow();
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == '"') {
            for (int t = rawNext(); t != '"'; t = rawNext()) {
                if (t == '\\') t = rawNext();
                if (t < 0) throwError("VRML2::Parser: End of file reached - corrupt VRML2 file");
            }
        }
    }
}

// Skips one token of characters up to the next separator, bracket, brace or
// string ("Node.field" of a ROUTE is one token).
void Parser::skipToken() {
    // For example, a ROUTE's "A.x", "TO" and "B.y" are three tokens.
    skipSeparators();
    int c = nextOrThrow();
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == '"') throwError("name expected");
    while (c >= 0 && !CHARS.separator[c] && c != '[' && c != ']' && c != '{' && c != '}' && c != '"') c = next();
    if (c >= 0) putBack();
}

// True (and the keyword consumed) when the next token is `keyword`, followed by
// a separator or the end. Otherwise nothing is consumed.
bool Parser::nextIsKeyword(const char* keyword) {
    Input& in = *m_input;
    // The first character is only peeked; nothing is consumed unless every test below passes.
    if (skipSeparators() != keyword[0]) return false;
    // Keywords are short; look ahead within the buffered characters only.
    const std::size_t length = std::char_traits<char>::length(keyword);
    if (in.pos + length > in.fill + 1) return false;
    if (std::char_traits<char>::compare(in.buffer + in.pos, keyword, length) != 0) return false;
    // When the keyword ends exactly at the end of the fill, the character after it is not in the
    // buffer, and the match is accepted.
    if (in.pos + length <= in.fill) {
        const unsigned char after = static_cast<unsigned char>(in.buffer[in.pos + length]);
        if (!CHARS.separator[after] && after != '#') return false;
    }
    for (std::size_t i = 0; i < length; ++i) next();
    in.tokenLine = in.line;
    // The column is stepped back to the keyword's first character. For example, "IS" read at
    // columns 5 and 6 leaves column 6, and 6 - 2 + 1 = 5.
    in.tokenColumn = in.column - static_cast<unsigned int>(length) + 1;
    return true;
}

// PROTO, EXTERNPROTO and ROUTE: prototypes and routes are not read. With node
// skipping on they are passed over (and reported), otherwise refused.
void Parser::skipStatement(const BasicString<char>& keyword) {
    Input& in = *m_input;
    // Without skipping, these statements are refused at the keyword's position.
    if (!m_skipUnknown) throwErrorAt(keyword + " is not supported", in.tokenLine, in.tokenColumn);
    const unsigned int line = in.tokenLine;
    if (keyword == "ROUTE") {
        skipToken();  // from Node.eventOut
        skipToken();  // TO
        skipToken();  // to Node.eventIn
        reportSkipped("Skipping ROUTE at line " + numberText(line) +
                      " as routes are not supported and node skipping enabled");
        return;
    }
    BasicString<char> name;
    // The name is only read for the report; a skipped PROTO defines nothing, so a later use of
    // that name is an unknown node.
    readName(name);
    skipBlock();  // the interface
    if (keyword == "PROTO") {
        skipBlock();  // the body
    } else {
        // The urls: one string or a list of them.
        if (skipSeparators() == '[')
            skipBlock();
        else
            readString(m_token);
    }
    reportSkipped("Skipping " + keyword + " '" + name + "' at line " + numberText(line) +
                  " as prototypes are not supported and node skipping enabled");
}

// Skips the value of a field that the node does not know: a block, a string,
// numbers, a keyword (TRUE, FALSE, NULL), or a node (with DEF or USE).
void Parser::skipValue() {
    const int c = skipSeparators();
    // At the end of the stream this throws the end-of-file error.
    if (c < 0) nextOrThrow();
    if (c == '[') {
        skipBlock();
        return;
    }
    if (c == '"') {
        readString(m_token);
        return;
    }
    // Any count of numbers (an SFVec3f has three): up to the next token that
    // does not start like a number (an exponent's letter does not start one, so
    // a following field name may begin with it).
    auto startsNumber = [](int d) { return (d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.'; };
    if (startsNumber(c)) {
        // Each pass reads one number and then peeks at the next token. For example, "1 2 3 ccw
        // TRUE" stops at 'c' and leaves "ccw" as the next field name.
        for (int d = c; d >= 0 && startsNumber(d); d = skipSeparators()) readNumberText(true);
        return;
    }
    BasicString<char> word;
    readName(word);
    if (word == "TRUE" || word == "FALSE" || word == "NULL") return;
    // USE and IS are followed by one name and no body.
    if (word == "USE" || word == "IS") {
        readName(word);
        return;
    }
    // "DEF name Type" is followed by a body, so the two names are read here and the body by
    // skipBody below.
    if (word == "DEF") {
        readName(word);
        readName(word);
    }
    // Any other word is taken as an unknown node's type, and its braced body is skipped.
    skipBody();
}

// --- Errors ------------------------------------------------------------------

void Parser::throwError(const BasicString<char>& message) const {
    // Without a file being read there is no position, so 0, 0 is reported.
    if (!m_input) throwErrorAt(message, 0, 0);
    throwErrorAt(message, m_input->line, m_input->column);
}

void Parser::throwErrorAt(const BasicString<char>& message, unsigned int line, unsigned int column) const {
    // The exception is allocated with new and thrown as a pointer, so a catcher must delete it, as
    // parseInlineFiles does with ArgumentException.
    throw new VRML2ParserException(message, line, column, m_input ? m_input->fileName : BasicString<char>());
}

void Parser::throwNodeError(const BasicString<char>& message) const {
    if (!m_input) throwErrorAt(message, 0, 0);
    // nodeLine and nodeColumn are those of the node whose body is being read, so checks made after
    // parseMembers point at its type name.
    throwErrorAt(message, m_input->nodeLine, m_input->nodeColumn);
}

void Parser::countCopy(unsigned long long size) {
    // The total runs over the whole parse call, inlined files included. For example, a DEF of a
    // Group with three leaf children counts 4, and each USE of it counts 4 more.
    m_copied += size;
    if (m_copied > m_copyLimit)
        throwError("copies made by DEF and USE exceed the limit of " + numberText(static_cast<long long>(m_copyLimit)) +
                   " values");
}

// --- Nodes and fields --------------------------------------------------------

template <typename Kind>
Kind* Parser::parseNode() {
    typedef NodeKindTraits<Kind> Traits;
    Input& in = *m_input;
    // The guard raises the depth for this node and lowers it on return or throw, so the limit
    // bounds the recursion depth of nested nodes.
    CounterGuard nesting(m_nesting);
    if (m_nesting > MAX_NESTING) throwError("nodes are nested more than " + numberText(MAX_NESTING) + " levels deep");

    BasicString<char> typeName;
    readName(typeName);
    BasicString<char> defName;
    bool define = false;
    if (typeName == "DEF") {
        readName(defName);
        // A DEF name may be defined only once per file; inlined files have their own table of
        // names.
        if (in.defs.find(defName) != in.defs.end())
            throwErrorAt("Name '" + defName + "' in DEF clause already defined.", in.tokenLine, in.tokenColumn);
        define = true;
        readName(typeName);
    } else if (typeName == "USE") {
        BasicString<char> useName;
        readName(useName);
        auto it = in.defs.find(useName);
        if (it == in.defs.end()) {
            // An unknown name yields null when skipping, so the node simply does not appear in the
            // list or field.
            if (m_skipUnknown) return nullptr;
            throwErrorAt("Node name '" + useName + "' in USE statement is not known", in.tokenLine, in.tokenColumn);
        }
        // For example, a USE of a Box's DEF name where a scene node is expected fails here and is
        // not cast.
        if (it->second.kind != Traits::kind)
            throwErrorAt("Node name '" + useName + "' in USE statement names a node that cannot stand here",
                         in.tokenLine, in.tokenColumn);
        // The entry is stored as MemoryManaged*, so it is cast back through NodeParsable<Kind>, as
        // it was stored from Kind.
        const Kind* stored = static_cast<const Kind*>(static_cast<const NodeParsable<Kind>*>(it->second.node));
        countCopy(stored->getContentSize());
        // Each USE returns a fresh clone that the caller owns; the stored copy stays with the
        // Input.
        return stored->clone();
    } else if (typeName == "NULL") {
        return nullptr;
    } else if (typeName == "PROTO" || typeName == "EXTERNPROTO" || typeName == "ROUTE") {
        skipStatement(typeName);
        return nullptr;
    }
    // The type name's position is saved now, because reading the body moves tokenLine and
    // tokenColumn on.
    const unsigned int typeLine = in.tokenLine;
    const unsigned int typeColumn = in.tokenColumn;

    auto& prototypes = Traits::prototypes(*this);
    auto proto = prototypes.find(typeName);
    if (proto == prototypes.end()) {
        if (!m_skipUnknown) throwErrorAt("unkown node: " + typeName, typeLine, typeColumn);
        if (m_logSkipped) {
            NURA_LOG(
                Debug::Message, "NURA::Common::Parser::VRML2::Parser::parseNode",
                "Skipping node '" + typeName + "' as no appropriate node parser registered and node skipping enabled");
        }
        skipBody();
        return nullptr;
    }

    // New nodes start as clones of their prototype, so fields missing from the body keep the
    // prototype's values.
    Memory::OwnedPtr<Kind> node(proto->second->clone());
    {
        struct NodeStart {
            Input& in;
            unsigned int line, column;
            ~NodeStart() {
                in.nodeLine = line;
                in.nodeColumn = column;
            }
        } restore{in, in.nodeLine, in.nodeColumn};
        in.nodeLine = typeLine;
        in.nodeColumn = typeColumn;
        node->parse(*this);
    }
    // The DEF entry is made only after the body has been parsed. A USE of a name inside its own
    // DEF body is therefore not found yet.
    if (define) {
        countCopy(node->getContentSize());
        // The stored copy is separate from the returned node, so changes to the returned tree do
        // not alter what later USEs produce.
        Memory::OwnedPtr<Kind> copy(node->clone());
        DefEntry& entry = in.defs[defName];
        entry.kind = Traits::kind;
        entry.node = copy.release();
        in.defNames.push_back(defName);
    }
    return node.release();
}

unsigned int Parser::parseMembers(MemberDescription& members) {
    // Nodes call this from their parse, which the parser calls only while a file is being read.
    if (!m_input) throw new Exceptions::InvalidStateException("VRML2::Parser: no file is being read");
    Input& in = *m_input;
    skipSeparators();
    if (nextOrThrow() != '{') throwError("memberdescription must begin with a '{'");
    // An empty body ("Group { }") is common in written files and is accepted.
    if (skipSeparators() == '}') {
        // The '}' was only peeked, so it is consumed here.
        next();
        return members.getSetMask();
    }
    BasicString<char> field;
    for (;;) {
        readName(field);
        const unsigned int fieldLine = in.tokenLine;
        const unsigned int fieldColumn = in.tokenColumn;
        // find compares only field.size() characters against the member names, which is exact
        // because names are zero-terminated.
        const int index = members.find(field.data(), field.size());
        if (index < 0) {
            if (!m_skipUnknown)
                throwErrorAt("field '" + field + "' not found in memberdescription", fieldLine, fieldColumn);
            reportSkipped("Skipping field '" + field + "' at line " + numberText(fieldLine) +
                          " as the node has no such field and node skipping enabled");
            // The unknown field's value is skipped so that the next field name can be read.
            skipValue();
        } else if (nextIsKeyword("IS")) {
            // A field of a node inside a prototype, bound to the prototype's
            // interface: there is no value to read here.
            if (!m_skipUnknown) throwErrorAt("IS is not supported", in.tokenLine, in.tokenColumn);
            // The interface name is read and dropped; the member keeps its earlier value and is
            // not marked as set.
            BasicString<char> interfaceName;
            readName(interfaceName);
            reportSkipped("Skipping field '" + field + "' at line " + numberText(fieldLine) +
                          " as IS is not supported and node skipping enabled");
        } else {
            // The value is written through the member's address into the node's own field, and
            // only then is the field's index marked in the set mask.
            readValue(members.get(static_cast<unsigned int>(index)));
            members.markSet(static_cast<unsigned int>(index));
        }
        // After each field, the end of the stream is an error and '}' ends the body; any other
        // character is put back as the start of the next field name.
        if (skipSeparators() < 0) nextOrThrow();
        if (next() == '}') break;
        putBack();
    }
    return members.getSetMask();
}

void Parser::readValue(const MemberDescription::Member& member) {
    void* const address = member.address;
    // The three floats are read in the order x, y, z.
    auto readVec3 = [this]() {
        Math::Vec3<float> v;
        v.x = readFloat();
        v.y = readFloat();
        v.z = readFloat();
        return v;
    };
    switch (member.type) {
    case FT_SFBOOL: *static_cast<bool*>(address) = readBool(); break;
    case FT_SFVEC3F:
    case FT_SFCOLOR: *static_cast<Math::Vec3<float>*>(address) = readVec3(); break;
    case FT_MFVEC3F:
    case FT_MFCOLOR: {
        Vec3List& list = *static_cast<Vec3List*>(address);
        list.clear();
        // A single value without brackets is taken as a one-element list; for example, "point 1 2
        // 3" gives one point.
        if (!readOpenBracket()) {
            list.push_back(readVec3());
            break;
        }
        while (!readCloseBracket()) list.push_back(readVec3());
        // The list keeps whatever elements were read before the ']', and the earlier contents were
        // cleared first.
        break;
    }
    case FT_SFROTATION: {
        Rotation& r = *static_cast<Rotation*>(address);
        r.axis = readVec3();
        // The axis comes first and the angle last, which makes four floats in all.
        r.angle = readFloat();
        break;
    }
    case FT_QUATERNION: {
        Quaternion& q = *static_cast<Quaternion*>(address);
        q.x = readFloat();
        q.y = readFloat();
        q.z = readFloat();
        q.w = readFloat();
        break;
    }
    case FT_SFINT32: *static_cast<int*>(address) = readInt(); break;
    case FT_MFINT32: {
        IntList& list = *static_cast<IntList*>(address);
        list.clear();
        if (!readOpenBracket()) {
            list.push_back(readInt());
            break;
        }
        while (!readCloseBracket()) list.push_back(readInt());
        break;
    }
    case FT_SFFLOAT: *static_cast<float*>(address) = readFloat(); break;
    case FT_MFFLOAT: {
        FloatList& list = *static_cast<FloatList*>(address);
        list.clear();
        if (!readOpenBracket()) {
            list.push_back(readFloat());
            break;
        }
        while (!readCloseBracket()) list.push_back(readFloat());
        break;
    }
    case FT_SFSTRING: readString(*static_cast<BasicString<char>*>(address)); break;
    case FT_MFSTRING: {
        StringList& list = *static_cast<StringList*>(address);
        list.clear();
        BasicString<char> text;
        if (!readOpenBracket()) {
            readString(text);
            list.push_back(text);
            break;
        }
        while (!readCloseBracket()) {
            readString(text);
            list.push_back(text);
        }
        break;
    }
    // NULL and skipped nodes reset the reference to null, freeing any node it held before.
    case FT_SFNODE: static_cast<NodeRef<SceneNode>*>(address)->reset(parseNode<SceneNode>()); break;
    case FT_SFGEOMETRYNODE: static_cast<NodeRef<GeometryNode>*>(address)->reset(parseNode<GeometryNode>()); break;
    case FT_SFPROPERTYNODE:
        static_cast<NodeRef<GeometricProperty>*>(address)->reset(parseNode<GeometricProperty>());
        break;
    case FT_MFNODE: {
        NodeList<SceneNode>& list = *static_cast<NodeList<SceneNode>*>(address);
        list.clear();
        if (!readOpenBracket()) {
            // Null results are not appended, so a skipped node leaves no gap in the list.
            if (SceneNode* node = parseNode<SceneNode>()) list.append(node);
            break;
        }
        while (!readCloseBracket())
            if (SceneNode* node = parseNode<SceneNode>()) list.append(node);
        break;
    }
    case FT_MFGEOMETRYNODE: {
        NodeList<GeometryNode>& list = *static_cast<NodeList<GeometryNode>*>(address);
        list.clear();
        if (!readOpenBracket()) {
            if (GeometryNode* node = parseNode<GeometryNode>()) list.append(node);
            break;
        }
        while (!readCloseBracket())
            if (GeometryNode* node = parseNode<GeometryNode>()) list.append(node);
        break;
    }
    case FT_SFVEC2F:
    case FT_MFVEC2F:
    case FT_SFIMAGE:
    case FT_SFTIME: break;
    // Types that have no case here stop the parse with an error that names the field.
    default: throwError(BasicString<char>("field '") + member.name + "' has an unknown field type");
    }
}

void Parser::parseInlineFiles(const StringList& urls, NodeList<SceneNode>& scenes) {
    // This is called from InlineNode::parse, which runs only inside parseFile.
    if (!m_input || !m_fileSystem) throw new Exceptions::InvalidStateException("VRML2::Parser: no file is being read");
    for (const BasicString<char>& url : urls) {
        // The depth is checked for each url, and the counter is raised only while one url's file
        // is read.
        if (m_inlineDepth >= MAX_INLINE_DEPTH)
            throwNodeError("Inline files are nested more than " + numberText(MAX_INLINE_DEPTH) + " levels deep");
        const BasicString<char> path = isAbsolutePath(url) ? url : m_input->directory + url;
        BasicString<char> full;
        // An ArgumentException from getFullPath is deleted and replaced by a node error at the
        // Inline's position.
        try {
            full = m_fileSystem->getFullPath(path);
        } catch (Exceptions::ArgumentException* e) {
            delete e;
            throwNodeError("Inline url '" + url + "' is not a valid path");
        }
        // For example, if a.wrl inlines b.wrl and b.wrl inlines a.wrl, the full path of a.wrl is
        // already on the chain and the second read is refused.
        for (const Input* open = m_input; open; open = open->outer)
            if (open->fullPath == full) throwNodeError("Inline cycle: '" + url + "' is already being read");
        CounterGuard depth(m_inlineDepth);
        // parseFile gives the inlined file its own Input, header check and DEF names; its root
        // group is appended to this node's scenes.
        scenes.append(parseFile(path));
    }
}

}}}}  // namespace NURA::Common::Parser::VRML2
