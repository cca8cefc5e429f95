// Differential check of the mesh extraction against Coin, an independent VRML 2.0
// reader: for scenes of nested Transforms (translation, rotation, scale with its
// orientation, centre), Boxes, IndexedFaceSets and ElevationGrids, the world-space
// bounding box and the total surface area must agree within 1e-4 (relative).
#include "memoryfilesystem.h"
#include "support/library_fixture.h"

#include <nura/common/parser/vrml2/meshgen.h>
#include <nura/common/parser/vrml2/parser.h>

#include <Inventor/SbLinear.h>
#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/SoPrimitiveVertex.h>
#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoShape.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace NURA::Common;
using VRML2Parser = NURA::Common::Parser::VRML2::Parser;

// Coin keeps objects of its type system for the life of the process; they are
// not ours to report in the sanitizer build.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libCoin\n";
}

namespace {

// Gathers the world-space bounding box, total area and triangle count of a mesh, filled the same
// way from both readers so the two results can be compared. The box starts at +inf/-inf so the
// first corner added sets both bounds.
struct Summary {
    double min[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    double max[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    double area = 0;
    std::size_t triangles = 0;

    // Widens the box by the three corners and adds half the length of the cross product of two
    // edges. For example, a=(0,0,0), b=(2,0,0), c=(0,1,0) give u=(2,0,0), w=(0,1,0) and n=(0,0,2),
    // so the area is 1. Only the length is used, so the winding does not matter and ccw FALSE
    // faces count the same as ccw TRUE.
    void add(const double a[3], const double b[3], const double c[3]) {
        for (const double* p : {a, b, c})
            for (int k = 0; k < 3; ++k) {
                min[k] = std::min(min[k], p[k]);
                max[k] = std::max(max[k], p[k]);
            }
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        area += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        ++triangles;
    }
    // Returns the largest side of the box. With no triangles every max-min is -inf, so the result
    // stays 0.
    double extent() const {
        double e = 0;
        for (int k = 0; k < 3; ++k) e = std::max(e, max[k] - min[k]);
        return e;
    }
};

// Coin calls this for each triangle during the traversal. Its points are in the shape's own space,
// so the current model matrix maps them to world space, translation included. data is the Summary
// registered in coinSummary.
void coinTriangle(void* data, SoCallbackAction* action, const SoPrimitiveVertex* v1, const SoPrimitiveVertex* v2,
                  const SoPrimitiveVertex* v3) {
    const SbMatrix& m = action->getModelMatrix();
    double p[3][3];
    const SoPrimitiveVertex* v[3] = {v1, v2, v3};
    for (int i = 0; i < 3; ++i) {
        SbVec3f world;
        m.multVecMatrix(v[i]->getPoint(), world);
        for (int k = 0; k < 3; ++k) p[i][k] = world[k];
    }
    static_cast<Summary*>(data)->add(p[0], p[1], p[2]);
}

// Parses the same text with Coin. If it cannot be read, a non-fatal failure is recorded and an
// empty Summary is returned; compare then stops at its triangle-count assertion.
Summary coinSummary(const std::string& text) {
    SoInput input;
    input.setBuffer(text.data(), text.size());
    SoSeparator* root = SoDB::readAll(&input);
    Summary s;
    if (!root) {
        ADD_FAILURE() << "Coin could not read the scene";
        return s;
    }
    // The root from readAll must be referenced before the action runs. unref afterwards releases
    // the whole graph.
    root->ref();
    SoCallbackAction action;
    // Registering on the SoShape base type makes the callback fire for every shape subclass: Box,
    // IndexedFaceSet, ElevationGrid and the rest.
    action.addTriangleCallback(SoShape::getClassTypeId(), coinTriangle, &s);
    action.apply(root);
    root->unref();
    return s;
}

class ReferenceTest : public nuratest::LibraryTest {
protected:
    // Coin's database must be initialised once before any SoInput or readAll use.
    static void SetUpTestSuite() { SoDB::init(); }

    // Stores the scene in the in-memory file system and parses it by name. MeshGen then fills a
    // vertex list and index triangles. The vertices are summed as given, with no transform applied
    // here, so they must already be in world space to match Coin.
    Summary ourSummary(const std::string& text, bool skipUnknown) {
        files.add("scene.wrl", text);
        VRML2Parser parser;
        parser.setSkipUnknownNodes(skipUnknown);
        parser.setLogSkippedNodes(false);
        std::unique_ptr<Parser::VRML2::SceneNode> scene(parser.parse("scene.wrl", &files));
        Container::Vector<Math::Vec3<float>> vertices;
        Container::Vector<Geom::IndexedTriangle> triangles;
        Parser::VRML2::MeshGen().createMesh(vertices, triangles, scene.get());
        Summary s;
        for (const Geom::IndexedTriangle& t : triangles) {
            double p[3][3];
            for (int i = 0; i < 3; ++i) {
                const Math::Vec3<float>& v = vertices[t[i]];
                p[i][0] = v.x;
                p[i][1] = v.y;
                p[i][2] = v.z;
            }
            s.add(p[0], p[1], p[2]);
        }
        return s;
    }

    // SCOPED_TRACE prints the scene text with any failure below. Both meshes must be non-empty,
    // and the ASSERTs return early otherwise.
    void compare(const std::string& text, bool skipUnknown = false) {
        SCOPED_TRACE(text);
        const Summary ours = ourSummary(text, skipUnknown);
        const Summary coin = coinSummary(text);
        ASSERT_GT(coin.triangles, 0u);
        ASSERT_GT(ours.triangles, 0u);
        // The box tolerance is relative to Coin's largest extent. For example, an extent of 10
        // gives 1e-3. The 1e-6 floor keeps a degenerate box from demanding an exact match.
        const double scale = std::max(coin.extent(), 1e-6);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(ours.min[k], coin.min[k], 1e-4 * scale) << "axis " << k;
            EXPECT_NEAR(ours.max[k], coin.max[k], 1e-4 * scale) << "axis " << k;
        }
        EXPECT_NEAR(ours.area, coin.area, 1e-4 * coin.area);
    }

    nuratest::MemoryFileSystem files;
};

// The header both readers need at the start of every scene.
const std::string HEADER = "#VRML V2.0 utf8\n";

TEST_F(ReferenceTest, HandWrittenScenes) {
    compare(HEADER + "Shape { geometry Box { size 2 3 4 } }");
    compare(HEADER +
            "Transform { translation 1 2 3 rotation 1 1 0 0.7 scale 2 0.5 1 children Shape { geometry Box {} } }");
    // center and scaleOrientation together exercise the full Transform composition order.
    compare(HEADER +
            "Transform { center 1 0 2 rotation 0 1 0 1.2 scaleOrientation 0 0 1 0.6 scale 3 1 0.5 "
            "translation -2 0 1 children [ Shape { geometry Box { size 1 1 1 } } ] }");
    compare(HEADER +
            "Transform { rotation 0 0 1 0.5 children Transform { translation 4 0 0 scale 2 2 2 children "
            "Transform { rotation 1 0 0 0.9 center 0 1 0 children Shape { geometry Box { size 0.5 1 2 } } } } }");
    // One quad and one triangle, each closed with -1.
    compare(HEADER +
            "Shape { geometry IndexedFaceSet { coord Coordinate { point [ 0 0 0, 2 0 0, 2 1 0, 0 1 0, 1 2 1 ] } "
            "coordIndex [ 0 1 2 3 -1 3 2 4 -1 ] } }");
    compare(HEADER +
            "Transform { scale 1 2 3 children Shape { geometry IndexedFaceSet { ccw FALSE coord Coordinate "
            "{ point [ 0 0 0, 1 0 0, 1 0 1, 0 0 1, 0.5 0 1.5 ] } coordIndex [ 0 1 2 4 3 -1 ] } } }");
    // xDimension 3 by zDimension 4 needs exactly 12 heights, as given.
    compare(HEADER +
            "Shape { geometry ElevationGrid { xDimension 3 zDimension 4 xSpacing 0.5 zSpacing 2 "
            "height [ 0 0 0, 1 1 1, 2 2 2, 0 0 0 ] } }");
    // B is drawn three times: once where it is defined, once under the Transform, and once under
    // the Group.
    compare(HEADER +
            "DEF B Shape { geometry Box { size 1 2 1 } } Transform { translation 5 5 5 rotation 0 1 1 2 "
            "children USE B } Group { children [ USE B ] }");
}

// Forms that exporters write: faces without a final -1, the other grouping
// nodes, and prototypes and routes (skipped here; an unused prototype and a
// route change nothing in the reference's mesh). An EXTERNPROTO is left out:
// the reference would fetch its file.
TEST_F(ReferenceTest, ScenesAsExportersWriteThem) {
    // The last face has no closing -1.
    const std::string faces =
        "geometry IndexedFaceSet { coord Coordinate { point [ 0 0 0, 2 0 0, 2 1 0, 0 1 0, 1 2 1 ] } "
        "coordIndex [ 0 1 2 3 -1 3 2 4 ] }";
    compare(HEADER + "Shape { " + faces + " }");
    // A single unterminated face whose fourth point lies off the plane of the other three.
    compare(HEADER +
            "Transform { rotation 0 1 0 0.5 children Shape { geometry IndexedFaceSet { coord Coordinate "
            "{ point [ 0 0 0, 1 0 0, 1 1 0, 0 1 1 ] } coordIndex [ 0 1 2 3 ] } } }");
    compare(HEADER + "Collision { collide FALSE children [ Transform { translation 1 2 3 children Shape { " + faces +
            " } } ] }");
    compare(HEADER +
            "Anchor { url \"next.wrl\" description \"door\" children Transform { scale 2 1 1 children "
            "Shape { geometry Box { size 1 2 3 } } } }");
    compare(HEADER +
            "Transform { translation 0 0 -4 children Billboard { axisOfRotation 0 1 0 children Shape { "
            "geometry Box { size 1 1 1 } } } } Shape { geometry Box { size 3 1 1 } }");
    compare(HEADER +
            "LOD { range [ 10 ] level [ Transform { translation 0 0 2 children Shape { geometry Box { size 1 2 1 } } "
            "} Shape { geometry Box { size 20 20 20 } } ] } Shape { geometry Box { size 1 1 1 } }");
    // The PROTO, TimeSensor and ROUTE pass true for skipUnknown so our parser skips them instead
    // of failing.
    compare(HEADER +
                "PROTO Door [ field SFVec3f size 1 1 1 ] { Shape { geometry Box { size IS size } } }\n"
                "DEF Mover Transform { translation 1 0 0 children [ Shape { " +
                faces +
                " } ] }\n"
                "DEF Clock TimeSensor { loop TRUE }\n"
                "ROUTE Clock.fraction_changed TO Mover.set_scale\n"
                "Collision { children [ Shape { geometry IndexedFaceSet { solid FALSE convex TRUE coord Coordinate "
                "{ point [ 0 0 0, 0 3 0, 0 3 3 ] } coordIndex [ 0 1 2 ] } } ] }\n",
            true);
}

// Random scenes: nested transforms of every kind over the three geometries.
std::string randomScene(std::mt19937& rng) {
    // unit gives coordinates and heights in [-1,1). positive keeps sizes, scales, spacings and
    // radii in [0.3,2.5), well away from zero. pick is a percentage roll.
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> positive(0.3, 2.5);
    std::uniform_int_distribution<int> pick(0, 99);
    std::ostringstream out;
    // Numbers are written with nine significant digits.
    out.precision(9);
    out << HEADER;
    auto vec = [&](double scale) {
        std::ostringstream v;
        v.precision(9);
        v << unit(rng) * scale << ' ' << unit(rng) * scale << ' ' << unit(rng) * scale;
        return v.str();
    };
    auto rotation = [&]() {
        std::ostringstream v;
        v.precision(9);
        // The axis's third component lies in [0.5,2.5), so the axis is never zero. The angle lies
        // in [-3,3) radians.
        v << unit(rng) << ' ' << unit(rng) << ' ' << unit(rng) + 1.5 << ' ' << unit(rng) * 3.0;
        return v.str();
    };
    // Held in a std::function so the lambda can call itself. Each call writes one node.
    std::function<void(int)> node = [&](int depth) {
        const int choice = pick(rng);
        // A Transform is chosen with 45% odds only above depth 3, so nesting stops at three
        // Transforms. At depth 3 choices 0-64 all give a Box: 65% there, against 20% higher up.
        // IndexedFaceSet takes 65-84 and ElevationGrid 85-99.
        if (depth < 3 && choice < 45) {
            out << "Transform {";
            if (pick(rng) < 70) out << " translation " << vec(5);
            if (pick(rng) < 60) out << " rotation " << rotation();
            if (pick(rng) < 50) out << " scale " << positive(rng) << ' ' << positive(rng) << ' ' << positive(rng);
            if (pick(rng) < 40) out << " scaleOrientation " << rotation();
            if (pick(rng) < 40) out << " center " << vec(2);
            out << " children [\n";
            // Each Transform gets 1 to 3 children.
            const int n = 1 + pick(rng) % 3;
            for (int i = 0; i < n; ++i) node(depth + 1);
            out << "] }\n";
        } else if (choice < 65) {
            out << "Shape { geometry Box { size " << positive(rng) << ' ' << positive(rng) << ' ' << positive(rng)
                << " } }\n";
        } else if (choice < 85) {
            // A convex polygon (a regular n-gon in a tilted plane) and a triangle.
            const int n = 3 + pick(rng) % 8;
            // r is the n-gon's radius.
            const double r = positive(rng);
            // The point (r cos a, r sin a * tilt, r sin a) satisfies y = tilt*z, so the regular
            // n-gon lies in a plane through the origin and stays convex.
            const double tilt = unit(rng);
            out << "Shape { geometry IndexedFaceSet { ccw " << (pick(rng) < 50 ? "TRUE" : "FALSE")
                << " coord Coordinate { point [";
            for (int i = 0; i < n; ++i) {
                const double a = 2 * M_PI * i / n;
                out << ' ' << r * std::cos(a) << ' ' << r * std::sin(a) * tilt << ' ' << r * std::sin(a) << ',';
            }
            // The extra point (0,3,0) gets index n and is used only by the second face.
            out << " 0 3 0 ] } coordIndex [";
            for (int i = 0; i < n; ++i) out << ' ' << i;
            // The second face is the triangle of points 0, 1 and the extra point n.
            out << " -1 0 1 " << n << " -1 ] } }\n";
        } else {
            // Each grid side has 2 to 7 posts, and nx*nz heights follow.
            const int nx = 2 + pick(rng) % 6, nz = 2 + pick(rng) % 6;
            out << "Shape { geometry ElevationGrid { xDimension " << nx << " zDimension " << nz << " xSpacing "
                << positive(rng) << " zSpacing " << positive(rng) << " height [";
            for (int i = 0; i < nx * nz; ++i) out << ' ' << unit(rng);
            out << " ] } }\n";
        }
    };
    // One to four top-level nodes per scene.
    const int roots = 1 + pick(rng) % 4;
    for (int i = 0; i < roots; ++i) node(0);
    return out.str();
}

TEST_F(ReferenceTest, RandomScenes) {
    // The fixed seed produces the same 60 scenes on every run, so a failing scene can be
    // reproduced.
    std::mt19937 rng(20261208);
    for (int i = 0; i < 60; ++i) compare(randomScene(rng));
}

}  // namespace
