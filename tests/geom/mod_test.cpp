// Plane and box cuts: what survives, where the new corners lie, that the winding of
// every piece matches its source and that areas add up.
#include <nura/common/exceptions/exception.h>
#include <nura/common/geom/mod.h>
#include <nura/common/math/vecops.h>

#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace NURA::Common;
using namespace NURA::Common::Math::VecOps;
using Math::Vec3;
using V3 = Vec3<float>;
using Tri = Geom::Triangle3D<float>;
using Tris = Container::Vector<Tri>;

namespace {

V3 areaVector(const Tri& t) { return cross(t[1] - t[0], t[2] - t[0]) * 0.5f; }

float totalArea(const Tris& pieces) {
    float sum = 0.0f;
    for (const Tri& t : pieces) sum += length(areaVector(t));
    return sum;
}

// Every non-degenerate piece faces the way its source faces.
void expectWindingKept(const Tris& pieces, const Tri& source) {
    const V3 n = areaVector(source);
    for (const Tri& t : pieces) {
        const V3 a = areaVector(t);
        if (length(a) > 1e-6f) {
            EXPECT_GT(dot(a, n), 0.0f);
        }
    }
}

void expectNear(const V3& a, const V3& b) {
    EXPECT_LE(length(a - b), 1e-6f) << "(" << a.x << ", " << a.y << ", " << a.z << ") vs (" << b.x << ", " << b.y
                                    << ", " << b.z << ")";
}

class GeomMod : public nuratest::LibraryTest {};

}  // namespace

TEST_F(GeomMod, PlaneCutKeepsAllNoneOrTheNormalSide) {
    const Tri t(V3(0, 0, 0), V3(2, 0, 0), V3(0, 2, 0));
    Tris out;
    Geom::Mod::CutTrianglePlane(out, t, V3(-1, 0, 0), V3(1, 0, 0));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], t[0]);
    EXPECT_EQ(out[0][2], t[2]);
    out.clear();
    Geom::Mod::CutTrianglePlane(out, t, V3(3, 0, 0), V3(1, 0, 0));
    EXPECT_TRUE(out.empty());

    // One corner kept (index 1): it stays in its slot, the others move onto the plane
    // along the edges towards them.
    Geom::Mod::CutTrianglePlane(out, t, V3(1, 0, 0), V3(1, 0, 0));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][1], V3(2, 0, 0));
    expectNear(out[0][0], V3(1, 0, 0));
    expectNear(out[0][2], V3(1, 1, 0));
    EXPECT_NEAR(totalArea(out), 0.5f, 1e-6f);

    // Two kept: the quad left over is split into two triangles, slots in place.
    out.clear();
    Geom::Mod::CutTrianglePlane(out, t, V3(1, 0, 0), V3(-1, 0, 0));
    ASSERT_EQ(out.size(), 2u);
    // Dropped corner k = 1; P1 lies on the edge towards corner 2, P2 towards corner 0.
    expectNear(out[0][1], V3(1, 1, 0));  // P1 in the dropped corner's slot
    EXPECT_EQ(out[0][2], t[2]);
    EXPECT_EQ(out[0][0], t[0]);
    expectNear(out[1][1], V3(1, 0, 0));  // P2
    expectNear(out[1][2], V3(1, 1, 0));  // P1
    EXPECT_EQ(out[1][0], t[0]);
    EXPECT_NEAR(totalArea(out), 1.5f, 1e-6f);
}

TEST_F(GeomMod, PlaneCutPreservesWindingForEveryCornerOrder) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
    for (int trial = 0; trial < 500; ++trial) {
        Tri t(V3(coord(rng), coord(rng), coord(rng)), V3(coord(rng), coord(rng), coord(rng)),
              V3(coord(rng), coord(rng), coord(rng)));
        const V3 n = normalized(V3(coord(rng), coord(rng), coord(rng)));
        const V3 p(coord(rng) * 0.5f, coord(rng) * 0.5f, coord(rng) * 0.5f);
        for (int rotation = 0; rotation < 3; ++rotation) {
            Tris kept, dropped;
            Geom::Mod::CutTrianglePlane(kept, t, p, n);
            Geom::Mod::CutTrianglePlane(dropped, t, p, -n);
            expectWindingKept(kept, t);
            expectWindingKept(dropped, t);
            for (const Tri& k : kept)
                for (int c = 0; c < 3; ++c) EXPECT_GE(dot(n, k[c] - p), -2e-4f);
            // The two sides make up the whole (the tolerance band is counted twice).
            EXPECT_NEAR(totalArea(kept) + totalArea(dropped), length(areaVector(t)), 1e-3f);
            t = Tri(t[1], t[2], t[0]);
        }
    }
}

TEST_F(GeomMod, PlaneCutToleranceBandBehindThePlane) {
    // A corner 5e-5 behind the plane counts as kept and stays where it is.
    const Tri t(V3(-5e-5f, 0, 0), V3(1, 0, 0), V3(0, 1, 0));
    Tris out;
    Geom::Mod::CutTrianglePlane(out, t, V3(0, 0, 0), V3(1, 0, 0));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], t[0]);

    // The only kept corner lies in the band and the others far behind: the piece
    // collapses onto that corner instead of reaching back to the dropped corners.
    const Tri behind(V3(-5e-5f, 0, 0), V3(-2, -1, 0), V3(-2, 1, 0));
    out.clear();
    Geom::Mod::CutTrianglePlane(out, behind, V3(0, 0, 0), V3(1, 0, 0));
    ASSERT_EQ(out.size(), 1u);
    for (int c = 0; c < 3; ++c) EXPECT_GE(out[0][c].x, -1e-4f);
    EXPECT_NEAR(totalArea(out), 0.0f, 1e-6f);

    // A long edge that crosses the plane at a shallow angle (|n . d| < EPS) still
    // gets its crossing point, not the dropped corner 2e-4 behind the plane.
    const Tri shallow(V3(0, 0, 0), V3(10, 0, -2e-4f), V3(0, 1, 0));
    out.clear();
    Geom::Mod::CutTrianglePlane(out, shallow, V3(0, 0, 0), V3(0, 0, 1));
    ASSERT_EQ(out.size(), 2u);
    for (const Tri& k : out)
        for (int c = 0; c < 3; ++c) EXPECT_GE(k[c].z, -1e-4f);
    expectWindingKept(out, shallow);
}

TEST_F(GeomMod, BoxCutOnEachAxisKeepsThePrismPart) {
    for (unsigned int axis = 0; axis < 3; ++axis) {
        // A triangle in the box plane, lifted along the dropped axis by a slope, that
        // covers the whole box: the result is the box itself (area 4 when projected).
        auto make = [axis](float a, float b) {
            const float h = 0.25f * a + 0.5f * b + 3.0f;  // height along the dropped axis
            return axis == 0 ? V3(h, a, b) : axis == 1 ? V3(a, h, b) : V3(a, b, h);
        };
        auto coords = [axis](const V3& p, float& a, float& b, float& h) {
            a = axis == 0 ? p.y : p.x;
            b = axis == 2 ? p.y : p.z;
            h = axis == 0 ? p.x : axis == 1 ? p.y : p.z;
        };
        const Tri t(make(-10, -10), make(10, -10), make(0, 10));
        Tris out;
        Geom::Mod::CutTriangleBBox2D(out, t, Geom::AABB2D<float>(-1, -1, 1, 1), axis);
        ASSERT_FALSE(out.empty());
        expectWindingKept(out, t);
        float projected = 0.0f;
        for (const Tri& k : out) {
            float a[3], b[3], h[3];
            for (int c = 0; c < 3; ++c) {
                coords(k[c], a[c], b[c], h[c]);
                EXPECT_GE(a[c], -1.0f - 1e-4f);
                EXPECT_LE(a[c], 1.0f + 1e-4f);
                EXPECT_GE(b[c], -1.0f - 1e-4f);
                EXPECT_LE(b[c], 1.0f + 1e-4f);
                EXPECT_NEAR(h[c], 0.25f * a[c] + 0.5f * b[c] + 3.0f, 1e-4f);  // still on the triangle
            }
            projected += 0.5f * std::fabs((a[1] - a[0]) * (b[2] - b[0]) - (a[2] - a[0]) * (b[1] - b[0]));
        }
        EXPECT_NEAR(projected, 4.0f, 1e-3f) << "axis " << axis;
    }
}

TEST_F(GeomMod, BoxCutRejectsAnUnknownAxis) {
    Tris out;
    try {
        Geom::Mod::CutTriangleBBox2D(out, Tri(), Geom::AABB2D<float>(0, 0, 1, 1), 3);
        FAIL() << "no exception";
    } catch (Exceptions::ArgumentOutOfRangeException* e) {
        EXPECT_EQ(e->getArgumentName(), "axis");
        delete e;
    }
}

TEST_F(GeomMod, MeshCutKeepsInsideTrianglesAndAddsVerticesForCutOnes) {
    Container::Vector<V3> vertices;
    vertices.push_back(V3(0.2f, 0.2f, 0));  // 0: inside triangle
    vertices.push_back(V3(0.8f, 0.2f, 0));
    vertices.push_back(V3(0.2f, 1.0f, 5));  // on the border: still inside
    vertices.push_back(V3(0.5f, 0.5f, 0));  // 3: straddles the right edge
    vertices.push_back(V3(1.5f, 0.5f, 0));
    vertices.push_back(V3(0.5f, 0.9f, 0));
    vertices.push_back(V3(5, 5, 0));  // 6: wholly outside
    vertices.push_back(V3(6, 5, 0));
    vertices.push_back(V3(5, 6, 0));
    const Container::Vector<V3> original = vertices;
    Container::Vector<Geom::IndexedTriangle> triangles;
    triangles.push_back(Geom::IndexedTriangle(6, 7, 8));
    triangles.push_back(Geom::IndexedTriangle(0, 1, 2));
    triangles.push_back(Geom::IndexedTriangle(3, 4, 5));

    Geom::Mod::CutTrianglesBBox2D(vertices, triangles, Geom::AABB2D<float>(0, 0, 1, 1), 2);
    // Old vertices stay as they were; the cut triangle became two pieces with three
    // fresh vertices each, after the kept triangle.
    ASSERT_EQ(vertices.size(), original.size() + 6);
    for (std::size_t i = 0; i < original.size(); ++i) EXPECT_EQ(vertices[i], original[i]);
    ASSERT_EQ(triangles.size(), 3u);
    EXPECT_EQ(triangles[0], Geom::IndexedTriangle(0, 1, 2));
    EXPECT_EQ(triangles[1], Geom::IndexedTriangle(9, 10, 11));
    EXPECT_EQ(triangles[2], Geom::IndexedTriangle(12, 13, 14));
    for (std::size_t i = 9; i < vertices.size(); ++i) EXPECT_LE(vertices[i].x, 1.0f + 1e-4f);

    // A whole mesh inside adds nothing.
    Geom::Mod::CutTrianglesBBox2D(vertices, triangles, Geom::AABB2D<float>(-10, -10, 10, 10), 2);
    EXPECT_EQ(vertices.size(), original.size() + 6);
    EXPECT_EQ(triangles.size(), 3u);
}

TEST_F(GeomMod, MeshCutWithBadIndexChangesNothing) {
    Container::Vector<V3> vertices(3, V3(5, 5, 5));
    Container::Vector<Geom::IndexedTriangle> triangles;
    triangles.push_back(Geom::IndexedTriangle(0, 1, 2));
    triangles.push_back(Geom::IndexedTriangle(0, 1, 3));
    try {
        Geom::Mod::CutTrianglesBBox2D(vertices, triangles, Geom::AABB2D<float>(0, 0, 1, 1), 2);
        FAIL() << "no exception";
    } catch (Exceptions::ArgumentOutOfRangeException* e) {
        delete e;
    }
    EXPECT_EQ(vertices.size(), 3u);
    EXPECT_EQ(triangles.size(), 2u);
}
