#pragma once
// Parser::VRML2::MeshGen: flattens a scene read by Parser::VRML2::Parser into one
// indexed triangle mesh in world coordinates. Groups (Anchor, Billboard and
// Collision among them), inlined scenes, transforms and the first level of an
// LOD are followed; shapes add their boxes, indexed face sets and elevation
// grids. Switches, appearances and nodes of other types add nothing.
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/geom/geomtypes.h>
#include <nura/common/math/vec.h>
#include <nura/common/parser/vrml2/nodes.h>

namespace NURA { namespace Common { namespace Parser { namespace VRML2 {

class NURA_API MeshGen {
public:
    // Faces of more corners than this are split as a fan from their first corner
    // instead of by the minimum-perimeter triangulation, whose tables grow with the
    // square of the corner count (for a convex face the area is the same).
    static const unsigned int MAX_TRIANGULATED_FACE = 256;

    MeshGen() = default;

    // Appends the mesh of `root` (null adds nothing): vertices transformed to world
    // coordinates and triangles whose indices count from the first vertex of
    // `vertices`, so the existing contents stay valid. On an exception (out of
    // memory) both vectors are restored to their previous length.
    void createMesh(Container::Vector<Math::Vec3<float>>& vertices, Container::Vector<Geom::IndexedTriangle>& triangles,
                    SceneNode* root);

    // A column-major 4 x 4 transform: x' = m[0]x + m[4]y + m[8]z + m[12], and so on.
    struct Matrix {
        float m[16];
        static Matrix identity();
        Matrix operator*(const Matrix& other) const;
        Math::Vec3<float> apply(const Math::Vec3<float>& p) const;
    };

    // The matrix of a Transform node relative to its parent:
    // T(translation + center) R(rotation) R(scaleOrientation) S(scale) R(-scaleOrientation) T(-center).
    static Matrix transformMatrix(const TransformNode& node);

private:
    void visit(const SceneNode* node, const Matrix& matrix);
    void addBox(const BoxNode& box, const Matrix& matrix);
    void addFaceSet(const IndexedFaceSetNode& faces, const Matrix& matrix);
    void addElevationGrid(const ElevationGridNode& grid, const Matrix& matrix);

    Container::Vector<Math::Vec3<float>>* m_vertices = nullptr;
    Container::Vector<Geom::IndexedTriangle>* m_triangles = nullptr;
};

}}}}  // namespace NURA::Common::Parser::VRML2
