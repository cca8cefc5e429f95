#pragma once
// Value types shared by the geometry functions and the mesh builders: a 2D box,
// a triangle of three corners and a triangle of three vertex indices.
#include <nura/common/container/containers.h>
#include <nura/common/math/vec.h>

#include <cstdint>

namespace NURA { namespace Common { namespace Geom {

// Axis-aligned 2D box: minimum corner followed by maximum corner.
template <typename T>
struct AABB2D {
    Math::Vec2<T> min;
    Math::Vec2<T> max;
    AABB2D() = default;
    AABB2D(const Math::Vec2<T>& minimum, const Math::Vec2<T>& maximum) : min(minimum), max(maximum) {}
    AABB2D(T minX, T minY, T maxX, T maxY) : min(minX, minY), max(maxX, maxY) {}
};

// Three corners in order; the order is the winding and the cutting functions keep it.
template <typename T>
struct Triangle3D {
    Math::Vec3<T> p[3];
    Triangle3D() = default;
    Triangle3D(const Math::Vec3<T>& a, const Math::Vec3<T>& b, const Math::Vec3<T>& c) : p{a, b, c} {}
    Math::Vec3<T>& operator[](unsigned int i) { return p[i]; }
    const Math::Vec3<T>& operator[](unsigned int i) const { return p[i]; }
};

// Three indices into a vertex array.
struct IndexedTriangle {
    std::uint32_t i[3] = {0, 0, 0};
    IndexedTriangle() = default;
    IndexedTriangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) : i{a, b, c} {}
    std::uint32_t& operator[](unsigned int k) { return i[k]; }
    std::uint32_t operator[](unsigned int k) const { return i[k]; }
    bool operator==(const IndexedTriangle& o) const { return i[0] == o.i[0] && i[1] == o.i[1] && i[2] == o.i[2]; }
    bool operator!=(const IndexedTriangle& o) const { return !(*this == o); }
};

// Tolerance of the single-precision tests (distances, parallelism, parameters).
constexpr float EPS = 1e-4f;
// Tolerance of the double-precision tests.
constexpr double EPS_DOUBLE = 0.0001;

}}}  // namespace NURA::Common::Geom
