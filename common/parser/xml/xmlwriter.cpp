// XMLWriter: indented text from a node tree, gathered in a local buffer and
// handed to the stream in large pieces.
#include <nura/common/parser/xml/xmlwriter.h>

#include <nura/common/exceptions/exception.h>
#include <nura/common/io/stream.h>

#include <cstring>

namespace NURA { namespace Common { namespace Parser { namespace XML {

namespace {

// Buffers output in a 16384-byte array so the stream gets few, large writes. Callers must call
// flush at the end, or the buffered tail is lost.
class Output {
public:
    explicit Output(IO::Stream* stream) : m_stream(stream) {}
    void put(const char* text, std::size_t length) {
        // A piece that does not fit strictly in the free space flushes the buffer first. A piece
        // of 16384 bytes or more then goes straight to the stream, for example a 20000-byte text.
        if (length >= sizeof(m_buffer) - m_used) {
            flush();
            if (length >= sizeof(m_buffer)) {
                m_stream->write(text, length);
                return;
            }
        }
        std::memcpy(m_buffer + m_used, text, length);
        m_used += length;
    }
    void put(const char* text) { put(text, std::strlen(text)); }
    void put(char c) { put(&c, 1); }
    void flush() {
        if (m_used) m_stream->write(m_buffer, m_used);
        m_used = 0;
    }

private:
    IO::Stream* m_stream;
    char m_buffer[16384];
    std::size_t m_used = 0;
};

}  // namespace

// m_tabs holds only tab characters, and indent writes a prefix of it capped at MaxIndent.
XMLWriter::XMLWriter() { std::memset(m_tabs, '\t', sizeof(m_tabs)); }

XMLWriter::~XMLWriter() = default;

void XMLWriter::writeHeader(IO::Stream* stream) {
    if (!stream) throw new Exceptions::ArgumentNullException("XMLWriter: Stream is a null pointer", "stream");
    static const char header[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n";
    stream->write(header, sizeof(header) - 1);
}

void XMLWriter::writeTree(IO::Stream* stream, XMLNode* root) {
    if (!root) throw new Exceptions::ArgumentNullException("NULL pointer node in the tree", "node");
    if (!stream) throw new Exceptions::ArgumentNullException("XMLWriter: Stream is a null pointer", "stream");
    Output out(stream);
    auto indent = [&](unsigned int depth) { out.put(m_tabs, depth < MaxIndent ? depth : MaxIndent); };
    // Walk the tree in document order with the sibling and parent links; an
    // element with children is closed when the walk climbs back out of it.
    XMLNode* node = root;
    unsigned int depth = 0;
    for (;;) {
        indent(depth);
        out.put('<');
        out.put(node->getName());
        for (const XMLAttribute& a : node->getAttributes()) {
            out.put(' ');
            out.put(a.name);
            out.put("=\"", 2);
            out.put(a.value);
            out.put('"');
        }
        const unsigned int type = node->getType();
        // An element always ends its opening tag with a newline. If it has no children, its
        // closing tag follows on the next line at the same depth.
        if (type == XMLNode::NODE_ELEMENTS) {
            out.put(">\n", 2);
            XMLNode* first = static_cast<XMLNodeElements*>(node)->getFirstElement();
            if (first) {
                node = first;
                ++depth;
                continue;
            }
            indent(depth);
            out.put("</", 2);
            out.put(node->getName());
            out.put(">\n", 2);
        } else if (type == XMLNode::NODE_TEXT) {
            out.put('>');
            out.put(node->getText());
            out.put("</", 2);
            out.put(node->getName());
            out.put(">\n", 2);
        } else {
            // Any other node type is written as a self-closing tag.
            out.put("/>\n", 3);
        }
        // Next: the sibling, or climb out of finished elements.
        for (;;) {
            // The walk stops on returning to root, so siblings of root are never written.
            if (node == root) {
                out.flush();
                return;
            }
            if (node->getNextSibling()) {
                node = node->getNextSibling();
                break;
            }
            // Climbing to the parent means all its children are done, so its closing tag is
            // written one level shallower.
            node = node->getParent();
            --depth;
            indent(depth);
            out.put("</", 2);
            out.put(node->getName());
            out.put(">\n", 2);
        }
    }
}

}}}}  // namespace NURA::Common::Parser::XML
