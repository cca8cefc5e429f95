#pragma once
// The standard containers re-targeted at the library's allocators. A container made
// without an allocator serves from the library's temporary allocator.
#include <nura/common/basicstring.h>
#include <nura/common/memory/stlallocator.h>

#include <functional>
#include <list>
#include <map>
#include <vector>

namespace NURA { namespace Common { namespace Container {

template <typename T, typename A = Memory::STLAllocator<T>>
using Vector = std::vector<T, A>;

template <typename T, typename A = Memory::STLAllocator<T>>
using List = std::list<T, A>;

template <typename A, typename B>
struct Pair {
    A first;
    B second;
    Pair() = default;
    Pair(const A& a, const B& b) : first(a), second(b) {}
    bool operator==(const Pair& o) const { return first == o.first && second == o.second; }
    bool operator!=(const Pair& o) const { return !(*this == o); }
};

template <typename K, typename V, typename Compare = std::less<K>>
using LookUp = std::map<K, V, Compare, Memory::STLAllocator<std::pair<const K, V>>>;

// Name table of the registries: an ordered map from strings with a virtual
// destructor, so registries may own it through a base pointer.
template <typename V>
class StringLookUp : public LookUp<BasicString<char>, V, std::less<BasicString<char>>> {
    using Base = LookUp<BasicString<char>, V, std::less<BasicString<char>>>;

public:
    using Base::Base;
    StringLookUp() = default;
    virtual ~StringLookUp() = default;
};

}}}  // namespace NURA::Common::Container
