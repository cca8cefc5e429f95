#pragma once
// UTF-8 (the library's encoding) to UTF-16 (Windows' encoding) and back, for the
// Win32 calls of the platform layer.
#include <windows.h>

#include <string>

namespace NURA { namespace Common { namespace Platform { namespace Win32 {

// Invalid UTF-8 gives U+FFFD for the bad sequence, as the system converts it.
inline std::wstring toWide(const char* text, std::size_t length) {
    std::wstring wide;
    if (length == 0 || length > 0x7FFFFFFF) return wide;
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0);
    if (size <= 0) return wide;
    wide.resize(static_cast<std::size_t>(size));
    ::MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), &wide[0], size);
    return wide;
}
inline std::wstring toWide(const std::string& text) { return toWide(text.data(), text.size()); }
inline std::wstring toWide(const char* text) {
    return text ? toWide(text, std::char_traits<char>::length(text)) : std::wstring();
}

inline std::string fromWide(const wchar_t* text, std::size_t length) {
    std::string narrow;
    if (length == 0 || length > 0x7FFFFFFF) return narrow;
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return narrow;
    narrow.resize(static_cast<std::size_t>(size));
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &narrow[0], size, nullptr, nullptr);
    return narrow;
}
inline std::string fromWide(const std::wstring& text) { return fromWide(text.data(), text.size()); }

}}}}  // namespace NURA::Common::Platform::Win32
