// Reading VRML 2.0 files: structure, DEF/USE, comments, the error messages with
// their positions, Inline files and cycles, the two skipping options, limits
// against hostile files, and clean failure at every allocation.
#include "memoryfilesystem.h"
#include "support/library_fixture.h"

#include <nura/common/debug/log.h>
#include <nura/common/parser/vrml2/parser.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

using namespace NURA::Common;
using namespace NURA::Common::Parser::VRML2;
using VRML2Parser = NURA::Common::Parser::VRML2::Parser;

namespace {

const std::string HEADER = "#VRML V2.0 utf8\n";

// Filled by fail from the caught exception. Line, column and file keep their defaults unless it
// was a VRML2ParserException.
struct Failure {
    std::string name;  // exception type name
    std::string message;
    unsigned int line = 0;
    unsigned int column = 0;
    std::string file;
};

// Keeps the text and the log type of each entry, in the order they arrive.
class CapturingDispatcher : public Debug::LogDispatcher {
public:
    void dispatchLog(const Debug::LogEntry& entry) override {
        messages.push_back(entry.message.str());
        types.push_back(entry.type);
    }
    std::vector<std::string> messages;
    std::vector<unsigned int> types;
};

class VRML2ParserTest : public nuratest::LibraryTest {
protected:
    // Parses `text` stored as `name`; returns the root (owned by the test).
    std::unique_ptr<SceneNode> parse(const std::string& text, const std::string& name = "scene.wrl") {
        files.add(name, text);
        // parser() is made once per test, so options set on it (skipping, the copy limit,
        // registered nodes) apply to every later parse in the same test.
        return std::unique_ptr<SceneNode>(parser().parse(name.c_str(), &files));
    }

    // Parses and expects a VRML2ParserException.
    Failure fail(const std::string& text, const std::string& name = "scene.wrl") {
        files.add(name, text);
        Failure f;
        try {
            // A parse that should have failed has its root deleted at once; f then keeps its
            // defaults.
            delete parser().parse(name.c_str(), &files);
            ADD_FAILURE() << "parsing succeeded";
        } catch (Exceptions::Exception* e) {
            f.name = e->getName().str();
            f.message = e->getMessage().str();
            // Only parser exceptions carry a position; the column comes from getRow.
            if (auto* v = dynamic_cast<VRML2ParserException*>(e)) {
                f.line = v->getLine();
                f.column = v->getRow();
                f.file = v->getFileName().str();
            }
            // Exceptions are thrown by pointer and belong to the catcher.
            delete e;
        }
        return f;
    }

    VRML2Parser& parser() {
        if (!m_parser) m_parser.reset(new (Library::getTempAlloc()) VRML2Parser());
        return *m_parser;
    }

    // The parser is released before the base TearDown, which checks that every block was given
    // back.
    void TearDown() override {
        m_parser.reset();
        nuratest::LibraryTest::TearDown();
    }

    nuratest::MemoryFileSystem files;

private:
    std::unique_ptr<VRML2Parser> m_parser;
};

// Null unless the node is a GroupNode; parse returns the file's top-level nodes wrapped in one
// Group.
GroupNode* root(const std::unique_ptr<SceneNode>& node) { return dynamic_cast<GroupNode*>(node.get()); }

TEST_F(VRML2ParserTest, HeaderMayCarryANoteButMustBeVersionTwo) {
    // Text after "utf8" on the header line is accepted.
    auto scene = parse("#VRML V2.0 utf8 written by a generator\nGroup {}\n");
    ASSERT_NE(root(scene), nullptr);
    EXPECT_EQ(root(scene)->children.size(), 1u);

    Failure f = fail("#VRML V1.0 ascii\nSeparator {}\n");
    EXPECT_EQ(f.name, "VRML2ParserException");
    EXPECT_EQ(f.message, "VRML2::Parser: Wrong header in VRML2 file.");
    // A truncated header and an empty file give the same message as a wrong version.
    EXPECT_EQ(fail("#VRML V2").message, "VRML2::Parser: Wrong header in VRML2 file.");
    EXPECT_EQ(fail("").message, "VRML2::Parser: Wrong header in VRML2 file.");

    // A header alone is an empty scene.
    auto empty = parse("#VRML V2.0 utf8");
    ASSERT_NE(root(empty), nullptr);
    EXPECT_TRUE(root(empty)->children.empty());
}

TEST_F(VRML2ParserTest, TransformHoldsShapeWithBox) {
    auto scene = parse(HEADER + "Transform { translation 1 2 3 children [ Shape { geometry Box { size 1 1 1 } } ] }\n");
    GroupNode* group = root(scene);
    ASSERT_NE(group, nullptr);
    EXPECT_STREQ(group->getNodeName(), "Group");
    ASSERT_EQ(group->children.size(), 1u);
    auto* transform = dynamic_cast<TransformNode*>(group->children[0]);
    ASSERT_NE(transform, nullptr);
    EXPECT_EQ(transform->getType(), unsigned(SceneNode::TYPE_TRANSFORM));
    EXPECT_EQ(transform->translation, Math::Vec3<float>(1, 2, 3));
    EXPECT_EQ(transform->scale, Math::Vec3<float>(1, 1, 1));
    // children and translation were set: bits 1 and 6 of the declared order.
    EXPECT_EQ(transform->getFieldsSet(), (1u << 1) | (1u << 6));
    ASSERT_EQ(transform->children.size(), 1u);
    auto* shape = dynamic_cast<ShapeNode*>(transform->children[0]);
    ASSERT_NE(shape, nullptr);
    // An appearance that is never given stays null.
    EXPECT_FALSE(shape->appearance);
    auto* box = dynamic_cast<BoxNode*>(shape->geometry.get());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->size, Math::Vec3<float>(1, 1, 1));
}

TEST_F(VRML2ParserTest, FieldsOfEveryTypeAreRead) {
    auto scene =
        parse(HEADER +
              "Transform { rotation 0 1 0 1.5 scaleOrientation 1 0 0 -0.5 quaternion 1 2 3 4 center 1e1 -2.5 +3\n"
              "  bboxSize 1 1 1 children Switch { whichChoice 1 choice [ Group {} Group {} ] } }\n"
              "Inline { url [] bboxCenter 1 2 3 }\n"
              "Shape { appearance Appearance { material NULL } geometry IndexedFaceSet {\n"
              "  coord Coordinate { point [ 0 0 0, 1 0 0, 1 1 0 ] } coordIndex [ 0 1 2 -1 ] ccw FALSE\n"
              "  solid TRUE creaseAngle 0.5 colorIndex 7 texCoordIndex [] } }\n"
              "Shape { geometry ElevationGrid { xDimension 2 zDimension 2 xSpacing 0.5 height [ 1 2 3 4 ] } }\n");
    GroupNode* group = root(scene);
    ASSERT_EQ(group->children.size(), 4u);
    auto* transform = dynamic_cast<TransformNode*>(group->children[0]);
    ASSERT_NE(transform, nullptr);
    EXPECT_EQ(transform->rotation.axis, Math::Vec3<float>(0, 1, 0));
    EXPECT_FLOAT_EQ(transform->rotation.angle, 1.5f);
    EXPECT_FLOAT_EQ(transform->scaleOrientation.angle, -0.5f);
    EXPECT_FLOAT_EQ(transform->quaternion.w, 4.0f);
    EXPECT_EQ(transform->center, Math::Vec3<float>(10, -2.5f, 3));
    ASSERT_EQ(transform->children.size(), 1u);
    auto* sw = dynamic_cast<SwitchNode*>(transform->children[0]);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->whichChoice, 1);
    EXPECT_EQ(sw->choice.size(), 2u);

    auto* inl = dynamic_cast<InlineNode*>(group->children[1]);
    ASSERT_NE(inl, nullptr);
    EXPECT_TRUE(inl->url.empty());
    EXPECT_EQ(inl->bboxCenter, Math::Vec3<float>(1, 2, 3));

    auto* shape = dynamic_cast<ShapeNode*>(group->children[2]);
    ASSERT_NE(shape, nullptr);
    auto* appearance = dynamic_cast<AppearanceNode*>(shape->appearance.get());
    ASSERT_NE(appearance, nullptr);
    // NULL leaves a node field empty.
    EXPECT_FALSE(appearance->material);
    auto* faces = dynamic_cast<IndexedFaceSetNode*>(shape->geometry.get());
    ASSERT_NE(faces, nullptr);
    EXPECT_FALSE(faces->ccw);
    EXPECT_TRUE(faces->solid);
    EXPECT_FLOAT_EQ(faces->creaseAngle, 0.5f);
    // A single value without brackets reads as a one-element list.
    EXPECT_EQ(faces->colorIndex, IntList({7}));
    EXPECT_TRUE(faces->texCoordIndex.empty());
    EXPECT_EQ(faces->coordIndex, IntList({0, 1, 2, -1}));
    auto* coord = dynamic_cast<CoordinateProp*>(faces->coord.get());
    ASSERT_NE(coord, nullptr);
    EXPECT_EQ(coord->getPropertyKind(), unsigned(GeometricProperty::CoordinateProperty));
    ASSERT_EQ(coord->point.size(), 3u);
    EXPECT_EQ(coord->point[2], Math::Vec3<float>(1, 1, 0));

    // Read through the scene's own file only (url [] loads nothing).
    EXPECT_EQ(files.opened(), 1u);
    EXPECT_STREQ(GeometricProperty::getPropertyKindName(3), "TextureCoordinateProperty");
    // An index past the known kinds gives UnknownProperty.
    EXPECT_STREQ(GeometricProperty::getPropertyKindName(9), "UnknownProperty");
}

// Each USE makes a deep copy of the named node, so no two places in the tree share a node.
TEST_F(VRML2ParserTest, DefUseGivesSeparateCopies) {
    auto scene = parse(HEADER +
                       "Shape { geometry DEF B Box { size 3 4 5 } }\n"
                       "Shape { geometry USE B }\n"
                       "DEF T Transform { children Shape { geometry USE B } }\n"
                       "USE T\n");
    GroupNode* group = root(scene);
    ASSERT_EQ(group->children.size(), 4u);
    auto* first = dynamic_cast<ShapeNode*>(group->children[0]);
    auto* second = dynamic_cast<ShapeNode*>(group->children[1]);
    ASSERT_TRUE(first && second);
    auto* a = dynamic_cast<BoxNode*>(first->geometry.get());
    auto* b = dynamic_cast<BoxNode*>(second->geometry.get());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(b->size, Math::Vec3<float>(3, 4, 5));
    a->size.x = 9;  // separate nodes
    EXPECT_EQ(b->size.x, 3);
    auto* t1 = dynamic_cast<TransformNode*>(group->children[2]);
    auto* t2 = dynamic_cast<TransformNode*>(group->children[3]);
    ASSERT_TRUE(t1 && t2);
    // The copied Transform gets its own copy of its child as well.
    EXPECT_NE(t1->children[0], t2->children[0]);
    EXPECT_NE(dynamic_cast<ShapeNode*>(t2->children[0])->geometry.get(), nullptr);
}

TEST_F(VRML2ParserTest, DefUseErrors) {
    Failure f = fail(HEADER + "DEF A Group {}\nDEF A Group {}\n");
    EXPECT_EQ(f.message, "Name 'A' in DEF clause already defined.");
    EXPECT_EQ(f.line, 3u);
    EXPECT_EQ(f.column, 5u);

    f = fail(HEADER + "Group { children [ USE Nowhere ] }\n");
    EXPECT_EQ(f.message, "Node name 'Nowhere' in USE statement is not known");
    EXPECT_EQ(f.line, 2u);
    // Column 24 is the first letter of the unknown name, not the USE keyword.
    EXPECT_EQ(f.column, 24u);

    // A name is known only after its node: no USE of a node inside itself.
    f = fail(HEADER + "DEF G Group { children [ USE G ] }\n");
    EXPECT_EQ(f.message, "Node name 'G' in USE statement is not known");

    // A geometry cannot be used where a scene node stands.
    f = fail(HEADER + "Shape { geometry DEF B Box {} }\nGroup { children USE B }\n");
    EXPECT_NE(f.message.find("'B' in USE statement"), std::string::npos);

    // Names are scoped to their file: a new parse starts without them.
    parse(HEADER + "DEF X Group {}\n", "one.wrl");
    EXPECT_EQ(fail(HEADER + "USE X\n", "two.wrl").message, "Node name 'X' in USE statement is not known");
}

TEST_F(VRML2ParserTest, CommentsAndCommasAreSeparators) {
    // A file whose name starts with '#', so that a comment must not be mistaken for the string.
    files.add("#hash.wrl", HEADER + "Group {}\n");
    auto scene = parse(
        "#VRML V2.0 utf8\n# a comment line\n"
        "Transform { # after the brace\n"
        "  translation 1,2,3 # trailing\n"
        "# between fields\n"
        "  scale 2, 2, 2\n"
        "  children [ Inline { url \"#hash.wrl\" } ]\n"
        "}#end");
    auto* transform = dynamic_cast<TransformNode*>(root(scene)->children[0]);
    ASSERT_NE(transform, nullptr);
    EXPECT_EQ(transform->translation, Math::Vec3<float>(1, 2, 3));
    EXPECT_EQ(transform->scale, Math::Vec3<float>(2, 2, 2));
    // The string kept its '#': the Inline found that file.
    auto* inl = dynamic_cast<InlineNode*>(transform->children[0]);
    ASSERT_NE(inl, nullptr);
    ASSERT_EQ(inl->url.size(), 1u);
    EXPECT_EQ(inl->url[0].str(), "#hash.wrl");
    EXPECT_EQ(inl->children.size(), 1u);

    // Escapes in strings; carriage returns and tabs separate.
    files.add("a\"b.wrl", HEADER);
    // \" inside a string stands for a quote; tabs and carriage returns act as spaces.
    scene = parse(HEADER + "Inline {\r\n\turl \"a\\\"b.wrl\"\r\n}\r\n");
    inl = dynamic_cast<InlineNode*>(root(scene)->children[0]);
    ASSERT_NE(inl, nullptr);
    EXPECT_EQ(inl->url[0].str(), "a\"b.wrl");
}

TEST_F(VRML2ParserTest, ValidationMessages) {
    Failure f = fail(HEADER + "Shape {\n  geometry Box { size 1 0 1 }\n}\n");
    EXPECT_EQ(f.message, "all components of the boxsize must have positive values");
    EXPECT_EQ(f.line, 3u);  // at the start of the Box
    // Column 12 is the B of Box, after two spaces and "geometry".
    EXPECT_EQ(f.column, 12u);
    EXPECT_EQ(f.file, "scene.wrl");

    f = fail(HEADER +
             "Shape { geometry IndexedFaceSet { coord Coordinate { point [ 0 0 0, 1 0 0, 0 1 0 ] }"
             " coordIndex [ 0 1 3 -1 ] } }\n");
    EXPECT_EQ(f.message, "index '3' in the coordIndex field are to big for the coord field");
    // Without coordinates every index is too big.
    f = fail(HEADER + "Shape { geometry IndexedFaceSet { coordIndex [ 0 ] } }\n");
    EXPECT_EQ(f.message, "index '0' in the coordIndex field are to big for the coord field");
    // Only -1 may be negative.
    f = fail(HEADER + "Shape { geometry IndexedFaceSet { coord Coordinate { point 0 0 0 } coordIndex [ 0 -2 ] } }\n");
    EXPECT_NE(f.message.find("index '-2' in the coordIndex field"), std::string::npos);

    // A Coordinate node in a colour, normal or texture-coordinate field is refused by its property
    // kind.
    f = fail(HEADER + "Shape { geometry IndexedFaceSet { color Coordinate { } } }\n");
    EXPECT_EQ(f.message, "color is not a ColorProperty");
    f = fail(HEADER + "Shape { geometry IndexedFaceSet { normal Coordinate { } } }\n");
    EXPECT_EQ(f.message, "normal is not a NormalProperty");
    f = fail(HEADER + "Shape { geometry IndexedFaceSet { texCoord Coordinate { } } }\n");
    EXPECT_EQ(f.message, "texcoord is not a TexCoordProperty");
    f = fail(HEADER + "Shape { geometry ElevationGrid { texCoord Coordinate { } } }\n");
    EXPECT_EQ(f.message, "texCoord is not a TextureCoordinateProperty");
    f = fail(HEADER + "Shape { geometry ElevationGrid { color Coordinate { } } }\n");
    EXPECT_EQ(f.message, "color is not a ColorProperty");

    // The grid would read past a short height list.
    f = fail(HEADER + "Shape { geometry ElevationGrid { xDimension 3 zDimension 2 height [ 1 2 3 4 5 ] } }\n");
    EXPECT_EQ(f.message, "height holds 5 values, xDimension * zDimension needs 6");
    // A negative dimension is refused on its own, before any check of the height list.
    f = fail(HEADER + "Shape { geometry ElevationGrid { xDimension -3 } }\n");
    EXPECT_EQ(f.message, "xDimension must not be negative");
}

TEST_F(VRML2ParserTest, SyntaxMessagesWithPositions) {
    struct Case {
        std::string body;
        std::string message;
        unsigned int line, column;
    };
    const Case cases[] = {
        {"Group { childs [] }", "field 'childs' not found in memberdescription", 2, 9},
        {"Group [ ]", "memberdescription must begin with a '{'", 2, 7},
        {"Shape {\n geometry Sphere { radius 1 } }", "unkown node: Sphere", 3, 11},
        {"Shape { appearance Appearance { material Material { } } }", "unkown node: Material", 2, 42},
        {"Shape { geometry Box { size 1 x 1 } }", "Constant '' is no valid float value!", 2, 31},
        {"Switch { whichChoice + }", "Constant '+' is no valid float value!", 2, 22},
        {"Switch { whichChoice 99999999999 }", "Constant '99999999999' is no valid float value!", 2, 22},
        {"Shape { geometry Box { size 1e99 1 1 } }", "Constant '1e99' is no valid float value!", 2, 29},
        {"Shape { geometry IndexedFaceSet { ccw YES } }", "bool wanted but not found while parsing!", 2, 41},
        {"Inline { url bad }", "string must begin with '\"'", 2, 14},
        {"Group { children [ {", "invalid character '{' in name", 2, 20},
        {"Group { children [ Group { }", "VRML2::Parser: End of file reached - corrupt VRML2 file", 2, 28},
        {"Inline { url \"never closed", "VRML2::Parser: End of file reached - corrupt VRML2 file", 2, 26},
        {std::string("Group {\n  ch\0ildren [] }", 23), "VRML2::Parser: Invalid character in VRML2 file.", 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Failure f = fail(HEADER + c.body);
        EXPECT_EQ(f.name, "VRML2ParserException");
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
        EXPECT_EQ(f.file, "scene.wrl");
    }
    // Small values become 0 as the runtime's conversion makes them.
    auto scene = parse(HEADER + "Transform { translation 1e-60 -0 +2 }");
    // The -0 compares equal to 0, so only the 1e-60 case tests the conversion.
    EXPECT_EQ(dynamic_cast<TransformNode*>(root(scene)->children[0])->translation, Math::Vec3<float>(0, 0, 2));
}

TEST_F(VRML2ParserTest, ExceptionCarriesParameters) {
    files.add("dir/bad.wrl", HEADER + "Bad {}");
    try {
        delete parser().parse("dir/bad.wrl", &files);
        FAIL();
    } catch (VRML2ParserException* e) {
        std::unique_ptr<VRML2ParserException> owned(e);
        EXPECT_EQ(e->getName().str(), "VRML2ParserException");
        EXPECT_EQ(e->getFileName().str(), "dir/bad.wrl");
        Exceptions::ParameterList parameters = e->getParameters();
        std::vector<std::string> names;
        for (auto& p : parameters) names.push_back(p.first.str() + "=" + p.second.str());
        EXPECT_EQ(names, (std::vector<std::string>{"Line=2", "Row=1", "Filename=dir/bad.wrl"}));
    }
}

TEST_F(VRML2ParserTest, ArgumentsAndMissingFiles) {
    try {
        // A null file system is refused before anything is read, naming the argument fSystem.
        parser().parse("x.wrl", nullptr);
        FAIL();
    } catch (Exceptions::ArgumentNullException* e) {
        EXPECT_EQ(e->getMessage().str(), "VRML2::Parser: file system pointer cannot be NULL");
        EXPECT_EQ(e->getArgumentName().str(), "fSystem");
        delete e;
    }
    try {
        // A missing top-level file passes the file system's FileNotFoundException straight
        // through.
        parser().parse("missing.wrl", &files);
        FAIL();
    } catch (IO::FileNotFoundException* e) {
        delete e;
    }
    // An Inline naming a missing file fails the same way.
    files.add("top.wrl", HEADER + "Inline { url \"gone.wrl\" }");
    try {
        delete parser().parse("top.wrl", &files);
        FAIL();
    } catch (IO::FileNotFoundException* e) {
        delete e;
    }
}

TEST_F(VRML2ParserTest, InlineReadsRelativeToTheIncludingFile) {
    // Both url entries are read, and a relative url resolves against the directory of the file
    // that names it. Here parts/a.wrl from world/main.wrl becomes world/parts/a.wrl.
    files.add("world/main.wrl", HEADER + "Inline { url [ \"parts/a.wrl\" \"parts/a.wrl\" ] }\n");
    files.add("world/parts/a.wrl", HEADER + "DEF S Shape { geometry Box {} } USE S\n");
    auto scene = parse(HEADER + "Inline { url \"world/main.wrl\" }", "top.wrl");
    auto* outer = dynamic_cast<InlineNode*>(root(scene)->children[0]);
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(outer->children.size(), 1u);
    auto* mainRoot = dynamic_cast<GroupNode*>(outer->children[0]);
    ASSERT_NE(mainRoot, nullptr);
    auto* inner = dynamic_cast<InlineNode*>(mainRoot->children[0]);
    ASSERT_NE(inner, nullptr);
    // Each url is read: the same part twice, each with its own DEF name S.
    ASSERT_EQ(inner->children.size(), 2u);
    // The second read of the same part defines S again without an error, because names belong to
    // each file read.
    EXPECT_EQ(dynamic_cast<GroupNode*>(inner->children[1])->children.size(), 2u);

    // Errors in an inlined file name that file and its own positions.
    files.add("world/broken.wrl", HEADER + "\n  Group { oops 1 }\n");
    Failure f = fail(HEADER + "Inline { url \"world/broken.wrl\" }", "top2.wrl");
    EXPECT_EQ(f.file, "world/broken.wrl");
    EXPECT_EQ(f.line, 3u);
    EXPECT_EQ(f.column, 11u);
}

TEST_F(VRML2ParserTest, InlineCycleIsAnError) {
    files.add("a.wrl", HEADER + "Group { children Inline { url \"b.wrl\" } }\n");
    files.add("b.wrl", HEADER + "\n\nInline { url \"a.wrl\" }\n");
    Failure f = fail(HEADER + "Inline { url \"a.wrl\" }", "top.wrl");
    EXPECT_EQ(f.name, "VRML2ParserException");
    EXPECT_EQ(f.message, "Inline cycle: 'a.wrl' is already being read");
    EXPECT_EQ(f.file, "b.wrl");
    EXPECT_EQ(f.line, 4u);
    EXPECT_EQ(f.column, 1u);

    // A file that inlines itself is a cycle of one.
    f = fail(HEADER + "Inline { url \"self.wrl\" }", "self.wrl");
    EXPECT_EQ(f.message, "Inline cycle: 'self.wrl' is already being read");
    // The same file through another spelling of its path is the same file.
    files.add("d/x.wrl", HEADER + "Inline { url \"../d/./x.wrl\" }");
    EXPECT_NE(fail(HEADER + "Inline { url \"d/x.wrl\" }", "top3.wrl").message.find("Inline cycle"), std::string::npos);
}

TEST_F(VRML2ParserTest, SkippingUnknownNodes) {
    // Braces inside strings and comments must not end a skipped body.
    const std::string text = HEADER +
                             "WorldInfo { title \"a } in a string\" info [ \"x\" ] }\n"
                             "Shape { appearance Appearance { material Material { diffuseColor 1 0 0 # } in a comment\n"
                             " } } geometry Box {} }\n"
                             "Group { children [ USE Unknown Group {} ] }\n";
    EXPECT_EQ(fail(text).message, "unkown node: WorldInfo");

    CapturingDispatcher log;
    Library::getLogManager()->registerLogDispatcher(Debug::Message, &log, false);
    parser().setSkipUnknownNodes(true);
    // Logging of skipped nodes is on by default.
    EXPECT_TRUE(parser().getLogSkippedNodes());
    auto scene = parse(text);
    GroupNode* group = root(scene);
    ASSERT_EQ(group->children.size(), 2u);
    auto* shape = dynamic_cast<ShapeNode*>(group->children[0]);
    ASSERT_NE(shape, nullptr);
    EXPECT_NE(dynamic_cast<BoxNode*>(shape->geometry.get()), nullptr);
    EXPECT_FALSE(dynamic_cast<AppearanceNode*>(shape->appearance.get())->material);
    // With skipping on, a USE of an unknown name is dropped as well, without a log message, while
    // the Group beside it stays.
    EXPECT_EQ(dynamic_cast<GroupNode*>(group->children[1])->children.size(), 1u);
    EXPECT_EQ(log.messages,
              (std::vector<std::string>{
                  "Skipping node 'WorldInfo' as no appropriate node parser registered and node skipping enabled",
                  "Skipping node 'Material' as no appropriate node parser registered and node skipping enabled"}));
    EXPECT_EQ(log.types, (std::vector<unsigned int>{Debug::Message, Debug::Message}));

    log.messages.clear();
    // Turning the log off keeps the skipping but silences the messages.
    parser().setLogSkippedNodes(false);
    scene = parse(text);
    EXPECT_TRUE(log.messages.empty());
    Library::getLogManager()->removeLogDispatcher(Debug::Message, &log);

    // A skipped body must still be well formed.
    EXPECT_EQ(fail(HEADER + "Unknown { Inner { }").message, "VRML2::Parser: End of file reached - corrupt VRML2 file");
    // A skipped node still needs a body in braces.
    EXPECT_EQ(fail(HEADER + "Unknown 5").message, "memberdescription must begin with a '{'");
}

TEST_F(VRML2ParserTest, PrototypesRoutesAndIsAreRefusedOrSkipped) {
    const std::string text = HEADER +
                             "PROTO Door [ field SFVec3f size 1 1 1 eventIn SFBool open ] {\n"
                             "  Shape { geometry Box { size IS size } } }\n"
                             "EXTERNPROTO Lamp [ field SFFloat power ] [ \"lamp.wrl#Lamp\", \"other.wrl\" ]\n"
                             "EXTERNPROTO Chair [ ] \"chair.wrl\"\n"
                             "DEF T Transform { children Shape { geometry Box { } } }\n"
                             "Group { children [ ROUTE T.translation_changed TO T.set_translation\n"
                             "  Shape { geometry Box { size 1 2 3 } } ] }\n"
                             "  ROUTE T.a TO T.b\n";
    struct Case {
        std::string text;
        const char* message;
        unsigned int line, column;
    } refused[] = {
        {text, "PROTO is not supported", 2, 1},
        {HEADER + "Group { }\n  EXTERNPROTO Lamp [ ] \"x\"", "EXTERNPROTO is not supported", 3, 3},
        {HEADER + "Group { children [ ROUTE a.b TO c.d ] }", "ROUTE is not supported", 2, 20},
        {HEADER + "Shape { geometry Box { size IS size } }", "IS is not supported", 2, 29},
    };
    for (const Case& c : refused) {
        const Failure f = fail(c.text);
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.line, c.line) << c.message;
        EXPECT_EQ(f.column, c.column) << c.message;
    }

    CapturingDispatcher log;
    Library::getLogManager()->registerLogDispatcher(Debug::Message, &log, false);
    parser().setSkipUnknownNodes(true);
    auto scene = parse(text);
    GroupNode* group = root(scene);
    ASSERT_EQ(group->children.size(), 2u);
    EXPECT_NE(dynamic_cast<TransformNode*>(group->children[0]), nullptr);
    auto* inner = dynamic_cast<GroupNode*>(group->children[1]);
    ASSERT_NE(inner, nullptr);
    // The ROUTE inside children is dropped, leaving only the Shape.
    ASSERT_EQ(inner->children.size(), 1u);
    auto* box = dynamic_cast<BoxNode*>(dynamic_cast<ShapeNode*>(inner->children[0])->geometry.get());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->size, Math::Vec3<float>(1, 2, 3));
    // The IS inside the PROTO body is skipped with the body, so it logs nothing of its own.
    EXPECT_EQ(log.messages,
              (std::vector<std::string>{
                  "Skipping PROTO 'Door' at line 2 as prototypes are not supported and node skipping enabled",
                  "Skipping EXTERNPROTO 'Lamp' at line 4 as prototypes are not supported and node skipping enabled",
                  "Skipping EXTERNPROTO 'Chair' at line 5 as prototypes are not supported and node skipping enabled",
                  "Skipping ROUTE at line 7 as routes are not supported and node skipping enabled",
                  "Skipping ROUTE at line 9 as routes are not supported and node skipping enabled"}));
    log.messages.clear();

    // An IS field outside a skipped prototype body is skipped on its own.
    scene = parse(HEADER + "Shape { geometry Box { size IS boxSize } }");
    EXPECT_EQ(log.messages, std::vector<std::string>{"Skipping field 'size' at line 2 as IS is not supported and node "
                                                     "skipping enabled"});
    Library::getLogManager()->removeLogDispatcher(Debug::Message, &log);

    // Skipped statements must still be well formed.
    EXPECT_EQ(fail(HEADER + "PROTO P [ ] { Group { }").message,
              "VRML2::Parser: End of file reached - corrupt VRML2 file");
    EXPECT_EQ(fail(HEADER + "ROUTE a.b TO").message, "VRML2::Parser: End of file reached - corrupt VRML2 file");
}

TEST_F(VRML2ParserTest, UnknownFieldsOfKnownNodes) {
    // The unknown fields hold one value of each kind: a string with a brace, nested brackets, a
    // node with DEF, numbers, a bool, USE, IS, NULL and an unknown node.
    const std::string text =
        HEADER +
        "Shape { geometry Box { solid TRUE size 1 2 3 } }\n"
        "Transform { exporterTag \"a } b\" translation 4 5 6 children [ ] weights [ 1 [ 2 ] 3 ]\n"
        "  extraNode DEF X Material { diffuseColor 1 0 0 } vec -1.5 +2 3e2 extra TRUE used USE X bound IS x\n"
        "  nothing NULL node WorldInfo { } }\n";
    Failure f = fail(text);
    // Without skipping, the first unknown field fails at its name, column 24.
    EXPECT_EQ(f.message, "field 'solid' not found in memberdescription");
    EXPECT_EQ(f.line, 2u);
    EXPECT_EQ(f.column, 24u);

    CapturingDispatcher log;
    Library::getLogManager()->registerLogDispatcher(Debug::Message, &log, false);
    parser().setSkipUnknownNodes(true);
    auto scene = parse(text);
    Library::getLogManager()->removeLogDispatcher(Debug::Message, &log);
    GroupNode* group = root(scene);
    ASSERT_EQ(group->children.size(), 2u);
    auto* box = dynamic_cast<BoxNode*>(dynamic_cast<ShapeNode*>(group->children[0])->geometry.get());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->size, Math::Vec3<float>(1, 2, 3));
    auto* transform = dynamic_cast<TransformNode*>(group->children[1]);
    ASSERT_NE(transform, nullptr);
    EXPECT_EQ(transform->translation, Math::Vec3<float>(4, 5, 6));
    // The expected order of the log messages is the order of the fields in the text.
    const char* const fields[] = {"solid", "exporterTag", "weights", "extraNode", "vec",
                                  "extra", "used",        "bound",   "nothing",   "node"};
    ASSERT_EQ(log.messages.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(log.messages[i].find(std::string("Skipping field '") + fields[i] + "' at line "), 0u)
            << log.messages[i];
    EXPECT_EQ(log.messages[0],
              "Skipping field 'solid' at line 2 as the node has no such field and node skipping "
              "enabled");
}

// A host-defined scene node, registered as a prototype.
class LightNode : public SceneNode {
public:
    LightNode() : SceneNode(77) {}
    // Each member is bound to a field name, and a null target accepts the field without storing
    // it. The fields-set mask has one bit per member in add order.
    void parse(VRML2Parser& parser) override {
        MemberDescription members;
        members.add("intensity", FT_SFFLOAT, &intensity);
        members.add("on", FT_SFBOOL, &on);
        members.add("when", FT_SFTIME, nullptr);
        setFieldsSet(parser.parseMembers(members));
        // throwNodeError reports the position where the node starts.
        if (intensity > 1.0f) parser.throwNodeError("too bright");
    }
    SceneNode* clone() const override { return new (getAllocator()) LightNode(*this); }
    const char* getNodeName() const override { return "PointLight"; }
    float intensity = 1.0f;
    bool on = true;
};

TEST_F(VRML2ParserTest, RegisteredSceneNodes) {
    // Registered under its node name, PointLight; the parser takes the prototype.
    parser().registerSceneNode(new (Library::getTempAlloc()) LightNode());
    auto scene = parse(HEADER + "Group { children PointLight { intensity 0.5 on FALSE when } }");
    auto* light = dynamic_cast<LightNode*>(dynamic_cast<GroupNode*>(root(scene)->children[0])->children[0]);
    ASSERT_NE(light, nullptr);
    EXPECT_FLOAT_EQ(light->intensity, 0.5f);
    EXPECT_FALSE(light->on);
    // 7 sets bits 0 to 2: all three members were named.
    EXPECT_EQ(light->getFieldsSet(), 7u);
    Failure f = fail(HEADER + "\n   PointLight { intensity 2 }");
    EXPECT_EQ(f.message, "too bright");
    EXPECT_EQ(f.line, 3u);
    EXPECT_EQ(f.column, 4u);
    // Replacing a prototype deletes the old one (the fixture checks for leaks).
    parser().registerSceneNode(new (Library::getTempAlloc()) LightNode());
    try {
        // A null prototype is refused with ArgumentNullException.
        parser().registerSceneNode(nullptr);
        FAIL();
    } catch (Exceptions::ArgumentNullException* e) {
        delete e;
    }
}

TEST_F(VRML2ParserTest, HostileFilesEndInErrors) {
    // Deep nesting ends before the stack does.
    std::string deep = HEADER;
    // 100000 unclosed levels, far past the 256-level limit.
    for (int i = 0; i < 100000; ++i) deep += "Group{children ";
    Failure f = fail(deep);
    EXPECT_EQ(f.message, "nodes are nested more than 256 levels deep");

    // Every USE copies its subtree, so doubling names ask for 2^40 nodes.
    std::string doubling = HEADER + "DEF N0 Group {}\n";
    for (int i = 1; i <= 40; ++i)
        doubling += "DEF N" + std::to_string(i) + " Group { children [ USE N" + std::to_string(i - 1) + " USE N" +
                    std::to_string(i - 1) + " ] }\n";
    // The default limit is not relied on; the test sets its own.
    parser().setCopyLimit(100000);
    f = fail(doubling);
    EXPECT_EQ(f.message, "copies made by DEF and USE exceed the limit of 100000 values");

    // A long chain of distinct inlined files stops at the depth limit.
    for (int i = 0; i < 40; ++i)
        files.add("chain" + std::to_string(i) + ".wrl",
                  HEADER + "Inline { url \"chain" + std::to_string(i + 1) + ".wrl\" }");
    files.add("chain40.wrl", HEADER);
    f = fail(HEADER + "Inline { url \"chain0.wrl\" }", "start.wrl");
    EXPECT_EQ(f.message, "Inline files are nested more than 32 levels deep");
}

TEST_F(VRML2ParserTest, LargeFilesCrossBufferRefills) {
    // More than one 65535-byte fill, with a token and a line break on each boundary.
    std::string text = HEADER + "Shape { geometry IndexedFaceSet { coord Coordinate { point [\n";
    int points = 0;
    // Each line is "N.25 0 1", so point i has x = i + 0.25.
    while (text.size() < 300000) {
        text += std::to_string(points) + ".25 0 1\n";
        ++points;
    }
    text += "] } coordIndex [ 0 1 2 -1 ] } }\nSwitch { whichChoice 7 }";
    auto scene = parse(text);
    auto* shape = dynamic_cast<ShapeNode*>(root(scene)->children[0]);
    auto* coord = dynamic_cast<CoordinateProp*>(dynamic_cast<IndexedFaceSetNode*>(shape->geometry.get())->coord.get());
    ASSERT_EQ(coord->point.size(), std::size_t(points));
    for (int i = 0; i < points; ++i) ASSERT_FLOAT_EQ(coord->point[i].x, i + 0.25f) << i;
    EXPECT_EQ(dynamic_cast<SwitchNode*>(root(scene)->children[1])->whichChoice, 7);

    Failure f = fail(text + " ]");
    EXPECT_EQ(f.message, "invalid character ']' in name");
    EXPECT_EQ(f.line, unsigned(points + 4));
    EXPECT_EQ(f.column, 26u);
}

TEST_F(VRML2ParserTest, EveryAllocationFailureIsClean) {
    files.add("part.wrl",
              HEADER +
                  "DEF P Shape { geometry ElevationGrid { xDimension 2 zDimension 2 height [ 0 1 2 3 ] } }\n"
                  "Transform { children [ USE P ] }\n");
    const std::string text =
        HEADER +
        "DEF B Shape { geometry Box { size 1 2 3 } }\n"
        "Transform { translation 1 0 0 rotation 0 1 0 1 children [ USE B\n"
        "  Shape { geometry IndexedFaceSet { coord Coordinate { point [ 0 0 0, 1 0 0, 1 1 0, 0 1 0 ] }\n"
        "  coordIndex [ 0 1 2 3 -1 ] } } ] }\n"
        "Inline { url \"part.wrl\" }\n"
        "UnknownNode { x \"}\" }\n";
    files.add("alloc.wrl", text);
    unsigned int successes = 0, failures = 0;
    const unsigned int runs = nuratest::forEachAllocationFailure(memory(), [&]() {
        try {
            VRML2Parser* parser = new (Library::getTempAlloc()) VRML2Parser();
            std::unique_ptr<VRML2Parser> owned(parser);
            parser->setSkipUnknownNodes(true);
            parser->setLogSkippedNodes(false);
            std::unique_ptr<SceneNode> scene(parser->parse("alloc.wrl", &files));
            // The three children are the DEF B Shape, the Transform and the Inline; the unknown
            // node is skipped.
            ASSERT_EQ(dynamic_cast<GroupNode*>(scene.get())->children.size(), 3u);
            ++successes;
        } catch (Exceptions::Exception* e) {
            // Only running out of memory may fail this file.
            EXPECT_EQ(e->getName().str(), "OutOfMemoryException") << e->getMessage().str();
            delete e;
            ++failures;
        }
    });
    // The free list serves most blocks from its chunks, so only chunk requests
    // reach the host in a normal build; the sanitizer build passes every block.
    EXPECT_GE(runs, 3u);
    EXPECT_GE(failures, 2u);
    EXPECT_GE(successes, 1u);
}

// An allocator for the parser's own blocks (nodes, prototypes, read buffers) that
// refuses its n-th request: reaches every allocation site of the parser, which
// the host callback sees only when the free list asks for a new chunk.
class RefusingAllocator : public Memory::Allocator {
public:
    RefusingAllocator() : Memory::Allocator("refusing") {}
    void* allocate(unsigned int size) override {
        // The refused request still counts, so requests tells how far the run got.
        if (++requests == refuseAt) return nullptr;
        ++live;
        // 16-byte blocks, as the library promises (Windows has no aligned_alloc).
        return ::operator new((size + 15u) / 16u * 16u, std::align_val_t(16), std::nothrow);
    }
    void free(void* p) override {
        // A null free changes nothing, so live counts only blocks that were really handed out.
        if (!p) return;
        --live;
        ::operator delete(p, std::align_val_t(16));
    }
    unsigned long long requests = 0, refuseAt = 0;
    long long live = 0;
};

TEST_F(VRML2ParserTest, EveryRefusedNodeAllocationIsClean) {
    files.add("part.wrl", HEADER + "DEF P Shape { geometry Box { } } Transform { children [ USE P USE P ] }\n");
    files.add("scene2.wrl",
              HEADER +
                  "DEF B Shape { geometry IndexedFaceSet { coord Coordinate { point [ 0 0 0, 1 0 0, 0 1 0 ] }"
                  " coordIndex [ 0 1 2 -1 ] } }\n"
                  "Group { children [ USE B Inline { url \"part.wrl\" } ] }\n"
                  "Switch { choice [ Group { } ] }\n");
    SharedPtr<Memory::Allocator> holder(new RefusingAllocator());
    RefusingAllocator& refusing = static_cast<RefusingAllocator&>(*holder);
    unsigned int failures = 0;
    // n refuses the n-th request of one run, starting with the first.
    unsigned long long n = 1;
    for (; n < 10000; ++n) {
        refusing.requests = 0;
        refusing.refuseAt = n;
        try {
            std::unique_ptr<VRML2Parser> p(new (holder) VRML2Parser());
            std::unique_ptr<SceneNode> scene(p->parse("scene2.wrl", &files));
            EXPECT_EQ(dynamic_cast<GroupNode*>(scene.get())->children.size(), 3u);
        } catch (Exceptions::Exception* e) {
            EXPECT_EQ(e->getName().str(), "OutOfMemoryException") << e->getMessage().str();
            delete e;
            ++failures;
        }
        // Every block has to be back after each run, whether the parse succeeded or was refused.
        EXPECT_EQ(refusing.live, 0) << "blocks left after refusal " << n;
        // A run that made fewer than n requests met no refusal and succeeded, so every n before it
        // failed; that is what failures == n - 1 checks.
        if (refusing.requests < n) break;
    }
    // More than 20 distinct allocation sites must have been reached and refused cleanly.
    EXPECT_GT(failures, 20u);
    EXPECT_EQ(failures, n - 1);
}

}  // namespace
