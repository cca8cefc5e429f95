#pragma once
// Cutting triangles by a plane or by the prism over a 2D box. Every cut keeps the
// corner order (winding) of the triangle it came from. A corner counts as inside
// while it is no more than EPS behind a cutting plane, so a mesh lying exactly on
// a box border is kept whole. New corners lie where an edge crosses the plane;
// where the segment/plane intersection cannot give that point (a kept corner inside
// the tolerance band, an edge within EPS of parallel to the plane) it comes from the
// corners' signed distances, so no piece ever reaches back to a dropped corner.
#include <nura/common/export.h>
#include <nura/common/geom/geomtypes.h>

namespace NURA { namespace Common { namespace Geom { namespace Mod {

// Appends to `out` the part of `triangle` on the side the normal points to: nothing,
// the triangle itself, one triangle or two triangles.
NURA_API void CutTrianglePlane(Container::Vector<Triangle3D<float>>& out, const Triangle3D<float>& triangle,
                               const Math::Vec3<float>& planePoint, const Math::Vec3<float>& planeNormal);

// Appends to `out` the part of `triangle` inside the infinite prism over `box`.
// `axis` names the 3D coordinate the box ignores: 0 maps the box onto (y, z), 1 onto
// (x, z), 2 onto (x, y). Other axis values throw Exceptions::ArgumentOutOfRangeException.
NURA_API void CutTriangleBBox2D(Container::Vector<Triangle3D<float>>& out, const Triangle3D<float>& triangle,
                                const AABB2D<float>& box, unsigned int axis);

// Replaces the mesh by its part inside the prism over `box`. Triangles inside the
// box (bounds included) keep their indices; cut triangles get three new vertices
// each, appended to `vertices` (the array only grows); triangles outside vanish.
// Indices out of range throw Exceptions::ArgumentOutOfRangeException before
// anything is changed, as does a bad axis.
NURA_API void CutTrianglesBBox2D(Container::Vector<Math::Vec3<float>>& vertices,
                                 Container::Vector<IndexedTriangle>& triangles, const AABB2D<float>& box,
                                 unsigned int axis);

}}}}  // namespace NURA::Common::Geom::Mod
