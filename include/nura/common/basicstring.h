#pragma once
// The library's strings: the standard string interface with the buffer taken from
// the string allocator (the process heap while the library is not initialised;
// every buffer remembers where it came from).
//
// BasicString<wchar_t> holds the system's wide text: UTF-32, one character per
// unit, on Linux (32-bit wchar_t); UTF-16 on Windows (16-bit wchar_t), where a
// character above U+FFFF is a surrogate pair. size(), indices and every function
// of the library that counts or indexes the characters of a wide string count
// wchar_t units, so such a character counts 2 on Windows and 1 on Linux.
#include <nura/common/library.h>
#include <nura/common/memory/stlallocator.h>

#include <string>

namespace NURA { namespace Common {

template <typename C>
using StringAllocator = Memory::StaticSTLAllocator<C, &Library::getStringAlloc>;

template <typename C>
class BasicString : public std::basic_string<C, std::char_traits<C>, StringAllocator<C>> {
    using Base = std::basic_string<C, std::char_traits<C>, StringAllocator<C>>;

public:
    using Base::Base;
    using Base::operator=;
    BasicString() = default;
    // A null pointer gives the empty string.
    BasicString(const C* text) : Base(text ? text : emptyText()) {}
    BasicString(const Base& other) : Base(other) {}
    BasicString(Base&& other) : Base(std::move(other)) {}
    BasicString(const std::basic_string<C>& other) : Base(other.data(), other.size()) {}

    BasicString& operator=(const C* text) {
        Base::assign(text ? text : emptyText());
        return *this;
    }
    BasicString& operator=(const std::basic_string<C>& other) {
        Base::assign(other.data(), other.size());
        return *this;
    }

    std::basic_string<C> str() const { return std::basic_string<C>(this->data(), this->size()); }

private:
    static const C* emptyText() {
        static const C empty[1] = {0};
        return empty;
    }
};

template <typename C>
BasicString<C> operator+(const BasicString<C>& a, const BasicString<C>& b) {
    BasicString<C> r(a);
    r.append(b);
    return r;
}
template <typename C>
BasicString<C> operator+(const BasicString<C>& a, const C* b) {
    BasicString<C> r(a);
    if (b) r.append(b);
    return r;
}
template <typename C>
BasicString<C> operator+(const C* a, const BasicString<C>& b) {
    BasicString<C> r(a);
    r.append(b);
    return r;
}
template <typename C>
BasicString<C> operator+(const BasicString<C>& a, C b) {
    BasicString<C> r(a);
    r.push_back(b);
    return r;
}

using String = BasicString<char>;
using WString = BasicString<wchar_t>;

}}  // namespace NURA::Common

namespace std {
template <typename C>
struct hash<NURA::Common::BasicString<C>> {
    size_t operator()(const NURA::Common::BasicString<C>& s) const noexcept {
        return hash<basic_string_view<C>>()(basic_string_view<C>(s.data(), s.size()));
    }
};
}  // namespace std
