// Distances, plane frames, vertex normals and polygon triangulation.
#include <nura/common/exceptions/exception.h>
#include <nura/common/geom/utility.h>
#include <nura/common/math/vecops.h>

#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

using namespace NURA::Common;
using namespace NURA::Common::Math::VecOps;
using Math::Vec2;
using Math::Vec3;
using V2 = Vec2<float>;
using V3 = Vec3<float>;
namespace U = Geom::Utility;

// The segment runs along x from 0 to 10, so each probe differs in one coordinate: 0.005 lies
// inside the 0.01 tolerance and 0.02 outside, across the line and past either end.
TEST(GeomUtility, PointOnLineHonoursTheToleranceOnEverySide) {
    const V2 a(0, 0), b(10, 0);
    const float tol = 0.01f;
    EXPECT_TRUE(U::IsPointOnLine2D(a, b, V2(5, 0), tol));
    EXPECT_TRUE(U::IsPointOnLine2D(a, b, V2(5, 0.005f), tol));
    EXPECT_FALSE(U::IsPointOnLine2D(a, b, V2(5, -0.02f), tol));
    EXPECT_TRUE(U::IsPointOnLine2D(a, b, V2(10.005f, 0), tol));  // past the end, within tolerance
    EXPECT_FALSE(U::IsPointOnLine2D(a, b, V2(10.02f, 0), tol));
    EXPECT_TRUE(U::IsPointOnLine2D(a, b, V2(-0.005f, 0), tol));
    EXPECT_FALSE(U::IsPointOnLine2D(a, b, V2(-0.02f, 0), tol));
    // A zero-length segment is its start point (no division by zero).
    EXPECT_TRUE(U::IsPointOnLine2D(V2(1, 1), V2(1, 1), V2(1.005f, 1), tol));
    EXPECT_FALSE(U::IsPointOnLine2D(V2(1, 1), V2(1, 1), V2(1.02f, 1), tol));
}

// Distances clamp to the segment: (-3, 4) falls before the start, so it is measured to (0, 0),
// giving sqrt(9 + 16) = 5; (7, -4) lies 3 past (4, 0), also 5.
TEST(GeomUtility, SegmentDistancesUseTheNearestPart) {
    EXPECT_FLOAT_EQ(U::DistancePointToLine2D(V2(0, 0), V2(4, 0), V2(2, 3)), 3.0f);
    EXPECT_FLOAT_EQ(U::DistancePointToLine2D(V2(0, 0), V2(4, 0), V2(-3, 4)), 5.0f);  // before the start
    EXPECT_FLOAT_EQ(U::DistancePointToLine2D(V2(0, 0), V2(4, 0), V2(7, -4)), 5.0f);  // after the end
    EXPECT_FLOAT_EQ(U::DistancePointToLine2D(V2(1, 1), V2(1, 1), V2(4, 5)), 5.0f);   // zero length

    V3 closest;
    // The second point bounds the result as well: (3, 0, 8) clamps to (0, 0, 4), giving sqrt(9 +
    // 16) = 5, and the closest point is written each time.
    EXPECT_FLOAT_EQ(U::DistancePointToRay3D(closest, V3(0, 0, 0), V3(0, 0, 4), V3(0, 3, 2)), 3.0f);
    EXPECT_EQ(closest, V3(0, 0, 2));
    EXPECT_FLOAT_EQ(U::DistancePointToRay3D(closest, V3(0, 0, 0), V3(0, 0, 4), V3(0, 3, -4)), 5.0f);
    EXPECT_EQ(closest, V3(0, 0, 0));
    EXPECT_FLOAT_EQ(U::DistancePointToRay3D(closest, V3(0, 0, 0), V3(0, 0, 4), V3(3, 0, 8)), 5.0f);
    EXPECT_EQ(closest, V3(0, 0, 4));
    // With both points equal, the distance is measured to that single point.
    EXPECT_FLOAT_EQ(U::DistancePointToRay3D(closest, V3(1, 1, 1), V3(1, 1, 1), V3(1, 1, 3)), 2.0f);
    EXPECT_EQ(closest, V3(1, 1, 1));
}

TEST(GeomUtility, RayPlaneKeepsTheNearestHit) {
    // t is the nearest hit so far; a plane counts only when it is hit nearer than t, and then t is
    // lowered.
    float t = 100.0f;
    const V3 origin(0, 0, 0), dir(0, 0, 1);
    EXPECT_TRUE(U::IntersectRayPlane(t, origin, dir, V3(0, 0, 7), V3(0, 0, 1)));
    EXPECT_FLOAT_EQ(t, 7.0f);
    // The plane at 9 is hit, but farther than 7, so the result is false and t is kept.
    EXPECT_FALSE(U::IntersectRayPlane(t, origin, dir, V3(0, 0, 9), V3(0, 0, -1)));  // farther: ignored
    EXPECT_FLOAT_EQ(t, 7.0f);
    EXPECT_TRUE(U::IntersectRayPlane(t, origin, dir, V3(0, 0, 3), V3(0, 0, -1)));
    EXPECT_FLOAT_EQ(t, 3.0f);
    // A plane at negative t lies behind the origin and is rejected.
    EXPECT_FALSE(U::IntersectRayPlane(t, origin, dir, V3(0, 0, -1), V3(0, 0, 1)));  // behind
    EXPECT_FALSE(U::IntersectRayPlane(t, origin, dir, V3(5, 0, 0), V3(1, 0, 0)));   // parallel
    EXPECT_FLOAT_EQ(t, 3.0f);
}

TEST(GeomUtility, PlaneFramesAreOrthonormalAndFollowTheAxisRule) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
    for (int trial = 0; trial < 200; ++trial) {
        V3 n(coord(rng), coord(rng), coord(rng));
        // The first three trials use axis-aligned normals of unequal lengths, so each component
        // takes its turn as the largest.
        if (trial < 3) n = V3(trial == 0 ? 2.0f : 0.0f, trial == 1 ? -3.0f : 0.0f, trial == 2 ? 0.5f : 0.0f);
        V3 first, second;
        U::GetPlaneCoordSystem(first, second, n);
        EXPECT_NEAR(length(first), 1.0f, 1e-5f);
        EXPECT_NEAR(length(second), 1.0f, 1e-5f);
        EXPECT_NEAR(dot(first, second), 0.0f, 1e-5f);
        EXPECT_NEAR(dot(first, n), 0.0f, 1e-5f);
        EXPECT_NEAR(dot(second, n), 0.0f, 1e-5f);
        // (first, second, n) is left-handed.
        EXPECT_LT(dot(cross(first, second), n), 0.0f);
    }
    // Ties keep the earlier component: x wins over y, so e is the y axis and the
    // second axis is n x y.
    V3 first, second;
    U::GetPlaneCoordSystem(first, second, V3(1, 1, 0));
    EXPECT_EQ(second, V3(0, 0, 1));
    // A zero normal yields two zero axes.
    U::GetPlaneCoordSystem(first, second, V3(0, 0, 0));
    EXPECT_EQ(first, V3(0, 0, 0));
    EXPECT_EQ(second, V3(0, 0, 0));
}

namespace {
class GeomUtilityLib : public nuratest::LibraryTest {};
}  // namespace

TEST_F(GeomUtilityLib, MeshNormalsWeighFacesEquallyAndFollowTheWinding) {
    Container::Vector<V3> vertices;
    vertices.push_back(V3(0, 0, 0));     // 0: shared by a large floor and a small wall
    vertices.push_back(V3(10, 0, 0));    // 1
    vertices.push_back(V3(0, 10, 0));    // 2
    vertices.push_back(V3(0, 0.1f, 0));  // 3
    vertices.push_back(V3(0, 0, 0.1f));  // 4
    vertices.push_back(V3(7, 7, 7));     // 5: unused
    Container::Vector<Geom::IndexedTriangle> triangles;
    triangles.push_back(Geom::IndexedTriangle(0, 1, 2));  // normal +z, area 50
    triangles.push_back(Geom::IndexedTriangle(0, 3, 4));  // normal +x, area 0.005
    // The two stale entries are replaced: the call sizes normals to the vertex count and
    // overwrites every entry.
    Container::Vector<V3> normals(2, V3(9, 9, 9));
    U::ComputeMeshNormals(normals, vertices, triangles);
    ASSERT_EQ(normals.size(), vertices.size());
    // Vertex 0 touches the +z floor and the +x wall; weighting faces equally gives (0, 0, 1) + (1,
    // 0, 0) normalized to (h, 0, h) with h = sqrt(0.5), although the areas are 50 and 0.005.
    const float h = std::sqrt(0.5f);
    EXPECT_NEAR(normals[0].x, h, 1e-6f);
    EXPECT_NEAR(normals[0].y, 0.0f, 1e-6f);
    EXPECT_NEAR(normals[0].z, h, 1e-6f);
    EXPECT_EQ(normals[1], V3(0, 0, 1));
    EXPECT_EQ(normals[4], V3(1, 0, 0));
    // No triangle references vertex 5, so its normal is zero.
    EXPECT_EQ(normals[5], V3(0, 0, 0));

    // Reversed winding flips the normals.
    triangles[0] = Geom::IndexedTriangle(0, 2, 1);
    U::ComputeMeshNormals(normals, vertices, triangles);
    EXPECT_EQ(normals[1], V3(0, 0, -1));

    // Index 6 is past the six vertices 0 to 5.
    triangles.push_back(Geom::IndexedTriangle(0, 1, 6));
    try {
        U::ComputeMeshNormals(normals, vertices, triangles);
        FAIL() << "no exception";
    } catch (Exceptions::ArgumentOutOfRangeException* e) {
        delete e;
    }
}

namespace {
// Half the 2D cross product of the edges in the xy plane, positive when a, b, c run
// counter-clockwise.
float signedAreaXY(const Container::Vector<V3>& v, unsigned int a, unsigned int b, unsigned int c) {
    return 0.5f * cross(V2(v[b].x - v[a].x, v[b].y - v[a].y), V2(v[c].x - v[a].x, v[c].y - v[a].y));
}
}  // namespace

TEST_F(GeomUtilityLib, TriangulationOfAQuadPicksTheShorterDiagonal) {
    Container::Vector<V3> vertices(10, V3(0, 0, 0));
    // A kite: the diagonal 3-4 (length 1) is much shorter than 7-9 (length 4).
    vertices[7] = V3(0, 0, 0);
    vertices[3] = V3(2, -0.5f, 0);
    vertices[9] = V3(4, 0, 0);
    vertices[4] = V3(2, 0.5f, 0);
    Container::Vector<unsigned int> polygon;
    for (unsigned int i : {7u, 3u, 9u, 4u}) polygon.push_back(i);
    Container::Vector<unsigned int> out;
    out.push_back(42);  // appended to, not replaced
    U::TriangulatePolygon(out, polygon, vertices);
    // The split along 3-4 gives the triangles (7, 3, 4) and (3, 9, 4) after the 42 that was
    // already there.
    const unsigned int expected[] = {42, 7, 3, 4, 3, 9, 4};
    ASSERT_EQ(out.size(), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], expected[i]) << i;

    // A square: both diagonals tie and the first split wins; the first triangle
    // holds the first and last vertex of the list.
    vertices[3] = V3(1, 0, 0);
    vertices[9] = V3(1, 1, 0);
    vertices[4] = V3(0, 1, 0);
    out.clear();
    U::TriangulatePolygon(out, polygon, vertices);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], 7u);
    EXPECT_EQ(out[2], 4u);

    // Fewer than three indices: nothing.
    polygon.resize(2);
    out.clear();
    U::TriangulatePolygon(out, polygon, vertices);
    EXPECT_TRUE(out.empty());
}

TEST_F(GeomUtilityLib, TriangulationOfConvexPolygonsCoversThemWithTheirWinding) {
    for (unsigned int n = 3; n <= 24; ++n) {
        Container::Vector<V3> vertices;
        Container::Vector<unsigned int> polygon;
        for (unsigned int i = 0; i < n; ++i) {
            // Points on an ellipse with radii 3 and 2 at z = 1; the reversed index list runs
            // clockwise, so area comes out negative.
            const float a = 6.2831853f * i / n;
            vertices.push_back(V3(3.0f * std::cos(a), 2.0f * std::sin(a), 1.0f));
            polygon.push_back(n - 1 - i);  // clockwise list
        }
        float area = 0.0f;
        // A fan over the list gives the signed polygon area to compare against.
        for (unsigned int i = 1; i + 1 < n; ++i) area += signedAreaXY(vertices, polygon[0], polygon[i], polygon[i + 1]);
        Container::Vector<unsigned int> out;
        U::TriangulatePolygon(out, polygon, vertices);
        // An n-gon yields n - 2 triangles of three indices each.
        ASSERT_EQ(out.size(), 3u * (n - 2));
        float sum = 0.0f;
        for (std::size_t k = 0; k < out.size(); k += 3) {
            const float s = signedAreaXY(vertices, out[k], out[k + 1], out[k + 2]);
            // Dividing by area checks for the same sign whichever way the list winds.
            EXPECT_GT(s / area, 0.0f) << "n " << n;  // same winding as the polygon
            sum += s;
        }
        EXPECT_NEAR(sum, area, 1e-4f * std::fabs(area)) << "n " << n;
        EXPECT_TRUE(out[0] == polygon[0] && out[2] == polygon[n - 1]);
    }
}

using nuratest::FailingAllocator;

TEST_F(GeomUtilityLib, TriangulationReportsRefusedScratchAndLeavesTheOutputAlone) {
    Container::Vector<V3> vertices;
    Container::Vector<unsigned int> polygon;
    for (unsigned int i = 0; i < 12; ++i) {
        vertices.push_back(V3(std::cos(0.5f * i), std::sin(0.5f * i), 0));
        polygon.push_back(i);
    }
    // The raw pointer steers failAt and reads the counters while the shared pointer owns the
    // allocator.
    FailingAllocator* raw = new FailingAllocator();
    SharedPtr<Memory::Allocator> allocator(raw);
    int failures = 0;
    // Refuses the n-th allocation for n = 1, 2, ... until a run completes; each refused run must
    // leave only the 5 in out and free every scratch block.
    for (int n = 1;; ++n) {
        {
            Container::Vector<unsigned int> out{Memory::STLAllocator<unsigned int>(allocator)};
            // With room for 64 entries, appending to out needs no further allocation during the
            // call.
            out.reserve(64);
            out.push_back(5);
            // Resetting calls makes failAt count from the start of this triangulation.
            raw->calls = 0;
            raw->failAt = n;
            bool threw = false;
            try {
                U::TriangulatePolygon(out, polygon, vertices);
            } catch (Memory::OutOfMemoryException* e) {
                threw = true;
                delete e;
            }
            raw->failAt = 0;
            if (!threw) {
                // A 12-gon gives 10 triangles, so 30 indices follow the 5.
                EXPECT_EQ(out.size(), 1u + 30u);
                break;
            }
            ++failures;
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], 5u);
        }
        // Once out has been destroyed, no block of the failing allocator may remain live.
        EXPECT_EQ(raw->live, 0);
    }
    EXPECT_GE(failures, 3);  // two tables, the result and the stack
    EXPECT_EQ(raw->live, 0);

    // Index 12 is past the 12 vertices, and the throw leaves out empty.
    polygon.push_back(12);
    Container::Vector<unsigned int> out;
    try {
        U::TriangulatePolygon(out, polygon, vertices);
        FAIL() << "no exception";
    } catch (Exceptions::ArgumentOutOfRangeException* e) {
        delete e;
    }
    EXPECT_TRUE(out.empty());
}
