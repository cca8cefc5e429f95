/*
 * Exercises xi:include handling in XMLParser::parseFile. The fixture writes each document into its
 * own scratch directory and builds include tags with absolute hrefs, so any file can point at any
 * other. The tests check that an included root takes the place of its tag, that cycles and
 * over-long chains end in errors, and that malformed tags fail at the tag's line and row. They
 * also check that a failure inside an included file is placed in that file, and that allocation
 * failures during includes end in OutOfMemoryException.
 */
#include "support/library_fixture.h"
#include "xml_test_util.h"

#include <nura/common/io/filesystem.h>

#include <fstream>

using namespace xmltest;

// Each test gets a fresh scratch directory and a FileSystem built with placement new on the
// library's temporary allocator; TearDown deletes it before the base teardown runs, the reverse of
// SetUp.
class XMLIncludeTest : public nuratest::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        dir = nuratest::scratchDirectory("xml-include");
        fs = new (Library::getTempAlloc()) IO::FileSystem();
    }
    void TearDown() override {
        delete fs;
        LibraryTest::TearDown();
    }
    std::string file(const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        // Binary mode keeps line ends exactly as written, so expected lines and rows hold; the
        // temporary stream is closed, and its data flushed, at the end of this statement, before
        // any parse opens the file.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string include(const std::string& name, const char* extra = "") {
        // The href is always absolute; extra is placed just before "/>" and must start with a
        // blank to stay a separate attribute.
        return "<xi:include href=\"" + dir + "/" + name + "\"" + extra + "/>";
    }
    std::string dir;
    IO::FileSystem* fs = nullptr;
};

TEST_F(XMLIncludeTest, IncludedRootsStandWhereTheTagsStoodAndNest) {
    file("leaf.xml", "<?xml version=\"1.0\"?>\n<leaf a=\"1\"><v>x</v></leaf>");
    // The declaration of leaf.xml is skipped, and mid.xml is itself included by main.xml, so the
    // include reaches two levels deep.
    file("mid.xml", "<mid>" + include("leaf.xml", " parse=\"xml\"") + "<after/></mid>");
    const std::string main = file("main.xml", "<main><first/>\n  " + include("mid.xml") + "\n<last>t</last></main>");
    XMLParser parser;
    XMLNodeElements* root = parser.parseFile(main.c_str(), fs);
    EXPECT_EQ(flatten(root), "main{first/ mid{leaf[a=1]{v=\"x\"} after/} last=\"t\"}");
    // mid is the second child of main: the included root is linked into the including tree with
    // main as its parent.
    XMLNode* mid = root->getFirstElement()->getNextSibling();
    EXPECT_EQ(mid->getParent(), root);
    // The same file may be included twice side by side: only a chain back to a
    // file being read is a cycle.
    const std::string twice = file("twice.xml", "<t>" + include("leaf.xml") + include("leaf.xml") + "</t>");
    EXPECT_EQ(flatten(parser.parseFile(twice.c_str(), fs)), "t{leaf[a=1]{v=\"x\"} leaf[a=1]{v=\"x\"}}");
}

TEST_F(XMLIncludeTest, CyclesEndInAnError) {
    file("a.xml", "<a>\n" + include("b.xml") + "</a>");
    file("b.xml", "<b>" + include("a.xml") + "</b>");
    const std::string self = file("self.xml", "<s>" + include("self.xml") + "</s>");
    XMLParser parser;
    // a.xml includes b.xml, which includes a.xml again, so the chain returns to a file still being
    // read.
    Failure f = thrown([&] { parser.parseFile((dir + "/a.xml").c_str(), fs); });
    EXPECT_EQ(f.type, "XMLParserException");
    EXPECT_EQ(f.message, "XMLParser: xi:include of '" + dir + "/a.xml' includes itself");
    unsigned int line = 0, row = 0;
    parser.getError(line, row);
    EXPECT_EQ(parser.getErrorDocument().str(), dir + "/b.xml");
    EXPECT_EQ(line, 1u);
    EXPECT_EQ(row, 4u);
    f = thrown([&] { parser.parseFile(self.c_str(), fs); });
    EXPECT_EQ(f.message, "XMLParser: xi:include of '" + self + "' includes itself");
}

TEST_F(XMLIncludeTest, LongChainsStopAtTheDepthLimit) {
    // Each of c0 to c(files-1) includes the next and the last file holds the leaf, so starting at
    // c0 needs MaxIncludeDepth + 3 nested files.
    const int files = static_cast<int>(XMLParser::MaxIncludeDepth) + 3;
    for (int i = 0; i < files; ++i)
        file("c" + std::to_string(i) + ".xml", "<c" + std::to_string(i) + ">" +
                                                   include("c" + std::to_string(i + 1) + ".xml") + "</c" +
                                                   std::to_string(i) + ">");
    file("c" + std::to_string(files) + ".xml", "<end><x/></end>");
    XMLParser parser;
    Failure f = thrown([&] { parser.parseFile((dir + "/c0.xml").c_str(), fs); });
    EXPECT_EQ(f.message, "XMLParser: xi:include nesting is deeper than 32 files");
    // A chain within the limit is fine.
    XMLNodeElements* root = parser.parseFile((dir + "/c4.xml").c_str(), fs);
    EXPECT_NE(flatten(root).find("end{x/}"), std::string::npos);
}

TEST_F(XMLIncludeTest, MalformedIncludes) {
    file("ok.xml", "<ok><x/></ok>");
    struct Case {
        std::string body;
        std::string type;
        std::string message;
    } cases[] = {
        {"<xi:include href=\"" + dir + "/ok.xml\" parse=\"text\"/>", "XMLParserException",
         "XMLParser: We support currently only xi:include tags with attribute parse=\"xml\" or no parse attribute."},
        {"<xi:include parse=\"xml\"/>", "XMLParserException", "XMLParser: xi:include tag without href attribute found"},
        {"<xi:include href=\"" + dir + "/missing.xml\"/>", "FileNotFoundException",
         "FileStream: File or path not found"},
    };
    for (const Case& c : cases) {
        const std::string main = file("main.xml", "<m>\n  " + c.body + "</m>");
        XMLParser parser;
        Failure f = thrown([&] { parser.parseFile(main.c_str(), fs); });
        EXPECT_EQ(f.type, c.type) << c.body;
        EXPECT_EQ(f.message, c.message) << c.body;
        unsigned int line = 0, row = 0;
        // getError returns the same message as the exception and fills in the same line and row.
        EXPECT_EQ(std::string(parser.getError(line, row)), c.message);
        EXPECT_EQ(line, 2u) << c.body;
        EXPECT_EQ(row, 3u) << c.body;
    }
    XMLParser parser;
    // Without a FileSystem, parseFile throws ArgumentNullException instead of XMLParserException.
    Failure f = thrown([&] { parser.parseFile("x.xml", nullptr); });
    EXPECT_EQ(f.type, "ArgumentNullException");
    EXPECT_EQ(f.message, "XMLParser: FileSystem cannot be a NULL pointer in parseFile");
}

TEST_F(XMLIncludeTest, FailureInsideAnIncludedFileIsPlacedThere) {
    file("broken.xml", "<b>\n\n   <x></y></b>");
    const std::string main = file("main.xml", "<m>" + include("broken.xml") + "</m>");
    XMLParser parser;
    Failure f = thrown([&] { parser.parseFile(main.c_str(), fs); });
    EXPECT_EQ(f.message, "XMLParser: Name in starttag and endtag are not equal");
    EXPECT_EQ(f.line, 3u);
    EXPECT_EQ(f.row, 9u);
    unsigned int line = 0, row = 0;
    parser.getError(line, row);
    EXPECT_EQ(line, 3u);
    EXPECT_EQ(row, 9u);
    EXPECT_EQ(parser.getErrorDocument().str(), dir + "/broken.xml");
}

TEST_F(XMLIncludeTest, EveryAllocationFailureDuringIncludesGivesACleanError) {
    file("inc.xml", "<inc k=\"v\"><a>1</a><b/></inc>");
    const std::string main = file("main.xml", "<m><x/>" + include("inc.xml") + "<y>2</y></m>");
    bool succeeded = false;
    // Each run of the lambda must either build the whole tree or throw OutOfMemoryException, which
    // the catcher owns and deletes; at least one run must succeed.
    nuratest::forEachAllocationFailure(memory(), [&] {
        try {
            XMLParser parser;
            XMLNodeElements* root = parser.parseFile(main.c_str(), fs);
            EXPECT_EQ(flatten(root), "m{x/ inc[k=v]{a=\"1\" b/} y=\"2\"}");
            succeeded = true;
        } catch (Exceptions::Exception* e) {
            EXPECT_EQ(e->getName().str(), "OutOfMemoryException") << e->getMessage().str();
            delete e;
        }
    });
    EXPECT_TRUE(succeeded);
}
