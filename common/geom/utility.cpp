// Distances, plane frames, vertex normals and polygon triangulation.
#include <nura/common/exceptions/exception.h>
#include <nura/common/geom/utility.h>
#include <nura/common/math/vecops.h>

#include <cfloat>
#include <cmath>

namespace NURA { namespace Common { namespace Geom { namespace Utility {

using Math::Vec2;
using Math::Vec3;
using namespace Math::VecOps;

// Tests whether point lies within tolerance of the segment start..end. It checks two things: the
// perpendicular distance to the infinite line, and the parameter t, whose range is widened by
// tolerance/len at each end, so the accepted region has square ends rather than round caps.
// Example: start (0,0), end (10,0), point (10.05,0.02), tolerance 0.1 gives distance 0.02, and t =
// 1.005 is within 1 + 0.01, so the result is true.
bool IsPointOnLine2D(const Vec2<float>& start, const Vec2<float>& end, const Vec2<float>& point, float tolerance) {
    const Vec2<float> d = end - start;
    const float len = length(d);
    // A zero-length segment would make the divisions below meaningless, so it falls back to a
    // plain distance check against start.
    if (len == 0.0f) return distance(point, start) <= tolerance;
    if (std::fabs(cross(start - point, d)) / len > tolerance) return false;
    const float t = dot(point - start, d) / (len * len);
    // tolerance / len turns the distance tolerance into units of t, where t = 1 spans the whole
    // segment.
    return t >= -tolerance / len && t <= 1.0f + tolerance / len;
}

// Returns the distance to the segment, not to the infinite line. Projections outside the segment
// fall back to the nearer endpoint. Example: start (0,0), end (4,0), point (6,3) gives t = 24/16 =
// 1.5, so the result is the distance to end, sqrt(13).
float DistancePointToLine2D(const Vec2<float>& start, const Vec2<float>& end, const Vec2<float>& point) {
    const Vec2<float> d = end - start;
    const float len2 = lengthSquared(d);
    if (len2 == 0.0f) return distance(point, start);
    const float t = dot(point - start, d) / len2;
    if (t < 0.0f) return distance(point, start);
    if (t > 1.0f) return distance(point, end);
    return std::fabs(cross(start - point, d)) / std::sqrt(len2);
}

// Finds the closest point on the segment start..end, clamped at both ends, writes it to closest
// and returns the distance to it. s is the unnormalised projection compared against len2, so a
// zero-length segment gives s = 0 and picks start without any division.
float DistancePointToRay3D(Vec3<float>& closest, const Vec3<float>& start, const Vec3<float>& end,
                           const Vec3<float>& point) {
    const Vec3<float> d = end - start;
    const float s = dot(point - start, d);
    const float len2 = lengthSquared(d);
    if (s <= 0.0f)
        closest = start;
    else if (s >= len2)
        closest = end;
    else
        closest = start + d * (s / len2);
    return distance(point, closest);
}

// On entry t is the farthest accepted hit, in units of dir; on success it is replaced by the hit
// parameter. Passing the nearest hit so far keeps the closest of several planes. t is left
// unchanged when dir is within EPS of parallel, or when the hit lies behind origin or beyond t.
// Example: origin (0,0,5), dir (0,0,-1), plane through the origin with normal (0,0,1) gives hit =
// -5/-1 = 5.
bool IntersectRayPlane(float& t, const Vec3<float>& origin, const Vec3<float>& dir, const Vec3<float>& planePoint,
                       const Vec3<float>& planeNormal) {
    const float denom = dot(dir, planeNormal);
    if (std::fabs(denom) < EPS) return false;
    const float hit = -dot(planeNormal, origin - planePoint) / denom;
    if (hit < 0.0f || hit > t) return false;
    t = hit;
    return true;
}

void GetPlaneCoordSystem(Vec3<float>& firstAxis, Vec3<float>& secondAxis, const Vec3<float>& normal) {
    const float c[3] = {std::fabs(normal.x), std::fabs(normal.y), std::fabs(normal.z)};
    unsigned int largest = 0;
    for (unsigned int i = 1; i < 3; ++i)
        if (c[i] > c[largest]) largest = i;
    // The helper axis e is the one after the normal's largest component, so it is never the
    // dominant axis and cross(normal, e) stays well away from zero. Example: normal (1,0,0) gives
    // e = (0,1,0), second = (0,0,1) and first = (0,-1,0).
    const unsigned int next = (largest + 1) % 3;
    const Vec3<float> e(next == 0 ? 1.0f : 0.0f, next == 1 ? 1.0f : 0.0f, next == 2 ? 1.0f : 0.0f);
    secondAxis = cross(normal, e);
    firstAxis = normalized(cross(normal, secondAxis));
    secondAxis = normalized(secondAxis);
}

// Each vertex normal is the normalised sum of the unit face normals of the triangles that use it,
// so every face counts equally whatever its area. Face orientation follows the right-hand rule on
// the corner order t[0], t[1], t[2].
void ComputeMeshNormals(Container::Vector<Vec3<float>>& normals, const Container::Vector<Vec3<float>>& vertices,
                        const Container::Vector<IndexedTriangle>& triangles) {
    const std::size_t n = vertices.size();
    for (const IndexedTriangle& t : triangles)
        if (t[0] >= n || t[1] >= n || t[2] >= n)
            throw new Exceptions::ArgumentOutOfRangeException(
                "Geom::Utility::ComputeMeshNormals: vertex index out of range", "triangles");
    // The indices were all checked before this point, so a bad index throws with normals
    // untouched; assign then discards any earlier contents.
    normals.assign(n, Vec3<float>(0.0f, 0.0f, 0.0f));
    for (const IndexedTriangle& t : triangles) {
        const Vec3<float>& p0 = vertices[t[0]];
        const Vec3<float> face = normalized(cross(vertices[t[1]] - p0, vertices[t[2]] - p0));
        for (unsigned int c = 0; c < 3; ++c) normals[t[c]] += face;
    }
    for (Vec3<float>& v : normals) v = normalized(v);
}

// Builds the triangulation whose summed triangle perimeters are smallest, by dynamic programming
// over the polygon's index order in O(n^3) time. It appends 3(n-2) indices taken from polygon;
// fewer than three entries append nothing.
void TriangulatePolygon(Container::Vector<unsigned int>& out, const Container::Vector<unsigned int>& polygon,
                        const Container::Vector<Vec3<float>>& vertices) {
    const std::size_t n = polygon.size();
    if (n < 3) return;
    for (unsigned int index : polygon)
        if (index >= vertices.size())
            throw new Exceptions::ArgumentOutOfRangeException(
                "Geom::Utility::TriangulatePolygon: vertex index out of range", "polygon");

    const Memory::STLAllocator<unsigned int> alloc = out.get_allocator();
    // cost[i*n+j] holds the cheapest triangulation of the sub-polygon from i to j. Entries still
    // at -1 are never read, because the loop only reaches spans that are already filled.
    Container::Vector<float> cost(n * n, -1.0f, Memory::STLAllocator<float>(alloc));
    Container::Vector<int> choice(n * n, -1, Memory::STLAllocator<int>(alloc));
    auto at = [n](std::size_t i, std::size_t j) { return i * n + j; };
    auto edge = [&](std::size_t a, std::size_t b) { return length(vertices[polygon[a]] - vertices[polygon[b]]); };

    // Cheapest triangulation of the sub-polygon i..j, by growing spans; ascending k
    // with a strict comparison lets the first minimal split win.
    for (std::size_t i = 0; i + 1 < n; ++i) cost[at(i, i + 1)] = 0.0f;
    // Spans grow so that both halves (i,k) and (k,j) are solved before (i,j). Example: n = 4 fills
    // (0,2) and (1,3) at span 2, then (0,3) at span 3.
    for (std::size_t span = 2; span < n; ++span) {
        for (std::size_t i = 0; i + span < n; ++i) {
            const std::size_t j = i + span;
            float best = FLT_MAX;
            int bestK = -1;
            for (std::size_t k = i + 1; k < j; ++k) {
                // The closing edge (j,i) completes the triangle i,k,j on top of both sub-costs.
                const float c = cost[at(i, k)] + cost[at(k, j)] + edge(i, k) + edge(k, j) + edge(j, i);
                if (c < best) {
                    best = c;
                    bestK = static_cast<int>(k);
                }
            }
            cost[at(i, j)] = best;
            choice[at(i, j)] = bestK;
        }
    }

    // Emission in pre-order (triangle, left span, right span) with an explicit stack,
    // so large polygons cannot exhaust the call stack.
    Container::Vector<unsigned int> result(alloc);
    result.reserve(3 * (n - 2));
    Container::Vector<std::size_t> stack{Memory::STLAllocator<std::size_t>(alloc)};
    stack.reserve(2 * n);
    // Pairs are pushed as i then j, so they pop as j then i.
    stack.push_back(0);
    stack.push_back(n - 1);
    while (!stack.empty()) {
        const std::size_t j = stack.back();
        stack.pop_back();
        const std::size_t i = stack.back();
        stack.pop_back();
        const int k = choice[at(i, j)];
        // A pair of adjacent corners (span 1) keeps choice -1 and contributes no triangle.
        if (k < 0) continue;
        result.push_back(polygon[i]);
        result.push_back(polygon[static_cast<std::size_t>(k)]);
        result.push_back(polygon[j]);
        // The right span (k,j) is pushed below the left span (i,k), so the left one is emitted
        // first.
        stack.push_back(static_cast<std::size_t>(k));
        stack.push_back(j);
        stack.push_back(i);
        stack.push_back(static_cast<std::size_t>(k));
    }
    // out is touched only once, after the whole result is built.
    out.insert(out.end(), result.begin(), result.end());
}

}}}}  // namespace NURA::Common::Geom::Utility
