// Overlap tests at their borders: inclusive ends, tolerance bands, parallel cases.
#include <nura/common/geom/intersect.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <random>

using namespace NURA::Common;
using Math::Vec2;
using Math::Vec3;
using V2 = Vec2<float>;
using V3 = Vec3<float>;

TEST(LineLine, CrossingTouchingAndMissingSegments) {
    float ua = -7, ub = -7;
    EXPECT_TRUE(Geom::Intersect::LineLine(ua, ub, V2(0, 0), V2(2, 2), V2(0, 2), V2(2, 0)));
    EXPECT_FLOAT_EQ(ua, 0.5f);
    EXPECT_FLOAT_EQ(ub, 0.5f);

    // End of a on the middle of b: parameters 1 and 0.5 are inside (ends included).
    EXPECT_TRUE(Geom::Intersect::LineLine(ua, ub, V2(0, 0), V2(1, 0), V2(1, -1), V2(1, 1)));
    EXPECT_FLOAT_EQ(ua, 1.0f);
    EXPECT_FLOAT_EQ(ub, 0.5f);

    // Just beyond the end: false, but the parameters are still written.
    EXPECT_FALSE(Geom::Intersect::LineLine(ua, ub, V2(0, 0), V2(1, 0), V2(1.001f, -1), V2(1.001f, 1)));
    EXPECT_NEAR(ua, 1.001f, 1e-6f);
    EXPECT_FLOAT_EQ(ub, 0.5f);
    EXPECT_FALSE(Geom::Intersect::LineLine(V2(0, 0), V2(1, 0), V2(1.001f, -1), V2(1.001f, 1)));
}

TEST(LineLine, ParallelAndCollinearSegmentsNeverCrossAndKeepOutputs) {
    float ua = -7, ub = -7;
    EXPECT_FALSE(Geom::Intersect::LineLine(ua, ub, V2(0, 0), V2(2, 0), V2(1, 0), V2(3, 0)));  // overlapping
    EXPECT_FALSE(Geom::Intersect::LineLine(ua, ub, V2(0, 0), V2(2, 0), V2(0, 1), V2(2, 1)));
    EXPECT_EQ(ua, -7.0f);
    EXPECT_EQ(ub, -7.0f);
    // The parallel test is absolute: tiny segments whose cross product is below
    // 1e-4 count as parallel even when they cross at right angles.
    EXPECT_FALSE(Geom::Intersect::LineLine(V2(0, 0), V2(0.005f, 0), V2(0.0025f, -0.005f), V2(0.0025f, 0.005f)));
    EXPECT_TRUE(Geom::Intersect::LineLine(V2(0, 0), V2(0.02f, 0), V2(0.01f, -0.01f), V2(0.01f, 0.01f)));
}

TEST(LineRay, ToleranceBandsOfBothPrecisions) {
    float t = 0;
    EXPECT_TRUE(Geom::Intersect::LineRay(t, V2(0, 0), V2(1, 0), V2(2, -1), V2(2, 1)));
    EXPECT_FLOAT_EQ(t, 2.0f);
    // Pointing away: t is written and negative.
    EXPECT_FALSE(Geom::Intersect::LineRay(t, V2(3, 0), V2(1, 0), V2(2, -1), V2(2, 1)));
    EXPECT_FLOAT_EQ(t, -1.0f);
    // An origin 5e-5 past the segment still hits in single precision (t >= -EPS) ...
    EXPECT_TRUE(Geom::Intersect::LineRay(t, V2(2.00005f, 0), V2(1, 0), V2(2, -1), V2(2, 1)));
    EXPECT_LT(t, 0.0f);
    // ... but not in double precision, which wants t >= 0.
    double td = 0;
    EXPECT_FALSE(Geom::Intersect::LineRay(td, Vec2<double>(2.00005, 0), Vec2<double>(1, 0), Vec2<double>(2, -1),
                                          Vec2<double>(2, 1)));
    EXPECT_TRUE(
        Geom::Intersect::LineRay(td, Vec2<double>(2, 0), Vec2<double>(1, 0), Vec2<double>(2, -1), Vec2<double>(2, 1)));
    EXPECT_EQ(td, 0.0);

    // The segment parameter may stray 1e-4 outside [0, 1].
    EXPECT_TRUE(Geom::Intersect::LineRay(t, V2(0, 0), V2(1, 0), V2(2, 0.00005f), V2(2, 1)));
    EXPECT_FALSE(Geom::Intersect::LineRay(t, V2(0, 0), V2(1, 0), V2(2, 0.0005f), V2(2, 1)));
    EXPECT_TRUE(Geom::Intersect::LineRay(td, Vec2<double>(0, 0), Vec2<double>(1, 0), Vec2<double>(2, -1),
                                         Vec2<double>(2, -0.00005)));
    EXPECT_FALSE(Geom::Intersect::LineRay(td, Vec2<double>(0, 0), Vec2<double>(1, 0), Vec2<double>(2, -1),
                                          Vec2<double>(2, -0.0005)));

    // Parallel, even along the segment itself.
    EXPECT_FALSE(Geom::Intersect::LineRay(t, V2(0, 0), V2(1, 0), V2(1, 0), V2(3, 0)));
    EXPECT_FALSE(
        Geom::Intersect::LineRay(td, Vec2<double>(0, 0), Vec2<double>(1, 0), Vec2<double>(1, 0), Vec2<double>(3, 0)));
}

TEST(RayPlane, WholeLineCountsAndInPlaneLineLeavesThePointUnset) {
    V3 p;
    const V3 u(1, 0, 0), v(0, 1, 0), origin(0, 0, 1);
    EXPECT_TRUE(Geom::Intersect::RayPlane(p, V3(3, 4, -2), V3(0, 0, 2), origin, u, v));
    EXPECT_EQ(p, V3(3, 4, 1));
    // No sign test: a plane behind the origin is hit as well.
    EXPECT_TRUE(Geom::Intersect::RayPlane(p, V3(3, 4, -2), V3(0, 0, -1), origin, u, v));
    EXPECT_EQ(p, V3(3, 4, 1));
    // A line inside the plane: true, point stays at FLT_MAX.
    EXPECT_TRUE(Geom::Intersect::RayPlane(p, V3(5, 5, 1), V3(1, 1, 0), origin, u, v));
    EXPECT_EQ(p, V3(FLT_MAX, FLT_MAX, FLT_MAX));
    // Parallel above it: false.
    p = V3(0, 0, 0);
    EXPECT_FALSE(Geom::Intersect::RayPlane(p, V3(5, 5, 2), V3(1, 1, 0), origin, u, v));
    EXPECT_EQ(p, V3(FLT_MAX, FLT_MAX, FLT_MAX));
    // Degenerate plane (u parallel to v).
    EXPECT_FALSE(Geom::Intersect::RayPlane(p, V3(0, 0, 0), V3(0, 0, 1), origin, u, V3(2, 0, 0)));
}

TEST(LinePlane, SegmentEndsAreIncludedExactly) {
    V3 p(-1, -1, -1);
    const V3 plane(0, 0, 1), n(0, 0, 1);
    EXPECT_TRUE(Geom::Intersect::LinePlane(p, V3(0, 0, 0), V3(0, 0, 2), plane, n));
    EXPECT_EQ(p, V3(0, 0, 1));
    EXPECT_TRUE(Geom::Intersect::LinePlane(p, V3(1, 2, 0), V3(1, 2, 1), plane, n));  // touches at its end
    EXPECT_EQ(p, V3(1, 2, 1));
    EXPECT_TRUE(Geom::Intersect::LinePlane(p, V3(1, 2, 1), V3(1, 2, 3), plane, n));  // starts on the plane
    EXPECT_EQ(p, V3(1, 2, 1));
    p = V3(-1, -1, -1);
    EXPECT_FALSE(Geom::Intersect::LinePlane(p, V3(0, 0, 0), V3(0, 0, 1.0f - 1e-6f), plane, n));  // 1e-6 short
    EXPECT_FALSE(Geom::Intersect::LinePlane(p, V3(0, 0, 1.1f), V3(0, 0, 3), plane, n));          // wholly above
    EXPECT_FALSE(Geom::Intersect::LinePlane(p, V3(0, 0, 1), V3(5, 0, 1), plane, n));             // in the plane
    EXPECT_FALSE(Geom::Intersect::LinePlane(p, V3(0, 0, 1), V3(0, 0, 1), plane, n));             // zero length
    EXPECT_EQ(p, V3(-1, -1, -1));
}

TEST(AABBCircleIntersect, EdgesCornersAndInside) {
    const Geom::AABB2D<float> box(0, 0, 1, 1);
    EXPECT_TRUE(Geom::Intersect::AABBCircleIntersect(box, V2(0.3f, 0.6f), 0.0f));  // centre inside
    EXPECT_TRUE(Geom::Intersect::AABBCircleIntersect(box, V2(1.5f, 0.5f), 0.5f));  // touches the right edge
    EXPECT_FALSE(Geom::Intersect::AABBCircleIntersect(box, V2(1.5f, 0.5f), 0.49f));
    EXPECT_TRUE(Geom::Intersect::AABBCircleIntersect(box, V2(0.5f, -0.25f), 0.25f));  // below, touching
    // Beyond a corner the Euclidean distance decides, not the per-axis one.
    EXPECT_FALSE(Geom::Intersect::AABBCircleIntersect(box, V2(1.5f, 1.5f), 0.70f));
    EXPECT_TRUE(Geom::Intersect::AABBCircleIntersect(box, V2(1.5f, 1.5f), 0.71f));
    EXPECT_FALSE(Geom::Intersect::AABBCircleIntersect(box, V2(-0.5f, 1.5f), 0.70f));
    EXPECT_TRUE(Geom::Intersect::AABBCircleIntersect(box, V2(-0.5f, 1.5f), 0.71f));
}

TEST(TriangleCube, EveryKindOfSeparatingAxis) {
    const V3 c(0, 0, 0);
    // Inside, enclosing-plane, far away.
    EXPECT_TRUE(Geom::Intersect::TriangleCube(V3(-0.1f, 0, 0), V3(0.1f, 0, 0), V3(0, 0.1f, 0), c, 1.0f));
    EXPECT_TRUE(Geom::Intersect::TriangleCube(V3(-10, -10, 0), V3(10, -10, 0), V3(0, 10, 0), c, 1.0f));
    EXPECT_FALSE(Geom::Intersect::TriangleCube(V3(5, 5, 5), V3(6, 5, 5), V3(5, 6, 5), c, 1.0f));
    // Face normal: a triangle lying in the face plane touches; 1e-3 beyond misses.
    EXPECT_TRUE(Geom::Intersect::TriangleCube(V3(-1, -1, 0.5f), V3(1, -1, 0.5f), V3(0, 1, 0.5f), c, 1.0f));
    EXPECT_FALSE(Geom::Intersect::TriangleCube(V3(-1, -1, 0.501f), V3(1, -1, 0.501f), V3(0, 1, 0.501f), c, 1.0f));
    // Only the triangle's own plane separates: a tilted triangle near a corner.
    EXPECT_FALSE(Geom::Intersect::TriangleCube(V3(2, 0, 0), V3(0, 2, 0), V3(0, 0, 2), c, 1.0f));  // x+y+z = 2
    EXPECT_TRUE(Geom::Intersect::TriangleCube(V3(1.4f, 0, 0), V3(0, 1.4f, 0), V3(0, 0, 1.4f), c, 1.0f));
    // Only an edge-cross-axis separates: in the plane z = 0 and overlapping the cube's
    // x and y ranges, but wholly on the far side of x + y = 1.2.
    EXPECT_FALSE(Geom::Intersect::TriangleCube(V3(1.0f, 0.2f, 0), V3(0.2f, 1.0f, 0), V3(2, 2, 0), c, 1.0f));
    EXPECT_FALSE(Geom::Intersect::TriangleCube(Vec3<double>(1.0, 0.2, 0), Vec3<double>(0.2, 1.0, 0),
                                               Vec3<double>(2, 2, 0), Vec3<double>(0, 0, 0), 1.0));
    EXPECT_TRUE(Geom::Intersect::TriangleCube(V3(0.4f, 0.2f, 0), V3(0.2f, 0.4f, 0), V3(2, 2, 0), c, 1.0f));
    // The cube centre is honoured.
    EXPECT_FALSE(Geom::Intersect::TriangleCube(V3(5, 5, 5), V3(6, 5, 5), V3(5, 6, 5), V3(5.3f, 5.3f, 5.2f), 0.2f));
    EXPECT_TRUE(Geom::Intersect::TriangleCube(V3(5, 5, 5), V3(6, 5, 5), V3(5, 6, 5), V3(5.3f, 5.3f, 5.05f), 0.2f));
    // A degenerate triangle (a segment) piercing the cube.
    EXPECT_TRUE(Geom::Intersect::TriangleCube(V3(-2, 0, 0), V3(2, 0, 0), V3(2, 0, 0), c, 1.0f));
}

TEST(TriangleCube, AgreesWithPointSamplingOnRandomTriangles) {
    // Any sample of the triangle strictly inside the cube proves an overlap; three
    // corners beyond one face prove separation. Both precisions must agree with both.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coord(-2.0, 2.0);
    int overlaps = 0, separations = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        Vec3<double> v[3];
        for (auto& p : v) p = Vec3<double>(coord(rng), coord(rng), coord(rng));
        const double half = 0.5;
        bool inside = false;
        for (int i = 0; i <= 20 && !inside; ++i)
            for (int j = 0; i + j <= 20 && !inside; ++j) {
                const double a = i / 20.0, b = j / 20.0, c = 1.0 - a - b;
                const double x = a * v[0].x + b * v[1].x + c * v[2].x, y = a * v[0].y + b * v[1].y + c * v[2].y,
                             z = a * v[0].z + b * v[1].z + c * v[2].z;
                inside = std::fabs(x) < half - 1e-3 && std::fabs(y) < half - 1e-3 && std::fabs(z) < half - 1e-3;
            }
        bool beyondFace = false;
        for (int axis = 0; axis < 3; ++axis) {
            auto get = [axis](const Vec3<double>& p) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; };
            bool allAbove = true, allBelow = true;
            for (auto& p : v) {
                allAbove = allAbove && get(p) > half + 1e-3;
                allBelow = allBelow && get(p) < -half - 1e-3;
            }
            beyondFace = beyondFace || allAbove || allBelow;
        }
        const bool d = Geom::Intersect::TriangleCube(v[0], v[1], v[2], Vec3<double>(0, 0, 0), 1.0);
        const bool f = Geom::Intersect::TriangleCube(
            V3(float(v[0].x), float(v[0].y), float(v[0].z)), V3(float(v[1].x), float(v[1].y), float(v[1].z)),
            V3(float(v[2].x), float(v[2].y), float(v[2].z)), V3(0, 0, 0), 1.0f);
        if (inside) {
            ++overlaps;
            EXPECT_TRUE(d && f) << "trial " << trial;
        }
        if (beyondFace) {
            ++separations;
            EXPECT_FALSE(d || f) << "trial " << trial;
        }
    }
    EXPECT_GT(overlaps, 50);
    EXPECT_GT(separations, 500);
}
