#pragma once
// The scene nodes that Parser::VRML2::Parser reads from VRML 2.0 files: grouping
// and transform nodes, shapes, boxes, indexed face sets, elevation grids and their
// coordinates, switches and inlined files.
//
// A node is a record of its VRML fields, which are public members named as in the
// file. Nodes own the nodes in their node fields; copying a node (clone) copies
// the whole subtree, so every node of a scene has exactly one parent.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/math/vec.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/memory/ownedptr.h>

#include <cstddef>

namespace NURA { namespace Common { namespace Parser { namespace VRML2 {

class Parser;

// Type codes of the fields, as the member descriptions name them; the comment
// gives the C++ type the member address points at.
enum FieldType : unsigned int {
    FT_SFBOOL = 1,           // bool
    FT_SFVEC3F = 2,          // Math::Vec3<float>
    FT_MFVEC3F = 3,          // Vec3List
    FT_SFVEC2F = 4,          // read as nothing
    FT_MFVEC2F = 5,          // read as nothing
    FT_SFCOLOR = 6,          // Math::Vec3<float>
    FT_MFCOLOR = 7,          // Vec3List
    FT_SFROTATION = 8,       // Rotation
    FT_SFIMAGE = 9,          // read as nothing
    FT_QUATERNION = 10,      // Quaternion
    FT_SFTIME = 11,          // read as nothing
    FT_SFINT32 = 12,         // int
    FT_MFINT32 = 13,         // IntList
    FT_SFFLOAT = 14,         // float
    FT_MFFLOAT = 15,         // FloatList
    FT_SFSTRING = 16,        // BasicString<char>
    FT_MFSTRING = 17,        // StringList
    FT_SFNODE = 18,          // NodeRef<SceneNode>
    FT_MFNODE = 19,          // NodeList<SceneNode>
    FT_SFGEOMETRYNODE = 20,  // NodeRef<GeometryNode>
    FT_MFGEOMETRYNODE = 21,  // NodeList<GeometryNode>
    FT_SFPROPERTYNODE = 22   // NodeRef<GeometricProperty>
};

typedef Container::Vector<Math::Vec3<float>> Vec3List;
typedef Container::Vector<int> IntList;
typedef Container::Vector<float> FloatList;
typedef Container::Vector<BasicString<char>> StringList;

// SFRotation: a rotation of `angle` radians about `axis`.
struct Rotation {
    Math::Vec3<float> axis{0.0f, 0.0f, 1.0f};
    float angle = 0.0f;
};

struct Quaternion {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;
};

// The fields of a node while its body is read: name, type code and the address of
// the member that receives the value. Bit i of the "set" mask tells that the i-th
// field (in the order added) appeared in the file.
class NURA_API MemberDescription {
public:
    static const unsigned int MAX_MEMBERS = 32;

    struct Member {
        const char* name;
        FieldType type;
        void* address;
    };

    // Adding more than MAX_MEMBERS fields is a programming error
    // (Exceptions::InvalidStateException).
    void add(const char* name, FieldType type, void* address);
    // Index of the field called `name` (not null-terminated), or -1.
    int find(const char* name, std::size_t length) const;

    unsigned int getCount() const { return m_count; }
    const Member& get(unsigned int index) const { return m_members[index]; }
    void markSet(unsigned int index) { m_set |= 1u << index; }
    unsigned int getSetMask() const { return m_set; }

private:
    Member m_members[MAX_MEMBERS];
    unsigned int m_count = 0;
    unsigned int m_set = 0;
};

// Operations every node offers, for each of the three node kinds.
template <typename Kind>
class NodeParsable : public Memory::MemoryManaged {
public:
    ~NodeParsable() override = default;
    // Reads the node's body ("{" fields "}") through the parser and checks it.
    virtual void parse(Parser& parser) = 0;
    // A new node of the same class from this node's allocator, with a copy of the
    // whole subtree.
    virtual Kind* clone() const = 0;
    // The VRML node type name ("Transform").
    virtual const char* getNodeName() const = 0;
    // Nodes plus field values in this subtree; the parser uses it to bound the
    // copies that USE makes. Host nodes may keep the default.
    virtual unsigned long long getContentSize() const { return 1; }

    // Bit i set: the i-th field of the node's member description was in the file.
    unsigned int getFieldsSet() const { return m_fieldsSet; }

protected:
    void setFieldsSet(unsigned int mask) { m_fieldsSet = mask; }

private:
    unsigned int m_fieldsSet = 0;
};

// A node kind placed in the scene graph (children of groups, shapes, appearances).
class NURA_API SceneNode : public NodeParsable<SceneNode> {
public:
    // Type numbers by which mesh generation tells the scene nodes apart.
    enum Type : unsigned int {
        TYPE_APPEARANCE = 1,
        TYPE_GROUP = 10,
        TYPE_INLINE = 12,
        TYPE_LOD = 13,
        TYPE_SHAPE = 25,
        TYPE_SWITCH = 29,
        TYPE_TRANSFORM = 33
    };
    explicit SceneNode(unsigned int type) : m_type(type) {}
    unsigned int getType() const { return m_type; }

private:
    unsigned int m_type;
};

// Geometry held by a Shape.
class NURA_API GeometryNode : public NodeParsable<GeometryNode> {
public:
    enum Type : unsigned int { TYPE_BOX = 0, TYPE_ELEVATIONGRID = 3, TYPE_INDEXEDFACESET = 5 };
    explicit GeometryNode(unsigned int type) : m_type(type) {}
    unsigned int getType() const { return m_type; }

private:
    unsigned int m_type;
};

// Per-vertex data of a geometry (colours, coordinates, normals, texture coordinates).
class NURA_API GeometricProperty : public NodeParsable<GeometricProperty> {
public:
    enum PropertyKind : unsigned int {
        ColorProperty = 0,
        CoordinateProperty = 1,
        NormalProperty = 2,
        TextureCoordinateProperty = 3
    };
    explicit GeometricProperty(unsigned int kind) : m_kind(kind) {}
    unsigned int getPropertyKind() const { return m_kind; }
    // "ColorProperty", "CoordinateProperty", "NormalProperty",
    // "TextureCoordinateProperty", or "UnknownProperty" for any other value.
    static const char* getPropertyKindName(unsigned int kind);

private:
    unsigned int m_kind;
};

// An owned node in a node field (null when the field holds none): an OwnedPtr
// that copies by cloning, so that copying a node copies its node fields.
template <typename T>
class NodeRef {
public:
    NodeRef() = default;
    NodeRef(const NodeRef& other) : m_node(other.cloneNode()) {}
    NodeRef(NodeRef&&) noexcept = default;
    NodeRef& operator=(const NodeRef& other) {
        if (this != &other) m_node.reset(other.cloneNode());
        return *this;
    }
    NodeRef& operator=(NodeRef&&) noexcept = default;
    ~NodeRef() = default;

    // Takes ownership of `node`, deleting the one held before.
    void reset(T* node = nullptr) { m_node.reset(node); }
    T* get() const { return m_node.get(); }
    T* operator->() const { return m_node.get(); }
    explicit operator bool() const { return m_node != nullptr; }

private:
    T* cloneNode() const { return m_node ? m_node->clone() : nullptr; }
    Memory::OwnedPtr<T> m_node;
};

// An owned list of nodes in a node field. Copying clones every node.
template <typename T>
class NodeList {
public:
    typedef typename Container::Vector<T*>::const_iterator const_iterator;

    NodeList() = default;
    NodeList(const NodeList& other) {
        try {
            m_items.reserve(other.m_items.size());
            for (T* node : other.m_items) m_items.push_back(node->clone());
        } catch (...) {
            clear();
            throw;
        }
    }
    NodeList& operator=(const NodeList& other) {
        if (this != &other) {
            NodeList copy(other);
            m_items.swap(copy.m_items);
        }
        return *this;
    }
    ~NodeList() { clear(); }

    // Takes ownership of `node` (not null); it is deleted when it cannot be stored.
    void append(T* node) {
        try {
            m_items.push_back(node);
        } catch (...) {
            delete node;
            throw;
        }
    }
    void clear() {
        for (T* node : m_items) delete node;
        m_items.clear();
    }
    std::size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    T* operator[](std::size_t i) const { return m_items[i]; }
    const_iterator begin() const { return m_items.begin(); }
    const_iterator end() const { return m_items.end(); }

private:
    Container::Vector<T*> m_items;
};

// "Group": children in a common coordinate system.
class NURA_API GroupNode : public SceneNode {
public:
    GroupNode();
    void parse(Parser& parser) override;
    SceneNode* clone() const override;
    const char* getNodeName() const override { return "Group"; }
    unsigned long long getContentSize() const override;

    NodeList<SceneNode> children;
    Math::Vec3<float> bboxCenter{0.0f, 0.0f, 0.0f};
    Math::Vec3<float> bboxSize{-1.0f, -1.0f, -1.0f};
};

// "Anchor", "Billboard" and "Collision": groups whose extra behaviour (a link,
// turning towards the viewer, collision settings) does not change where their
// children stand, so they are groups of type TYPE_GROUP for mesh generation. A
// Billboard's children are meshed unturned; a Collision's proxy is kept but not
// meshed, its children are.
class NURA_API AnchorNode : public GroupNode {
public:
    void parse(Parser& parser) override;
    SceneNode* clone() const override;
    const char* getNodeName() const override { return "Anchor"; }

    BasicString<char> description;
    StringList parameter;
    StringList url;
};

class NURA_API BillboardNode : public GroupNode {
public:
    void parse(Parser& parser) override;
    SceneNode* clone() const override;
    const char* getNodeName() const override { return "Billboard"; }

    Math::Vec3<float> axisOfRotation{0.0f, 1.0f, 0.0f};
};

class NURA_API CollisionNode : public GroupNode {
public:
    void parse(Parser& parser) override;
    SceneNode* clone() const override;
    const char* getNodeName() const override { return "Collision"; }
    unsigned long long getContentSize() const override;

    bool collide = true;
    NodeRef<SceneNode> proxy;
};

// "LOD": the same object at several levels of detail; mesh generation takes
// the first (most detailed) level.
class NURA_API LODNode : public SceneNode {
public:
    LODNode();
    void parse(Parser& parser) override;
    SceneNode* clone() const override;
    const char* getNodeName() const override { return "LOD"; }
    unsigned long long getContentSize() const override;

    NodeList<SceneNode> level;
    Math::Vec3<float> center{0.0f, 0.0f, 0.0f};
    FloatList range;
};

// "Transform": children in a coordinate system translated, rotated and scaled
// against the parent's.
class NURA_API TransformNode : public SceneNode {
public:
    TransformNode();
    void parse(Parser& parser) override;
    SceneNode* clone() const override;
    const char* getNodeName() const override { return "Transform"; }
    unsigned long long getContentSize() const override;

    Math::Vec3<float> center{0.0f, 0.0f, 0.0f};
    NodeList<SceneNode> children;
    Rotation rotation;
    Quaternion quaternion;
    Math::Vec3<float> scale{1.0f, 1.0f, 1.0f};
    Rotation scaleOrientation;
    Math::Vec3<float> translation{0.0f, 0.0f, 0.0f};
    Math::Vec3<float> bboxCenter{0.0f, 0.0f, 0.0f};
    Math::Vec3<float> bboxSize{-1.0f, -1.0f, -1.0f};
};

// "Switch": one of several alternative children.
class NURA_API SwitchNode : public SceneNode {
public:
    SwitchNode();
    void parse(Parser& parser) override;
    SceneNode* clone() const override;
    const char* getNodeName() const override { return "Switch"; }
    unsigned long long getContentSize() const override;

    int whichChoice = -1;
    NodeList<SceneNode> choice;
};

// "Shape": a geometry with its appearance.
class NURA_API ShapeNode : public SceneNode {
public:
    ShapeNode();
    void parse(Parser& parser) override;
    SceneNode* clone() const override;
    const char* getNodeName() const override { return "Shape"; }
    unsigned long long getContentSize() const override;

    NodeRef<SceneNode> appearance;
    NodeRef<GeometryNode> geometry;
};

// "Appearance": material and texture of a shape (kept, not interpreted).
class NURA_API AppearanceNode : public SceneNode {
public:
    AppearanceNode();
    void parse(Parser& parser) override;
    SceneNode* clone() const override;
    const char* getNodeName() const override { return "Appearance"; }
    unsigned long long getContentSize() const override;

    NodeRef<SceneNode> material;
    NodeRef<SceneNode> texture;
    NodeRef<SceneNode> textureTransform;
};

// "Inline": the scenes of other VRML 2.0 files, read while the node is parsed
// (each url relative to the directory of the file that holds the node).
class NURA_API InlineNode : public SceneNode {
public:
    InlineNode();
    void parse(Parser& parser) override;
    SceneNode* clone() const override;
    const char* getNodeName() const override { return "Inline"; }
    unsigned long long getContentSize() const override;

    StringList url;
    Math::Vec3<float> bboxCenter{0.0f, 0.0f, 0.0f};
    Math::Vec3<float> bboxSize{-1.0f, -1.0f, -1.0f};
    // The root of the scene read from each url, in the order of "url".
    NodeList<SceneNode> children;
};

// "Box": an axis-aligned box centred at the origin.
class NURA_API BoxNode : public GeometryNode {
public:
    BoxNode();
    void parse(Parser& parser) override;
    GeometryNode* clone() const override;
    const char* getNodeName() const override { return "Box"; }

    Math::Vec3<float> size{2.0f, 2.0f, 2.0f};
};

// "IndexedFaceSet": polygons over a list of points; each face is a run of
// indices into "coord" closed by -1.
class NURA_API IndexedFaceSetNode : public GeometryNode {
public:
    IndexedFaceSetNode();
    void parse(Parser& parser) override;
    GeometryNode* clone() const override;
    const char* getNodeName() const override { return "IndexedFaceSet"; }
    unsigned long long getContentSize() const override;

    NodeRef<GeometricProperty> color;
    NodeRef<GeometricProperty> coord;
    NodeRef<GeometricProperty> normal;
    NodeRef<GeometricProperty> texCoord;
    bool ccw = true;
    IntList colorIndex;
    bool colorPerVertex = true;
    bool convex = true;
    IntList coordIndex;
    float creaseAngle = 0.0f;
    IntList normalIndex;
    bool normalPerVertex = true;
    bool solid = true;
    IntList texCoordIndex;
};

// "ElevationGrid": a height field over a regular grid in the x-z plane.
class NURA_API ElevationGridNode : public GeometryNode {
public:
    ElevationGridNode();
    void parse(Parser& parser) override;
    GeometryNode* clone() const override;
    const char* getNodeName() const override { return "ElevationGrid"; }
    unsigned long long getContentSize() const override;

    NodeRef<GeometricProperty> color;
    NodeRef<GeometricProperty> normal;
    NodeRef<GeometricProperty> texCoord;
    FloatList height;
    bool ccw = true;
    bool colorPerVertex = true;
    float creaseAngle = 0.0f;
    bool normalPerVertex = true;
    bool solid = true;
    int xDimension = 0;
    float xSpacing = 1.0f;
    int zDimension = 0;
    float zSpacing = 1.0f;
};

// "Coordinate": the points an IndexedFaceSet refers to.
class NURA_API CoordinateProp : public GeometricProperty {
public:
    CoordinateProp();
    void parse(Parser& parser) override;
    GeometricProperty* clone() const override;
    const char* getNodeName() const override { return "Coordinate"; }
    unsigned long long getContentSize() const override { return 1 + point.size(); }

    Vec3List point;
};

}}}}  // namespace NURA::Common::Parser::VRML2
