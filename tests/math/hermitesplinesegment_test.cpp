// Spline segments against known curves: fits, differential quantities, lengths,
// nearest points, inflections and arc-length rebuilding.
#include <nura/common/exceptions/exception.h>
#include <nura/common/math/hermitesplinesegment.h>
#include <nura/common/math/vecops.h>

#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

using namespace NURA::Common;
using namespace NURA::Common::Math::VecOps;
using Math::HermiteSplineSegment;
using Math::Vec3;
using V3 = Vec3<float>;
using Points = Container::Vector<V3>;

namespace {

const float Pi = 3.14159265f;

class Spline : public nuratest::LibraryTest {
protected:
    SharedPtr<Memory::Allocator> none;
};

void expectNear(const V3& a, const V3& b, float tolerance) {
    EXPECT_LE(length(a - b), tolerance) << "(" << a.x << ", " << a.y << ", " << a.z << ") vs (" << b.x << ", " << b.y
                                        << ", " << b.z << ")";
}

Points sample(const HermiteSplineSegment& s, unsigned int n) {
    Points p;
    for (unsigned int i = 0; i < n; ++i) p.push_back(s.getPoint(float(i) / (n - 1)));
    return p;
}

// Points on the unit circle in the xy plane at angles maxAngle * warp(i / (n - 1)).
template <typename Warp>
Points arc(unsigned int n, float from, float to, Warp warp) {
    Points p;
    for (unsigned int i = 0; i < n; ++i) {
        const float a = from + (to - from) * warp(float(i) / (n - 1));
        p.push_back(V3(std::cos(a), std::sin(a), 0.0f));
    }
    return p;
}

// The cubic from p0 to p1 with end tangents m0 and m1.
HermiteSplineSegment hermite(const V3& p0, const V3& p1, const V3& m0, const V3& m1) {
    return HermiteSplineSegment(p0, m0, (p1 - p0) * 3.0f - m0 * 2.0f - m1, (p0 - p1) * 2.0f + m0 + m1);
}

// Arc length between two parameters, by a fine midpoint sum.
float arcLength(const HermiteSplineSegment& s, float t0, float t1) {
    const int n = 200;
    double sum = 0.0;
    for (int k = 0; k < n; ++k) sum += length(s.getTangent(t0 + (t1 - t0) * (k + 0.5f) / n));
    return float(sum * (t1 - t0) / n);
}

}  // namespace

using nuratest::FailingAllocator;

TEST_F(Spline, FitRecoversAKnownCubic) {
    const HermiteSplineSegment truth(V3(1, -2, 0.5f), V3(3, 0, -1), V3(-4, 2, 0.25f), V3(1.5f, -1, 2));
    const HermiteSplineSegment fit(sample(truth, 9), none);
    expectNear(fit.getStartPoint(), V3(1, -2, 0.5f), 1e-5f);
    expectNear(fit.getStartTangent(), V3(3, 0, -1), 1e-4f);
    expectNear(fit.getQuadraticCoefficient(), V3(-4, 2, 0.25f), 1e-4f);
    expectNear(fit.getCubicCoefficient(), V3(1.5f, -1, 2), 1e-4f);
    // The derived fields agree with the coefficients.
    expectNear(fit.getEndPoint(), fit.getPoint(1.0f), 1e-6f);
    expectNear(fit.getEndTangent(), fit.getTangent(1.0f), 1e-6f);
    expectNear(truth.getEndPoint(), V3(1.5f, -1, 1.75f), 1e-6f);
    expectNear(truth.getEndTangent(), V3(3 - 8 + 4.5f, 0 + 4 - 3, -1 + 0.5f + 6), 1e-6f);
}

TEST_F(Spline, FewPointsGiveStraightOrConstantSegments) {
    // Four collinear points, evenly spaced: c and d vanish, curvature 0 everywhere.
    Points line;
    for (int i = 0; i < 4; ++i) line.push_back(V3(1 + 2.0f * i, -i * 1.0f, 0.5f * i));
    const HermiteSplineSegment s(line, none);
    expectNear(s.getQuadraticCoefficient(), V3(0, 0, 0), 1e-5f);
    expectNear(s.getCubicCoefficient(), V3(0, 0, 0), 1e-5f);
    for (float t = 0; t <= 1.0f; t += 0.125f) EXPECT_NEAR(s.getCurvature(t), 0.0f, 1e-4f);
    Container::List<float> turning;
    s.getTurningPoints(turning);
    EXPECT_TRUE(turning.empty());

    // Two points: the missing degrees of freedom are dropped and the smallest cubic
    // through both points runs straight between them.
    Points two;
    two.push_back(V3(1, 2, 3));
    two.push_back(V3(4, 6, 3));
    const HermiteSplineSegment s2(two, none);
    expectNear(s2.getPoint(0), V3(1, 2, 3), 1e-5f);
    expectNear(s2.getPoint(1), V3(4, 6, 3), 1e-5f);
    for (float t = 0; t <= 1.0f; t += 0.125f) {
        const V3 p = s2.getPoint(t) - V3(1, 2, 3);
        EXPECT_NEAR(length(cross(p, V3(3, 4, 0))), 0.0f, 1e-4f);
        EXPECT_NEAR(s2.getCurvature(t), 0.0f, 1e-5f);
    }

    // One point: a constant segment; curvature and torsion stay finite (0).
    Points one;
    one.push_back(V3(7, 8, 9));
    const HermiteSplineSegment s1(one, none);
    expectNear(s1.getPoint(0.7f), V3(7, 8, 9), 1e-5f);
    EXPECT_EQ(s1.getCurvature(0.5f), 0.0f);
    EXPECT_EQ(s1.getTorsion(0.5f), 0.0f);

    try {
        HermiteSplineSegment empty{Points(), none};
        FAIL() << "no exception";
    } catch (Exceptions::ArgumentException* e) {
        EXPECT_EQ(e->getArgumentName(), "points");
        delete e;
    }
}

TEST_F(Spline, CurvatureAndTorsionOfTheTwistedCubic) {
    const HermiteSplineSegment s(V3(0, 0, 0), V3(1, 0, 0), V3(0, 1, 0), V3(0, 0, 1));  // (t, t^2, t^3)
    EXPECT_NEAR(s.getCurvature(0.0f), 2.0f, 1e-6f);
    EXPECT_NEAR(s.getTorsion(0.0f), 3.0f, 1e-6f);
    EXPECT_NEAR(s.getCurvature(1.0f), std::sqrt(76.0f) / std::pow(14.0f, 1.5f), 1e-6f);
    EXPECT_NEAR(s.getTorsion(1.0f), 12.0f / 76.0f, 1e-6f);
    expectNear(s.getCurvatureVector(1.0f), V3(0, 2, 6), 1e-6f);
    // A planar curve has no torsion.
    const HermiteSplineSegment planar(V3(0, 0, 0), V3(1, 0, 0), V3(0, 1, 0), V3(0.5f, 0.5f, 0));
    EXPECT_NEAR(planar.getTorsion(0.3f), 0.0f, 1e-6f);
}

TEST_F(Spline, FitIsTheLeastSquaresSolutionForAQuarterCircle) {
    const Points points = arc(20, 0, Pi / 2, [](float u) { return u; });
    const HermiteSplineSegment s(points, none);
    // The residuals of a least-squares fit are orthogonal to every basis function:
    // sum_i r_i t_i^k = 0 for k = 0..3, in each coordinate.
    for (int k = 0; k < 4; ++k) {
        double rx = 0, ry = 0, rz = 0, scale = 0;
        for (unsigned int i = 0; i < points.size(); ++i) {
            const float t = float(i) / (points.size() - 1);
            const V3 r = points[i] - s.getPoint(t);
            const double w = std::pow(double(t), k);
            rx += r.x * w;
            ry += r.y * w;
            rz += r.z * w;
            scale += w;
        }
        EXPECT_NEAR(rx / scale, 0.0, 1e-6) << k;
        EXPECT_NEAR(ry / scale, 0.0, 1e-6) << k;
        EXPECT_NEAR(rz / scale, 0.0, 1e-6) << k;
    }
    // A cubic follows a quarter circle closely: radius, curvature and length.
    for (float t = 0.0f; t <= 1.0f; t += 0.1f) {
        EXPECT_NEAR(length(s.getPoint(t)), 1.0f, 2e-3f);
        EXPECT_NEAR(s.getCurvature(t), 1.0f, 0.15f);
    }
    EXPECT_NEAR(s.getLength(255), Pi / 2, 5e-3f);
    EXPECT_NEAR(s.getLength(64), Pi / 2, 0.02f);
    EXPECT_EQ(s.getLength(0), 0.0f);
    EXPECT_FLOAT_EQ(s.getLength(1), length(s.getStartTangent()));
}

TEST_F(Spline, OffsetFindsTheNearestPoint) {
    const HermiteSplineSegment s(arc(20, 0, Pi / 2, [](float u) { return u; }), none);
    for (float t0 = 0.05f; t0 < 1.0f; t0 += 0.15f) {
        float t = -1;
        EXPECT_NEAR(s.getOffset(t, s.getPoint(t0)), 0.0f, 1e-4f);
        EXPECT_NEAR(t, t0, 1e-3f);
        // Half a unit outwards along the radius, which is the curve's normal.
        const V3 p = s.getPoint(t0);
        EXPECT_NEAR(s.getOffset(t, p * 1.5f), 0.5f * length(p), 1e-3f);
        EXPECT_NEAR(t, t0, 5e-3f);
    }
    // The parameter is not clamped: beyond the end of a straight segment.
    const HermiteSplineSegment line(V3(0, 0, 0), V3(1, 0, 0), V3(0, 0, 0), V3(0, 0, 0));
    float t = 0;
    EXPECT_NEAR(line.getOffset(t, V3(1.5f, 1, 0)), 1.0f, 1e-5f);
    EXPECT_NEAR(t, 1.5f, 1e-4f);
    // A degenerate segment ends the search at once with the distance to its point.
    const HermiteSplineSegment point(V3(1, 1, 1), V3(0, 0, 0), V3(0, 0, 0), V3(0, 0, 0));
    EXPECT_NEAR(point.getOffset(t, V3(1, 4, 5)), 5.0f, 1e-5f);
    EXPECT_TRUE(std::isfinite(t));

    // Random pieces and points: the search always ends, and the distance it reports
    // is the distance at the parameter it reports.
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> c(-3.0f, 3.0f);
    for (int trial = 0; trial < 2000; ++trial) {
        const HermiteSplineSegment s(V3(c(rng), c(rng), c(rng)), V3(c(rng), c(rng), c(rng)), V3(c(rng), c(rng), c(rng)),
                                     V3(c(rng), c(rng), c(rng)) * (trial % 2 ? 1.0f : 0.0f));
        const V3 p(c(rng), c(rng), c(rng));
        const float d = s.getOffset(t, p);
        ASSERT_TRUE(std::isfinite(d) && std::isfinite(t)) << trial;
        EXPECT_NEAR(d, length(s.getPoint(t) - p), 1e-4f * (1.0f + d)) << trial;
    }
}

TEST_F(Spline, TurningPointsAreTheInflections) {
    // (t, (t - 0.5)^3): one inflection at 0.5.
    const HermiteSplineSegment s(V3(0, -0.125f, 0), V3(1, 0.75f, 0), V3(0, -1.5f, 0), V3(0, 1, 0));
    Container::List<float> out;
    s.getTurningPoints(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out.front(), 0.5f, 1e-5f);

    // A planar piece whose P' x P'' is 6 (t - 0.25)(t - 0.75) along z, then turned
    // out of the coordinate planes: two inflections, ascending; curvature 0 there.
    auto turn = [](const V3& v) {
        const V3 e1 = normalized(V3(1, 2, 2)), e2 = normalized(V3(2, -2, 1)), e3 = cross(e1, e2);
        return e1 * v.x + e2 * v.y + e3 * v.z;
    };
    const HermiteSplineSegment two(turn(V3(1, 1, 1)), turn(V3(1, 0, 0)), turn(V3(-1, 0.5625f, 0)), turn(V3(0, -1, 0)));
    out.clear();
    out.push_back(-1.0f);  // appended after what is there
    two.getTurningPoints(out);
    ASSERT_EQ(out.size(), 3u);
    auto it = out.begin();
    EXPECT_EQ(*it++, -1.0f);
    EXPECT_NEAR(*it, 0.25f, 1e-4f);
    EXPECT_NEAR(two.getCurvature(*it++), 0.0f, 1e-3f);
    EXPECT_NEAR(*it, 0.75f, 1e-4f);
    EXPECT_NEAR(two.getCurvature(*it), 0.0f, 1e-3f);

    // No inflections: the twisted cubic, a parabola, a circle arc, and an
    // inflection outside [0, 1].
    out.clear();
    HermiteSplineSegment(V3(0, 0, 0), V3(1, 0, 0), V3(0, 1, 0), V3(0, 0, 1)).getTurningPoints(out);
    HermiteSplineSegment(V3(0, 0, 0), V3(1, 0, 0), V3(0, 1, 0), V3(0, 0, 0)).getTurningPoints(out);
    HermiteSplineSegment(arc(12, 0, Pi / 2, [](float u) { return u; }), none).getTurningPoints(out);
    HermiteSplineSegment(V3(0, 0, 0), V3(1, 0, 0), V3(0, -3.6f, 0), V3(0, 1, 0)).getTurningPoints(out);  // t = 1.2
    EXPECT_TRUE(out.empty());
}

TEST_F(Spline, ReparametrizeMakesEqualStepsCoverEqualArcs) {
    // A quarter circle sampled with a speed falling from 1.5 to 0.5.
    const HermiteSplineSegment original(arc(30, 0, Pi / 2, [](float u) { return 1.5f * u - 0.5f * u * u; }), none);
    HermiteSplineSegment s = original;
    auto spread = [](const HermiteSplineSegment& seg) {
        float lo = 1e9f, hi = 0;
        for (int i = 0; i < 10; ++i) {
            const float l = arcLength(seg, i / 10.0f, (i + 1) / 10.0f);
            lo = std::min(lo, l);
            hi = std::max(hi, l);
        }
        return hi / lo;
    };
    EXPECT_GT(spread(s), 2.0f);
    s.reparametrize(none, 32);
    EXPECT_LT(spread(s), 1.05f);
    const float total = original.getLength(64);
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(arcLength(s, i / 10.0f, (i + 1) / 10.0f), total / 10, 0.03f * total / 10);
    // The refit follows the original curve and keeps its ends close (a cubic can
    // only approximate the arc-length parametrisation of another cubic).
    expectNear(s.getStartPoint(), original.getStartPoint(), 1e-2f);
    expectNear(s.getEndPoint(), original.getEndPoint(), 1e-2f);
    for (float t = 0; t <= 1.0f; t += 0.05f) {
        float u;
        EXPECT_LT(original.getOffset(u, s.getPoint(t)), 1e-2f) << t;
    }

    // A straight line with speed 2t: the result moves at constant speed.
    HermiteSplineSegment line(V3(0, 0, 0), V3(0, 0, 0), V3(2, 0, 0), V3(0, 0, 0));
    line.reparametrize(none, 16);
    for (int i = 0; i <= 10; ++i) EXPECT_NEAR(line.getPoint(i / 10.0f).x, 0.2f * i, 2e-3f);

    // Counts below 2 change nothing.
    HermiteSplineSegment keep(V3(0, 0, 0), V3(1, 0, 0), V3(0, 1, 0), V3(0, 0, 1));
    keep.reparametrize(none, 1);
    keep.reparametrize(none, 0);
    EXPECT_EQ(keep.getQuadraticCoefficient(), V3(0, 1, 0));
}

TEST_F(Spline, ArcParametrizedChainHasEqualPiecesAndTheSameShape) {
    // A half-circle-like chain of two joined pieces whose speed runs 1 -> 2.3 -> 1.
    Container::Vector<HermiteSplineSegment> chain;
    chain.push_back(hermite(V3(1, 0, 0), V3(0, 1, 0), V3(0, 1, 0), V3(-2.3f, 0, 0)));
    chain.push_back(hermite(V3(0, 1, 0), V3(-1, 0, 0), V3(-2.3f, 0, 0), V3(0, -1, 0)));
    const Container::Vector<HermiteSplineSegment> original = chain;
    const V3 start = chain.front().getStartPoint(), end = chain.back().getEndPoint();
    float total = 0;
    for (const auto& s : chain) total += s.getLength(64);

    HermiteSplineSegment::MakeArcParametrization(chain, none, 8);
    ASSERT_EQ(chain.size(), 16u);
    expectNear(chain.front().getStartPoint(), start, 1e-5f);
    expectNear(chain.back().getEndPoint(), end, 1e-5f);
    const float piece = total / 16;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        // Equal arc per segment and an even speed inside each one.
        EXPECT_NEAR(arcLength(chain[i], 0, 1), piece, 0.02f * piece) << i;
        EXPECT_NEAR(arcLength(chain[i], 0, 0.5f), arcLength(chain[i], 0.5f, 1), 0.02f * piece) << i;
        // On the original chain.
        for (float t = 0; t <= 1.0f; t += 0.25f) {
            float u;
            const V3 p = chain[i].getPoint(t);
            EXPECT_LT(std::min(original[0].getOffset(u, p), original[1].getOffset(u, p)), 2e-3f) << i << " " << t;
        }
        if (i + 1 < chain.size()) {
            // Continuous in position and tangent.
            expectNear(chain[i].getEndPoint(), chain[i + 1].getStartPoint(), 1e-5f);
            expectNear(chain[i].getEndTangent(), chain[i + 1].getStartTangent(), 1e-4f);
        }
    }
    // The end tangents keep their directions.
    EXPECT_NEAR(normalized(chain.front().getStartTangent()).y, 1.0f, 1e-3f);
    EXPECT_NEAR(normalized(chain.back().getEndTangent()).y, -1.0f, 1e-3f);

    // A count of 0 counts as 1; an empty chain stays empty.
    HermiteSplineSegment::MakeArcParametrization(chain, none, 0);
    EXPECT_EQ(chain.size(), 16u);
    Container::Vector<HermiteSplineSegment> empty;
    HermiteSplineSegment::MakeArcParametrization(empty, none, 4);
    EXPECT_TRUE(empty.empty());
}

TEST_F(Spline, RefusedScratchMemoryIsReportedAndChangesNothing) {
    FailingAllocator* raw = new FailingAllocator();
    SharedPtr<Memory::Allocator> allocator(raw);
    const Points points = arc(10, 0, Pi / 2, [](float u) { return u * u; });

    raw->failAt = 1;
    try {
        HermiteSplineSegment s(points, allocator);
        FAIL() << "no exception";
    } catch (Memory::OutOfMemoryException* e) {
        delete e;
    }
    EXPECT_EQ(raw->live, 0);

    const HermiteSplineSegment original(points, none);
    int failures = 0;
    for (int n = 1; n < 100; ++n) {
        HermiteSplineSegment s = original;
        Container::Vector<HermiteSplineSegment> chain;
        chain.push_back(original);
        chain.push_back(original);
        raw->calls = 0;
        raw->failAt = n;
        bool threw = false;
        try {
            s.reparametrize(allocator, 20);
            HermiteSplineSegment::MakeArcParametrization(chain, allocator, 4);
        } catch (Memory::OutOfMemoryException* e) {
            threw = true;
            delete e;
        }
        raw->failAt = 0;
        EXPECT_EQ(raw->live, 0);
        if (!threw) {
            EXPECT_EQ(chain.size(), 8u);
            break;
        }
        ++failures;
        // Whatever failed left its object as it was.
        if (raw->calls <= 2) {
            EXPECT_EQ(s.getCubicCoefficient(), original.getCubicCoefficient());
        }
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0].getCubicCoefficient(), original.getCubicCoefficient());
    }
    EXPECT_GE(failures, 3);
}
