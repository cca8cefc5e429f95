#pragma once
// Typed 32-bit identifiers: the Owner argument is the class that hands them out, so
// identifiers of different registries cannot be mixed. Tag is part of the type only.
#include <functional>

namespace NURA { namespace Common {

template <typename T, typename Owner, int Tag = 0>
class IDWrapper {
public:
    using ValueType = T;
    constexpr IDWrapper() : m_value(0) {}
    constexpr explicit IDWrapper(T value) : m_value(value) {}

    constexpr T getValue() const { return m_value; }
    constexpr explicit operator T() const { return m_value; }

    constexpr bool operator==(const IDWrapper& o) const { return m_value == o.m_value; }
    constexpr bool operator!=(const IDWrapper& o) const { return m_value != o.m_value; }
    constexpr bool operator<(const IDWrapper& o) const { return m_value < o.m_value; }
    constexpr bool operator<=(const IDWrapper& o) const { return m_value <= o.m_value; }
    constexpr bool operator>(const IDWrapper& o) const { return m_value > o.m_value; }
    constexpr bool operator>=(const IDWrapper& o) const { return m_value >= o.m_value; }

private:
    T m_value;
};

// Marks a class of which the library frame keeps exactly one instance; the frame,
// not this base, creates and destroys it.
template <typename T>
class Singleton {
protected:
    Singleton() = default;
    ~Singleton() = default;
};

}}  // namespace NURA::Common

namespace std {
template <typename T, typename O, int Tag>
struct hash<NURA::Common::IDWrapper<T, O, Tag>> {
    size_t operator()(const NURA::Common::IDWrapper<T, O, Tag>& id) const noexcept { return hash<T>()(id.getValue()); }
};
}  // namespace std
