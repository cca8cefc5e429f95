/*
 * Unit tests of XMLParser on single documents without includes. They cover the tree built in place
 * or with copied strings, how texts and whitespace are kept, and reading a buffer that has no
 * terminating zero. They check the message, line and row of each kind of malformed document, as
 * given both by the exception and by getError. Further tests read from streams, reuse one parser,
 * move nodes between trees, parse very deep and very wide documents, inject allocation failures
 * and call convertSpecialCharacters.
 */
#include "support/library_fixture.h"
#include "xml_test_util.h"

#include <nura/common/io/memorystream.h>

#include <cstring>

using namespace xmltest;

class XMLParserTest : public nuratest::LibraryTest {};

TEST_F(XMLParserTest, ReadsElementsAttributesTextAndEmptyElements) {
    XMLParser parser;
    std::vector<char> buffer;
    // The declaration, the comments and the instruction make no nodes; in flatten "/" marks a
    // self-closing tag and "{}" a start and end tag with nothing between.
    XMLNodeElements* root = parseText(parser, buffer,
                                      "<?xml version=\"1.0\"?>\n<!-- before -->\n"
                                      "<root b=\"2\" a=\"1\">\n"
                                      "  <text kind = \"t\">hello &amp; world</text>\n"
                                      "  <empty x=\"\"/>\n  <!-- inside --><?pi skipped?>\n"
                                      "  <nested><deep>1</deep><none></none></nested>\n"
                                      "</root>\n");
    ASSERT_NE(root, nullptr);
    // getRootNode gives back the same root that the parse returned.
    EXPECT_EQ(root, parser.getRootNode());
    // Attributes are listed in name order; the text is kept raw.
    EXPECT_EQ(flatten(root), "root[a=1,b=2]{text[kind=t]=\"hello &amp; world\" empty[x=]/ nested{deep=\"1\" none{}}}");
    EXPECT_EQ(root->getParent(), nullptr);
    EXPECT_EQ(root->getFirstElement()->getParent(), root);
    // Three children: text, empty and nested; the comment and the instruction inside root are not
    // counted.
    EXPECT_EQ(root->getChildCount(), 3u);
    unsigned int line = 9, row = 9;
    EXPECT_STREQ(parser.getError(line, row), "");
    EXPECT_EQ(line, 0u);
    // In place: the nodes point into the buffer.
    EXPECT_GE(root->getName(), buffer.data());
    EXPECT_LT(root->getName(), buffer.data() + buffer.size());
}

TEST_F(XMLParserTest, TextKeepsSurroundingWhitespaceAndElementsWithOnlyWhitespaceHaveNoText) {
    XMLParser parser;
    std::vector<char> buffer;
    // a keeps its leading blanks, trailing blank and line feed; b holds only blanks and becomes an
    // elements node with empty text, printed as "{}"; c is self-closing.
    XMLNodeElements* root = parseText(parser, buffer, "<r><a>  two words \n</a><b>   </b><c/></r>");
    EXPECT_EQ(flatten(root), "r{a=\"  two words \n\" b{} c/}");
    XMLNode* b = root->getFirstElement()->getNextSibling();
    EXPECT_EQ(b->getType(), XMLNode::NODE_ELEMENTS);
    EXPECT_STREQ(b->getText(), "");
}

TEST_F(XMLParserTest, CopyStringsMakesTheTreeIndependentOfTheBuffer) {
    XMLParser parser;
    std::vector<char> buffer;
    XMLNodeElements* root = parseText(parser, buffer, "<r a=\"v\"><t>x</t><e/></r>", true);
    // Overwriting the whole buffer shows that no node still points into it.
    std::fill(buffer.begin(), buffer.end(), '#');
    EXPECT_EQ(flatten(root), "r[a=v]{t=\"x\" e/}");
}

TEST_F(XMLParserTest, BufferWithoutTerminatingZeroIsNotReadPastItsEnd) {
    XMLParser parser;
    const std::string text = "<r><a>1</a></r>";
    // The buffer sits at the end of an allocation so that ASan sees any read past it.
    std::vector<char> exact(text.begin(), text.end());
    // The full text, with no terminating zero and copying on, still parses.
    XMLNodeElements* root = parser.parseBuffer(exact.data(), static_cast<unsigned int>(exact.size()), true);
    EXPECT_EQ(flatten(root), "r{a=\"1\"}");
    // Every proper prefix, from the empty one up to the text without its last '>', is incomplete
    // and must fail with XMLParserException rather than read on.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        std::vector<char> part(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut));
        Failure f = thrown([&] { parser.parseBuffer(part.data(), static_cast<unsigned int>(part.size()), false); });
        EXPECT_EQ(f.type, "XMLParserException") << cut;
    }
}

// Lines and rows count from 1. For an unexpected end the row is one past the last character, e.g.
// "<r><a>unterminated" has 18 characters and fails at row 19. For a repeated attribute the row is
// that of the second name: in the x="3" case the second x stands at row 19. A root holding only
// text, or nothing, is refused too.
TEST_F(XMLParserTest, MessagesOfMalformedDocuments) {
    struct Case {
        const char* text;
        const char* message;
        unsigned int line, row;
    } cases[] = {
        {"<r/>", "XMLParser: First tag must be a root node", 1, 1},
        {"<r>text</r>", "XMLParser: First tag must be a root node", 1, 1},
        {"  \n <!-- c -->\n</r>", "XMLParser: First tag must be a root node", 3, 1},
        {"", "XMLParser: Invalid XML format. Found nodetype : 7", 1, 1},
        {"no tags", "XMLParser: Invalid XML format. Found nodetype : 7", 1, 8},
        {"<!DOCTYPE r><r><a/></r>", "XMLParser: Invalid XML format. Found nodetype : 7", 1, 1},
        {"<r>\n<a/>\n  <b>x</c>\n</r>", "XMLParser: Name in starttag and endtag are not equal", 3, 9},
        {"<r><a/></q>", "XMLParser: Name in starttag and endtag are not equal", 1, 10},
        {"<r>\n\t<!DOCTYPE></r>", "XMLParser: Invalid tag found.", 2, 2},
        {"<r><a/> stray <b/></r>", "XMLParser: Invalid tag found.", 1, 9},
        {"<r><a>x<b/></a></r>", "XMLParser: Expected '/' but found 'b'", 1, 9},
        {"<r><a x=1/></r>", "XMLParser: Expected envelop char '\"' , found '1'", 1, 9},
        {"<r><a x \"1\"/></r>", "XMLParser: Expected assign operator '=' but found '\"'", 1, 9},
        {"<r><a x='1'/></r>", "XMLParser: Expected envelop char '\"' , found '''", 1, 9},
        {"<r><1a/></r>",
         "name has invalid first char '1' , must be in 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_", 1, 5},
        {"<r><a /b></r>", "XMLParser: Invalid character 'b' in starttag.", 1, 8},
        {"<r><a></a  x></r>", "XMLParser: Invalid character 'x' in starttag.", 1, 12},
        {"<r><a>unterminated", "XMLParser: End of buffer reached.", 1, 19},
        {"<r><a x=\"open/></r>", "XMLParser: End of buffer reached.", 1, 20},
        {"<r><a/>", "XMLParser: End of buffer reached.", 1, 8},
        {"<r><!-- never closed", "XMLParser: End of buffer reached.", 1, 21},
        {"<r><abc", "XMLParser: Reached end of buffer during name read", 1, 8},
        {"<r><a/></r><b/>", "XMLParser: Content after the root element", 1, 12},
        // Line feeds that end a name count although the name's end overwrites them.
        {"<r>\n<a\nx\n=\"1\"></b></r>", "XMLParser: Name in starttag and endtag are not equal", 4, 8},
        {"<r><a/></r>\n text", "XMLParser: Content after the root element", 2, 2},
        {"<r><a/></r><!-- c --><r><a/></r>", "XMLParser: Content after the root element", 1, 22},
        {"<r><a/></r><!-- never closed", "XMLParser: End of buffer reached.", 1, 29},
        {"<r><a x=\"1\" y=\"2\" x=\"3\"/></r>", "XMLParser: Attribute 'x' given twice", 1, 19},
        {"<r k=\"1\" k=\"1\"><a/></r>", "XMLParser: Attribute 'k' given twice", 1, 10},
        {"<r><t\n a=\"1\" a=\"2\">text</t></r>", "XMLParser: Attribute 'a' given twice", 2, 8},
        {"<r><xi:include href=\"f\" href=\"g\"/></r>", "XMLParser: Attribute 'href' given twice", 1, 25},
        {"<r>\n<a x=\"1\"/>\n<xi:include href=\"f\"/></r>",
         "XMLParser: We have no FileSystem defined, but there is an xi:include tag in the current xml definition", 3,
         1},
    };
    for (const Case& c : cases) {
        // parseFailure parses the text and returns what was thrown; type, message, line and row
        // must all match the case.
        Failure f = parseFailure(c.text);
        EXPECT_EQ(f.type, "XMLParserException") << c.text;
        EXPECT_EQ(f.message, c.message) << c.text;
        EXPECT_EQ(f.line, c.line) << c.text;
        EXPECT_EQ(f.row, c.row) << c.text;
    }
}

TEST_F(XMLParserTest, GetErrorMatchesTheExceptionAndCountsEveryLineFeed) {
    XMLParser parser;
    std::vector<char> buffer;
    // Line feeds inside a comment, a text and a value all count.
    Failure f =
        thrown([&] { parseText(parser, buffer, "<r>\n<!-- a\nb -->\n<t>x\ny</t><v a=\"1\n2\"/>\n  <bad</r>"); });
    // The text spans seven lines, the last being "  <bad</r>"; row 7 is the second '<' on that
    // line, the character the message names as the invalid first char.
    EXPECT_EQ(f.message,
              "name has invalid first char '<' , must be in 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_");
    unsigned int line = 0, row = 0;
    EXPECT_EQ(std::string(parser.getError(line, row)), f.message);
    EXPECT_EQ(line, 7u);
    EXPECT_EQ(row, 7u);
    EXPECT_EQ(f.line, line);
    EXPECT_EQ(f.row, row);
    // A later good parse clears the error.
    parseText(parser, buffer, "<r><a/></r>");
    EXPECT_STREQ(parser.getError(line, row), "");
}

TEST_F(XMLParserTest, ExceptionListsLineAndRowAsParameters) {
    XMLParser parser;
    std::vector<char> buffer;
    try {
        parseText(parser, buffer, "<r>\n</x>");
        FAIL();
    } catch (Exceptions::Exception* e) {
        Exceptions::ParameterList parameters = e->getParameters();
        std::vector<std::string> listed;
        for (const auto& p : parameters) listed.push_back(p.first.str() + "=" + p.second.str());
        // Line and Row are listed in this order, both as decimal text.
        EXPECT_EQ(listed, (std::vector<std::string>{"Line=2", "Row=3"}));
        EXPECT_EQ(e->getName().str(), "XMLParserException");
        delete e;
    }
}

TEST_F(XMLParserTest, StreamsAreReadWhole) {
    Memory::MemoryStream stream("doc", 7);
    const std::string text = "<r><a k=\"v\">text</a></r>";
    stream.write(text.data(), text.size());
    stream.seek(3, IO::Stream::SORIGIN_BEGIN);  // the parser reads from where the stream stands
    XMLParser parser;
    // From position 3 the whole document cannot be read and parseStream throws IOException; after
    // rewinding, the same stream parses.
    Failure f = thrown([&] { parser.parseStream(&stream); });
    EXPECT_EQ(f.type, "IOException");
    EXPECT_EQ(f.message, "XMLParser: Cannot read complete file from stream");
    stream.seek(0, IO::Stream::SORIGIN_BEGIN);
    XMLNodeElements* root = parser.parseStream(&stream);
    EXPECT_EQ(flatten(root), "r{a[k=v]=\"text\"}");
    f = thrown([&] { parser.parseStream(nullptr); });
    EXPECT_EQ(f.type, "ArgumentNullException");
    EXPECT_EQ(f.message, "XMLParser: Stream is a null pointer");
}

TEST_F(XMLParserTest, ParserIsReusableAndNodesTakenOutOutliveTheNextParse) {
    XMLParser parser;
    Memory::MemoryStream stream("doc");
    const std::string first = "<r><keep a=\"1\">kept text</keep></r>";
    stream.write(first.data(), first.size());
    stream.seek(0, IO::Stream::SORIGIN_BEGIN);
    XMLNodeElements* root = parser.parseStream(&stream);
    // removeLastElement detaches the node: its parent becomes null and the caller owns it, as the
    // delete below shows.
    XMLNode* kept = root->removeLastElement();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->getParent(), nullptr);
    std::vector<char> buffer;
    // Three more parses with the same parser must leave the detached node intact.
    for (int i = 0; i < 3; ++i) parseText(parser, buffer, "<other><x/></other>");
    // The stream's buffer lives on with the node that points into it.
    EXPECT_EQ(flatten(kept), "keep[a=1]=\"kept text\"");
    delete kept;
}

// A parsed tree is given back whole unless it holds nodes of another home: a
// node made from an allocator, or one moved in from another parse, must still
// be deleted with it (the leak check of the fixture sees any that is not).
TEST_F(XMLParserTest, NodesLinkedIntoAParsedTreeAreDeletedWithIt) {
    const SharedPtr<Memory::Allocator>& a = Library::getTempAlloc();
    XMLParser parser;
    std::vector<char> buffer, otherBuffer;
    XMLNodeElements* root = parseText(parser, buffer, "<r><x/></r>");
    // A node built by hand from allocator a, with no parent, is added after the parsed x.
    root->addElement(new (a) XMLNodeText(nullptr, "made", "by hand", a));
    {
        XMLParser other;
        XMLNodeElements* otherRoot = parseText(other, otherBuffer, "<o><moved k=\"v\">text</moved></o>");
        // The moved node leaves other's tree before other goes out of scope and is added under x.
        static_cast<XMLNodeElements*>(root->getFirstElement())->addElement(otherRoot->removeLastElement());
    }
    EXPECT_EQ(flatten(root), "r{x{moved[k=v]=\"text\"} made=\"by hand\"}");
    // The next parse gives back the first tree, which must take both foreign nodes with it.
    parseText(parser, buffer, "<next><y/></next>");
}

TEST_F(XMLParserTest, DeepNestingNeitherRecursesNorOverflows) {
    // 300000 levels of <e>, each three characters to open and four to close.
    const int depth = 300000;
    std::string text;
    text.reserve(depth * 8);
    for (int i = 0; i < depth; ++i) text += "<e>";
    text += "<leaf>x</leaf>";
    for (int i = 0; i < depth; ++i) text += "</e>";
    XMLParser parser;
    std::vector<char> buffer;
    XMLNodeElements* root = parseText(parser, buffer, text);
    int levels = 0;
    const XMLNode* node = root;
    // Each <e> is an elements node and the leaf is a text node, so the walk counts exactly depth
    // levels.
    while (node->getType() == XMLNode::NODE_ELEMENTS) {
        node = static_cast<const XMLNodeElements*>(node)->getFirstElement();
        ++levels;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_STREQ(node->getText(), "x");
    // An unclosed deep document fails cleanly, and deleting its partial tree is safe too.
    text.resize(text.size() - 5 * 1000);
    Failure f = thrown([&] { parseText(parser, buffer, text); });
    EXPECT_EQ(f.message, "XMLParser: End of buffer reached.");
}

TEST_F(XMLParserTest, TagsWithVeryManyAttributesAreSortedAndARepeatedNameIsRefused) {
    std::string text = "<r><e";
    const int count = 60000;
    // Names are written from a59999 down to a0, the reverse of the order expected back.
    for (int i = count - 1; i >= 0; --i) text += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    XMLParser parser;
    std::vector<char> buffer;
    XMLNodeElements* root = parseText(parser, buffer, text + "/></r>");
    const XMLAttributeMap& attributes = root->getFirstElement()->getAttributes();
    ASSERT_EQ(attributes.size(), static_cast<unsigned int>(count));
    // strcmp compares characters, so a10 comes before a9; the strict less-than also proves no name
    // is kept twice.
    for (auto it = attributes.begin(); it + 1 != attributes.end(); ++it)
        ASSERT_LT(std::strcmp(it->name, (it + 1)->name), 0);
    EXPECT_STREQ(root->getFirstElement()->getAttributeString("a12345"), "12345");
    // Among many, the first repetition in the document is the one reported: a7
    // is repeated after a12, but a12's repetition comes first.
    const std::string repeated = text + " a12=\"x\" a7=\"y\" a7=\"z\"/></r>";
    Failure f = thrown([&] { parseText(parser, buffer, repeated); });
    EXPECT_EQ(f.message, "XMLParser: Attribute 'a12' given twice");
    // find gives the 0-based index of the blank before the repeated a12, so +1 is that blank's row
    // and +2 the row of the name's 'a'.
    EXPECT_EQ(f.row, repeated.find(" a12=\"x\"") + 2);
    // Copying mode refuses the same way.
    f = thrown([&] { parseText(parser, buffer, "<r><e b=\"1\" a=\"2\" b=\"3\"/></r>", true); });
    EXPECT_EQ(f.message, "XMLParser: Attribute 'b' given twice");
}

TEST_F(XMLParserTest, OnlyWhitespaceCommentsAndInstructionsMayFollowTheRoot) {
    XMLParser parser;
    std::vector<char> buffer;
    // After the root come only whitespace (\r\n included), a comment, an instruction and an empty
    // comment, so the parse succeeds.
    XMLNodeElements* root =
        parseText(parser, buffer, "<r><a/></r>\n<!-- trailer -->\n<?pi after?>  <!----> \r\n", true);
    EXPECT_EQ(flatten(root), "r{a/}");
    // A buffer handed in with zeros to spare ends at the first of them.
    std::vector<char> padded(64, 0);
    const std::string text = "<r><b/></r>";
    std::copy(text.begin(), text.end(), padded.begin());
    // Of the 64 bytes only the eleven before the first zero are read as the document.
    root = parser.parseBuffer(padded.data(), static_cast<unsigned int>(padded.size()), false);
    EXPECT_EQ(flatten(root), "r{b/}");
}

TEST_F(XMLParserTest, EveryAllocationFailureGivesACleanError) {
    const std::string text =
        "<?xml version=\"1.0\"?><root a=\"1\" b=\"2\" c=\"3\" d=\"4\" e=\"5\">"
        "<t x=\"1\">text</t><e/><n><m>1</m><m>2</m><o><p q=\"r\"/></o></n></root>";
    // Both the in-place stream parse and the copying buffer parse go through every injected
    // failure.
    for (bool copy : {false, true}) {
        bool succeeded = false;
        // Every run must give the whole tree or throw OutOfMemoryException; at least one must
        // succeed, and there must be more than one run.
        unsigned int runs = nuratest::forEachAllocationFailure(memory(), [&] {
            try {
                XMLParser parser;
                Memory::MemoryStream stream("doc", 16);
                stream.write(text.data(), text.size());
                stream.seek(0, IO::Stream::SORIGIN_BEGIN);
                XMLNodeElements* root = nullptr;
                if (copy) {
                    std::vector<char> buffer(text.begin(), text.end());
                    root = parser.parseBuffer(buffer.data(), static_cast<unsigned int>(buffer.size()), true);
                } else {
                    root = parser.parseStream(&stream);
                }
                EXPECT_EQ(flatten(root), "root[a=1,b=2,c=3,d=4,e=5]{t[x=1]=\"text\" e/ n{m=\"1\" m=\"2\" o{p[q=r]/}}}");
                succeeded = true;
            } catch (Exceptions::Exception* e) {
                EXPECT_EQ(e->getName().str(), "OutOfMemoryException") << e->getMessage().str();
                delete e;
            }
        });
        EXPECT_TRUE(succeeded);
        EXPECT_GT(runs, 1u);
    }
}

// convertSpecialCharacters rewrites the string in place. Going by the cases, decimal references
// become their characters once &amp; is replaced, so "&amp;#65;" ends as "A". An empty,
// hexadecimal or unterminated reference is left as it stands.
TEST_F(XMLParserTest, ConvertSpecialCharacters) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a &lt; b &gt; c", "a < b > c"},
        {"&quot;q&quot; &apos;s&apos;", "\"q\" 's'"},
        {"&amp;lt;", "<"},  // the named references are replaced one kind after the other
        {"&amp;amp;", "&amp;"},
        {"&#65;&#66;C", "ABC"},
        {"&#;&#x41;&#12", "&#;&#x41;&#12"},
        {"plain", "plain"},
        {"&amp;#65;", "A"},
    };
    for (const Case& c : cases) {
        BasicString<char> text(c.in);
        XMLParser::convertSpecialCharacters(text);
        EXPECT_EQ(text.str(), c.out) << c.in;
    }
}
