// Overlap tests and intersection points.
#include <nura/common/geom/intersect.h>
#include <nura/common/math/vecops.h>

#include <cfloat>
#include <cmath>

namespace NURA { namespace Common { namespace Geom { namespace Intersect {

using Math::Vec2;
using Math::Vec3;
using namespace Math::VecOps;

bool LineLine(const Vec2<float>& a1, const Vec2<float>& a2, const Vec2<float>& b1, const Vec2<float>& b2) {
    float ua, ub;
    // This overload is for callers that only need the yes/no answer. The parameters are thrown
    // away.
    return LineLine(ua, ub, a1, a2, b1, b2);
}

// Tests segment a1-a2 against segment b1-b2 in parametric form. ua and ub are the fractions along
// each segment. Example: a (0,0)-(2,0) and b (1,-1)-(1,1) give denom 4 and ua = ub = 0.5, meeting
// at (1,0). When the parameters leave [0,1], they are still written out before false is returned.
bool LineLine(float& ua, float& ub, const Vec2<float>& a1, const Vec2<float>& a2, const Vec2<float>& b1,
              const Vec2<float>& b2) {
    const Vec2<float> da = a2 - a1;
    const Vec2<float> db = b2 - b1;
    const float denom = da.x * db.y - da.y * db.x;
    // A near-zero cross product means the segments are parallel or collinear. This returns false
    // even when collinear segments overlap, and ua and ub are left untouched.
    if (denom > -EPS && denom < EPS) return false;
    const float ox = a1.x - b1.x, oy = a1.y - b1.y;
    ua = (db.x * oy - db.y * ox) / denom;
    ub = (da.x * oy - da.y * ox) / denom;
    return ua >= 0.0f && ua <= 1.0f && ub >= 0.0f && ub <= 1.0f;
}

// Casts the ray origin + t·dir against segment start-end. t is measured in multiples of dir, and u
// is the fraction along the segment. The small slack on t and u lets hits just at the origin or at
// the segment ends count.
bool LineRay(float& t, const Vec2<float>& origin, const Vec2<float>& dir, const Vec2<float>& start,
             const Vec2<float>& end) {
    const Vec2<float> s = end - start;
    const float denom = dir.x * s.y - dir.y * s.x;
    if (denom > -EPS && denom < EPS) return false;
    const Vec2<float> o = origin - start;
    t = (s.x * o.y - s.y * o.x) / denom;
    const float u = (dir.x * o.y - dir.y * o.x) / denom;
    return t >= -EPS && u >= -0.0001f && u <= 1.0001f;
}

bool LineRay(double& t, const Vec2<double>& origin, const Vec2<double>& dir, const Vec2<double>& start,
             const Vec2<double>& end) {
    const Vec2<double> s = end - start;
    const double denom = dir.x * s.y - dir.y * s.x;
    if (denom > -EPS_DOUBLE && denom < EPS_DOUBLE) return false;
    const Vec2<double> o = origin - start;
    t = (s.x * o.y - s.y * o.x) / denom;
    const double u = (dir.x * o.y - dir.y * o.x) / denom;
    // Unlike the float version, t gets no slack below zero. The lower bound on u is EPS_DOUBLE,
    // and the upper bound is 1.0001.
    return t >= 0.0 && u >= -EPS_DOUBLE && u <= 1.0001;
}

// The plane passes through planePoint and is spanned by u and v. The result lies on the full line
// through origin, so points behind origin are returned too.
bool RayPlane(Vec3<float>& point, const Vec3<float>& origin, const Vec3<float>& dir, const Vec3<float>& planePoint,
              const Vec3<float>& u, const Vec3<float>& v) {
    // FLT_MAX marks "no point" for every early return.
    point = Vec3<float>(FLT_MAX, FLT_MAX, FLT_MAX);
    const Vec3<float> n = cross(u, v);
    // Parallel or zero spans give no normal, so no plane exists.
    if (lengthSquared(n) <= EPS) return false;
    const float denom = dot(dir, n);
    const float num = -dot(origin - planePoint, n);
    // When the ray is parallel to the plane, it counts as a hit only if origin lies exactly on the
    // plane, and point stays at FLT_MAX.
    if (std::fabs(denom) < EPS) return num == 0.0f;
    point = origin + dir * (num / denom);
    return true;
}

bool LinePlane(Vec3<float>& point, const Vec3<float>& start, const Vec3<float>& end, const Vec3<float>& planePoint,
               const Vec3<float>& planeNormal) {
    Vec3<float> d = end - start;
    const float len = length(d);
    // With d normalised, t is a distance, so the segment test is 0 ≤ t ≤ len. A zero-length
    // segment keeps d zero and fails the parallel test below. The scale of planeNormal cancels in
    // t.
    if (len != 0.0f) d *= 1.0f / len;
    const float denom = dot(planeNormal, d);
    if (std::fabs(denom) < EPS) return false;
    const float t = -dot(planeNormal, start - planePoint) / denom;
    if (t < 0.0f || t > len) return false;
    point = start + d * t;
    return true;
}

// The centre is folded into the first quadrant around the box centre. Example: box (0,0)-(2,2) and
// centre (4,4) with radius 2 give dx = dy = 3, passing the first test. The corner offset is then
// (2,2), and √8 ≈ 2.83 > 2 returns false.
bool AABBCircleIntersect(const AABB2D<float>& box, const Vec2<float>& centre, float radius) {
    const float hx = (box.max.x - box.min.x) * 0.5f, hy = (box.max.y - box.min.y) * 0.5f;
    const float dx = std::fabs(centre.x - (box.min.x + hx));
    const float dy = std::fabs(centre.y - (box.min.y + hy));
    if (dx > hx + radius || dy > hy + radius) return false;
    if (dx <= hx || dy <= hy) return true;
    const float cx = dx - hx, cy = dy - hy;
    return std::sqrt(cx * cx + cy * cy) <= radius;
}

namespace {

// Projects the triangle (already moved to the cube centre) onto `axis` and tells
// whether the interval misses the cube's projection [-r, r].
template <typename T>
bool separatedOn(const Vec3<T>& axis, const Vec3<T>& a, const Vec3<T>& b, const Vec3<T>& c, T half) {
    const T pa = dot(axis, a), pb = dot(axis, b), pc = dot(axis, c);
    const T lo = std::fmin(pa, std::fmin(pb, pc));
    const T hi = std::fmax(pa, std::fmax(pb, pc));
    // The axis need not be unit length, because both intervals scale with it. A zero axis gives r
    // = 0 and all projections 0, so it never separates.
    const T r = half * (std::fabs(axis.x) + std::fabs(axis.y) + std::fabs(axis.z));
    return lo > r || hi < -r;
}

// Separating axis test over 13 directions: nine edge cross products, three cube face normals and
// the triangle normal. The cube is treated as centred at the origin after translation.
template <typename T>
bool triangleCube(const Vec3<T>& v0, const Vec3<T>& v1, const Vec3<T>& v2, const Vec3<T>& centre, T edgeLength) {
    const T half = edgeLength * T(0.5);
    const Vec3<T> a = v0 - centre, b = v1 - centre, c = v2 - centre;
    const Vec3<T> edges[3] = {b - a, c - b, a - c};
    const Vec3<T> axes[3] = {Vec3<T>(1, 0, 0), Vec3<T>(0, 1, 0), Vec3<T>(0, 0, 1)};

    // Directions perpendicular to one triangle edge and one cube edge.
    for (const Vec3<T>& e : edges)
        for (const Vec3<T>& x : axes)
            if (separatedOn(cross(x, e), a, b, c, half)) return false;

    // The cube's face normals: the triangle's bounding box against the cube.
    for (const Vec3<T>& x : axes)
        if (separatedOn(x, a, b, c, half)) return false;

    // The triangle's plane: the cube corners nearest and farthest along the normal.
    const Vec3<T> n = cross(edges[0], edges[1]);
    // d offsets the plane so that dot(n, p) + d is zero on it.
    const T d = -dot(n, a);
    Vec3<T> nearCorner(n.x > 0 ? -half : half, n.y > 0 ? -half : half, n.z > 0 ? -half : half);
    Vec3<T> farCorner = -nearCorner;
    // If even the corner with the lowest projection lies above the plane, all corners do. The far
    // corner then decides whether any corner reaches the plane. A degenerate triangle gives n = 0,
    // so this test passes.
    if (dot(n, nearCorner) + d > 0) return false;
    return dot(n, farCorner) + d >= 0;
}

}  // namespace

bool TriangleCube(const Vec3<float>& v0, const Vec3<float>& v1, const Vec3<float>& v2, const Vec3<float>& centre,
                  float edgeLength) {
    // The float and double entry points share one template, so their tolerances cannot drift
    // apart.
    return triangleCube(v0, v1, v2, centre, edgeLength);
}

bool TriangleCube(const Vec3<double>& v0, const Vec3<double>& v1, const Vec3<double>& v2, const Vec3<double>& centre,
                  double edgeLength) {
    return triangleCube(v0, v1, v2, centre, edgeLength);
}

}}}}  // namespace NURA::Common::Geom::Intersect
