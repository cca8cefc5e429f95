// The scene nodes: their member descriptions (field names in declaration order,
// which also gives the bits of the "set" mask), copies and the checks made after
// a body was read.
#include <nura/common/parser/vrml2/nodes.h>
#include <nura/common/parser/vrml2/parser.h>

#include <nura/common/exceptions/exception.h>

#include <cstdio>
#include <cstring>

namespace NURA { namespace Common { namespace Parser { namespace VRML2 {

namespace {

// Adds up getContentSize of every node in the list, so an empty list gives 0; for example, two
// children of sizes 1 and 3 give 4.
template <typename T>
unsigned long long contentOf(const NodeList<T>& list) {
    unsigned long long size = 0;
    for (const T* node : list) size += node->getContentSize();
    return size;
}

template <typename T>
unsigned long long contentOf(const NodeRef<T>& ref) {
    // A null reference counts as 0, so optional fields such as proxy, appearance or texCoord add
    // nothing when they are absent or were read as NULL.
    return ref ? ref->getContentSize() : 0;
}

// The name of the required kind when `property` is set and of another kind.
void checkPropertyKind(Parser& parser, const NodeRef<GeometricProperty>& property, unsigned int kind,
                       const char* message) {
    // Only a set property of the wrong kind fails; a null property passes. The error goes through
    // throwNodeError, so it points at the node's type name rather than at the field.
    if (property && property->getPropertyKind() != kind) parser.throwNodeError(message);
}

}  // namespace

// Each member gets the next index, and that index is what find returns and what parseMembers
// passes to markSet. The name pointer is stored as it is, which is why every caller here passes a
// string literal. Adding more than MAX_MEMBERS fields throws InvalidStateException.
void MemberDescription::add(const char* name, FieldType type, void* address) {
    if (m_count >= MAX_MEMBERS)
        throw new Exceptions::InvalidStateException("VRML2::MemberDescription: too many fields in one node");
    m_members[m_count].name = name;
    m_members[m_count].type = type;
    m_members[m_count].address = address;
    ++m_count;
}

// The name comes from the parser's token and need not end in a zero: only its first length
// characters are compared, and the candidate must end right there. So "bbox" does not match
// "bboxCenter". The scan is linear and returns the first match, or -1 when no member has that
// name.
int MemberDescription::find(const char* name, std::size_t length) const {
    for (unsigned int i = 0; i < m_count; ++i) {
        const char* candidate = m_members[i].name;
        if (std::strncmp(candidate, name, length) == 0 && candidate[length] == 0) return static_cast<int>(i);
    }
    return -1;
}

// Kinds outside the four listed map to "UnknownProperty", never to null.
const char* GeometricProperty::getPropertyKindName(unsigned int kind) {
    switch (kind) {
    case ColorProperty: return "ColorProperty";
    case CoordinateProperty: return "CoordinateProperty";
    case NormalProperty: return "NormalProperty";
    case TextureCoordinateProperty: return "TextureCoordinateProperty";
    default: return "UnknownProperty";
    }
}

// --- Group -------------------------------------------------------------------

GroupNode::GroupNode() : SceneNode(TYPE_GROUP) {}

// The order of the add calls fixes each field's index: here children is 0, bboxCenter 1 and
// bboxSize 2. Fields missing from the body keep the values the node had before parse, which for a
// clone of a prototype are that prototype's values.
void GroupNode::parse(Parser& parser) {
    MemberDescription members;
    members.add("children", FT_MFNODE, &children);
    members.add("bboxCenter", FT_SFVEC3F, &bboxCenter);
    members.add("bboxSize", FT_SFVEC3F, &bboxSize);
    setFieldsSet(parser.parseMembers(members));
}

// The copy is placed with this node's own allocator. The parser makes every new node this way from
// a registered prototype, and makes every USE copy this way too.
SceneNode* GroupNode::clone() const { return new (getAllocator()) GroupNode(*this); }

// The node counts as 1 and each child adds its own count. The parser uses this figure for the
// DEF/USE copy limit.
unsigned long long GroupNode::getContentSize() const { return 1 + contentOf(children); }

// --- Anchor, Billboard, Collision -------------------------------------------

void AnchorNode::parse(Parser& parser) {
    // Anchor's string fields go through readString, so backslash escapes in description and url
    // are resolved while reading.
    MemberDescription members;
    members.add("children", FT_MFNODE, &children);
    members.add("description", FT_SFSTRING, &description);
    members.add("parameter", FT_MFSTRING, &parameter);
    members.add("url", FT_MFSTRING, &url);
    members.add("bboxCenter", FT_SFVEC3F, &bboxCenter);
    members.add("bboxSize", FT_SFVEC3F, &bboxSize);
    setFieldsSet(parser.parseMembers(members));
}

SceneNode* AnchorNode::clone() const { return new (getAllocator()) AnchorNode(*this); }

// axisOfRotation is added first, so children has index 1 here, not 0 as in Group.
void BillboardNode::parse(Parser& parser) {
    MemberDescription members;
    members.add("axisOfRotation", FT_SFVEC3F, &axisOfRotation);
    members.add("children", FT_MFNODE, &children);
    members.add("bboxCenter", FT_SFVEC3F, &bboxCenter);
    members.add("bboxSize", FT_SFVEC3F, &bboxSize);
    setFieldsSet(parser.parseMembers(members));
}

SceneNode* BillboardNode::clone() const { return new (getAllocator()) BillboardNode(*this); }

// Collision adds proxy as a single scene node; a NULL value or a USE of an unknown name while
// skipping leaves it null.
void CollisionNode::parse(Parser& parser) {
    MemberDescription members;
    members.add("children", FT_MFNODE, &children);
    members.add("collide", FT_SFBOOL, &collide);
    members.add("bboxCenter", FT_SFVEC3F, &bboxCenter);
    members.add("bboxSize", FT_SFVEC3F, &bboxSize);
    members.add("proxy", FT_SFNODE, &proxy);
    setFieldsSet(parser.parseMembers(members));
}

SceneNode* CollisionNode::clone() const { return new (getAllocator()) CollisionNode(*this); }

// GroupNode's count (1 plus the children) is reused, and proxy's count is added on top of it.
unsigned long long CollisionNode::getContentSize() const { return GroupNode::getContentSize() + contentOf(proxy); }

// --- LOD ---------------------------------------------------------------------

LODNode::LODNode() : SceneNode(TYPE_LOD) {}

void LODNode::parse(Parser& parser) {
    MemberDescription members;
    // level is a list of scene nodes, and range is a list of floats read with or without brackets.
    members.add("level", FT_MFNODE, &level);
    members.add("center", FT_SFVEC3F, &center);
    members.add("range", FT_MFFLOAT, &range);
    setFieldsSet(parser.parseMembers(members));
}

SceneNode* LODNode::clone() const { return new (getAllocator()) LODNode(*this); }

// Each range value counts 1. For example, two levels of size 1 and three ranges give 1 + 2 + 3 =
// 6.
unsigned long long LODNode::getContentSize() const { return 1 + contentOf(level) + range.size(); }

// --- Transform ---------------------------------------------------------------

TransformNode::TransformNode() : SceneNode(TYPE_TRANSFORM) {}

void TransformNode::parse(Parser& parser) {
    MemberDescription members;
    members.add("center", FT_SFVEC3F, &center);
    members.add("children", FT_MFNODE, &children);
    members.add("rotation", FT_SFROTATION, &rotation);
    // quaternion is read by readValue as four floats in the order x, y, z, w.
    members.add("quaternion", FT_QUATERNION, &quaternion);
    members.add("scale", FT_SFVEC3F, &scale);
    members.add("scaleOrientation", FT_SFROTATION, &scaleOrientation);
    members.add("translation", FT_SFVEC3F, &translation);
    members.add("bboxCenter", FT_SFVEC3F, &bboxCenter);
    members.add("bboxSize", FT_SFVEC3F, &bboxSize);
    setFieldsSet(parser.parseMembers(members));
}

SceneNode* TransformNode::clone() const { return new (getAllocator()) TransformNode(*this); }

// Only the node and its children are counted; the vector and rotation fields add nothing.
unsigned long long TransformNode::getContentSize() const { return 1 + contentOf(children); }

// --- Switch ------------------------------------------------------------------

SwitchNode::SwitchNode() : SceneNode(TYPE_SWITCH) {}

void SwitchNode::parse(Parser& parser) {
    MemberDescription members;
    // whichChoice is read as a plain int. It is not compared with the length of choice here.
    members.add("whichChoice", FT_SFINT32, &whichChoice);
    members.add("choice", FT_MFNODE, &choice);
    setFieldsSet(parser.parseMembers(members));
}

SceneNode* SwitchNode::clone() const { return new (getAllocator()) SwitchNode(*this); }

unsigned long long SwitchNode::getContentSize() const { return 1 + contentOf(choice); }

// --- Shape -------------------------------------------------------------------

ShapeNode::ShapeNode() : SceneNode(TYPE_SHAPE) {}

void ShapeNode::parse(Parser& parser) {
    MemberDescription members;
    members.add("appearance", FT_SFNODE, &appearance);
    // FT_SFGEOMETRYNODE makes the parser look the type name up in the geometry prototypes, so only
    // geometry nodes, or DEF names of geometry kind, can stand here.
    members.add("geometry", FT_SFGEOMETRYNODE, &geometry);
    setFieldsSet(parser.parseMembers(members));
}

SceneNode* ShapeNode::clone() const { return new (getAllocator()) ShapeNode(*this); }

// For example, an Appearance of size 2 and a Box of size 1 give 1 + 2 + 1 = 4.
unsigned long long ShapeNode::getContentSize() const { return 1 + contentOf(appearance) + contentOf(geometry); }

// --- Appearance --------------------------------------------------------------

AppearanceNode::AppearanceNode() : SceneNode(TYPE_APPEARANCE) {}

void AppearanceNode::parse(Parser& parser) {
    MemberDescription members;
    members.add("material", FT_SFNODE, &material);
    members.add("texture", FT_SFNODE, &texture);
    members.add("textureTransform", FT_SFNODE, &textureTransform);
    setFieldsSet(parser.parseMembers(members));
}

SceneNode* AppearanceNode::clone() const { return new (getAllocator()) AppearanceNode(*this); }

unsigned long long AppearanceNode::getContentSize() const {
    // Each of the three optional nodes adds its own count, or 0 when it is absent.
    return 1 + contentOf(material) + contentOf(texture) + contentOf(textureTransform);
}

// --- Inline ------------------------------------------------------------------

InlineNode::InlineNode() : SceneNode(TYPE_INLINE) {}

void InlineNode::parse(Parser& parser) {
    MemberDescription members;
    members.add("url", FT_MFSTRING, &url);
    members.add("bboxCenter", FT_SFVEC3F, &bboxCenter);
    members.add("bboxSize", FT_SFVEC3F, &bboxSize);
    setFieldsSet(parser.parseMembers(members));
    // url is only known once parseMembers has returned, so the inlined files are read after the
    // body. Clearing first means a parsed node holds only the scenes of its own urls.
    children.clear();
    // Each url yields one root group, appended in url order. Relative urls are joined to the
    // directory of the file that holds this node.
    parser.parseInlineFiles(url, children);
}

SceneNode* InlineNode::clone() const { return new (getAllocator()) InlineNode(*this); }

// Each url string counts 1, whatever its length.
unsigned long long InlineNode::getContentSize() const { return 1 + url.size() + contentOf(children); }

// --- Box ---------------------------------------------------------------------

BoxNode::BoxNode() : GeometryNode(TYPE_BOX) {}

void BoxNode::parse(Parser& parser) {
    MemberDescription members;
    members.add("size", FT_SFVEC3F, &size);
    // The size check below runs only after the whole body is read. It therefore also covers a size
    // that was never set, which then keeps the prototype's value.
    setFieldsSet(parser.parseMembers(members));
    // Written so that NaN fails too.
    if (!(size.x > 0.0f && size.y > 0.0f && size.z > 0.0f))
        parser.throwNodeError("all components of the boxsize must have positive values");
}

GeometryNode* BoxNode::clone() const { return new (getAllocator()) BoxNode(*this); }

// --- IndexedFaceSet ----------------------------------------------------------

IndexedFaceSetNode::IndexedFaceSetNode() : GeometryNode(TYPE_INDEXEDFACESET) {}

void IndexedFaceSetNode::parse(Parser& parser) {
    MemberDescription members;
    // The four property fields are read from the property prototypes, and CoordinateProp is the
    // only one the parser registers itself.
    members.add("color", FT_SFPROPERTYNODE, &color);
    members.add("coord", FT_SFPROPERTYNODE, &coord);
    members.add("normal", FT_SFPROPERTYNODE, &normal);
    members.add("texCoord", FT_SFPROPERTYNODE, &texCoord);
    members.add("ccw", FT_SFBOOL, &ccw);
    members.add("colorIndex", FT_MFINT32, &colorIndex);
    members.add("colorPerVertex", FT_SFBOOL, &colorPerVertex);
    members.add("convex", FT_SFBOOL, &convex);
    members.add("coordIndex", FT_MFINT32, &coordIndex);
    members.add("creaseAngle", FT_SFFLOAT, &creaseAngle);
    members.add("normalIndex", FT_MFINT32, &normalIndex);
    members.add("normalPerVertex", FT_SFBOOL, &normalPerVertex);
    members.add("solid", FT_SFBOOL, &solid);
    members.add("texCoordIndex", FT_MFINT32, &texCoordIndex);
    setFieldsSet(parser.parseMembers(members));

    // Each check passes when its field is null, so a body that never names color or normal passes
    // here.
    checkPropertyKind(parser, color, GeometricProperty::ColorProperty, "color is not a ColorProperty");
    checkPropertyKind(parser, coord, GeometricProperty::CoordinateProperty, "coord is not a CoordProperty");
    checkPropertyKind(parser, normal, GeometricProperty::NormalProperty, "normal is not a NormalProperty");
    checkPropertyKind(parser, texCoord, GeometricProperty::TextureCoordinateProperty,
                      "texcoord is not a TexCoordProperty");

    // If coord is null, or is a property of another class, dynamic_cast yields null and count is
    // 0, so every index from 0 up fails. For example, with 4 points, 3 passes, 4 fails, -1 passes
    // and -2 fails.
    const CoordinateProp* points = dynamic_cast<const CoordinateProp*>(coord.get());
    const long long count = points ? static_cast<long long>(points->point.size()) : 0;
    for (int index : coordIndex) {
        // Sixteen bytes hold any int in decimal, which is at most 11 characters including the
        // sign.
        char text[16];
        std::snprintf(text, sizeof(text), "%d", index);
        // count is a long long, so this comparison holds for every int index, even when the point
        // list is very long.
        if (index >= count)
            parser.throwNodeError(BasicString<char>("index '") + text +
                                  "' in the coordIndex field are to big for the coord field");
        // -1 ends a face; any other negative index would address memory before
        // the points.
        if (index < -1)
            parser.throwNodeError(BasicString<char>("index '") + text +
                                  "' in the coordIndex field is negative (only -1 may end a face)");
    }
}

GeometryNode* IndexedFaceSetNode::clone() const { return new (getAllocator()) IndexedFaceSetNode(*this); }

unsigned long long IndexedFaceSetNode::getContentSize() const {
    // Each entry in the four index lists counts 1, as does each property node's own count.
    return 1 + contentOf(color) + contentOf(coord) + contentOf(normal) + contentOf(texCoord) + colorIndex.size() +
           coordIndex.size() + normalIndex.size() + texCoordIndex.size();
}

// --- ElevationGrid -----------------------------------------------------------

ElevationGridNode::ElevationGridNode() : GeometryNode(TYPE_ELEVATIONGRID) {}

void ElevationGridNode::parse(Parser& parser) {
    MemberDescription members;
    // The same three property fields as in IndexedFaceSet, but with no coord; the grid's points
    // come from height and the dimensions.
    members.add("color", FT_SFPROPERTYNODE, &color);
    members.add("normal", FT_SFPROPERTYNODE, &normal);
    members.add("texCoord", FT_SFPROPERTYNODE, &texCoord);
    members.add("height", FT_MFFLOAT, &height);
    members.add("ccw", FT_SFBOOL, &ccw);
    members.add("colorPerVertex", FT_SFBOOL, &colorPerVertex);
    members.add("creaseAngle", FT_SFFLOAT, &creaseAngle);
    members.add("normalPerVertex", FT_SFBOOL, &normalPerVertex);
    members.add("solid", FT_SFBOOL, &solid);
    members.add("xDimension", FT_SFINT32, &xDimension);
    members.add("xSpacing", FT_SFFLOAT, &xSpacing);
    members.add("zDimension", FT_SFINT32, &zDimension);
    members.add("zSpacing", FT_SFFLOAT, &zSpacing);
    setFieldsSet(parser.parseMembers(members));

    // As in IndexedFaceSet, only a property that is set and of the wrong kind fails.
    checkPropertyKind(parser, color, GeometricProperty::ColorProperty, "color is not a ColorProperty");
    checkPropertyKind(parser, normal, GeometricProperty::NormalProperty, "normal is not a NormalProperty");
    checkPropertyKind(parser, texCoord, GeometricProperty::TextureCoordinateProperty,
                      "texCoord is not a TextureCoordinateProperty");

    // The grid reads height[z * xDimension + x]; a shorter list would be read past its end.
    if (xDimension < 0) parser.throwNodeError("xDimension must not be negative");
    // Both signs are checked before the product below, so the casts to unsigned never see a
    // negative value.
    if (zDimension < 0) parser.throwNodeError("zDimension must not be negative");
    // The product is taken in 64 bits, so even two dimensions of 2147483647 multiply without
    // overflow. For example, xDimension 3 and zDimension 2 need 6 heights.
    const unsigned long long needed =
        static_cast<unsigned long long>(xDimension) * static_cast<unsigned long long>(zDimension);
    // An empty height list passes, and so does a longer one. With 5 heights where 6 are needed,
    // the node fails.
    if (!height.empty() && height.size() < needed) {
        // 96 bytes hold the message text plus two 20-digit numbers.
        char text[96];
        std::snprintf(text, sizeof(text), "height holds %llu values, xDimension * zDimension needs %llu",
                      static_cast<unsigned long long>(height.size()), needed);
        parser.throwNodeError(text);
    }
}

GeometryNode* ElevationGridNode::clone() const { return new (getAllocator()) ElevationGridNode(*this); }

unsigned long long ElevationGridNode::getContentSize() const {
    // Each height value counts 1; the dimensions and spacings add nothing.
    return 1 + contentOf(color) + contentOf(normal) + contentOf(texCoord) + height.size();
}

// --- Coordinate --------------------------------------------------------------

CoordinateProp::CoordinateProp() : GeometricProperty(CoordinateProperty) {}

void CoordinateProp::parse(Parser& parser) {
    MemberDescription members;
    // point is FT_MFVEC3F, so a single "x y z" without brackets is accepted as a one-point list.
    members.add("point", FT_MFVEC3F, &point);
    setFieldsSet(parser.parseMembers(members));
}

// Besides the prototype copies, this clone is what a USE of a DEF'd Coordinate returns.
GeometricProperty* CoordinateProp::clone() const { return new (getAllocator()) CoordinateProp(*this); }

}}}}  // namespace NURA::Common::Parser::VRML2
