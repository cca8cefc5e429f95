// XMLParser: an in-place reader of the supported XML subset. The document is
// read without recursion (the open elements are the chain of parents), so deep
// nesting costs heap memory only; includes nest through further parsers up to a
// fixed depth and never in a cycle.
#include <nura/common/parser/xml/xmlparser.h>

#include <nura/common/compiler.h>
#include <nura/common/io/filesystem.h>
#include <nura/common/io/stream.h>
#include <nura/common/platform/endian.h>

#include <algorithm>
#include <cstring>

#include "common/parser/xml/xml_internal.h"

namespace NURA { namespace Common { namespace Parser { namespace XML {

XMLParserException::XMLParserException(const BasicString<char>& message, unsigned int line, unsigned int row)
    : ParserException(message, line, row) {}

BasicString<char> XMLParserException::getName() const { return "XMLParserException"; }

namespace {

constexpr char NameStartChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
constexpr char NameStartCharsMessage[] = "' , must be in 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
constexpr char NameChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.,-:";

enum : unsigned char { IsSpace = 1, IsNameStart = 2, IsName = 4 };

struct CharClasses {
    unsigned char bits[256];
    constexpr CharClasses() : bits() {
        bits[static_cast<unsigned char>(' ')] = IsSpace;
        bits[static_cast<unsigned char>('\t')] = IsSpace;
        bits[static_cast<unsigned char>('\n')] = IsSpace;
        bits[static_cast<unsigned char>('\r')] = IsSpace;
        for (const char* c = NameStartChars; *c; ++c) bits[static_cast<unsigned char>(*c)] |= IsNameStart;
        for (const char* c = NameChars; *c; ++c) bits[static_cast<unsigned char>(*c)] |= IsName;
    }
};
constexpr CharClasses Classes;

inline bool isSpace(char c) { return Classes.bits[static_cast<unsigned char>(c)] & IsSpace; }
inline bool isNameStart(char c) { return Classes.bits[static_cast<unsigned char>(c)] & IsNameStart; }
inline bool isName(char c) { return Classes.bits[static_cast<unsigned char>(c)] & IsName; }

// strcmp's order, inline: attribute names are short and mostly differ in their
// first bytes, where a library call costs more than the comparison.
inline int compareNames(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<int>(static_cast<unsigned char>(*a)) - static_cast<int>(static_cast<unsigned char>(*b));
}

// The first eight bytes of a name of `length` bytes as a big-endian number,
// zero-padded; nothing at or after `end` is read.
inline std::uint64_t nameKey(const char* name, std::size_t length, const char* end) {
    std::uint64_t word = 0;
    if (end - name >= 8) {
        // One fixed-size load: a copy of variable length goes through memory and
        // stalls on reading back what it stored.
        std::memcpy(&word, name, 8);
        if (Platform::Endian::isLittleEndianSystem()) word = Platform::Endian::swap64(word);
    } else {
        for (int i = 0; name + i < end; ++i)
            word |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[i])) << (56 - 8 * i);
    }
    if (length < 8) word &= ~(~std::uint64_t(0) >> (length * 8));
    return word;
}

// The order of two names (as strcmp's sign) from their keys, looking at the
// rest of the names only when the keys are equal and hold no terminator.
inline int compareKeyed(std::uint64_t aKey, const char* a, std::uint64_t bKey, const char* b) {
    if (aKey != bKey) return aKey < bKey ? -1 : 1;
    if ((aKey & 0xFF) == 0) return 0;
    return compareNames(a + 8, b + 8);
}

// A character quoted in a message; a zero byte is shown as \0 so that the
// message survives being used as a C string.
BasicString<char> quoted(char c) {
    if (c == 0) return BasicString<char>("\\0");
    return BasicString<char>(1, c);
}

BasicString<char> decimal(unsigned int value) {
    char text[16];
    int n = 0;
    do {
        text[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    BasicString<char> s;
    while (n) s.push_back(text[--n]);
    return s;
}

}  // namespace

// The chain of files being parsed, innermost first; used to refuse cycles.
struct XMLParser::IncludeFrame {
    BasicString<char> fullPath;
    const IncludeFrame* parent;
    unsigned int depth;
};

XMLParser::XMLParser(const SharedPtr<Memory::Allocator>& allocator)
    : m_allocatorUsed(allocator        ? allocator
                      : getAllocator() ? getAllocator()
                                       : Detail::defaultAllocator(allocator)),
      m_builder(m_allocatorUsed),
      m_tagAttributes(Memory::STLAllocator<TagAttribute>(m_allocatorUsed)),
      m_cutFeeds(Memory::STLAllocator<std::uint64_t>(m_allocatorUsed)) {}

XMLParser::~XMLParser() {
    m_builder.deleteXMLTree();
    releaseBuffer();
}

void XMLParser::releaseBuffer() {
    if (m_ownsBuffer) Detail::XMLTreeMemory::freeBuffer(m_allocatorUsed.get(), m_buffer);
    m_ownsBuffer = false;
    m_buffer = nullptr;
    m_size = 0;
    m_end = nullptr;
}

char* XMLParser::getError(unsigned int& line, unsigned int& row) {
    line = m_errorLine;
    row = m_errorRow;
    return &m_error[0];
}

void XMLParser::recordUnplacedError(const BasicString<char>& message) {
    // A failure with no place in the document (a file that cannot be opened,
    // memory that cannot be had).
    m_error = message;
    m_errorDocument = m_documentName;
    m_position = 0;
    m_errorLine = m_errorRow = 0;
}

void XMLParser::recordError(const char* at, const BasicString<char>& message) {
    m_error = message;
    m_errorDocument = m_documentName;
    if (!m_buffer || at < m_buffer || at > m_buffer + m_size) {
        // The empty document: its only place is the start.
        m_position = 0;
        m_errorLine = m_errorRow = 1;
        return;
    }
    // Lines are counted over every line feed before the place, wherever it
    // stands (text, comments and values included).
    m_position = static_cast<std::uint64_t>(at - m_buffer);
    unsigned int line = 1;
    const char* lastFeed = m_buffer - 1;
    for (const char* p = m_buffer; p < at;) {
        const void* feed = std::memchr(p, '\n', static_cast<std::size_t>(at - p));
        if (!feed) break;
        lastFeed = static_cast<const char*>(feed);
        ++line;
        p = lastFeed + 1;
    }
    for (std::uint64_t cut : m_cutFeeds) {
        const char* feed = m_buffer + cut;
        if (feed >= at) break;
        ++line;
        if (feed > lastFeed) lastFeed = feed;
    }
    m_errorLine = line;
    m_errorRow = static_cast<unsigned int>(at - lastFeed);
}

void XMLParser::fail(const char* at, const BasicString<char>& message) {
    recordError(at, message);
    throw new XMLParserException(message, m_errorLine, m_errorRow);
}

// The failure paths are kept out of line so that the readers they leave stay
// small enough to be inlined into the main loop.
NURA_COLD void XMLParser::failText(const char* at, const char* message) { fail(at, message); }

NURA_COLD void XMLParser::failChar(const char* at, const char* prefix, char c, const char* suffix) {
    fail(at, BasicString<char>(prefix) + quoted(c) + suffix);
}

// ---- entry points -------------------------------------------------------------

XMLNodeElements* XMLParser::parseFile(const BasicString<char>& fileName, IO::FileSystem* fileSystem) {
    if (!fileSystem)
        throw new Exceptions::ArgumentNullException("XMLParser: FileSystem cannot be a NULL pointer in parseFile",
                                                    "fSystem");
    m_error.clear();
    m_errorLine = m_errorRow = 0;
    m_documentName = fileName;
    IncludeFrame frame{BasicString<char>(), m_includeFrame, m_includeFrame ? m_includeFrame->depth + 1 : 0};
    struct Restore {
        XMLParser* parser;
        const IncludeFrame* frame;
        ~Restore() {
            parser->m_fileSystem = nullptr;
            parser->m_includeFrame = frame;
            parser->m_documentName.clear();
        }
    } restore{this, m_includeFrame};
    try {
        frame.fullPath = fileSystem->getFullPath(fileName);
        IO::FileSystem::FileStreamPtr stream = fileSystem->openFile(fileName);
        m_fileSystem = fileSystem;
        m_includeFrame = &frame;
        return parseStream(stream.get());
    } catch (Exceptions::Exception* e) {
        if (m_error.empty()) recordUnplacedError(e->getMessage());
        throw;
    }
}

XMLNodeElements* XMLParser::parseStream(IO::Stream* stream) {
    if (!stream) throw new Exceptions::ArgumentNullException("XMLParser: Stream is a null pointer", "stream");
    m_builder.deleteXMLTree();
    releaseBuffer();
    const std::uint64_t length = stream->getLength();
    if (length >= 0xFFFFFFFFull) throw new Exceptions::ArgumentNullException("XMLParser: Stream too long", "stream");
    m_buffer = Detail::XMLTreeMemory::allocateBuffer(m_allocatorUsed.get(), static_cast<std::size_t>(length) + 1);
    m_ownsBuffer = true;
    m_size = length + 1;
    std::uint64_t got = 0;
    while (got < length) {
        const std::uint64_t n = stream->read(m_buffer + got, length - got);
        if (n == 0 || n > length - got) break;
        got += n;
    }
    if (got != length) throw new IO::IOException("XMLParser: Cannot read complete file from stream");
    m_buffer[length] = 0;
    return parse(m_buffer, static_cast<unsigned int>(length + 1), false);
}

XMLNodeElements* XMLParser::parseBuffer(char* buffer, unsigned int size, bool copyStrings) {
    if (!buffer && size) throw new Exceptions::ArgumentNullException("XMLParser: Buffer is a null pointer", "buffer");
    m_builder.deleteXMLTree();
    releaseBuffer();
    m_documentName.clear();
    return parse(buffer, size, copyStrings);
}

XMLNodeElements* XMLParser::parse(char* buffer, unsigned int size, bool copyStrings) {
    m_cutFeeds.clear();
    m_error.clear();
    m_errorLine = m_errorRow = 0;
    m_buffer = buffer;
    m_size = size;
    // A terminating zero is not part of the document.
    m_end = buffer + size;
    m_terminated = size && buffer[size - 1] == 0;
    if (m_terminated) --m_end;
    try {
        m_builder.startXMLTree(copyStrings);
        if (m_ownsBuffer) {
            // From here on the buffer lives as long as the tree (or any node of it).
            m_builder.m_memory->adopt(m_buffer);
            m_ownsBuffer = false;
        }
        return parseDocument();
    } catch (Exceptions::Exception* e) {
        if (m_error.empty()) recordUnplacedError(e->getMessage());
        throw;
    }
}

// ---- lexical pieces -----------------------------------------------------------------

// The scans below stop at the zero that ends a terminated buffer (it is neither
// space nor part of a name) without comparing every position with the end. The
// readers take the end as arguments: the start tag keeps them in registers,
// where a member would be read again after every byte stored in place.
NURA_FORCE_INLINE char* XMLParser::skipWhitespace(char* p, char* end, bool terminated) {
    if (terminated) {
        while (isSpace(*p)) ++p;
    } else {
        while (p < end && isSpace(*p)) ++p;
    }
    if (p >= end) failText(end, "XMLParser: End of buffer reached.");
    return p;
}

NURA_FORCE_INLINE char* XMLParser::skipWhitespace(char* p) { return skipWhitespace(p, m_end, m_terminated); }

NURA_FORCE_INLINE char* XMLParser::readName(char* p, std::size_t& length, char* end, bool terminated) {
    if (p >= end) failText(end, "XMLParser: Reached end of buffer during name read");
    if (!isNameStart(*p)) failChar(p, "name has invalid first char '", *p, NameStartCharsMessage);
    char* q = p + 1;
    if (terminated) {
        while (isName(*q)) ++q;
    } else {
        while (q < end && isName(*q)) ++q;
    }
    if (q >= end) failText(end, "XMLParser: Reached end of buffer during name read");
    length = static_cast<std::size_t>(q - p);
    return q;
}

NURA_FORCE_INLINE char* XMLParser::readName(char* p, std::size_t& length) {
    return readName(p, length, m_end, m_terminated);
}

// The closing quote of an attribute value starting at p, or null. Values are
// mostly short numbers and names: eight bytes at a time find their end before a
// library call would have started; long ones go to memchr.
NURA_FORCE_INLINE char* XMLParser::findQuote(char* p, char* end) {
    if (Platform::Endian::isLittleEndianSystem()) {
        constexpr std::uint64_t Ones = 0x0101010101010101ull;
        constexpr std::uint64_t Highs = 0x8080808080808080ull;
        char* const wordsEnd = end - p > 32 ? p + 32 : end;
        for (; wordsEnd - p >= 8; p += 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // A byte of x is zero where the quote is; the lowest flagged byte
            // is the first zero byte (a borrow only flags bytes above it).
            const std::uint64_t x = word ^ (Ones * '"');
            const std::uint64_t zeros = (x - Ones) & ~x & Highs;
            if (zeros) return p + (Compiler::countTrailingZeros(zeros) >> 3);
        }
    }
    char* const shortEnd = end - p > 16 ? p + 16 : end;
    for (; p < shortEnd; ++p)
        if (*p == '"') return p;
    if (p >= end) return nullptr;
    return static_cast<char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
}

// Ends a name in place. A line feed overwritten so is remembered, so that the
// places of later failures still count it.
NURA_FORCE_INLINE void XMLParser::terminate(char* at) {
    if (*at == '\n') m_cutFeeds.push_back(static_cast<std::uint64_t>(at - m_buffer));
    *at = 0;
}

// Reads <name attr="value" ...> or .../>: the name and values are terminated in
// place, the attributes collected in m_tagAttributes. Returns the position after
// the tag.
char* XMLParser::readStartTag(char* p, char*& name, std::size_t& nameLength, bool& empty) {
    char* const end = m_end;
    const bool terminated = m_terminated;
    if (p >= end) failText(end, "XMLParser: End of buffer reached.");
    if (*p != '<') failChar(p, "XMLParser: expected '<' and found '", *p, "' in name.");
    name = p + 1;
    char* nameEnd = readName(name, nameLength, end, terminated);
    m_tagCount = 0;
    m_tagRepeated = nullptr;
    p = nameEnd;
    for (;;) {
        p = skipWhitespace(p, end, terminated);
        const char c = *p;
        if (c == '>') {
            empty = false;
            ++p;
            break;
        }
        if (c == '/') {
            if (p + 1 >= end) failText(end, "XMLParser: End of buffer reached.");
            if (p[1] != '>') failChar(p + 1, "XMLParser: Invalid character '", p[1], "' in starttag.");
            empty = true;
            p += 2;
            break;
        }
        std::size_t attributeLength = 0;
        char* attributeName = p;
        char* attributeEnd = readName(p, attributeLength, end, terminated);
        // Taken before the terminating zeros below are stored: a load across a
        // byte stored just before waits for the store to complete.
        const std::uint64_t key = nameKey(attributeName, attributeLength, end);
        // Spaces around '=' are rare: looked for only when the next character
        // is not the one expected.
        p = attributeEnd;
        if (*p != '=') p = skipWhitespace(p, end, terminated);
        if (*p != '=') failChar(p, "XMLParser: Expected assign operator '=' but found '", *p, "'");
        ++p;
        if (p >= end || *p != '"') p = skipWhitespace(p, end, terminated);
        if (*p != '"') failChar(p, "XMLParser: Expected envelop char '\"' , found '", *p, "'");
        char* value = p + 1;
        char* close = findQuote(value, end);
        if (!close) failText(end, "XMLParser: End of buffer reached.");
        terminate(attributeEnd);
        *close = 0;
        addTagAttribute(key, attributeName, value);
        p = close + 1;
    }
    // The character after the name has been looked at; now it may end the name.
    terminate(nameEnd);
    return p;
}

// Reads </name> at p and checks the name against the start tag's. Returns the
// position after the tag.
char* XMLParser::readEndTag(char* p, const char* startName) {
    if (p >= m_end) failText(m_end, "XMLParser: End of buffer reached.");
    if (*p != '<') failChar(p, "XMLParser: Expected '<' but found '", *p, "'");
    ++p;
    if (p >= m_end) failText(m_end, "XMLParser: End of buffer reached.");
    if (*p != '/') failChar(p, "XMLParser: Expected '/' but found '", *p, "'");
    ++p;
    // The usual case in one pass: the start tag's name (a valid name) followed
    // by a character that ends a name. Anything else is read again as a name of
    // its own, for the message that fits.
    const std::size_t room = static_cast<std::size_t>(m_end - p);
    std::size_t i = 0;
    while (i < room && startName[i] && p[i] == startName[i]) ++i;
    char* end = p + i;
    if (startName[i] != 0 || i >= room || isName(p[i])) {
        std::size_t length = 0;
        end = readName(p, length);
        // Byte by byte: the start tag's name may be shorter than this one.
        i = 0;
        while (i < length && startName[i] == p[i]) ++i;
        if (i != length || startName[length] != 0) failText(p, "XMLParser: Name in starttag and endtag are not equal");
    }
    end = skipWhitespace(end);
    if (*end != '>') failChar(end, "XMLParser: Invalid character '", *end, "' in starttag.");
    return end + 1;
}

// ---- tree -------------------------------------------------------------------------

const char* XMLParser::findAttribute(const char* name) const {
    const char* value = nullptr;
    for (std::size_t i = 0; i < m_tagCount; ++i)
        if (std::strcmp(m_tagAttributes[i].name, name) == 0) value = m_tagAttributes[i].value;
    return value;
}

// Tags up to this many attributes (nearly all) are sorted by insertion as the
// attributes are read; more are sorted once at the end, in n log n.
static const std::size_t InsertionSortedAttributes = 16;

// The attributes' storage is used whole, with m_tagCount of it in use: its size
// is kept in m_tagCapacity, so that adding an attribute does not compute it
// from two pointers.
NURA_COLD void XMLParser::growTagAttributes() {
    m_tagAttributes.resize(m_tagAttributes.empty() ? InsertionSortedAttributes : m_tagAttributes.size() * 2);
    m_tagCapacity = m_tagAttributes.size();
}

// Adds an attribute of the tag being read (its name and value already end in
// place; `key` from nameKey). Filled in place: a whole entry built on the stack and copied in stalls
// on reading back the parts just stored.
NURA_FORCE_INLINE void XMLParser::addTagAttribute(std::uint64_t key, const char* name, const char* value) {
    std::size_t i = m_tagCount;
    if (i == m_tagCapacity) growTagAttributes();
    m_tagCount = i + 1;
    TagAttribute* items = m_tagAttributes.data();
    if (i < InsertionSortedAttributes) {
        // After any equal name, so that repeated names stay in document order.
        int order = 1;
        while (i > 0 && (order = compareKeyed(items[i - 1].key, items[i - 1].name, key, name)) > 0) {
            items[i] = items[i - 1];
            --i;
        }
        if (i > 0 && order == 0 && !m_tagRepeated) m_tagRepeated = name;
    }
    TagAttribute& added = items[i];
    added.key = key;
    added.name = name;
    added.value = value;
}

// The attributes of the start tag just read, sorted by name, in the tree's
// memory. A name given twice fails at its second occurrence: one of the values
// would be lost otherwise.
XMLAttribute* XMLParser::sortAttributes(unsigned int& count) {
    const std::size_t given = m_tagCount;
    count = 0;
    if (given == 0) return nullptr;
    TagAttribute* sorted = m_tagAttributes.data();
    // The first repetition in document order is reported; the insertion found
    // it among the first few attributes.
    const char* repeated = m_tagRepeated;
    if (given > InsertionSortedAttributes) {
        // A stable sort keeps repeated names in document order (the first few
        // are in name order already, repeated ones in document order among them).
        std::stable_sort(sorted, sorted + given, [](const TagAttribute& a, const TagAttribute& b) {
            return compareKeyed(a.key, a.name, b.key, b.name) < 0;
        });
        // Repeated names now stand next to each other, later ones after the first.
        for (std::size_t i = 1; i < given; ++i)
            if (compareKeyed(sorted[i - 1].key, sorted[i - 1].name, sorted[i].key, sorted[i].name) == 0 &&
                (!repeated || sorted[i].name < repeated))
                repeated = sorted[i].name;
    }
    if (repeated) failRepeatedAttribute(repeated);
    XMLAttribute* items = static_cast<XMLAttribute*>(m_builder.m_memory->allocate(sizeof(XMLAttribute) * given));
    for (std::size_t i = 0; i < given; ++i) {
        items[i].name = sorted[i].name;
        items[i].value = sorted[i].value;
    }
    count = static_cast<unsigned int>(given);
    return items;
}

NURA_COLD void XMLParser::failRepeatedAttribute(const char* name) {
    fail(name, BasicString<char>("XMLParser: Attribute '") + name + "' given twice");
}

void XMLParser::attachAttributes(XMLNode* node, XMLAttribute* items, unsigned int n) {
    if (n == 0) return;
    if (m_builder.m_copyStrings) {
        Detail::XMLTreeMemory* memory = m_builder.m_memory;
        for (unsigned int i = 0; i < n; ++i) {
            items[i].name = memory->copyString(items[i].name, std::strlen(items[i].name));
            items[i].value = memory->copyString(items[i].value, std::strlen(items[i].value));
        }
    }
    node->setSortedAttributes(items, n);
}

XMLNodeElements* XMLParser::newElements(XMLNodeElements* parent, char* name, std::size_t nameLength, bool empty) {
    // Checked before the node exists, so that a refused tag leaves no node
    // outside the tree.
    unsigned int attributeCount = 0;
    XMLAttribute* attributes = m_tagCount ? sortAttributes(attributeCount) : nullptr;
    Detail::XMLTreeMemory* memory = m_builder.m_memory;
    const char* kept = m_builder.m_copyStrings ? memory->copyString(name, nameLength) : name;
    XMLNodeElements* node = new (memory) XMLNodeElements(parent, kept, empty, memory);
    if (attributeCount) attachAttributes(node, attributes, attributeCount);
    if (parent) parent->addElement(node);
    m_builder.m_last = node;
    return node;
}

// ---- the document ---------------------------------------------------------------------

// p is on "<?"; returns the position after the closing "?>".
char* XMLParser::skipProcessingInstruction(char* p) {
    char* close = p + 2;
    for (;;) {
        close = static_cast<char*>(std::memchr(close, '>', static_cast<std::size_t>(m_end - close)));
        if (!close) failText(m_end, "XMLParser: End of buffer reached.");
        if (close[-1] == '?' && close - 1 >= p + 2) return close + 1;
        ++close;
    }
}

// p is on "<!--"; returns the position after the closing "-->".
char* XMLParser::skipComment(char* p) {
    char* close = p + 4;
    for (;;) {
        close = static_cast<char*>(std::memchr(close, '>', static_cast<std::size_t>(m_end - close)));
        if (!close) failText(m_end, "XMLParser: End of buffer reached.");
        if (close - 2 >= p + 4 && close[-1] == '-' && close[-2] == '-') return close + 1;
        ++close;
    }
}

// After the root's end tag only whitespace, comments and processing
// instructions may follow: anything else (a second root, text) would be lost
// silently. A zero byte ends the document, as it does for a buffer handed in
// with room to spare.
void XMLParser::checkAfterRoot(char* p) {
    for (;;) {
        while (p < m_end && isSpace(*p)) ++p;
        if (p >= m_end || *p == 0) return;
        if (*p == '<' && p + 1 < m_end && p[1] == '?') {
            p = skipProcessingInstruction(p);
            continue;
        }
        if (*p == '<' && p + 3 < m_end && p[1] == '!' && p[2] == '-' && p[3] == '-') {
            p = skipComment(p);
            continue;
        }
        failText(p, "XMLParser: Content after the root element");
    }
}

XMLNodeElements* XMLParser::parseDocument() {
    char* p =
        m_buffer ? static_cast<char*>(std::memchr(m_buffer, '<', static_cast<std::size_t>(m_end - m_buffer))) : nullptr;
    if (!p) fail(m_end, "XMLParser: Invalid XML format. Found nodetype : " + decimal(TAG_INVALID));

    // Prolog: processing instructions and comments up to the root's start tag.
    for (;;) {
        char* tag = p;
        if (*p != '<') fail(p, "XMLParser: Invalid XML format. Found nodetype : " + decimal(TAG_INVALID));
        if (p + 1 < m_end && p[1] == '?') {
            p = skipWhitespace(skipProcessingInstruction(p));
            continue;
        }
        if (p + 1 < m_end && p[1] == '!') {
            if (!(p + 3 < m_end && p[2] == '-' && p[3] == '-'))
                fail(p, "XMLParser: Invalid XML format. Found nodetype : " + decimal(TAG_INVALID));
            p = skipWhitespace(skipComment(p));
            continue;
        }
        if (p + 1 < m_end && p[1] == '/') failText(tag, "XMLParser: First tag must be a root node");
        // The root: an element with children.
        char* name = nullptr;
        std::size_t nameLength = 0;
        bool empty = false;
        p = readStartTag(p, name, nameLength, empty);
        if (empty) failText(tag, "XMLParser: First tag must be a root node");
        char* next = skipWhitespace(p);
        if (*next != '<') failText(tag, "XMLParser: First tag must be a root node");
        if (nameLength == 10 && std::memcmp(name, "xi:include", 10) == 0)
            failText(tag, "XMLParser: First tag must be a root node");
        XMLNodeElements* root = newElements(nullptr, name, nameLength, false);
        m_builder.m_root = root;
        m_builder.m_current = root;
        p = next;
        break;
    }

    // The body: the innermost open element is m_builder.m_current; its parent
    // chain is the stack of open elements.
    for (;;) {
        XMLNodeElements* current = m_builder.m_current;
        p = skipWhitespace(p);
        char* tag = p;
        if (*p != '<') failText(p, "XMLParser: Invalid tag found.");
        if (p + 1 >= m_end) failText(m_end, "XMLParser: Reached end of buffer during name read");
        const char second = p[1];
        if (second == '/') {
            p = readEndTag(p, current->getName());
            current->initSearch();
            if (current == m_builder.m_root) {
                checkAfterRoot(p);
                return current;
            }
            m_builder.m_current = static_cast<XMLNodeElements*>(current->getParent());
            continue;
        }
        if (second == '?') {
            p = skipProcessingInstruction(p);
            continue;
        }
        if (second == '!') {
            if (!(p + 3 < m_end && p[2] == '-' && p[3] == '-')) failText(p, "XMLParser: Invalid tag found.");
            p = skipComment(p);
            continue;
        }
        char* name = nullptr;
        std::size_t nameLength = 0;
        bool empty = false;
        const bool isInclude = m_end - p > 11 && std::memcmp(p + 1, "xi:include", 10) == 0 && isSpace(p[11]);
        p = readStartTag(p, name, nameLength, empty);
        if (isInclude) {
            include(tag, current);
            continue;
        }
        if (empty) {
            newElements(current, name, nameLength, true);
            continue;
        }
        char* next = skipWhitespace(p);
        if (*next == '<') {
            m_builder.m_current = newElements(current, name, nameLength, false);
            p = next;
            continue;
        }
        // A text element: the raw characters up to the next '<', then the end tag.
        char* text = p;
        char* close = static_cast<char*>(std::memchr(next, '<', static_cast<std::size_t>(m_end - next)));
        if (!close) failText(m_end, "XMLParser: End of buffer reached.");
        unsigned int attributeCount = 0;
        XMLAttribute* attributes = m_tagCount ? sortAttributes(attributeCount) : nullptr;
        p = readEndTag(close, name);
        *close = 0;
        Detail::XMLTreeMemory* memory = m_builder.m_memory;
        const char* keptName = name;
        const char* keptText = text;
        if (m_builder.m_copyStrings) {
            keptName = memory->copyString(name, nameLength);
            keptText = memory->copyString(text, static_cast<std::size_t>(close - text));
        }
        XMLNodeText* node = new (memory) XMLNodeText(current, keptName, keptText, memory);
        if (attributeCount) attachAttributes(node, attributes, attributeCount);
        current->addElement(node);
        m_builder.m_last = node;
    }
}

// ---- xi:include -------------------------------------------------------------------

void XMLParser::include(const char* tagStart, XMLNodeElements* parent) {
    // The tag's attributes are checked as any element's are.
    unsigned int attributeCount = 0;
    sortAttributes(attributeCount);
    if (!m_fileSystem)
        fail(tagStart,
             "XMLParser: We have no FileSystem defined, but there is an xi:include tag in the current xml definition");
    const char* parse = findAttribute("parse");
    if (parse && std::strcmp(parse, "xml") != 0)
        fail(tagStart,
             "XMLParser: We support currently only xi:include tags with attribute parse=\"xml\" or no parse "
             "attribute.");
    const char* href = findAttribute("href");
    if (!href) failText(tagStart, "XMLParser: xi:include tag without href attribute found");
    const unsigned int depth = m_includeFrame ? m_includeFrame->depth + 1 : 1;
    if (depth > MaxIncludeDepth)
        fail(tagStart, "XMLParser: xi:include nesting is deeper than " + decimal(MaxIncludeDepth) + " files");
    XMLParser nested(m_allocatorUsed);
    nested.m_includeFrame = m_includeFrame;
    try {
        const BasicString<char> fullPath = m_fileSystem->getFullPath(href);
        for (const IncludeFrame* f = m_includeFrame; f; f = f->parent)
            if (f->fullPath == fullPath)
                fail(tagStart, BasicString<char>("XMLParser: xi:include of '") + href + "' includes itself");
        nested.parseFile(href, m_fileSystem);
    } catch (Exceptions::Exception* e) {
        if (m_error.empty()) {
            if (!nested.m_error.empty() && nested.m_errorLine != 0) {
                // The failure happened inside the included file: report its place.
                m_error = nested.m_error;
                m_errorLine = nested.m_errorLine;
                m_errorRow = nested.m_errorRow;
                m_errorDocument = nested.m_errorDocument;
            } else {
                recordError(tagStart, e->getMessage());
            }
        }
        throw;
    }
    parent->addElement(nested.m_builder.takeRootNode());
}

// ---- entities ----------------------------------------------------------------------

void XMLParser::convertSpecialCharacters(BasicString<char>& text) {
    static const struct {
        const char* reference;
        char character;
    } named[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& entry : named) {
        const std::size_t length = std::strlen(entry.reference);
        std::size_t at = 0;
        while ((at = text.find(entry.reference, at)) != BasicString<char>::npos) {
            text.replace(at, length, 1, entry.character);
            ++at;
        }
    }
    std::size_t at = 0;
    while ((at = text.find("&#", at)) != BasicString<char>::npos) {
        std::size_t digits = at + 2;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits == at + 2 || digits >= text.size() || text[digits] != ';') {
            at += 2;
            continue;
        }
        const int code = TextConversion::toInt32(text.substr(at + 2, digits - at - 2).c_str());
        text.replace(at, digits + 1 - at, 1, static_cast<char>(code));
        ++at;
    }
}

}}}}  // namespace NURA::Common::Parser::XML
