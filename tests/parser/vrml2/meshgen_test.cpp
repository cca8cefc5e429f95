// Mesh generation from parsed scenes (boxes, face sets, elevation grids, the
// composition of Transform nodes) and the writer's header.
#include "memoryfilesystem.h"
#include "support/library_fixture.h"

#include <nura/common/debug/log.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/parser/vrml2/meshgen.h>
#include <nura/common/parser/vrml2/parser.h>
#include <nura/common/parser/vrml2/vrml2writer.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace NURA::Common;
using namespace NURA::Common::Parser::VRML2;
using VRML2Parser = NURA::Common::Parser::VRML2::Parser;
using Vec3 = Math::Vec3<float>;

namespace {

constexpr double kPi = 3.14159265358979323846;

const std::string HEADER = "#VRML V2.0 utf8\n";

// mesh appends to the same two vectors on every call, so a test that meshes several scenes clears
// them in between. It also reuses the name scene.wrl, and add replaces the stored text each time.
class MeshGenTest : public nuratest::LibraryTest {
protected:
    // Parses the text as scene.wrl and appends its mesh. Parser exceptions pass straight out to
    // the test.
    void mesh(const std::string& text) {
        files.add("scene.wrl", text);
        VRML2Parser parser;
        std::unique_ptr<SceneNode> scene(parser.parse("scene.wrl", &files));
        // createMesh appends rather than replacing, which MeshesAppendWithOffsetIndices relies on.
        MeshGen().createMesh(vertices, triangles, scene.get());
    }

    nuratest::MemoryFileSystem files;
    // Made before the library starts, so they keep to the process heap.
    Container::Vector<Vec3> vertices{Memory::STLAllocator<Vec3>(SharedPtr<Memory::Allocator>())};
    Container::Vector<Geom::IndexedTriangle> triangles{
        Memory::STLAllocator<Geom::IndexedTriangle>(SharedPtr<Memory::Allocator>())};
};

// Compares component by component within 1e-5, for points that went through the sine and cosine of
// a rotation.
void expectNear(const Vec3& a, const Vec3& b) {
    EXPECT_NEAR(a.x, b.x, 1e-5f);
    EXPECT_NEAR(a.y, b.y, 1e-5f);
    EXPECT_NEAR(a.z, b.z, 1e-5f);
}

// Size 2 4 6 gives half extents 1, 2 and 3. The four bottom corners (y = -2) come first, starting
// at the +z face, then the four top corners in the same order. Each face gives two triangles that
// share its first corner.
TEST_F(MeshGenTest, BoxCornersAndTrianglesInOrder) {
    mesh(HEADER + "Shape { geometry Box { size 2 4 6 } }");
    const std::vector<Vec3> corners = {{-1, -2, 3}, {1, -2, 3}, {1, -2, -3}, {-1, -2, -3},
                                       {-1, 2, 3},  {1, 2, 3},  {1, 2, -3},  {-1, 2, -3}};
    ASSERT_EQ(vertices.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(vertices[i], corners[i]) << i;
    const std::vector<Geom::IndexedTriangle> expected = {{0, 1, 5}, {0, 5, 4}, {3, 0, 4}, {3, 4, 7},
                                                         {2, 3, 7}, {2, 7, 6}, {1, 2, 6}, {1, 6, 5},
                                                         {4, 5, 6}, {4, 6, 7}, {3, 2, 1}, {3, 1, 0}};
    EXPECT_EQ(std::vector<Geom::IndexedTriangle>(triangles.begin(), triangles.end()), expected);
}

// One vertex and one triangle are already there, so the first box's indices are shifted by 1 and
// the second box's by 1 + 8 = 9. For example, the front triangle (0, 1, 5) becomes (1, 2, 6), then
// (9, 10, 14). The totals are 1 + 16 vertices and 1 + 24 triangles.
TEST_F(MeshGenTest, MeshesAppendWithOffsetIndices) {
    vertices.push_back(Vec3(7, 7, 7));
    triangles.emplace_back(0, 0, 0);
    mesh(HEADER + "Shape { geometry Box { } } Transform { translation 10 0 0 children Shape { geometry Box { } } }");
    ASSERT_EQ(vertices.size(), 17u);
    ASSERT_EQ(triangles.size(), 25u);
    EXPECT_EQ(vertices[0], Vec3(7, 7, 7));
    EXPECT_EQ(triangles[1], Geom::IndexedTriangle(1, 2, 6));
    EXPECT_EQ(triangles[13], Geom::IndexedTriangle(9, 10, 14));
    // The default Box has the same corners each time; the Transform only moves the second one 10
    // along x.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(vertices[9 + i].x, vertices[1 + i].x + 10);
        EXPECT_EQ(vertices[9 + i].y, vertices[1 + i].y);
    }
}

TEST_F(MeshGenTest, FaceSetsSplitFacesAndFollowCcw) {
    // Three index runs: the quad 0 1 2 3 ended by -1, the triangle 2 3 4 ended by -1, and a
    // trailing pair 4 0.
    const std::string quad =
        "coord Coordinate { point [ 0 0 0, 1 0 0, 1 1 0, 0 1 0, 5 5 5 ] } "
        "coordIndex [ 0 1 2 3 -1 2 3 4 -1 4 0 ]";
    mesh(HEADER + "Shape { geometry IndexedFaceSet { " + quad + " } }");
    ASSERT_EQ(vertices.size(), 5u);
    // Two triangles for the quad (the first holds its first and last corner), one
    // for the triangle; the two indices after the last -1 are too few for a face.
    ASSERT_EQ(triangles.size(), 3u);
    // Only the outer corners of the quad's first triangle are pinned; which diagonal the split
    // uses is left open.
    EXPECT_TRUE(triangles[0][0] == 0 && triangles[0][2] == 3);
    EXPECT_EQ(triangles[2], Geom::IndexedTriangle(2, 3, 4));

    // Keeps the counter-clockwise result, because with ccw FALSE each triangle must list the same
    // corners in reverse order.
    std::vector<Geom::IndexedTriangle> counter(triangles.begin(), triangles.end());
    vertices.clear();
    triangles.clear();
    mesh(HEADER + "Shape { geometry IndexedFaceSet { ccw FALSE " + quad + " } }");
    ASSERT_EQ(triangles.size(), 3u);
    for (int t = 0; t < 3; ++t)
        EXPECT_EQ(triangles[t], Geom::IndexedTriangle(counter[t][2], counter[t][1], counter[t][0]));

    // No coordIndex, no vertices.
    vertices.clear();
    triangles.clear();
    mesh(HEADER + "Shape { geometry IndexedFaceSet { coord Coordinate { point [ 0 0 0 ] } } }");
    EXPECT_TRUE(vertices.empty());
}

// Two faces, each closed by -1, give one triangle each. Dropping the final -1 must give exactly
// the same list.
TEST_F(MeshGenTest, LastFaceWithoutClosingMinusOneIsAFace) {
    const std::string points = "coord Coordinate { point [ 0 0 0, 1 0 0, 1 1 0, 0 1 0 ] } ";
    mesh(HEADER + "Shape { geometry IndexedFaceSet { " + points + "coordIndex [ 0 1 2 -1 2 3 0 -1 ] } }");
    const std::vector<Geom::IndexedTriangle> closed(triangles.begin(), triangles.end());
    ASSERT_EQ(closed.size(), 2u);
    vertices.clear();
    triangles.clear();
    mesh(HEADER + "Shape { geometry IndexedFaceSet { " + points + "coordIndex [ 0 1 2 -1 2 3 0 ] } }");
    EXPECT_EQ(std::vector<Geom::IndexedTriangle>(triangles.begin(), triangles.end()), closed);
    // A single unclosed polygon, and one whose open face follows a closed one.
    vertices.clear();
    triangles.clear();
    mesh(HEADER + "Shape { geometry IndexedFaceSet { " + points + "coordIndex [ 0 1 2 3 ] } }");
    // The open quad is split into two triangles, just as a closed one would be.
    EXPECT_EQ(triangles.size(), 2u);
}

// Four boxes of size 2: one at the origin (Anchor), one at the origin (Billboard), one at x = 10
// (Collision inside the Transform) and one at y = 20 (first LOD level). That gives 4 × 8 vertices
// and 4 × 12 triangles.
TEST_F(MeshGenTest, GroupingNodesPassTheirChildrenOn) {
    const std::string box = "Shape { geometry Box { size 2 2 2 } }";
    mesh(HEADER + "Anchor { url \"x.wrl\" description \"door\" children [ " + box + " ] }\n" +
         "Billboard { axisOfRotation 0 0 1 children " + box + " }\n" +
         "Transform { translation 10 0 0 children Collision { collide FALSE proxy Shape { geometry Box { size 9 9 9 "
         "} } children [ " +
         box + " ] } }\n" + "LOD { center 0 0 0 range [ 10 ] level [ Transform { translation 0 20 0 children " + box +
         " } " + "Shape { geometry Box { size 50 50 50 } } ] }");
    // One box each; the Collision's proxy and the LOD's second level are not meshed.
    ASSERT_EQ(vertices.size(), 32u);
    ASSERT_EQ(triangles.size(), 48u);
    // Each corner lies 1 from the origin or from its offset on every axis. A corner of the proxy
    // box (size 9) or of the second level's box (size 50) would fail the z check.
    for (const Vec3& v : vertices) {
        EXPECT_EQ(std::fabs(v.z), 1.0f);
        EXPECT_TRUE(std::fabs(v.x) == 1.0f || std::fabs(v.x - 10) == 1.0f);
        EXPECT_TRUE(std::fabs(v.y) == 1.0f || std::fabs(v.y - 20) == 1.0f);
    }
    // An LOD without levels adds nothing.
    vertices.clear();
    triangles.clear();
    mesh(HEADER + "LOD { range [ ] }");
    EXPECT_TRUE(vertices.empty());
}

// Sums half the cross-product length of each triangle, computed in double.
double area(const Container::Vector<Vec3>& v, const Container::Vector<Geom::IndexedTriangle>& t) {
    double sum = 0;
    for (const auto& tri : t) {
        const Vec3 &a = v[tri[0]], &b = v[tri[1]], &c = v[tri[2]];
        const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
        const double wx = c.x - a.x, wy = c.y - a.y, wz = c.z - a.z;
        const double nx = uy * wz - uz * wy, ny = uz * wx - ux * wz, nz = ux * wy - uy * wx;
        sum += 0.5 * std::sqrt(nx * nx + ny * ny + nz * nz);
    }
    return sum;
}

TEST_F(MeshGenTest, LargeFacesAreFannedWithTheSameArea) {
    // A regular polygon of 300 corners (fanned) and one of 40 (triangulated).
    for (int n : {40, 300}) {
        std::string points, indices;
        for (int i = 0; i < n; ++i) {
            // The corners lie on the unit circle in order, so the polygon is convex and its exact
            // area is n/2 · sin(2π/n). For n = 40 that is about 3.1287.
            const double a = 2 * kPi * i / n;
            // std::to_string prints six decimals, so the corners are rounded to 1e-6, well inside
            // the 1e-4 area tolerance.
            points += std::to_string(std::cos(a)) + " " + std::to_string(std::sin(a)) + " 0, ";
            indices += std::to_string(i) + " ";
        }
        vertices.clear();
        triangles.clear();
        mesh(HEADER + "Shape { geometry IndexedFaceSet { coord Coordinate { point [ " + points + " ] } coordIndex [ " +
             indices + " -1 ] } }");
        // Any split of a simple n-corner polygon that adds no corners has n - 2 triangles,
        // whichever method is used.
        EXPECT_EQ(triangles.size(), std::size_t(n - 2));
        EXPECT_NEAR(area(vertices, triangles), 0.5 * n * std::sin(2 * kPi / n), 1e-4);
    }
}

TEST_F(MeshGenTest, ElevationGrid) {
    // Vertex i + xDimension·j sits at (i·xSpacing, height, j·zSpacing). Index 2 is i = 2, j = 0,
    // giving (4, 2, 0). Index 4 is i = 1, j = 1, giving (2, 4, 0.5).
    mesh(HEADER +
         "Shape { geometry ElevationGrid { xDimension 3 zDimension 2 xSpacing 2 zSpacing 0.5 "
         "height [ 0 1 2 3 4 5 ] } }");
    ASSERT_EQ(vertices.size(), 6u);
    EXPECT_EQ(vertices[2], Vec3(4, 2, 0));
    EXPECT_EQ(vertices[4], Vec3(2, 4, 0.5f));
    // Two cells, each split into two triangles along the diagonal from a row-1 corner to a row-0
    // corner.
    ASSERT_EQ(triangles.size(), 4u);
    EXPECT_EQ(triangles[0], Geom::IndexedTriangle(0, 3, 1));
    EXPECT_EQ(triangles[1], Geom::IndexedTriangle(1, 3, 4));
    EXPECT_EQ(triangles[3], Geom::IndexedTriangle(2, 4, 5));

    vertices.clear();
    triangles.clear();
    // With ccw FALSE the corner order of each cell's triangles is reversed.
    mesh(HEADER + "Shape { geometry ElevationGrid { ccw FALSE xDimension 2 zDimension 2 height [ 0 0 0 0 ] } }");
    ASSERT_EQ(triangles.size(), 2u);
    EXPECT_EQ(triangles[0], Geom::IndexedTriangle(0, 1, 2));
    EXPECT_EQ(triangles[1], Geom::IndexedTriangle(1, 3, 2));

    vertices.clear();
    triangles.clear();
    // A single column has no cells, and in that case not even the vertices are added.
    mesh(HEADER + "Shape { geometry ElevationGrid { xDimension 1 zDimension 2 height [ 0 0 ] } }");
    EXPECT_TRUE(vertices.empty() && triangles.empty());
}

// Keeps only the message text of each entry it receives.
class CapturingDispatcher : public Debug::LogDispatcher {
public:
    void dispatchLog(const Debug::LogEntry& entry) override { messages.push_back(entry.message.str()); }
    std::vector<std::string> messages;
};

// A Switch is not meshed and is logged at DbgMsg. A Shape with an appearance but no geometry adds
// nothing and logs nothing.
TEST_F(MeshGenTest, SwitchAndOtherNodesAddNothing) {
    CapturingDispatcher log;
    Library::getLogManager()->registerLogDispatcher(Debug::DbgMsg, &log, false);
    mesh(HEADER + "Switch { whichChoice 0 choice Shape { geometry Box {} } } Shape { appearance Appearance {} }");
    EXPECT_TRUE(vertices.empty());
    EXPECT_EQ(log.messages, std::vector<std::string>{"skipping node: Switch"});
    // With DbgMsg turned off at the reporter, the second Switch reaches no dispatcher. The type is
    // turned back on so that later tests still log.
    Library::getLogReporter()->enableLogType(Debug::DbgMsg, false);
    mesh(HEADER + "Switch {}");
    EXPECT_EQ(log.messages.size(), 1u);
    Library::getLogReporter()->enableLogType(Debug::DbgMsg, true);
    // The dispatcher is a local, so it must be removed before it goes out of scope.
    Library::getLogManager()->removeLogDispatcher(Debug::DbgMsg, &log);
}

// Where the point p of a Box corner ends up, computed from the VRML composition
// written out step by step.
TEST_F(MeshGenTest, TransformComposition) {
    // Rotation of a quarter turn about z around the centre (1, 0, 0).
    mesh(HEADER +
         "Transform { center 1 0 0 rotation 0 0 2 1.57079632679 children "
         "Shape { geometry IndexedFaceSet { coord Coordinate { point [ 2 0 0, 1 0 0, 3 0 1 ] } coordIndex [ 0 1 2 ] } "
         "} }");
    expectNear(vertices[0], Vec3(1, 1, 0));
    expectNear(vertices[1], Vec3(1, 0, 0));
    expectNear(vertices[2], Vec3(1, 2, 1));

    // Scale 2 along the direction 45 degrees between x and y: (1, 0, 0) goes to (1.5, 0.5, 0).
    vertices.clear();
    // A single MF value may stand without brackets. (1, 0, 0) is turned -45° to (0.707, -0.707),
    // scaled to (1.414, -0.707), then turned back to (1.5, 0.5).
    mesh(HEADER +
         "Transform { scale 2 1 1 scaleOrientation 0 0 1 0.785398163397 children "
         "Shape { geometry IndexedFaceSet { coord Coordinate { point 1 0 0 } coordIndex 0 } } }");
    expectNear(vertices[0], Vec3(1.5f, 0.5f, 0));

    // Order: scale, then rotate, then translate; nested transforms apply the
    // inner one first. (1, 0, 0) -> scale 3 -> (3, 0, 0) -> 90 degrees about y ->
    // (0, 0, -3) -> translate (0, 5, 0) -> (0, 5, -3) -> outer translate (1, 0, 0).
    vertices.clear();
    mesh(
        HEADER +
        "Transform { translation 1 0 0 children Transform { translation 0 5 0 rotation 0 1 0 1.57079632679 "
        "scale 3 3 3 children Shape { geometry IndexedFaceSet { coord Coordinate { point 1 0 0 } coordIndex 0 } } } }");
    expectNear(vertices[0], Vec3(1, 5, -3));

    // A zero angle or a zero axis is no rotation.
    vertices.clear();
    // Exact equality is used here: both cases must leave the point untouched, not just close to
    // it.
    mesh(HEADER +
         "Transform { rotation 0 0 0 2 scaleOrientation 1 0 0 0 children "
         "Shape { geometry IndexedFaceSet { coord Coordinate { point 1 2 3 } coordIndex 0 } } }");
    EXPECT_EQ(vertices[0], Vec3(1, 2, 3));
}

TEST_F(MeshGenTest, AllocationFailureRestoresTheVectors) {
    // Big enough that the vectors' blocks come from the host, not from free-list chunks.
    std::string heights;
    for (int i = 0; i < 10000; ++i) heights += "1 ";
    // 10000 heights fill the 100 × 100 grid, giving 10000 vertices and 99 × 99 cells of two
    // triangles each.
    files.add("big.wrl", HEADER +
                             "Shape { geometry Box {} } Shape { geometry ElevationGrid { xDimension 100 "
                             "zDimension 100 height [ " +
                             heights + " ] } }");
    VRML2Parser parser;
    std::unique_ptr<SceneNode> scene(parser.parse("big.wrl", &files));
    Container::Vector<Vec3> v;
    Container::Vector<Geom::IndexedTriangle> t;
    // Each vector starts with one entry, so a failed createMesh has to leave them at exactly that
    // size.
    v.push_back(Vec3(1, 2, 3));
    t.emplace_back(0, 0, 0);
    unsigned int failures = 0;
    // Each run ends by cutting the vectors back to one entry and releasing their spare capacity,
    // so the next run has to allocate again.
    nuratest::forEachAllocationFailure(memory(), [&]() {
        try {
            MeshGen().createMesh(v, t, scene.get());
            EXPECT_EQ(v.size(), 1u + 8u + 10000u);
            // That is 1 + 12 + 19602 = 19615 triangles.
            EXPECT_EQ(t.size(), 1u + 12u + 2u * 99u * 99u);
            v.resize(1);
            t.resize(1);
        } catch (Exceptions::Exception* e) {
            delete e;
            ++failures;
            EXPECT_EQ(v.size(), 1u);
            EXPECT_EQ(t.size(), 1u);
        }
        v.shrink_to_fit();
        t.shrink_to_fit();
    });
    EXPECT_GT(failures, 0u);
    // A null scene adds nothing and throws nothing.
    MeshGen().createMesh(v, t, nullptr);
    EXPECT_EQ(v.size(), 1u);
}

TEST_F(MeshGenTest, WriterWritesTheHeader) {
    Memory::MemoryStream out("out", 64);
    {
        VRML2Writer writer;
        EXPECT_TRUE(writer.open(&out));
        EXPECT_TRUE(writer.isOpen());
        // close(false) releases the writer but leaves the stream open, as the next check shows.
        writer.close(false);
        EXPECT_FALSE(writer.isOpen());
    }
    EXPECT_FALSE(out.isClosed());
    std::string text(out.getLength(), '\0');
    out.seek(0, IO::Stream::SORIGIN_BEGIN);
    out.read(&text[0], text.size());
    // The header line is ended with a carriage return and a line feed.
    EXPECT_EQ(text, "#VRML V2.0 utf8\r\n");

    // The destructor closes a stream still held.
    {
        VRML2Writer writer;
        EXPECT_TRUE(writer.open(&out));
    }
    EXPECT_TRUE(out.isClosed());

    CapturingDispatcher log;
    Library::getLogManager()->registerLogDispatcher(Debug::Error, &log, false);
    std::string data = "x";
    // MemoryFileStream reports canWrite as false, so the writer has to refuse it.
    nuratest::MemoryFileStream readOnly("ro", &data);
    VRML2Writer writer;
    EXPECT_FALSE(writer.open(&readOnly));
    EXPECT_FALSE(writer.open(nullptr));
    EXPECT_FALSE(writer.isOpen());
    // The read-only stream and the null pointer each log the same error once.
    EXPECT_EQ(log.messages,
              (std::vector<std::string>{"Need write access on output stream", "Need write access on output stream"}));
    Library::getLogManager()->removeLogDispatcher(Debug::Error, &log);
}

}  // namespace
