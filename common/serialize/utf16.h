#pragma once
// Wide strings and the UTF-16 units of the formats that store 16-bit units (the
// serialize storage's "WString" items, the wire's WSTRING items), and UTF-8 read
// into wide strings. Private to the library; header-only, so that tests can
// instantiate it.
//
// A wide string's layout follows the width of its unit: with 16-bit units
// (wchar_t on Windows, char16_t everywhere) it holds UTF-16, a character above
// U+FFFF is a surrogate pair; with 32-bit units (wchar_t on Linux) it holds one
// character per unit. Everything here takes the unit type as a template argument,
// so both layouts are built, and can be tested, on either system. The bytes a
// format stores are the same whichever layout the string has.
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace NURA { namespace Common { namespace Serialize { namespace Utf16 {

template <typename Unit>
constexpr bool holdsUtf16() {
    static_assert(sizeof(Unit) == 2 || sizeof(Unit) == 4, "a wide character is 16 or 32 bits");
    return sizeof(Unit) == 2;
}

constexpr bool isHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool isLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Appends a character (at most U+10FFFF) to a wide string: one unit, or a
// surrogate pair when the string holds UTF-16 and the character lies above U+FFFF.
template <typename String>
void appendCharacter(String& out, std::uint32_t character) {
    using Unit = typename String::value_type;
    if (holdsUtf16<Unit>() && character > 0xFFFF) {
        out.push_back(static_cast<Unit>(0xD800 + ((character - 0x10000) >> 10)));
        out.push_back(static_cast<Unit>(0xDC00 + ((character - 0x10000) & 0x3FF)));
    } else {
        out.push_back(static_cast<Unit>(character));
    }
}

// Turns stored UTF-16 units, given one at a time in order, into a wide string.
// A 16-bit string takes every unit as it is, so a pair stays two units. A 32-bit
// string gets one character for each valid surrogate pair and any other unit
// (an unpaired surrogate included) as it is. Call finish() after the last unit:
// a high surrogate at the very end waits for a partner until then.
template <typename String>
class UnitReader {
public:
    void put(String& out, std::uint16_t unit) {
        using Unit = typename String::value_type;
        if constexpr (holdsUtf16<Unit>()) {
            out.push_back(static_cast<Unit>(unit));
        } else {
            if (m_pendingHigh) {
                if (isLowSurrogate(unit)) {
                    out.push_back(static_cast<Unit>(0x10000 + ((m_pendingHigh - 0xD800u) << 10) + (unit - 0xDC00u)));
                    m_pendingHigh = 0;
                    return;
                }
                out.push_back(static_cast<Unit>(m_pendingHigh));
                m_pendingHigh = 0;
            }
            if (isHighSurrogate(unit))
                m_pendingHigh = unit;
            else
                out.push_back(static_cast<Unit>(unit));
        }
    }
    void finish(String& out) {
        if (m_pendingHigh) out.push_back(static_cast<typename String::value_type>(m_pendingHigh));
        m_pendingHigh = 0;
    }

private:
    std::uint32_t m_pendingHigh = 0;
};

// The count of UTF-16 units that `size` wide units make: the same count for a
// 16-bit string; for a 32-bit one, two for every character above U+FFFF. False
// when a 32-bit unit lies beyond U+10FFFF, which UTF-16 cannot hold.
template <typename Unit>
bool countUnits(const Unit* text, std::size_t size, std::uint64_t& units) {
    units = 0;
    if constexpr (holdsUtf16<Unit>()) {
        (void)text;
        units = size;
    } else {
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint32_t c = static_cast<std::uint32_t>(text[i]);
            if (c > 0x10FFFF) return false;
            units += c > 0xFFFF ? 2 : 1;
        }
    }
    return true;
}

// Calls put(std::uint16_t) for every UTF-16 unit of a wide string that
// countUnits accepted: 16-bit units as they are, a 32-bit character above U+FFFF
// as its surrogate pair.
template <typename Unit, typename Put>
void forEachUnit(const Unit* text, std::size_t size, Put&& put) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t c = static_cast<std::uint32_t>(text[i]);
        if (!holdsUtf16<Unit>() && c > 0xFFFF) {
            put(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            put(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            put(static_cast<std::uint16_t>(c));
        }
    }
}

// UTF-8 into a wide string. Bytes that start no valid UTF-8 sequence (a broken
// or overlong sequence, an encoded surrogate, a value beyond U+10FFFF) are taken
// one by one as Latin-1 characters.
template <typename String>
String fromUtf8(const char* data, std::size_t n) {
    String out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        const unsigned int length = c < 0x80             ? 1
                                    : (c & 0xE0) == 0xC0 ? 2
                                    : (c & 0xF0) == 0xE0 ? 3
                                    : (c & 0xF8) == 0xF0 ? 4
                                                         : 0;
        std::uint32_t code = length == 1 ? c : length == 2 ? (c & 0x1Fu) : length == 3 ? (c & 0x0Fu) : (c & 0x07u);
        bool valid = length != 0 && i + length <= n;
        for (unsigned int k = 1; valid && k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (p[i + k] & 0x3Fu);
        }
        if (valid) {
            static const std::uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) valid = false;
        }
        if (!valid) {
            appendCharacter(out, c);
            ++i;
        } else {
            appendCharacter(out, code);
            i += length;
        }
    }
    return out;
}

}}}}  // namespace NURA::Common::Serialize::Utf16
