#pragma once
// Distances, plane frames, vertex normals and polygon triangulation.
#include <nura/common/export.h>
#include <nura/common/geom/geomtypes.h>

namespace NURA { namespace Common { namespace Geom { namespace Utility {

// True when `point` lies within `tolerance` of the segment start-end (the segment is
// extended by `tolerance` at both ends). A zero-length segment is treated as the
// point `start`.
NURA_API bool IsPointOnLine2D(const Math::Vec2<float>& start, const Math::Vec2<float>& end,
                              const Math::Vec2<float>& point, float tolerance);

// Distance from `point` to the segment start-end (to `start` for a zero-length one).
NURA_API float DistancePointToLine2D(const Math::Vec2<float>& start, const Math::Vec2<float>& end,
                                     const Math::Vec2<float>& point);

// Distance from `point` to the segment start-end (a segment despite the name);
// `closest` receives the nearest point of the segment.
NURA_API float DistancePointToRay3D(Math::Vec3<float>& closest, const Math::Vec3<float>& start,
                                    const Math::Vec3<float>& end, const Math::Vec3<float>& point);

// True when the ray origin + s dir (s >= 0) meets the plane at s <= t; t then becomes
// s. Pass the largest acceptable distance in t and keep calling to find the nearest
// of several planes. Rays within EPS of parallel give false.
NURA_API bool IntersectRayPlane(float& t, const Math::Vec3<float>& origin, const Math::Vec3<float>& dir,
                                const Math::Vec3<float>& planePoint, const Math::Vec3<float>& planeNormal);

// Two unit vectors spanning the plane of `normal`: second = n x e, first = n x (n x e),
// e being the coordinate axis after the normal's largest component. Note that
// (first, second, n) is left-handed. A zero normal gives two zero axes.
NURA_API void GetPlaneCoordSystem(Math::Vec3<float>& firstAxis, Math::Vec3<float>& secondAxis,
                                  const Math::Vec3<float>& normal);

// One unit normal per vertex: the sum of the unit face normals of the triangles that
// use the vertex (every face counts equally, whatever its area), normalised. Unused
// vertices and vertices of degenerate faces only get a zero normal. Indices out of
// range throw Exceptions::ArgumentOutOfRangeException.
NURA_API void ComputeMeshNormals(Container::Vector<Math::Vec3<float>>& normals,
                                 const Container::Vector<Math::Vec3<float>>& vertices,
                                 const Container::Vector<IndexedTriangle>& triangles);

// Minimum-perimeter triangulation of a convex or nearly convex polygon given as a
// list of vertex indices. Appends index triples (vertex indices, not list positions)
// to `out`: n - 2 triangles in the order of the polygon, the first one holding the
// first and last vertex of the list. Fewer than three indices append nothing.
// Scratch tables (n x n) come from the allocator of `out`. Indices out of range
// throw Exceptions::ArgumentOutOfRangeException; `out` is then unchanged.
NURA_API void TriangulatePolygon(Container::Vector<unsigned int>& out, const Container::Vector<unsigned int>& polygon,
                                 const Container::Vector<Math::Vec3<float>>& vertices);

}}}}  // namespace NURA::Common::Geom::Utility
