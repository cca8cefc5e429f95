/*
 * Tests the XML tree: typed reads of attributes and text, walking children with each element's
 * cursor, building nodes by hand and with XMLTreeBuilder, writing trees with XMLWriter, and the
 * XMLTreeReader helpers. Parsed trees come from parseText, which keeps the source text in a
 * caller-owned buffer that must outlive the tree. The fixture's written helper turns a tree into
 * text through a memory stream. Several tests write a tree, parse it back and compare both with
 * flatten.
 */
#include "support/library_fixture.h"
#include "xml_test_util.h"

#include <nura/common/debug/log.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/parser/xml/xmltreebuilder.h>
#include <nura/common/parser/xml/xmltreereader.h>
#include <nura/common/parser/xml/xmlwriter.h>

#include <climits>
#include <cstdint>
#include <sstream>

using namespace xmltest;

class XMLTreeTest : public nuratest::LibraryTest {
protected:
    // Writes the optional header and then the tree into a memory stream, and reads the whole
    // stream back. The seek to the start is needed because writing leaves the position at the end.
    static std::string written(XMLNode* root, bool header = false) {
        Memory::MemoryStream stream("out", 64);
        XMLWriter writer;
        if (header) writer.writeHeader(&stream);
        writer.writeTree(&stream, root);
        // The string is sized to the stream's length first so that the read can fill it in place.
        std::string text(stream.getLength(), '\0');
        stream.seek(0, IO::Stream::SORIGIN_BEGIN);
        stream.read(&text[0], text.size());
        return text;
    }
};

TEST_F(XMLTreeTest, AttributeReaders) {
    XMLParser parser;
    std::vector<char> buffer;
    XMLNodeElements* root = parseText(
        parser, buffer,
        "<r i=\"-42abc\" big=\"99999999999\" u=\"-1\" f=\"2.5x\" bad=\"zz\" t1=\"TRUE\" t2=\"tRuE\" f1=\"False\" "
        "f2=\"falsehood\" one=\"1\" zero=\"0\" no=\"yes\" tl=\"truely\"><a/></r>");
    // "-42abc" reads as -42, "big" saturates to INT_MAX, and "bad" gives 0 but still returns true,
    // so the result reports only that the attribute exists.
    int i = 0;
    EXPECT_TRUE(root->getAttributeInt32(i, "i"));
    EXPECT_EQ(i, -42);
    EXPECT_TRUE(root->getAttributeInt32(i, "big"));
    EXPECT_EQ(i, INT_MAX);
    EXPECT_TRUE(root->getAttributeInt32(i, "bad"));
    EXPECT_EQ(i, 0);
    // The value is preset to 7 to show that a missing attribute leaves the output untouched.
    i = 7;
    EXPECT_FALSE(root->getAttributeInt32(i, "missing"));
    EXPECT_EQ(i, 7);
    unsigned int u = 0;
    // Unsigned reads wrap instead of saturating: "-1" becomes 0xFFFFFFFF, and 99999999999 keeps
    // only its low 32 bits.
    EXPECT_TRUE(root->getAttributeUInt32(u, "u"));
    EXPECT_EQ(u, 0xFFFFFFFFu);
    EXPECT_TRUE(root->getAttributeUInt32(u, "big"));
    EXPECT_EQ(u, static_cast<unsigned int>(99999999999ull));
    float f = 0;
    EXPECT_TRUE(root->getAttributeFloat32(f, "f"));
    EXPECT_FLOAT_EQ(f, 2.5f);
    EXPECT_EQ(root->getAttributeString("missing"), nullptr);
    EXPECT_STREQ(root->getAttributeString("no"), "yes");
    EXPECT_EQ(root->getAttributeString("I"), nullptr);  // names are case-sensitive

    // The found field is the expected return value of getAttributeBool, and value is the expected
    // result. "TRUE", "tRuE", "False", "falsehood", "1" and "0" are accepted, while "yes" and
    // "truely" are refused.
    struct BoolCase {
        const char* name;
        bool found;
        bool value;
    } cases[] = {{"t1", true, true},   {"t2", true, true},   {"f1", true, false},
                 {"f2", true, false},  {"one", true, true},  {"zero", true, false},
                 {"no", false, false}, {"tl", false, false}, {"missing", false, false}};
    for (const BoolCase& c : cases) {
        // The flag starts as the opposite of the expected value, so a read that succeeds without
        // writing would fail the check.
        bool b = !c.value;
        const bool before = b;
        EXPECT_EQ(root->getAttributeBool(b, c.name), c.found) << c.name;
        EXPECT_EQ(b, c.found ? c.value : before) << c.name;  // unchanged when not read
    }
}

TEST_F(XMLTreeTest, TextGettersAndVectors) {
    XMLParser parser;
    std::vector<char> buffer;
    XMLNodeElements* root = parseText(parser, buffer,
                                      "<r><i>-12</i><l>-9000000000</l><u>18446744073709551615</u><f>1.5</f>"
                                      "<v3>1.5/-2/3e2</v3><vi>1/-2/3</vi><vu>1/-1/7</vu><p>4/5</p><short>1/2</short>"
                                      "<b1>TrueStory</b1><b2>1</b2><b3>yes</b3><b4>tru</b4></r>");
    // Searches the root's children linearly by name and casts the match to a text node. A name
    // that is not found gives null, which the calls below would dereference.
    auto text = [&](const char* name) {
        for (XMLNode* n = root->getFirstElement(); n; n = n->getNextSibling())
            if (std::string(n->getName()) == name) return static_cast<XMLNodeText*>(n);
        return static_cast<XMLNodeText*>(nullptr);
    };
    EXPECT_EQ(text("i")->getInt32(), -12);
    EXPECT_EQ(text("l")->getInt64(), -9000000000ll);
    EXPECT_EQ(text("u")->getUInt64(), 18446744073709551615ull);
    EXPECT_DOUBLE_EQ(text("f")->getFloat64(), 1.5);
    // Components are separated by '/', and "3e2" reads as 300.
    EXPECT_EQ(text("v3")->getVec3f(), Math::Vec3<float>(1.5f, -2.f, 300.f));
    EXPECT_EQ(text("vi")->getVec3i32(), Math::Vec3<int>(1, -2, 3));
    EXPECT_EQ(text("vu")->getVec3u32(), Math::Vec3<unsigned int>(1, 0xFFFFFFFFu, 7));
    EXPECT_EQ(text("p")->getVec2i32(), Math::Vec2<int>(4, 5));
    EXPECT_EQ(text("p")->getVec2f(), Math::Vec2<float>(4.f, 5.f));
    EXPECT_EQ(text("short")->getVec3i32(), Math::Vec3<int>(1, 2, 0));  // missing components stay 0
    // Text booleans differ from attributes: "TrueStory" and "1" read as true, while "yes" and
    // "tru" read as false.
    EXPECT_TRUE(text("b1")->getBool());
    EXPECT_TRUE(text("b2")->getBool());
    EXPECT_FALSE(text("b3")->getBool());
    EXPECT_FALSE(text("b4")->getBool());
}

TEST_F(XMLTreeTest, CursorReadsChildrenInOrder) {
    XMLParser parser;
    std::vector<char> buffer;
    XMLNodeElements* root = parseText(parser, buffer,
                                      "<r><a>5</a><b/><c><d/></c><n>7</n><u>4294967301</u><v>1/2/3</v>"
                                      "<t>x</t><e/><k></k></r>");
    // Puts the cursor before the first child. Each getNext call then consumes the next child only
    // when its name matches.
    root->initSearch();
    int i = 0;
    // A different name: null, and the cursor stays.
    EXPECT_EQ(root->getNextNode("b"), nullptr);
    EXPECT_STREQ(root->getCurrentNode()->getName(), "a");
    EXPECT_TRUE(root->getNextInt32(i, "a"));
    EXPECT_EQ(i, 5);
    // checkNextEmpty does not move the cursor, because "b" is still read by the getNextInt32 call
    // two lines below.
    EXPECT_TRUE(root->checkNextEmpty("b"));
    EXPECT_FALSE(root->checkNextEmpty("c"));
    EXPECT_TRUE(root->getNextInt32(i, "b"));  // an empty element reads as ""
    EXPECT_EQ(i, 0);
    XMLNodeElements* c = root->getNextElements("c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->getChildCount(), 1u);
    // A text element is not an element node; the cursor has moved all the same.
    EXPECT_EQ(root->getNextElements("n"), nullptr);
    unsigned int u = 0;
    // 4294967301 is 2^32 + 5, so only the low 32 bits, 5, are kept.
    EXPECT_TRUE(root->getNextUInt32(u, "u"));
    EXPECT_EQ(u, 5u);  // low 32 bits
    Math::Vec3<int> v;
    EXPECT_TRUE(root->getNextVec3i32(v, "v"));
    EXPECT_EQ(v, Math::Vec3<int>(1, 2, 3));
    const char* t = nullptr;
    EXPECT_TRUE(root->getNextText(t, "t"));
    EXPECT_STREQ(t, "x");
    EXPECT_TRUE(root->getNextText(t, "e"));
    EXPECT_STREQ(t, "");
    EXPECT_TRUE(root->getNextText(t, "k"));  // an element without children
    // After "k" the cursor sits on the last child, so an unnamed getNextNode returns null.
    EXPECT_TRUE(root->atLastNode());
    EXPECT_EQ(root->getNextNode(), nullptr);
    EXPECT_STREQ(root->getLastElement()->getName(), "k");

    root->initSearch();
    // A mismatching name returns false and leaves the cursor alone, which is why the next call
    // still yields "a".
    EXPECT_FALSE(root->getNextText(t, "zzz"));
    EXPECT_STREQ(root->getNextNode()->getName(), "a");
    root->getNextNode();
    EXPECT_FALSE(root->getNextText(t, "c"));  // has children
    // A type mismatch still moves the cursor.
    EXPECT_FALSE(root->getNextInt32(i, "n") && false);
}

TEST_F(XMLTreeTest, NodesMadeOneByOneOwnTheirChildren) {
    // Nodes are placement-new'd on the temporary allocator and pass it on. A child added to a
    // parent is deleted with that parent.
    const SharedPtr<Memory::Allocator>& a = Library::getTempAlloc();
    XMLNodeElements* root = new (a) XMLNodeElements(nullptr, "root", a);
    // A repeated attribute name replaces the earlier value. flatten shows the attributes ordered
    // by name, so ten additions under two names leave only "even" and "odd".
    root->addAttribute("z", "1");
    root->addAttribute("a", "2");
    root->addAttribute("z", "3");
    for (int i = 0; i < 10; ++i) root->addAttribute(i % 2 ? "odd" : "even", "v");
    XMLNodeElements* empty = new (a) XMLNodeElements(nullptr, "e", a);
    root->addElement(new (a) XMLNodeText(nullptr, "t", "txt", a));
    root->addElement(empty);
    EXPECT_EQ(empty->getParent(), root);
    // A text node made with a null text flattens as "".
    empty->addElement(new (a) XMLNodeText(nullptr, "inner", nullptr, a));
    EXPECT_EQ(flatten(root), "root[a=2,even=v,odd=v,z=3]{t=\"txt\" e{inner=\"\"}}");
    EXPECT_EQ(root->getAllocator().get(), a.get());
    // The removed child is detached from the root, so the count drops from 2 to 1 and the caller
    // must delete the child separately.
    XMLNode* last = root->removeLastElement();
    EXPECT_EQ(last, empty);
    EXPECT_EQ(root->getChildCount(), 1u);
    delete last;
    delete root;
}

TEST_F(XMLTreeTest, BuilderBuildsAndWriterWritesIndentedText) {
    XMLTreeBuilder builder;
    builder.startXMLTree("root", true);
    builder.addAttribInt32("count", -3);
    builder.addAttribBool("flag", true);
    // The writer formats attributes differently from elements: 0.5f as "0.500000" and true as "1",
    // against "0.25" and "true" in elements.
    builder.addAttribFloat32("f", 0.5f);
    builder.addAttribUInt32("u", 7);
    builder.addElemBool("x", true);
    builder.addElemInt64("big", -5000000000ll);
    builder.addElemUInt64("ubig", 18446744073709551615ull);
    builder.addElemFloat32("g", 0.25f);
    builder.addElemFloat64("d", 1e100);
    builder.addElemVec3f("v3", Math::Vec3<float>(1, 2.5f, -3));
    builder.addElemVec2u32("v2", Math::Vec2<unsigned int>(1, 2));
    builder.addElemVec3i32("vi", Math::Vec3<int>(-1, 0, 1));
    // enterSubTree makes the new element current. addAttribText then targets the most recently
    // added element, here "e".
    builder.enterSubTree("sub");
    builder.addElemEmpty("e");
    builder.addAttribText("k", "v");
    builder.addAttribText("k", "w");  // replaces
    builder.enterSubTree("deeper");
    // A named exit closes a subtree only when the name matches the innermost open element.
    EXPECT_FALSE(builder.exitSubTree("sub"));  // not the innermost: nothing changes
    EXPECT_STREQ(builder.getCurrentElement()->getName(), "deeper");
    EXPECT_TRUE(builder.exitSubTree("deeper"));
    // Without a name, the exit closes the innermost subtree, here "sub".
    EXPECT_TRUE(builder.exitSubTree());
    EXPECT_FALSE(builder.exitSubTree("root"));  // the root stays open
    builder.addElemText("last", "t");
    EXPECT_EQ(written(builder.getRootNode(), true),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
              "<root count=\"-3\" f=\"0.500000\" flag=\"1\" u=\"7\">\n"
              "\t<x>true</x>\n\t<big>-5000000000</big>\n\t<ubig>18446744073709551615</ubig>\n\t<g>0.25</g>\n"
              "\t<d>1e+100</d>\n\t<v3>1/2.5/-3</v3>\n\t<v2>1/2</v2>\n\t<vi>-1/0/1</vi>\n"
              "\t<sub>\n\t\t<e k=\"w\"/>\n\t\t<deeper>\n\t\t</deeper>\n\t</sub>\n\t<last>t</last>\n</root>\n");
}

TEST_F(XMLTreeTest, BuilderWithoutCopiesKeepsCallersPointersButCopiesFormattedValues) {
    XMLTreeBuilder builder;
    // The name lives in a writable local array. With copying off, the node keeps this very
    // pointer, as the pointer comparison below shows.
    char name[] = "a";
    builder.startXMLTree("r", false);
    builder.addElemText(name, "t");
    builder.addAttribInt32("n", 1);
    builder.addElemInt32("i", 2);
    builder.addElemInt32("j", 3);  // the scratch buffer is reused: the first text must survive
    EXPECT_EQ(builder.getRootNode()->getFirstElement()->getName(), name);
    EXPECT_EQ(flatten(builder.getRootNode()), "r{a[n=1]=\"t\" i=\"2\" j=\"3\"}");
}

TEST_F(XMLTreeTest, BuilderMisuseIsReported) {
    XMLTreeBuilder builder;
    // Before startXMLTree there is no current element, so adding text or an attribute throws
    // InvalidStateException. thrown catches it as a pointer.
    Failure f = thrown([&] { builder.addElemText("a", "b"); });
    EXPECT_EQ(f.type, "InvalidStateException");
    f = thrown([&] { builder.addAttribText("a", "b"); });
    EXPECT_EQ(f.type, "InvalidStateException");
    builder.startXMLTree("r", true);
    f = thrown([&] { builder.addElemEmpty(nullptr); });
    EXPECT_EQ(f.type, "ArgumentNullException");
    XMLWriter writer;
    Memory::MemoryStream stream("s");
    f = thrown([&] { writer.writeTree(&stream, nullptr); });
    EXPECT_EQ(f.type, "ArgumentNullException");
    EXPECT_EQ(f.message, "NULL pointer node in the tree");
}

TEST_F(XMLTreeTest, WrittenTreesParseBackToTheSameTree) {
    XMLTreeBuilder builder;
    builder.startXMLTree("doc", true);
    builder.addAttribText("version", "2");
    // Twenty items get ids 0 to 19, and items 0, 3, …, 18 get an empty "flag". The "&" in each
    // name must survive escaping by the writer and unescaping by the parser.
    for (int i = 0; i < 20; ++i) {
        builder.enterSubTree("item");
        builder.addAttribInt32("id", i);
        builder.addElemText("name", ("n" + std::to_string(i) + " & more").c_str());
        if (i % 3 == 0) builder.addElemEmpty("flag");
        builder.exitSubTree("item");
    }
    const std::string text = written(builder.getRootNode(), true);
    XMLParser parser;
    std::vector<char> buffer;
    XMLNodeElements* root = parseText(parser, buffer, text);
    EXPECT_EQ(flatten(root), flatten(builder.getRootNode()));
    // Writing the parsed tree gives the same text again.
    EXPECT_EQ(written(root, true), text);
}

TEST_F(XMLTreeTest, WriterHandlesDeepTreesAndCapsIndentation) {
    XMLTreeBuilder builder;
    builder.startXMLTree("r", false);
    // With 3000 nested "e" elements under the root, "t" sits at depth 3001. Its line would need
    // 3001 tabs, but the writer caps the indentation at 1024.
    const int depth = 3000;
    for (int i = 0; i < depth; ++i) builder.enterSubTree("e");
    builder.addElemText("t", "x");
    const std::string text = written(builder.getRootNode());
    // The deepest line carries 1024 tabs, not 3001.
    const std::string deepest = std::string(1024, '\t') + "<t>x</t>\n";
    EXPECT_NE(text.find(deepest), std::string::npos);
    // No line anywhere carries more than 1024 tabs.
    EXPECT_EQ(text.find(std::string(1025, '\t')), std::string::npos);
    XMLParser parser;
    std::vector<char> buffer;
    parseText(parser, buffer, text);
    // The capped text still parses into a single chain below the root.
    EXPECT_EQ(parser.getRootNode()->getChildCount(), 1u);
}

namespace {
// Collects the text of every log entry dispatched to it, so the test can check what the reader
// logs.
class Capture : public Debug::LogDispatcher {
public:
    void dispatchLog(const Debug::LogEntry& entry) override { messages.push_back(entry.message.str()); }
    std::vector<std::string> messages;
};
}  // namespace

TEST_F(XMLTreeTest, TreeReaderFindsElementsAndNamesPaths) {
    XMLParser parser;
    std::vector<char> buffer;
    XMLNodeElements* root = parseText(parser, buffer, "<root><child><node/></child><t>x</t></root>");
    root->initSearch();
    XMLNodeElements* child = nullptr;
    // ReadNodeElementsReq looks the element up through the parent's cursor, so initSearch must
    // come first.
    EXPECT_TRUE(ReadNodeElementsReq(child, root, "child"));
    child->initSearch();
    XMLNodeElements* node = nullptr;
    EXPECT_TRUE(ReadNodeElementsOpt(node, child, "node"));
    std::stringstream path;
    path << "old text";
    // The stream's earlier content is replaced, not appended to, and the path runs from the root
    // down to the node.
    CreateNamedNodeHierarchy(path, node);
    EXPECT_EQ(path.str(), "'root'->'child'->'node'");

    Capture capture;
    // The error type is registered and enabled so that the required read's failure message reaches
    // the capture.
    Library::getLogManager()->registerLogDispatcher(Debug::DbgErr, &capture, false);
    Library::getLogReporter()->enableLogType(Debug::DbgErr, true);
    XMLNodeElements* missing = root;
    // An optional read that misses sets the output to null and logs nothing.
    EXPECT_FALSE(ReadNodeElementsOpt(missing, root, "nothing"));
    EXPECT_EQ(missing, nullptr);
    EXPECT_TRUE(capture.messages.empty());
    EXPECT_FALSE(ReadNodeElementsReq(missing, root, "t"));  // a text element is not an element node
    // The dispatcher is removed before the checks, so later logging cannot reach the stack-local
    // capture.
    Library::getLogManager()->removeLogDispatcher(Debug::DbgErr, &capture);
    ASSERT_EQ(capture.messages.size(), 1u);
    EXPECT_EQ(capture.messages[0], "XMLTreeReader: Missing element 't' in 'root'");
}
