// The standard datatypes: scalars, 2D/3D vectors, strings and a container of each,
// with their operators and member functions.
//
// Member functions (the index arguments are "UnsignedInteger32"; an "Integer32"
// index finds them too):
//   vectors:    X GetComponent(index)            component 0, 1 (, 2); 0 beyond
//               void SetComponent(index, X value) nothing beyond the last component
//               L GetLength()                    Euclidean length
//               L GetDistance(Vec other)         Euclidean distance
//               (L is the component type for float and double vectors, "Double"
//               for the integer ones)
//   strings:    UnsignedInteger32 GetLength()     units: characters of a String,
//               wchar_t units of a WString (a character above U+FFFF counts 2
//               on Windows, where wide strings hold UTF-16, and 1 on Linux)
//   containers: void Clear(), void PushBack(X value), UnsignedInteger32 Size(),
//               X GetElement(index)              the default value beyond the end
//               void SetElement(index, X value)  nothing beyond the end
//               void RemoveElement(index)        nothing beyond the end
// Operators: vectors add, subtract, multiply and divide component-wise and compare
// for (in)equality; strings concatenate with add and compare in every way
// (lexicographically by character code); containers compare for (in)equality.
#include <nura/common/reflection/datatypemanager.h>

#include <nura/common/reflection/functionregistrar.h>
#include <nura/common/reflection/stringconversion.h>

#include <cmath>

namespace NURA { namespace Common { namespace Reflection { namespace Datatype {

namespace {

using Text = BasicString<char>;
using Index = unsigned int;

template <typename X>
using LengthOf = std::conditional_t<std::is_floating_point<X>::value, X, double>;

// ---- vectors ----

template <typename X>
X* componentOf(Math::Vec2<X>& v, Index i) {
    return i == 0 ? &v.x : i == 1 ? &v.y : nullptr;
}
template <typename X>
X* componentOf(Math::Vec3<X>& v, Index i) {
    return i == 0 ? &v.x : i == 1 ? &v.y : i == 2 ? &v.z : nullptr;
}

template <typename V, typename X>
X getComponent(const V& v, Index i) {
    X* c = componentOf(const_cast<V&>(v), i);
    return c ? *c : X();
}
template <typename V, typename X>
void setComponent(V& v, Index i, X value) {
    if (X* c = componentOf(v, i)) *c = value;
}

template <typename X>
double squared(const Math::Vec2<X>& a, const Math::Vec2<X>& b) {
    const double dx = double(a.x) - double(b.x), dy = double(a.y) - double(b.y);
    return dx * dx + dy * dy;
}
template <typename X>
double squared(const Math::Vec3<X>& a, const Math::Vec3<X>& b) {
    const double dx = double(a.x) - double(b.x), dy = double(a.y) - double(b.y), dz = double(a.z) - double(b.z);
    return dx * dx + dy * dy + dz * dz;
}
template <typename V, typename X>
LengthOf<X> getLength(const V& v) {
    return static_cast<LengthOf<X>>(std::sqrt(squared(v, V())));
}
template <typename V, typename X>
LengthOf<X> getDistance(const V& v, const V& other) {
    return static_cast<LengthOf<X>>(std::sqrt(squared(v, other)));
}

template <typename X>
struct VectorOps {
    using O = Detail::NativeOperators<X>;
    template <X (*F)(const X&, const X&)>
    static Math::Vec2<X> each(const Math::Vec2<X>& a, const Math::Vec2<X>& b) {
        return Math::Vec2<X>(F(a.x, b.x), F(a.y, b.y));
    }
    template <X (*F)(const X&, const X&)>
    static Math::Vec3<X> each(const Math::Vec3<X>& a, const Math::Vec3<X>& b) {
        return Math::Vec3<X>(F(a.x, b.x), F(a.y, b.y), F(a.z, b.z));
    }
};

template <typename V>
bool isEqual(const V& a, const V& b) {
    return a == b;
}
template <typename V>
bool isUnequal(const V& a, const V& b) {
    return !(a == b);
}

template <typename V, typename X>
void addVectorOperators(NFDatatype<V>* type) {
    typename NFDatatype<V>::Operators ops;
    using O = Detail::NativeOperators<X>;
    ops.add = &VectorOps<X>::template each<&O::doAdd>;
    ops.sub = &VectorOps<X>::template each<&O::doSub>;
    ops.mul = &VectorOps<X>::template each<&O::doMul>;
    ops.div = &VectorOps<X>::template each<&O::doDiv>;
    ops.equal = &isEqual<V>;
    ops.unequal = &isUnequal<V>;
    type->setOperators(ops);
}

template <typename V, typename X>
void addVectorMembers(Function::FunctionRegistrar& r) {
    r.registerObjectFunction("GetComponent", &getComponent<V, X>, nullptr, Text(), "index");
    r.registerObjectFunction("SetComponent", &setComponent<V, X>, nullptr, Text(), "index,value");
    r.registerObjectFunction("GetLength", &getLength<V, X>);
    r.registerObjectFunction("GetDistance", &getDistance<V, X>, nullptr, Text(), "other");
}

// ---- strings ----

template <typename S>
unsigned int stringLength(const S& s) {
    return static_cast<unsigned int>(s.size());
}
template <typename S>
S concatenate(const S& a, const S& b) {
    S r(a);
    r.append(b);
    return r;
}
template <typename S>
bool stringGreater(const S& a, const S& b) {
    return a.compare(b) > 0;
}
template <typename S>
bool stringGreaterEqual(const S& a, const S& b) {
    return a.compare(b) >= 0;
}
template <typename S>
bool stringSmaller(const S& a, const S& b) {
    return a.compare(b) < 0;
}
template <typename S>
bool stringSmallerEqual(const S& a, const S& b) {
    return a.compare(b) <= 0;
}

// ---- containers ----

template <typename X>
using Vec = Container::Vector<X>;
template <typename X>
void clearElements(Vec<X>& c) {
    c.clear();
}
template <typename X>
void pushBack(Vec<X>& c, const X& value) {
    c.push_back(value);
}
template <typename X>
unsigned int elementCount(const Vec<X>& c) {
    return static_cast<unsigned int>(c.size());
}
template <typename X>
X getElement(const Vec<X>& c, Index i) {
    return i < c.size() ? X(c[i]) : X();
}
template <typename X>
void setElement(Vec<X>& c, Index i, const X& value) {
    if (i < c.size()) c[i] = value;
}
template <typename X>
void removeElement(Vec<X>& c, Index i) {
    if (i < c.size()) c.erase(c.begin() + static_cast<std::ptrdiff_t>(i));
}

// ---- registration ----

// Registers T; returns its new datatype object, or null when T was known before
// (its operators and member functions are then already in place) or refused.
template <typename T, typename DT = Datatype<T>>
DT* add(DatatypeManager& m, const char* name, typename TypedDatatype<T>::StringConversion conversion) {
    if (m.getDatatypeOf<T>()) return nullptr;
    return static_cast<DT*>(m.registerDatatype<T, DT>(Text(name), T(), conversion));
}

template <typename V, typename X>
void addVector(DatatypeManager& m, const char* name, typename TypedDatatype<V>::StringConversion conversion) {
    if (NFDatatype<V>* type = add<V, NFDatatype<V>>(m, name, conversion)) {
        addVectorOperators<V, X>(type);
        addVectorMembers<V, X>(type->getMemberFunctions());
    }
}

template <typename S>
void addString(DatatypeManager& m, const char* name, typename TypedDatatype<S>::StringConversion conversion) {
    if (NFDatatype<S>* type = add<S, NFDatatype<S>>(m, name, conversion)) {
        typename NFDatatype<S>::Operators ops;
        ops.add = &concatenate<S>;
        ops.equal = &isEqual<S>;
        ops.unequal = &isUnequal<S>;
        ops.greater = &stringGreater<S>;
        ops.greaterEqual = &stringGreaterEqual<S>;
        ops.smaller = &stringSmaller<S>;
        ops.smallerEqual = &stringSmallerEqual<S>;
        type->setOperators(ops);
        type->getMemberFunctions().registerObjectFunction("GetLength", &stringLength<S>);
    }
}

template <typename X>
void addContainer(DatatypeManager& m, const char* elementName,
                  typename TypedDatatype<Vec<X>>::StringConversion conversion) {
    const Text name = Text("Container[") + elementName + "]";
    if (NFDatatype<Vec<X>>* type = add<Vec<X>, NFDatatype<Vec<X>>>(m, name.c_str(), conversion)) {
        typename NFDatatype<Vec<X>>::Operators ops;
        ops.equal = &isEqual<Vec<X>>;
        ops.unequal = &isUnequal<Vec<X>>;
        type->setOperators(ops);
        Function::FunctionRegistrar& r = type->getMemberFunctions();
        r.registerObjectFunction("Clear", &clearElements<X>);
        r.registerObjectFunction("PushBack", &pushBack<X>, nullptr, Text(), "value");
        r.registerObjectFunction("Size", &elementCount<X>);
        r.registerObjectFunction("GetElement", &getElement<X>, nullptr, Text(), "index");
        r.registerObjectFunction("SetElement", &setElement<X>, nullptr, Text(), "index,value");
        r.registerObjectFunction("RemoveElement", &removeElement<X>, nullptr, Text(), "index");
    }
}

}  // namespace

void DatatypeManager::registerStandardDatatypes() {
    using Math::Vec2;
    using Math::Vec3;
    using WText = BasicString<wchar_t>;

    add<bool>(*this, "Boolean", &stringToBool);
    add<signed char>(*this, "Integer08", &stringToInt08);
    add<short>(*this, "Integer16", &stringToInt16);
    add<int>(*this, "Integer32", &stringToInt32);
    add<long long>(*this, "Integer64", &stringToInt64);
    add<unsigned char>(*this, "UnsignedInteger08", &stringToUInt08);
    add<unsigned short>(*this, "UnsignedInteger16", &stringToUInt16);
    add<unsigned int>(*this, "UnsignedInteger32", &stringToUInt32);
    add<unsigned long long>(*this, "UnsignedInteger64", &stringToUInt64);
    add<float>(*this, "Float", &stringToFloat32);
    add<double>(*this, "Double", &stringToFloat64);
    addVector<Vec2<float>, float>(*this, "Vec2f", &stringToVec2f);
    addVector<Vec2<double>, double>(*this, "Vec2d", &stringToVec2d);
    addVector<Vec2<int>, int>(*this, "Vec2i32", &stringToVec2i32);
    addVector<Vec2<unsigned int>, unsigned int>(*this, "Vec2u32", &stringToVec2u32);
    addVector<Vec3<float>, float>(*this, "Vec3f", &stringToVec3f);
    addVector<Vec3<double>, double>(*this, "Vec3d", &stringToVec3d);
    addVector<Vec3<int>, int>(*this, "Vec3i32", &stringToVec3i32);
    addVector<Vec3<unsigned int>, unsigned int>(*this, "Vec3u32", &stringToVec3u32);
    addString<Text>(*this, "String", &stringToString);
    addString<WText>(*this, "WString", &stringToWString);

    addContainer<bool>(*this, "Boolean", &stringToVectorBool);
    addContainer<signed char>(*this, "Integer08", &stringToVectorInt08);
    addContainer<short>(*this, "Integer16", &stringToVectorInt16);
    addContainer<int>(*this, "Integer32", &stringToVectorInt32);
    addContainer<long long>(*this, "Integer64", &stringToVectorInt64);
    addContainer<unsigned char>(*this, "UnsignedInteger08", &stringToVectorUInt08);
    addContainer<unsigned short>(*this, "UnsignedInteger16", &stringToVectorUInt16);
    addContainer<unsigned int>(*this, "UnsignedInteger32", &stringToVectorUInt32);
    addContainer<unsigned long long>(*this, "UnsignedInteger64", &stringToVectorUInt64);
    addContainer<float>(*this, "Float", &stringToVectorFloat32);
    addContainer<double>(*this, "Double", &stringToVectorFloat64);
    addContainer<Vec2<float>>(*this, "Vec2f", &stringToVectorVec2f);
    addContainer<Vec2<double>>(*this, "Vec2d", &stringToVectorVec2d);
    addContainer<Vec2<int>>(*this, "Vec2i32", &stringToVectorVec2i32);
    addContainer<Vec2<unsigned int>>(*this, "Vec2u32", &stringToVectorVec2u32);
    addContainer<Vec3<float>>(*this, "Vec3f", &stringToVectorVec3f);
    addContainer<Vec3<double>>(*this, "Vec3d", &stringToVectorVec3d);
    addContainer<Vec3<int>>(*this, "Vec3i32", &stringToVectorVec3i32);
    addContainer<Vec3<unsigned int>>(*this, "Vec3u32", &stringToVectorVec3u32);
    addContainer<Text>(*this, "String", &stringToVectorString);
    addContainer<WText>(*this, "WString", &stringToVectorWString);

    // Native types of the same representation under other names: long and
    // unsigned long as the integers of their width (64-bit on Linux, where
    // int64_t is long; 32-bit on Windows), and plain char.
    addTypeAlias<long, LongEquivalent>();
    addTypeAlias<unsigned long, UnsignedLongEquivalent>();
    addTypeAlias<char, signed char>();
}

}}}}  // namespace NURA::Common::Reflection::Datatype
