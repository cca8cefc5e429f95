// Cutting triangles by planes and by the prism over a 2D box.
#include <nura/common/exceptions/exception.h>
#include <nura/common/geom/intersect.h>
#include <nura/common/geom/mod.h>
#include <nura/common/math/vecops.h>

#include <algorithm>

namespace NURA { namespace Common { namespace Geom { namespace Mod {

using Math::Vec2;
using Math::Vec3;
using namespace Math::VecOps;

namespace {

// Point on the edge from a kept corner to a dropped one where the edge crosses the
// plane. The usual route is the segment/plane intersection; it fails when the kept
// corner lies inside the tolerance band behind the plane (the crossing is then
// behind the kept corner) or when the edge runs nearly parallel to the plane. The
// signed distances then give the crossing directly, clamped to the edge: the kept
// corner is at distance dk >= -EPS, the dropped one at dd < -EPS, so dk - dd > 0.
// `fromKept` chooses the direction in which the segment is handed to LinePlane.
Vec3<float> edgeCut(const Vec3<float>& kept, float dk, const Vec3<float>& dropped, float dd,
                    const Vec3<float>& planePoint, const Vec3<float>& normal, bool fromKept) {
    Vec3<float> p;
    if (fromKept ? Intersect::LinePlane(p, kept, dropped, planePoint, normal)
                 : Intersect::LinePlane(p, dropped, kept, planePoint, normal))
        return p;
    float t = dk / (dk - dd);
    t = std::min(1.0f, std::max(0.0f, t));
    return kept + (dropped - kept) * t;
}

void checkAxis(unsigned int axis, const char* function) {
    if (axis > 2)
        throw new Exceptions::ArgumentOutOfRangeException(BasicString<char>(function) + ": axis must be 0, 1 or 2",
                                                          "axis");
}

// 2D coordinates of a 3D point in the plane that `axis` leaves.
Vec2<float> project(const Vec3<float>& p, unsigned int axis) {
    switch (axis) {
    case 0: return Vec2<float>(p.y, p.z);
    case 1: return Vec2<float>(p.x, p.z);
    default: return Vec2<float>(p.x, p.y);
    }
}

// The 3D point whose projection is (a, b) and whose dropped coordinate is 0.
Vec3<float> lift(float a, float b, unsigned int axis) {
    switch (axis) {
    case 0: return Vec3<float>(0.0f, a, b);
    case 1: return Vec3<float>(a, 0.0f, b);
    default: return Vec3<float>(a, b, 0.0f);
    }
}

void cutBox(Container::Vector<Triangle3D<float>>& out, const Triangle3D<float>& triangle, const AABB2D<float>& box,
            unsigned int axis) {
    const Vec3<float> minPoint = lift(box.min.x, box.min.y, axis);
    const Vec3<float> maxPoint = lift(box.max.x, box.max.y, axis);
    const Vec3<float> first = lift(1.0f, 0.0f, axis);
    const Vec3<float> second = lift(0.0f, 1.0f, axis);
    const Vec3<float> planePoints[4] = {minPoint, minPoint, maxPoint, maxPoint};
    const Vec3<float> normals[4] = {first, second, -first, -second};

    // Stages alternate between two scratch vectors on the output's allocator.
    Container::Vector<Triangle3D<float>> current(out.get_allocator());
    Container::Vector<Triangle3D<float>> next(out.get_allocator());
    current.push_back(triangle);
    for (unsigned int stage = 0; stage < 4 && !current.empty(); ++stage) {
        next.clear();
        for (const Triangle3D<float>& t : current) CutTrianglePlane(next, t, planePoints[stage], normals[stage]);
        current.swap(next);
    }
    out.insert(out.end(), current.begin(), current.end());
}

}  // namespace

void CutTrianglePlane(Container::Vector<Triangle3D<float>>& out, const Triangle3D<float>& triangle,
                      const Vec3<float>& planePoint, const Vec3<float>& planeNormal) {
    float dist[3];
    bool keep[3];
    unsigned int kept = 0;
    for (unsigned int i = 0; i < 3; ++i) {
        dist[i] = dot(planeNormal, triangle[i] - planePoint);
        keep[i] = dist[i] >= -EPS;
        if (keep[i]) ++kept;
    }
    if (kept == 3) {
        out.push_back(triangle);
        return;
    }
    if (kept == 0) return;
    if (kept == 1) {
        const unsigned int k = keep[0] ? 0 : keep[1] ? 1 : 2;
        const unsigned int j = (k + 1) % 3, l = (k + 2) % 3;
        Triangle3D<float> t;
        t[k] = triangle[k];
        t[j] = edgeCut(triangle[k], dist[k], triangle[j], dist[j], planePoint, planeNormal, true);
        t[l] = edgeCut(triangle[k], dist[k], triangle[l], dist[l], planePoint, planeNormal, true);
        out.push_back(t);
        return;
    }
    // Two corners kept; k is the dropped one.
    const unsigned int k = !keep[0] ? 0 : !keep[1] ? 1 : 2;
    const unsigned int j = (k + 1) % 3, l = (k + 2) % 3;
    const Vec3<float> p1 = edgeCut(triangle[j], dist[j], triangle[k], dist[k], planePoint, planeNormal, false);
    const Vec3<float> p2 = edgeCut(triangle[l], dist[l], triangle[k], dist[k], planePoint, planeNormal, false);
    Triangle3D<float> a, b;
    a[k] = p1;
    a[j] = triangle[j];
    a[l] = triangle[l];
    b[k] = p2;
    b[j] = p1;
    b[l] = triangle[l];
    out.push_back(a);
    out.push_back(b);
}

void CutTriangleBBox2D(Container::Vector<Triangle3D<float>>& out, const Triangle3D<float>& triangle,
                       const AABB2D<float>& box, unsigned int axis) {
    checkAxis(axis, "Geom::Mod::CutTriangleBBox2D");
    cutBox(out, triangle, box, axis);
}

void CutTrianglesBBox2D(Container::Vector<Vec3<float>>& vertices, Container::Vector<IndexedTriangle>& triangles,
                        const AABB2D<float>& box, unsigned int axis) {
    checkAxis(axis, "Geom::Mod::CutTrianglesBBox2D");
    const std::size_t vertexCount = vertices.size();
    for (const IndexedTriangle& t : triangles)
        for (unsigned int c = 0; c < 3; ++c)
            if (t[c] >= vertexCount)
                throw new Exceptions::ArgumentOutOfRangeException(
                    "Geom::Mod::CutTrianglesBBox2D: vertex index out of range", "triangles");

    // Built aside and swapped in, so an allocation failure leaves the mesh as it was.
    Container::Vector<Vec3<float>> newVertices(vertices.get_allocator());
    Container::Vector<IndexedTriangle> result(triangles.get_allocator());
    Container::Vector<Triangle3D<float>> pieces(vertices.get_allocator());
    result.reserve(triangles.size());
    for (const IndexedTriangle& t : triangles) {
        const Triangle3D<float> tri(vertices[t[0]], vertices[t[1]], vertices[t[2]]);
        Vec2<float> lo = project(tri[0], axis), hi = lo;
        for (unsigned int c = 1; c < 3; ++c) {
            const Vec2<float> q = project(tri[c], axis);
            lo.x = std::min(lo.x, q.x);
            lo.y = std::min(lo.y, q.y);
            hi.x = std::max(hi.x, q.x);
            hi.y = std::max(hi.y, q.y);
        }
        if (lo.x >= box.min.x && lo.y >= box.min.y && hi.x <= box.max.x && hi.y <= box.max.y) {
            result.push_back(t);
            continue;
        }
        pieces.clear();
        cutBox(pieces, tri, box, axis);
        for (const Triangle3D<float>& piece : pieces) {
            const std::uint32_t base = static_cast<std::uint32_t>(vertexCount + newVertices.size());
            newVertices.push_back(piece[0]);
            newVertices.push_back(piece[1]);
            newVertices.push_back(piece[2]);
            result.push_back(IndexedTriangle(base, base + 1, base + 2));
        }
    }
    vertices.reserve(vertexCount + newVertices.size());
    vertices.insert(vertices.end(), newVertices.begin(), newVertices.end());
    triangles.swap(result);
}

}}}}  // namespace NURA::Common::Geom::Mod
