#pragma once
// Yes/no overlap tests and intersection points for segments, rays, planes, discs,
// boxes and triangles. Stateless; single precision unless a signature says double.
// Tolerances are absolute (EPS = 1e-4): callers work in metre-scale worlds, so the
// parallelism tests on cross products deliberately do not scale with the input.
#include <nura/common/export.h>
#include <nura/common/geom/geomtypes.h>

namespace NURA { namespace Common { namespace Geom { namespace Intersect {

// True when segment a1-a2 crosses segment b1-b2 (parameters in [0, 1], ends included).
// Parallel segments (|cross| < EPS) never cross, even when they overlap.
NURA_API bool LineLine(const Math::Vec2<float>& a1, const Math::Vec2<float>& a2, const Math::Vec2<float>& b1,
                       const Math::Vec2<float>& b2);
// As above; ua and ub (a1 + ua (a2 - a1) = b1 + ub (b2 - b1)) are written whenever the
// segments are not parallel, also when they do not cross.
NURA_API bool LineLine(float& ua, float& ub, const Math::Vec2<float>& a1, const Math::Vec2<float>& a2,
                       const Math::Vec2<float>& b1, const Math::Vec2<float>& b2);

// Ray origin + t dir against the segment start-end: true when t >= -EPS and the segment
// parameter lies in [-0.0001, 1.0001]. t is written whenever the two are not parallel.
NURA_API bool LineRay(float& t, const Math::Vec2<float>& origin, const Math::Vec2<float>& dir,
                      const Math::Vec2<float>& start, const Math::Vec2<float>& end);
// Double variant: the same, except that the ray parameter must be >= 0 exactly.
NURA_API bool LineRay(double& t, const Math::Vec2<double>& origin, const Math::Vec2<double>& dir,
                      const Math::Vec2<double>& start, const Math::Vec2<double>& end);

// The line origin + s dir against the plane through planePoint spanned by u and v
// (no sign test on s: the whole line counts). point starts as (FLT_MAX, FLT_MAX,
// FLT_MAX). False for a degenerate plane (|u x v|^2 <= EPS) or a parallel line off
// the plane; true with point left at FLT_MAX when the line lies in the plane.
NURA_API bool RayPlane(Math::Vec3<float>& point, const Math::Vec3<float>& origin, const Math::Vec3<float>& dir,
                       const Math::Vec3<float>& planePoint, const Math::Vec3<float>& u, const Math::Vec3<float>& v);

// True when the segment start-end reaches the plane (ends included); point is then
// the crossing. A segment within EPS of parallel, or of zero length, gives false.
NURA_API bool LinePlane(Math::Vec3<float>& point, const Math::Vec3<float>& start, const Math::Vec3<float>& end,
                        const Math::Vec3<float>& planePoint, const Math::Vec3<float>& planeNormal);

// True when the box and the disc overlap (touching counts).
NURA_API bool AABBCircleIntersect(const AABB2D<float>& box, const Math::Vec2<float>& centre, float radius);

// Separating-axis test of a triangle against the axis-aligned cube of the given
// edge length around centre. Touching counts as overlap.
NURA_API bool TriangleCube(const Math::Vec3<float>& v0, const Math::Vec3<float>& v1, const Math::Vec3<float>& v2,
                           const Math::Vec3<float>& centre, float edgeLength);
NURA_API bool TriangleCube(const Math::Vec3<double>& v0, const Math::Vec3<double>& v1, const Math::Vec3<double>& v2,
                           const Math::Vec3<double>& centre, double edgeLength);

}}}}  // namespace NURA::Common::Geom::Intersect
