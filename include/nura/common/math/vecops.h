/*
 * Free function templates give Vec2 and Vec3 component-wise arithmetic, products and lengths, each
 * returning a new record except the compound assignments, which change their left operand. Because
 * Vec2 and Vec3 live in Math rather than VecOps, argument-dependent lookup never finds these
 * operators, so code outside VecOps sees them only through a using directive or qualified calls.
 */
#pragma once
// Arithmetic on the plain vector records: sums, differences, scaling, dot and
// cross products, lengths. Kept in their own namespace so that a translation unit
// opts in with `using namespace NURA::Common::Math::VecOps;`.
#include <nura/common/math/vec.h>

#include <cmath>

namespace NURA { namespace Common { namespace Math { namespace VecOps {

template <typename T>
inline Vec2<T> operator+(const Vec2<T>& a, const Vec2<T>& b) {
    return Vec2<T>(a.x + b.x, a.y + b.y);
}
template <typename T>
inline Vec2<T> operator-(const Vec2<T>& a, const Vec2<T>& b) {
    return Vec2<T>(a.x - b.x, a.y - b.y);
}
template <typename T>
inline Vec2<T> operator-(const Vec2<T>& a) {
    return Vec2<T>(-a.x, -a.y);
}
template <typename T>
inline Vec2<T> operator*(const Vec2<T>& a, T s) {
    // T is deduced from both the vector and the scalar, so they must match exactly: a Vec2<float>
    // times 2.0 (a double) fails to compile; write 2.0f.
    return Vec2<T>(a.x * s, a.y * s);
}
template <typename T>
inline Vec2<T> operator*(T s, const Vec2<T>& a) {
    return Vec2<T>(a.x * s, a.y * s);
}
template <typename T>
inline T dot(const Vec2<T>& a, const Vec2<T>& b) {
    return a.x * b.x + a.y * b.y;
}
// The z component of the 3D cross product of (a, 0) and (b, 0).
template <typename T>
inline T cross(const Vec2<T>& a, const Vec2<T>& b) {
    // Positive when b turns counterclockwise from a: a = (1, 0), b = (0, 1) gives 1 * 1 - 0 * 0 =
    // 1.
    return a.x * b.y - a.y * b.x;
}
template <typename T>
inline T lengthSquared(const Vec2<T>& a) {
    return dot(a, a);
}
template <typename T>
inline T length(const Vec2<T>& a) {
    // For integer T the root is cut back to T: (1, 1) gives sqrt(2) = 1.414..., returned as 1.
    return std::sqrt(dot(a, a));
}

template <typename T>
inline Vec3<T> operator+(const Vec3<T>& a, const Vec3<T>& b) {
    return Vec3<T>(a.x + b.x, a.y + b.y, a.z + b.z);
}
template <typename T>
inline Vec3<T> operator-(const Vec3<T>& a, const Vec3<T>& b) {
    return Vec3<T>(a.x - b.x, a.y - b.y, a.z - b.z);
}
template <typename T>
inline Vec3<T> operator-(const Vec3<T>& a) {
    return Vec3<T>(-a.x, -a.y, -a.z);
}
template <typename T>
inline Vec3<T> operator*(const Vec3<T>& a, T s) {
    return Vec3<T>(a.x * s, a.y * s, a.z * s);
}
template <typename T>
inline Vec3<T> operator*(T s, const Vec3<T>& a) {
    return Vec3<T>(a.x * s, a.y * s, a.z * s);
}
template <typename T>
inline Vec3<T>& operator+=(Vec3<T>& a, const Vec3<T>& b) {
    a.x += b.x;
    a.y += b.y;
    a.z += b.z;
    return a;
}
template <typename T>
inline Vec3<T>& operator-=(Vec3<T>& a, const Vec3<T>& b) {
    a.x -= b.x;
    a.y -= b.y;
    a.z -= b.z;
    return a;
}
template <typename T>
inline Vec3<T>& operator*=(Vec3<T>& a, T s) {
    a.x *= s;
    a.y *= s;
    a.z *= s;
    return a;
}
template <typename T>
inline T dot(const Vec3<T>& a, const Vec3<T>& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
template <typename T>
inline Vec3<T> cross(const Vec3<T>& a, const Vec3<T>& b) {
    // Right-handed: a = (1, 0, 0), b = (0, 1, 0) gives (0 - 0, 0 - 0, 1 - 0) = (0, 0, 1).
    return Vec3<T>(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
template <typename T>
inline T lengthSquared(const Vec3<T>& a) {
    return dot(a, a);
}
template <typename T>
inline T length(const Vec3<T>& a) {
    return std::sqrt(dot(a, a));
}
template <typename T>
inline T distance(const Vec3<T>& a, const Vec3<T>& b) {
    return length(a - b);
}
template <typename T>
inline T distance(const Vec2<T>& a, const Vec2<T>& b) {
    return length(a - b);
}

// The vector scaled to unit length; a zero vector is returned unchanged.
template <typename T>
inline Vec3<T> normalized(const Vec3<T>& a) {
    const T l = length(a);
    // The test is exact, so any nonzero vector is divided; for integer T the division truncates,
    // e.g. (3, 4, 0) has length 5 and gives (0, 0, 0).
    return l != T(0) ? Vec3<T>(a.x / l, a.y / l, a.z / l) : a;
}
template <typename T>
inline Vec2<T> normalized(const Vec2<T>& a) {
    const T l = length(a);
    return l != T(0) ? Vec2<T>(a.x / l, a.y / l) : a;
}

// Component-wise conversion between precisions.
template <typename To, typename From>
inline Vec3<To> convert(const Vec3<From>& a) {
    // Float to int drops the fraction, so 1.9f and -1.9f become 1 and -1.
    return Vec3<To>(static_cast<To>(a.x), static_cast<To>(a.y), static_cast<To>(a.z));
}
template <typename To, typename From>
inline Vec2<To> convert(const Vec2<From>& a) {
    return Vec2<To>(static_cast<To>(a.x), static_cast<To>(a.y));
}

}}}}  // namespace NURA::Common::Math::VecOps
