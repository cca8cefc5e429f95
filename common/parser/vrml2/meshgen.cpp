// Mesh extraction from VRML 2.0 scenes.
#include <nura/common/parser/vrml2/meshgen.h>

#include <nura/common/debug/log.h>
#include <nura/common/geom/utility.h>
#include <nura/common/library.h>

#include <cmath>

namespace NURA { namespace Common { namespace Parser { namespace VRML2 {

namespace {

// Walks a parsed VRML 2.0 scene graph and appends triangles to vertex and index lists that the
// caller owns. createMesh points the emitters at those lists and calls visit, which recurses
// through groups, the first LOD level, inlines and transforms while it builds a column-major 4x4
// matrix. Shapes hand their box, indexed face set or elevation grid to an emitter, which
// transforms the points and adds triangles whose indices are offset by the vertex count at entry.
// If an exception occurs, both lists are cut back to their earlier sizes and the exception is
// rethrown. Other scene node kinds are logged and skipped.
typedef MeshGen::Matrix Matrix;

// Storage is column-major, so the offset sits in the last column (m[12..14]), and apply adds it to
// every point.
Matrix translation(float x, float y, float z) {
    Matrix t = Matrix::identity();
    t.m[12] = x;
    t.m[13] = y;
    t.m[14] = z;
    return t;
}

// Only the diagonal (m[0], m[5], m[10]) is set, so each axis is scaled on its own.
Matrix scaling(const Math::Vec3<float>& s) {
    Matrix t = Matrix::identity();
    t.m[0] = s.x;
    t.m[5] = s.y;
    t.m[10] = s.z;
    return t;
}

// Rotation by `angle` radians about `axis` (right-handed). Null when there is no
// rotation: a zero angle, or an axis of length 0, which has no direction.
bool rotation(Matrix& r, const Math::Vec3<float>& axis, float angle) {
    if (angle == 0.0f) return false;
    const double length = std::sqrt(double(axis.x) * axis.x + double(axis.y) * axis.y + double(axis.z) * axis.z);
    // Written as a negated comparison so that a NaN length is rejected along with zero.
    if (!(length > 0.0)) return false;
    const double x = axis.x / length, y = axis.y / length, z = axis.z / length;
    const double c = std::cos(double(angle)), s = std::sin(double(angle)), t = 1.0 - c;
    r = Matrix::identity();
    // m[column * 4 + row]
    r.m[0] = float(c + x * x * t);
    // Example: for axis (0,0,1) and angle pi/2, c=0, s=1 and t=1, which gives m[0]=0, m[1]=1,
    // m[4]=-1 and m[5]=0, so apply maps (1,0,0) to (0,1,0).
    r.m[1] = float(y * x * t + z * s);
    r.m[2] = float(z * x * t - y * s);
    r.m[4] = float(x * y * t - z * s);
    r.m[5] = float(c + y * y * t);
    r.m[6] = float(z * y * t + x * s);
    r.m[8] = float(x * z * t + y * s);
    r.m[9] = float(y * z * t - x * s);
    r.m[10] = float(c + z * z * t);
    return true;
}

}  // namespace

Matrix Matrix::identity() {
    Matrix r;
    // The indices 0, 5, 10 and 15 are the only ones divisible by 5, and they form the diagonal.
    for (int i = 0; i < 16; ++i) r.m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    return r;
}

Matrix Matrix::operator*(const Matrix& o) const {
    Matrix r;
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 4; ++row) {
            float sum = 0.0f;
            // Computes this * o in column-major form. In result * r, r therefore acts on a point
            // first and result acts last.
            for (int k = 0; k < 4; ++k) sum += m[k * 4 + row] * o.m[column * 4 + k];
            r.m[column * 4 + row] = sum;
        }
    return r;
}

Math::Vec3<float> Matrix::apply(const Math::Vec3<float>& p) const {
    // Treats p as a point with w = 1, so the translation column is added. The bottom row is
    // ignored, and no perspective divide is done.
    return Math::Vec3<float>(m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
                             m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]);
}

Matrix MeshGen::transformMatrix(const TransformNode& node) {
    const Math::Vec3<float>& c = node.center;
    const Math::Vec3<float>& t = node.translation;
    // Builds T*C*R*SR*S*SR^-1*C^-1. A point is first moved by -center, then oriented and scaled,
    // rotated, moved back by center and finally translated.
    Matrix result = translation(t.x + c.x, t.y + c.y, t.z + c.z);
    Matrix r;
    if (rotation(r, node.rotation.axis, node.rotation.angle)) result = result * r;
    // The result is kept so that the inverse orientation below is added only when the forward one
    // was.
    const bool oriented = rotation(r, node.scaleOrientation.axis, node.scaleOrientation.angle);
    if (oriented) result = result * r;
    result = result * scaling(node.scale);
    // Rotating by the negated angle about the same axis gives the inverse of the scale
    // orientation.
    if (oriented && rotation(r, node.scaleOrientation.axis, -node.scaleOrientation.angle)) result = result * r;
    return result * translation(-c.x, -c.y, -c.z);
}

void MeshGen::createMesh(Container::Vector<Math::Vec3<float>>& vertices,
                         Container::Vector<Geom::IndexedTriangle>& triangles, SceneNode* root) {
    // These entry sizes let a failed walk be undone without touching what the caller already had
    // in the lists.
    const std::size_t vertexCount = vertices.size();
    const std::size_t triangleCount = triangles.size();
    m_vertices = &vertices;
    m_triangles = &triangles;
    try {
        // A null root adds nothing.
        if (root) visit(root, Matrix::identity());
    } catch (...) {
        // Shrinking back to the saved sizes drops any partial geometry from the failed walk. The
        // list pointers are then cleared so that they do not outlive this call.
        vertices.resize(vertexCount);
        triangles.resize(triangleCount);
        m_vertices = nullptr;
        m_triangles = nullptr;
        throw;
    }
    m_vertices = nullptr;
    m_triangles = nullptr;
}

void MeshGen::visit(const SceneNode* node, const Matrix& matrix) {
    switch (node->getType()) {
    case SceneNode::TYPE_GROUP:
        // If the type tag and the actual class disagree, the cast fails, and the node is skipped
        // without a log entry.
        if (const GroupNode* group = dynamic_cast<const GroupNode*>(node))
            for (const SceneNode* child : group->children) visit(child, matrix);
        return;
    case SceneNode::TYPE_LOD:
        if (const LODNode* lod = dynamic_cast<const LODNode*>(node))
            if (!lod->level.empty()) visit(lod->level[0], matrix);
        return;
    case SceneNode::TYPE_INLINE:
        if (const InlineNode* inlined = dynamic_cast<const InlineNode*>(node))
            for (const SceneNode* scene : inlined->children) visit(scene, matrix);
        return;
    case SceneNode::TYPE_TRANSFORM:
        if (const TransformNode* transform = dynamic_cast<const TransformNode*>(node)) {
            // The parent matrix is on the left, so the child's local transform acts first.
            const Matrix child = matrix * transformMatrix(*transform);
            for (const SceneNode* c : transform->children) visit(c, child);
        }
        return;
    case SceneNode::TYPE_SHAPE:
        if (const ShapeNode* shape = dynamic_cast<const ShapeNode*>(node)) {
            const GeometryNode* geometry = shape->geometry.get();
            // A shape without geometry, or with a geometry kind not handled below, adds nothing
            // and is not logged.
            if (!geometry) return;
            switch (geometry->getType()) {
            case GeometryNode::TYPE_BOX:
                if (const BoxNode* box = dynamic_cast<const BoxNode*>(geometry)) addBox(*box, matrix);
                break;
            case GeometryNode::TYPE_INDEXEDFACESET:
                if (const IndexedFaceSetNode* faces = dynamic_cast<const IndexedFaceSetNode*>(geometry))
                    addFaceSet(*faces, matrix);
                break;
            case GeometryNode::TYPE_ELEVATIONGRID:
                if (const ElevationGridNode* grid = dynamic_cast<const ElevationGridNode*>(geometry))
                    addElevationGrid(*grid, matrix);
                break;
            default: break;
            }
        }
        return;
    default: break;
    }
    // Only node kinds not handled above reach this point, since every handled case returns.
    NURA_LOG(Debug::DbgMsg, "NURA::Common::Parser::VRML2::MeshGen::createMesh",
             BasicString<char>("skipping node: ") + node->getNodeName());
}

void MeshGen::addBox(const BoxNode& box, const Matrix& matrix) {
    // Each row holds indices into corners, two triangles per side, which makes 12 triangles for
    // the 6 sides.
    static const unsigned int FACES[12][3] = {{0, 1, 5}, {0, 5, 4}, {3, 0, 4}, {3, 4, 7}, {2, 3, 7}, {2, 7, 6},
                                              {1, 2, 6}, {1, 6, 5}, {4, 5, 6}, {4, 6, 7}, {3, 2, 1}, {3, 1, 0}};
    // The box is centred on the origin and its size gives full extents. For example, a size of
    // (2,4,6) gives corners at +/-1, +/-2 and +/-3.
    const float hx = box.size.x * 0.5f, hy = box.size.y * 0.5f, hz = box.size.z * 0.5f;
    const Math::Vec3<float> corners[8] = {{-hx, -hy, hz}, {hx, -hy, hz}, {hx, -hy, -hz}, {-hx, -hy, -hz},
                                          {-hx, hy, hz},  {hx, hy, hz},  {hx, hy, -hz},  {-hx, hy, -hz}};
    // Indices for this box start at the current vertex count, so earlier geometry keeps its
    // numbering.
    const std::uint32_t base = static_cast<std::uint32_t>(m_vertices->size());
    for (const Math::Vec3<float>& corner : corners) m_vertices->push_back(matrix.apply(corner));
    for (const auto& face : FACES) m_triangles->emplace_back(base + face[0], base + face[1], base + face[2]);
}

void MeshGen::addFaceSet(const IndexedFaceSetNode& faces, const Matrix& matrix) {
    if (faces.coordIndex.empty()) return;
    const CoordinateProp* coord = dynamic_cast<const CoordinateProp*>(faces.coord.get());
    if (!coord) return;
    const Vec3List& points = coord->point;
    const std::uint32_t base = static_cast<std::uint32_t>(m_vertices->size());
    m_vertices->reserve(m_vertices->size() + points.size());
    // Every point is appended, even ones no face uses, so a coordIndex value i maps directly to
    // base + i.
    for (const Math::Vec3<float>& p : points) m_vertices->push_back(matrix.apply(p));

    auto emit = [&](unsigned int a, unsigned int b, unsigned int c) {
        // When ccw is false the order is reversed, so the output winding is the same for both
        // settings.
        if (faces.ccw)
            m_triangles->emplace_back(base + a, base + b, base + c);
        else
            m_triangles->emplace_back(base + c, base + b, base + a);
    };
    Container::Vector<unsigned int> polygon;
    Container::Vector<unsigned int> split;
    bool valid = true;
    auto closeFace = [&]() {
        const std::size_t n = polygon.size();
        if (valid && n == 3) {
            emit(polygon[0], polygon[1], polygon[2]);
        } else if (valid && n > MAX_TRIANGULATED_FACE) {
            for (std::size_t k = 1; k + 1 < n; ++k) emit(polygon[0], polygon[k], polygon[k + 1]);
        } else if (valid && n > 3) {
            split.clear();
            // The output is read as point indices in groups of three, and any trailing partial
            // group is ignored. Faces with fewer than 3 indices, or with an invalid index, emit
            // nothing.
            Geom::Utility::TriangulatePolygon(split, polygon, points);
            for (std::size_t k = 0; k + 2 < split.size(); k += 3) emit(split[k], split[k + 1], split[k + 2]);
        }
        polygon.clear();
        valid = true;
    };
    for (int index : faces.coordIndex) {
        if (index == -1) {
            closeFace();
        } else if (index < 0 || static_cast<std::size_t>(index) >= points.size()) {
            // Only a scene edited after parsing can hold such an index; its face is dropped.
            valid = false;
        } else {
            polygon.push_back(static_cast<unsigned int>(index));
        }
    }
    // Files may leave out the -1 after the last face; its indices still make a face.
    if (!polygon.empty() || !valid) closeFace();
}

void MeshGen::addElevationGrid(const ElevationGridNode& grid, const Matrix& matrix) {
    // At least a 2x2 grid is needed to form one quad, and an empty height list adds nothing.
    if (grid.height.empty() || grid.xDimension <= 1 || grid.zDimension <= 1) return;
    const std::size_t nx = static_cast<std::size_t>(grid.xDimension);
    const std::size_t nz = static_cast<std::size_t>(grid.zDimension);
    // The parser refuses a short height list; a scene edited afterwards adds nothing.
    if (grid.height.size() / nx < nz) return;
    const std::uint32_t base = static_cast<std::uint32_t>(m_vertices->size());
    m_vertices->reserve(m_vertices->size() + nx * nz);
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t x = 0; x < nx; ++x)
            m_vertices->push_back(matrix.apply(
                Math::Vec3<float>(float(x) * grid.xSpacing, grid.height[z * nx + x], float(z) * grid.zSpacing)));
    // Two triangles per cell: a 3x2 grid reserves 2*1*2 = 4.
    m_triangles->reserve(m_triangles->size() + (nx - 1) * (nz - 1) * 2);
    for (std::size_t z = 0; z + 1 < nz; ++z)
        for (std::size_t x = 0; x + 1 < nx; ++x) {
            // The quad's corners are a at (x,z), b at (x+1,z), c at (x,z+1) and d at (x+1,z+1).
            // With nx=3, the first cell is a=0, b=1, c=3, d=4, before base is added.
            const std::uint32_t a = base + static_cast<std::uint32_t>(z * nx + x);
            const std::uint32_t b = a + 1;
            const std::uint32_t c = a + static_cast<std::uint32_t>(nx);
            const std::uint32_t d = c + 1;
            if (grid.ccw) {
                m_triangles->emplace_back(a, c, b);
                m_triangles->emplace_back(b, c, d);
            } else {
                m_triangles->emplace_back(a, b, c);
                m_triangles->emplace_back(b, d, c);
            }
        }
}

}}}}  // namespace NURA::Common::Parser::VRML2
