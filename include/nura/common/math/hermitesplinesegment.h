#pragma once
// One cubic curve piece in 3D for path smoothing: P(t) = a + b t + c t^2 + d t^3,
// t in [0, 1], fitted by least squares to sample points. Offers evaluation,
// curvature, torsion, length, nearest parameter to a point, inflection points and
// rebuilding by arc length (single segments and whole chains).
//
// Decisions where the behaviour was open:
//  - Fitting works in double precision with our own SVD; singular values below 1e-5
//    times the largest are dropped, so fewer than four points give the smallest
//    cubic through them (two points: a straight segment). One point gives a constant
//    segment; no points throw Exceptions::ArgumentException.
//  - Scratch memory of the fits comes from the allocator passed in (the process heap
//    when it is null); a failure throws Memory::OutOfMemoryException and leaves the
//    segment (or chain) unchanged.
//  - getTurningPoints appends the parameters in [0, 1] at which the curvature
//    vanishes (P' x P'' = 0: the inflection points of a planar piece), ascending.
//    A straight piece, whose curvature vanishes everywhere, appends none.
//  - reparametrize takes its first and last samples exactly at t = 0 and t = 1 (the
//    refit is a least-squares fit, so the new ends lie close to the old ones, not
//    necessarily on them); counts below 2 leave the segment unchanged.
//  - Both arc-length rebuilds measure length with the midpoint rule on 64 steps (the
//    public getLength keeps its left sum); the left sum's bias would make the steps
//    of the result unequal by several percent wherever the speed changes.
//  - getOffset's Newton polish stops where D'' <= 0 and after 32 steps, and keeps
//    its starting parameter when the polish made the distance worse.
//  - MakeArcParametrization builds count segments per segment of the chain (a count
//    of 0 counts as 1), each covering the same arc length; the chain passes through
//    the same start and end points, and its end tangents keep their directions.
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/math/vec.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/sharedptr.h>

namespace NURA { namespace Common { namespace Math {

class NURA_API HermiteSplineSegment {
public:
    // The zero segment (every coefficient 0).
    HermiteSplineSegment();
    // Fits a segment to the points, point i at t = i / (n - 1).
    HermiteSplineSegment(const Container::Vector<Vec3<float>>& points, const SharedPtr<Memory::Allocator>& allocator);
    // The segment with the given coefficients.
    HermiteSplineSegment(const Vec3<float>& a, const Vec3<float>& b, const Vec3<float>& c, const Vec3<float>& d);

    // Sets a, b, c, d and derives the end point and end tangent.
    void setCoefficients(const Vec3<float>& a, const Vec3<float>& b, const Vec3<float>& c, const Vec3<float>& d);

    const Vec3<float>& getStartPoint() const { return m_startPoint; }
    const Vec3<float>& getEndPoint() const { return m_endPoint; }
    const Vec3<float>& getStartTangent() const { return m_startTangent; }
    const Vec3<float>& getEndTangent() const { return m_endTangent; }
    const Vec3<float>& getCubicCoefficient() const { return m_cubic; }
    const Vec3<float>& getQuadraticCoefficient() const { return m_quadratic; }

    Vec3<float> getPoint(float t) const;
    // P'(t).
    Vec3<float> getTangent(float t) const;
    // P''(t).
    Vec3<float> getCurvatureVector(float t) const;
    // |P' x P''| / |P'|^3; 0 where P' vanishes (a standing point has no direction to bend).
    float getCurvature(float t) const;
    // ((P' x P'') . P''') / |P' x P''|^2; 0 where P' x P'' vanishes.
    float getTorsion(float t) const;
    // Left Riemann sum of |P'| over `steps` equal parameter steps; 0 for 0 steps.
    float getLength(unsigned char steps) const;
    // Distance from `point` to the curve; `t` receives the parameter of the nearest
    // point (not clamped to [0, 1]).
    float getOffset(float& t, const Vec3<float>& point) const;
    // Appends the parameters in [0, 1] at which the curvature vanishes.
    void getTurningPoints(Container::List<float>& out) const;
    // Refits the segment to `count` samples at equal arc-length steps, so that t
    // follows arc length.
    void reparametrize(const SharedPtr<Memory::Allocator>& allocator, unsigned char count);
    // Rebuilds the chain so that equal parameter steps cover equal distances along it.
    static void MakeArcParametrization(Container::Vector<HermiteSplineSegment>& chain,
                                       const SharedPtr<Memory::Allocator>& allocator, unsigned char count);
    // Debug drawing hook; draws nothing.
    void draw(unsigned char) const {}

private:
    void fit(const Vec3<float>* points, unsigned int count, Memory::Allocator* allocator);

    Vec3<float> m_startPoint;
    Vec3<float> m_endPoint;
    Vec3<float> m_startTangent;
    Vec3<float> m_endTangent;
    Vec3<float> m_cubic;
    Vec3<float> m_quadratic;
};

}}}  // namespace NURA::Common::Math
