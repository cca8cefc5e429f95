// Typed items of the wire as text and back, and as the library's native types.
// The encoding is written from the protocol reference alone (big-endian numbers,
// one tag byte per item, arrays with a 32-bit count and untagged elements), as a
// client in another language would write it.
#include "client/client.h"
#include "client/native.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

namespace NuraClient {

namespace {

// The scalar kinds behind the tags.
enum class Kind { None, Bool, Signed, Unsigned, Float, BString, WString, Vec };

// What one tag's element looks like. `kind` says how it is read, and `size` × `components` gives
// its fixed width in bytes; strings have size 0 and carry a count instead. `component` is the kind
// of each vector component, `name` the protocol name and `datatype` the game's datatype name.
struct TagInfo {
    Kind kind = Kind::None;
    unsigned size = 0;        // bytes of a scalar, or of one vector component
    unsigned components = 1;  // vectors: 2 or 3
    Kind component = Kind::None;
    const char* name = "";
    const char* datatype = "";
};

// Describes scalar and vector tags; callers pass arrays through elementTag first. Any other tag
// gives Kind::None, which every caller treats as unknown.
TagInfo scalarInfo(std::uint8_t tag) {
    switch (tag) {
    case Tag::Bool: return {Kind::Bool, 1, 1, Kind::Bool, "BOOL", "Boolean"};
    case Tag::Int8: return {Kind::Signed, 1, 1, Kind::Signed, "INT08", "Integer08"};
    case Tag::Int16: return {Kind::Signed, 2, 1, Kind::Signed, "INT16", "Integer16"};
    case Tag::Int32: return {Kind::Signed, 4, 1, Kind::Signed, "INT32", "Integer32"};
    case Tag::Int64: return {Kind::Signed, 8, 1, Kind::Signed, "INT64", "Integer64"};
    case Tag::UInt8: return {Kind::Unsigned, 1, 1, Kind::Unsigned, "UINT08", "UnsignedInteger08"};
    case Tag::UInt16: return {Kind::Unsigned, 2, 1, Kind::Unsigned, "UINT16", "UnsignedInteger16"};
    case Tag::UInt32: return {Kind::Unsigned, 4, 1, Kind::Unsigned, "UINT32", "UnsignedInteger32"};
    case Tag::UInt64: return {Kind::Unsigned, 8, 1, Kind::Unsigned, "UINT64", "UnsignedInteger64"};
    case Tag::Float32: return {Kind::Float, 4, 1, Kind::Float, "FLOAT32", "Float"};
    case Tag::Float64: return {Kind::Float, 8, 1, Kind::Float, "FLOAT64", "Double"};
    case Tag::BString: return {Kind::BString, 0, 1, Kind::BString, "BSTRING", "String"};
    case Tag::WString: return {Kind::WString, 0, 1, Kind::WString, "WSTRING", "WString"};
    case Tag::Vec2Float32: return {Kind::Vec, 4, 2, Kind::Float, "VEC_2_FLOAT32", "Vec2f"};
    case Tag::Vec2Float64: return {Kind::Vec, 8, 2, Kind::Float, "VEC_2_FLOAT64", "Vec2d"};
    case Tag::Vec2Int32: return {Kind::Vec, 4, 2, Kind::Signed, "VEC_2_INT32", "Vec2i32"};
    case Tag::Vec2UInt32: return {Kind::Vec, 4, 2, Kind::Unsigned, "VEC_2_UINT32", "Vec2u32"};
    case Tag::Vec3Float32: return {Kind::Vec, 4, 3, Kind::Float, "VEC_3_FLOAT32", "Vec3f"};
    case Tag::Vec3Float64: return {Kind::Vec, 8, 3, Kind::Float, "VEC_3_FLOAT64", "Vec3d"};
    case Tag::Vec3Int32: return {Kind::Vec, 4, 3, Kind::Signed, "VEC_3_INT32", "Vec3i32"};
    case Tag::Vec3UInt32: return {Kind::Vec, 4, 3, Kind::Unsigned, "VEC_3_UINT32", "Vec3u32"};
    default: return {};
    }
}

// Big-endian: bytes 01 02 with size 2 give 0x0102.
std::uint64_t getBig(const std::uint8_t* p, unsigned size) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) v = (v << 8) | p[i];
    return v;
}

void putBig(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned size) {
    // Writes the low `size` bytes of v, most significant first: 0x0102 with size 2 gives 01 02.
    for (unsigned i = size; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// ---- reading items ----------------------------------------------------------

// The length of one untagged scalar element at `p` (strings carry their count),
// or 0 when the bytes do not hold it.
std::size_t elementLength(const TagInfo& info, const std::uint8_t* p, std::size_t size) {
    switch (info.kind) {
    case Kind::None: return 0;
    case Kind::BString:
    case Kind::WString: {
        // A string starts with a 4-byte count, of bytes for BSTRING and of UTF-16 units for
        // WSTRING: a WSTRING count of 3 needs 4 + 6 = 10 bytes. The count is at most 2^32-1, so
        // the product fits in 64 bits.
        if (size < 4) return 0;
        const std::uint64_t units = getBig(p, 4);
        const std::uint64_t bytes = 4 + units * (info.kind == Kind::WString ? 2 : 1);
        return bytes <= size ? static_cast<std::size_t>(bytes) : 0;
    }
    default: {
        // Fixed width: a Vec3Float64 takes 8 × 3 = 24 bytes. No element is 0 bytes long, so 0 can
        // signal failure.
        const std::size_t bytes = static_cast<std::size_t>(info.size) * info.components;
        return bytes <= size ? bytes : 0;
    }
    }
}

std::string formatFloat(double v, bool single) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buffer[64];
    // Tries precisions from the type's usual digit count up to 17 and keeps the first text that
    // reads back as the same number. So 0.1f prints "0.1" rather than "0.100000001"; if none
    // matches, the 17-digit text stays.
    for (int precision = single ? 6 : 15; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof(buffer), "%.*g", precision, v);
        if (single ? std::strtof(buffer, nullptr) == static_cast<float>(v) : std::strtod(buffer, nullptr) == v) break;
    }
    return buffer;
}

std::string quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            // Other control bytes and DEL become hex escapes, so 0x01 gives "\x01"; bytes from
            // 0x80 up pass unchanged, which keeps UTF-8 text readable.
            if (c < 0x20 || c == 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof(hex), "\\x%02X", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// UTF-16 units (big-endian, at `p`) as characters: a valid surrogate pair is one
// character, anything else is kept unit for unit.
std::u32string joinUtf16(const std::uint8_t* p, std::size_t units) {
    std::u32string text;
    text.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        char32_t unit = static_cast<char32_t>(getBig(p + 2 * i, 2));
        // A high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = U+1F600. A lone surrogate of either kind is pushed as it is.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
            const char32_t low = static_cast<char32_t>(getBig(p + 2 * i + 2, 2));
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        text.push_back(unit);
    }
    return text;
}

// Characters as a WSTRING value (UTF-16 unit count, then the units): above U+FFFF
// a surrogate pair. False for a character beyond U+10FFFF or too many units.
bool putUtf16(std::vector<std::uint8_t>& out, const std::u32string& text) {
    std::vector<std::uint16_t> units;
    units.reserve(text.size());
    for (char32_t c : text) {
        if (c > 0x10FFFF) return false;
        // The split goes the other way: U+1F600 − 0x10000 = 0xF600, giving D800 + 0x3D = D83D and
        // DC00 + 0x200 = DE00.
        if (c >= 0x10000) {
            units.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(c));
        }
    }
    // The unit count must fit the 4-byte count field.
    if (units.size() > 0xFFFFFFFFu) return false;
    putBig(out, units.size(), 4);
    for (std::uint16_t u : units) putBig(out, u, 2);
    return true;
}

// A lone surrogate from joinUtf16 lies below 0x10000, so it takes the three-byte form like any
// other code point there.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string formatNumber(Kind kind, unsigned size, const std::uint8_t* p) {
    const std::uint64_t raw = getBig(p, size);
    switch (kind) {
    case Kind::Bool: return raw ? "true" : "false";
    case Kind::Unsigned: return std::to_string(raw);
    case Kind::Signed: {
        // Sign-extend from `size` bytes.
        const unsigned shift = 64 - 8 * size;
        const std::int64_t v = static_cast<std::int64_t>(raw << shift) >> shift;
        return std::to_string(v);
    }
    case Kind::Float:
        if (size == 4) {
            // memcpy reinterprets the integer bits as a float without breaking aliasing rules.
            const std::uint32_t bits = static_cast<std::uint32_t>(raw);
            float f;
            std::memcpy(&f, &bits, 4);
            return formatFloat(f, true);
        } else {
            double d;
            std::memcpy(&d, &raw, 8);
            return formatFloat(d, false);
        }
    default: return "?";
    }
}

// One element already checked by elementLength.
std::string formatElement(const TagInfo& info, const std::uint8_t* p) {
    switch (info.kind) {
    case Kind::BString: {
        // elementLength has already checked the count against the bytes.
        const std::size_t n = static_cast<std::size_t>(getBig(p, 4));
        return quote(std::string(reinterpret_cast<const char*>(p + 4), n));
    }
    case Kind::WString: {
        std::string utf8;
        // Wide text is shown as UTF-8, in the same quotes as byte strings.
        for (char32_t c : joinUtf16(p + 4, static_cast<std::size_t>(getBig(p, 4)))) appendUtf8(utf8, c);
        return quote(utf8);
    }
    case Kind::Vec: {
        std::string out = "(";
        for (unsigned c = 0; c < info.components; ++c) {
            if (c) out += ", ";
            out += formatNumber(info.component, info.size, p + c * info.size);
        }
        return out + ")";
    }
    default: return formatNumber(info.kind, info.size, p);
    }
}

// ---- parsing text -------------------------------------------------------------

struct Cursor {
    // A reference: the text must outlive the cursor.
    const std::string& text;
    std::size_t pos = 0;
    // Only blanks and tabs are skipped; other whitespace stays part of a token.
    void skipBlanks() {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    }
    bool atEnd() {
        skipBlanks();
        return pos >= text.size();
    }
    bool take(char c) {
        skipBlanks();
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
};

// A quoted string at the cursor (its quote included), with the escapes that
// formatValue writes.
bool parseQuoted(Cursor& cur, std::string& out, std::string& error) {
    // Precondition: cur.pos is on the opening quote, which is consumed. Only the same character
    // closes, so 'say "hi"' keeps its double quotes.
    const char quoteChar = cur.text[cur.pos++];
    out.clear();
    while (cur.pos < cur.text.size()) {
        const char c = cur.text[cur.pos++];
        if (c == quoteChar) return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash at the very end drops to the unterminated-string error.
        if (cur.pos >= cur.text.size()) break;
        const char e = cur.text[cur.pos++];
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'x': {
            if (cur.pos + 2 > cur.text.size()) {
                error = "incomplete \\x escape";
                return false;
            }
            char* end = nullptr;
            const std::string hex = cur.text.substr(cur.pos, 2);
            // Exactly two characters are read: "\x41" gives 'A', while "\x4" before the closing
            // quote fails because strtol stops at the quote.
            const long v = std::strtol(hex.c_str(), &end, 16);
            if (*end) {
                error = "bad \\x escape";
                return false;
            }
            out += static_cast<char>(v);
            cur.pos += 2;
            break;
        }
        default: out += e;
        }
    }
    error = "unterminated string";
    return false;
}

// A bare token: up to a separator (blank, comma, bracket).
std::string bareToken(Cursor& cur) {
    cur.skipBlanks();
    const std::size_t start = cur.pos;
    while (cur.pos < cur.text.size() && !std::strchr(" \t,()[]", cur.text[cur.pos])) ++cur.pos;
    return cur.text.substr(start, cur.pos - start);
}

bool encodeNumber(Kind kind, unsigned size, const std::string& token, std::vector<std::uint8_t>& out,
                  std::string& error) {
    if (token.empty()) {
        error = "missing number";
        return false;
    }
    char* end = nullptr;
    // Cleared so that an ERANGE seen below comes from this conversion.
    errno = 0;
    switch (kind) {
    case Kind::Bool:
        // "1" and "0" are accepted besides true and false.
        if (token == "true" || token == "1") {
            out.push_back(1);
        } else if (token == "false" || token == "0") {
            out.push_back(0);
        } else {
            error = "'" + token + "' is not true or false";
            return false;
        }
        return true;
    case Kind::Signed: {
        // Base 0 reads decimal, "0x" hex and leading-zero octal: "0x10" is 16 and "010" is 8.
        const long long v = std::strtoll(token.c_str(), &end, 0);
        // These are the bounds of a two's-complement integer of `size` bytes: size 2 gives −32768
        // to 32767, so "40000" is refused for INT16. Eight bytes use the limits directly, since
        // 1LL << 63 does not fit.
        const long long lo = size == 8 ? std::numeric_limits<long long>::min() : -(1LL << (8 * size - 1));
        const long long hi = size == 8 ? std::numeric_limits<long long>::max() : (1LL << (8 * size - 1)) - 1;
        if (*end || errno == ERANGE || v < lo || v > hi) {
            error = "'" + token + "' is not an integer of " + std::to_string(8 * size) + " bits";
            return false;
        }
        putBig(out, static_cast<std::uint64_t>(v), size);
        return true;
    }
    case Kind::Unsigned: {
        const unsigned long long v = std::strtoull(token.c_str(), &end, 0);
        const unsigned long long hi =
            size == 8 ? std::numeric_limits<unsigned long long>::max() : (1ULL << (8 * size)) - 1;
        // strtoull accepts "-1" and wraps it to the maximum, so a leading minus is refused here.
        if (token[0] == '-' || *end || errno == ERANGE || v > hi) {
            error = "'" + token + "' is not an unsigned integer of " + std::to_string(8 * size) + " bits";
            return false;
        }
        putBig(out, v, size);
        return true;
    }
    case Kind::Float: {
        // strtof for floats: going through a double could round twice.
        const double v = size == 4 ? 0.0 : std::strtod(token.c_str(), &end);
        const float f = size == 4 ? std::strtof(token.c_str(), &end) : 0.0f;
        if (*end) {
            error = "'" + token + "' is not a number";
            return false;
        }
        if (size == 4) {
            std::uint32_t bits;
            std::memcpy(&bits, &f, 4);
            putBig(out, bits, 4);
        } else {
            std::uint64_t bits;
            std::memcpy(&bits, &v, 8);
            putBig(out, bits, 8);
        }
        return true;
    }
    default: error = "not a number type"; return false;
    }
}

// UTF-8 text as characters; false on a malformed sequence.
bool utf8Characters(const std::string& text, std::u32string& out) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp;
        std::size_t n;
        // The lead byte fixes the length and its payload bits, and each continuation byte must be
        // 10xxxxxx and adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
        if (c < 0x80) {
            cp = c, n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F, n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F, n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07, n = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is malformed.
        if (i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp > 0x10FFFF) return false;
        out.push_back(cp);
        i += n;
    }
    return true;
}

// One element of `info` at the cursor. A bare string (allowed alone, not in an
// array) runs to the end of the text.
bool encodeElement(const TagInfo& info, Cursor& cur, bool alone, std::vector<std::uint8_t>& out, std::string& error) {
    cur.skipBlanks();
    switch (info.kind) {
    case Kind::BString:
    case Kind::WString: {
        std::string text;
        // A quote at the cursor starts a quoted string. Alone, an unquoted string is the rest of
        // the text, blanks included ("hello world" is one string); inside an array it is a bare
        // token.
        if (cur.pos < cur.text.size() && (cur.text[cur.pos] == '"' || cur.text[cur.pos] == '\'')) {
            if (!parseQuoted(cur, text, error)) return false;
        } else if (alone) {
            text = cur.text.substr(cur.pos);
            cur.pos = cur.text.size();
        } else {
            text = bareToken(cur);
        }
        if (info.kind == Kind::BString) {
            if (text.size() > 0xFFFFFFFFu) {
                error = "string too long";
                return false;
            }
            putBig(out, text.size(), 4);
            out.insert(out.end(), text.begin(), text.end());
        } else {
            std::u32string characters;
            // Both failures report as not UTF-8, a character beyond U+10FFFF included.
            if (!utf8Characters(text, characters) || !putUtf16(out, characters)) {
                error = "the string is not UTF-8";
                return false;
            }
        }
        return true;
    }
    case Kind::Vec: {
        // Parentheses and commas are optional, so "(1, 2, 3)", "1, 2, 3" and "1 2 3" all give
        // three components; a '(' needs its ')'.
        const bool open = cur.take('(');
        for (unsigned c = 0; c < info.components; ++c) {
            if (c) cur.take(',');
            if (!encodeNumber(info.component, info.size, bareToken(cur), out, error)) return false;
        }
        if (open && !cur.take(')')) {
            error = "')' expected after " + std::to_string(info.components) + " components";
            return false;
        }
        return true;
    }
    default: return encodeNumber(info.kind, info.size, bareToken(cur), out, error);
    }
}

}  // namespace

// An array is a value when its element tag is.
bool isValueTag(std::uint8_t tag) { return scalarInfo(elementTag(tag)).kind != Kind::None; }

std::string tagName(std::uint8_t tag) {
    const TagInfo info = scalarInfo(elementTag(tag));
    if (info.kind == Kind::None) return "?" + std::to_string(tag);
    // Arrays get a prefix: an INT32 array reads "ARRAY_INT32", and an unknown tag 200 reads
    // "?200".
    return std::string(isArrayTag(tag) ? "ARRAY_" : "") + info.name;
}

std::string datatypeOfTag(std::uint8_t tag) { return scalarInfo(elementTag(tag)).datatype; }

bool tagOfDatatype(const std::string& datatype, std::uint8_t& tag) {
    // Scans tag values below 24 for the first whose datatype name matches, so "Vec3f" gives
    // Vec3Float32.
    for (unsigned t = 0; t < 24; ++t) {
        const TagInfo info = scalarInfo(static_cast<std::uint8_t>(t));
        if (info.kind != Kind::None && datatype == info.datatype) {
            tag = static_cast<std::uint8_t>(t);
            return true;
        }
    }
    return false;
}

bool readItem(const std::uint8_t* data, std::size_t size, Value& out, std::size_t& used) {
    if (size < 1) return false;
    const std::uint8_t tag = data[0];
    const TagInfo info = scalarInfo(elementTag(tag));
    if (info.kind == Kind::None) return false;
    const std::uint8_t* p = data + 1;
    std::size_t left = size - 1;
    std::size_t length = 0;
    // A scalar item is one element; an array is a 4-byte count followed by that many untagged
    // elements, each checked against the bytes left.
    if (!isArrayTag(tag)) {
        length = elementLength(info, p, left);
        if (length == 0) return false;
    } else {
        if (left < 4) return false;
        const std::uint64_t count = getBig(p, 4);
        length = 4;
        // Every element is at least one byte, so a count larger than the data ends in failure
        // within `size` steps.
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::size_t n = elementLength(info, p + length, left - length);
            if (n == 0) return false;
            length += n;
        }
    }
    out.tag = tag;
    out.bytes.assign(p, p + length);
    // used includes the tag byte: a lone INT16 takes 3 bytes, and an INT16 array of two takes 1 +
    // 4 + 4 = 9.
    used = 1 + length;
    return true;
}

// value.bytes hold everything after the tag, as readItem stores them.
void writeItem(std::vector<std::uint8_t>& out, const Value& value) {
    out.push_back(value.tag);
    out.insert(out.end(), value.bytes.begin(), value.bytes.end());
}

std::vector<std::string> formatElements(const Value& value) {
    std::vector<std::string> out;
    const TagInfo info = scalarInfo(elementTag(value.tag));
    const std::uint8_t* p = value.bytes.data();
    const std::size_t size = value.bytes.size();
    if (info.kind == Kind::None) return out;
    if (!isArrayTag(value.tag)) {
        // The bytes must be exactly one element; leftovers or a shortfall give an empty list.
        if (elementLength(info, p, size) != size) return out;
        // A vector splits into its component numbers, so (1, 2, 3) yields "1", "2", "3", which is
        // what valuePart indexes.
        if (info.kind == Kind::Vec) {
            for (unsigned c = 0; c < info.components; ++c)
                out.push_back(formatNumber(info.component, info.size, p + c * info.size));
        } else {
            out.push_back(formatElement(info, p));
        }
        return out;
    }
    if (size < 4) return out;
    const std::uint64_t count = getBig(p, 4);
    std::size_t at = 4;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t n = elementLength(info, p + at, size - at);
        // A malformed element or a trailing byte empties the whole list, so callers never see a
        // partial array.
        if (n == 0) return {};
        out.push_back(formatElement(info, p + at));
        at += n;
    }
    if (at != size) return {};
    return out;
}

std::string terminalText(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](const char* prefix, unsigned int code) {
        out += prefix;
        out += hex[(code >> 4) & 15];
        out += hex[code & 15];
    };
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = byteAt(i);
        if (c < 0x80) {
            // ASCII controls other than newline and tab, and DEL, are escaped in lowercase hex:
            // 0x1B gives "\x1b".
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)
                escape("\\x", c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The length of a well-formed UTF-8 sequence starting here; 0 when there is none.
        std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (length != 0 && i + length <= text.size()) {
            // The lead byte's payload mask: 0x7F >> 2 = 0x1F for two bytes, 0x0F for three, 0x07
            // for four.
            unsigned int code = c & (0x7Fu >> length);
            for (std::size_t k = 1; k < length && length != 0; ++k) {
                const unsigned char next = byteAt(i + k);
                // A bad continuation byte ends the loop with length 0, so only the lead byte is
                // escaped and scanning resumes at the next byte.
                if ((next & 0xC0) != 0x80) length = 0;
                code = (code << 6) | (next & 0x3Fu);
            }
            const unsigned int least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
            // Overlong forms, surrogates and code points beyond U+10FFFF are refused. E0 80 80
            // decodes to 0, below 0x800, so each of its bytes is escaped on its own.
            if (length != 0 && (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) length = 0;
            if (length == 2 && code <= 0x9F) {
                escape("\\u00", code);
                i += 2;
                continue;
            }
        } else {
            length = 0;
        }
        if (length == 0) {
            escape("\\x", c);
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

std::string formatValue(const Value& value) {
    const TagInfo info = scalarInfo(elementTag(value.tag));
    if (info.kind == Kind::None) return "<unknown type " + std::to_string(value.tag) + ">";
    if (!isArrayTag(value.tag)) {
        if (elementLength(info, value.bytes.data(), value.bytes.size()) != value.bytes.size())
            return "<malformed " + tagName(value.tag) + ">";
        return formatElement(info, value.bytes.data());
    }
    if (value.bytes.size() < 4) return "<malformed " + tagName(value.tag) + ">";
    std::vector<std::string> elements = formatElements(value);
    // An empty list is right for a count of 0, which prints "[]"; for any other count it means
    // malformed bytes.
    if (elements.empty() && getBig(value.bytes.data(), 4) != 0) return "<malformed " + tagName(value.tag) + ">";
    std::string out = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? ", " : "") + elements[i];
    return out + "]";
}

bool parseValue(std::uint8_t tag, const std::string& text, Value& out, std::string& error) {
    const TagInfo info = scalarInfo(elementTag(tag));
    if (info.kind == Kind::None) {
        error = "unknown value type " + std::to_string(tag);
        return false;
    }
    Cursor cur{text};
    std::vector<std::uint8_t> bytes;
    if (!isArrayTag(tag)) {
        // A scalar is read alone, so an unquoted string runs to the end of the text.
        if (!encodeElement(info, cur, true, bytes, error)) return false;
    } else {
        // Brackets are optional: "[1, 2]", "1, 2" and "1 2" give the same array. Without an
        // opening bracket, a ']' is no end and is refused.
        const bool open = cur.take('[');
        std::vector<std::uint8_t> elements;
        std::uint32_t count = 0;
        while (!cur.atEnd() && !(open && cur.text[cur.pos] == ']')) {
            const std::size_t before = cur.pos;
            // The comma before an element is optional, and a leading comma is not skipped.
            if (count > 0) cur.take(',');
            if (!encodeElement(info, cur, false, elements, error)) return false;
            // An element that read nothing, such as an empty bare string before ')', would loop
            // for ever, so the text is refused.
            if (cur.pos == before) {
                error = "unexpected '" + text.substr(cur.pos, 1) + "' in the array";
                return false;
            }
            // count wraps to 0 after 2^32 − 1 elements, the most the 4-byte count can say.
            if (++count == 0) {
                error = "too many elements";
                return false;
            }
        }
        if (open && !cur.take(']')) {
            error = "']' expected";
            return false;
        }
        putBig(bytes, count, 4);
        bytes.insert(bytes.end(), elements.begin(), elements.end());
    }
    // Text left after a whole value is an error, as in "1 2" for an INT32.
    if (!cur.atEnd()) {
        error = "unexpected '" + text.substr(cur.pos) + "' after the value";
        return false;
    }
    out.tag = tag;
    // out changes only on success, so a failed parse leaves it as it was.
    out.bytes.swap(bytes);
    return true;
}

// ---- native values ------------------------------------------------------------

namespace {

using NURA::Common::BasicString;
namespace Math = NURA::Common::Math;

// The bytes of one value, read front to back.
struct Input {
    const std::uint8_t* p;
    const std::uint8_t* end;
    // The next `n` bytes as a big-endian number; false when fewer are left.
    bool big(std::size_t n, std::uint64_t& v) {
        // With fewer than n bytes left, big fails without moving p.
        if (static_cast<std::size_t>(end - p) < n) return false;
        v = getBig(p, static_cast<unsigned>(n));
        p += n;
        return true;
    }
};

template <typename T>
bool readBare(Input& in, T& out) {
    static_assert(std::is_arithmetic<T>::value, "a scalar");
    std::uint64_t bits = 0;
    if (!in.big(sizeof(T), bits)) return false;
    if constexpr (std::is_same<T, bool>::value) {
        out = bits != 0;
    } else if constexpr (std::is_floating_point<T>::value) {
        using Bits = typename std::conditional<sizeof(T) == 4, std::uint32_t, std::uint64_t>::type;
        const Bits b = static_cast<Bits>(bits);
        std::memcpy(&out, &b, sizeof out);
    } else {
        // Integers go through their unsigned type, so the top bit becomes the sign: byte 0xFF read
        // as a signed char is −1.
        out = static_cast<T>(static_cast<typename std::make_unsigned<T>::type>(bits));
    }
    return true;
}
template <typename X>
bool readBare(Input& in, Math::Vec2<X>& v) {
    return readBare(in, v.x) && readBare(in, v.y);
}
template <typename X>
bool readBare(Input& in, Math::Vec3<X>& v) {
    return readBare(in, v.x) && readBare(in, v.y) && readBare(in, v.z);
}
bool readBare(Input& in, BasicString<char>& text) {
    std::uint64_t count = 0;
    // The count must fit in the bytes left before any are taken.
    if (!in.big(4, count) || static_cast<std::uint64_t>(in.end - in.p) < count) return false;
    text = BasicString<char>(std::string(reinterpret_cast<const char*>(in.p), static_cast<std::size_t>(count)));
    in.p += count;
    return true;
}
// Wide strings hold the system's wide text: on Linux (32-bit wchar_t) one
// character per element, a surrogate pair joined; on Windows (16-bit wchar_t)
// UTF-16, the units as they travel.
bool readBare(Input& in, BasicString<wchar_t>& text) {
    std::uint64_t units = 0;
    if (!in.big(4, units) || static_cast<std::uint64_t>(in.end - in.p) < units * 2) return false;
    std::wstring wide;
    if constexpr (sizeof(wchar_t) == 2) {
        wide.reserve(static_cast<std::size_t>(units));
        for (std::uint64_t i = 0; i < units; ++i) wide.push_back(static_cast<wchar_t>(getBig(in.p + 2 * i, 2)));
    } else {
        const std::u32string characters = joinUtf16(in.p, static_cast<std::size_t>(units));
        wide.assign(characters.begin(), characters.end());
    }
    text = BasicString<wchar_t>(wide);
    // Advances by the units on the wire, not by the native characters, which are fewer when pairs
    // are joined.
    in.p += units * 2;
    return true;
}

template <typename T>
bool writeBare(std::vector<std::uint8_t>& out, const T& v) {
    static_assert(std::is_arithmetic<T>::value, "a scalar");
    if constexpr (std::is_same<T, bool>::value) {
        out.push_back(v ? 1 : 0);
    } else if constexpr (std::is_floating_point<T>::value) {
        using Bits = typename std::conditional<sizeof(T) == 4, std::uint32_t, std::uint64_t>::type;
        Bits b;
        std::memcpy(&b, &v, sizeof b);
        putBig(out, b, sizeof b);
    } else {
        // Negative integers go out as two's-complement bytes: −1 as a short is FF FF.
        putBig(out, static_cast<typename std::make_unsigned<T>::type>(v), sizeof v);
    }
    return true;
}
template <typename X>
bool writeBare(std::vector<std::uint8_t>& out, const Math::Vec2<X>& v) {
    return writeBare(out, v.x) && writeBare(out, v.y);
}
template <typename X>
bool writeBare(std::vector<std::uint8_t>& out, const Math::Vec3<X>& v) {
    return writeBare(out, v.x) && writeBare(out, v.y) && writeBare(out, v.z);
}
bool writeBare(std::vector<std::uint8_t>& out, const BasicString<char>& text) {
    // The 4-byte count limits a string to 2^32 − 1 bytes.
    if (text.size() > 0xFFFFFFFFu) return false;
    putBig(out, text.size(), 4);
    out.insert(out.end(), text.begin(), text.end());
    return true;
}
// A 16-bit wchar_t already holds UTF-16: each unit, a surrogate included, is
// taken as a character below U+10000 and so goes out as it is.
bool writeBare(std::vector<std::uint8_t>& out, const BasicString<wchar_t>& text) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (text.size() > 0xFFFFFFFFu) return false;
        putBig(out, text.size(), 4);
        for (wchar_t unit : text) putBig(out, static_cast<std::uint16_t>(unit), 2);
        return true;
    } else {
        std::u32string characters;
        characters.reserve(text.size());
        // On a 32-bit wchar_t each element is one character; putUtf16 splits those above U+FFFF
        // and refuses those beyond U+10FFFF.
        for (wchar_t c : text) characters.push_back(static_cast<char32_t>(c));
        return putUtf16(out, characters);
    }
}

// The tag of a native type, as withNativeType maps tags to types.
template <typename T>
std::uint8_t nativeTag() {
    // Computed once per type, on first use: the lambda answers true only when withNativeType's
    // sample has type T, and the first such tag below Tag::Array is kept. A function-local static
    // is initialised only once, even when several threads call.
    static const std::uint8_t found = [] {
        for (unsigned tag = 0; tag < Tag::Array; ++tag)
            if (withNativeType(static_cast<std::uint8_t>(tag),
                               [](auto sample) { return std::is_same<decltype(sample), T>::value; }))
                return static_cast<std::uint8_t>(tag);
        // 0xFF for a type that no tag maps to.
        return std::uint8_t(0xFF);
    }();
    return found;
}

}  // namespace

std::uint8_t partTag(std::uint8_t tag) {
    // An array's parts are its elements and a vector's are its components, so Vec3Float32 gives
    // Float32; any other tag answers itself.
    if (isArrayTag(tag)) return elementTag(tag);
    switch (tag) {
    case Tag::Vec2Float32:
    case Tag::Vec3Float32: return Tag::Float32;
    case Tag::Vec2Float64:
    case Tag::Vec3Float64: return Tag::Float64;
    case Tag::Vec2Int32:
    case Tag::Vec3Int32: return Tag::Int32;
    case Tag::Vec2UInt32:
    case Tag::Vec3UInt32: return Tag::UInt32;
    default: return tag;
    }
}

template <typename T>
bool toNative(const Value& value, T& out) {
    // The tag must match exactly: an INT16 value is not read into an int.
    if (value.tag != nativeTag<T>()) return false;
    Input in{value.bytes.data(), value.bytes.data() + value.bytes.size()};
    T native{};
    // Reads into a fresh object, so out is unchanged on failure; leftover bytes also fail.
    if (!readBare(in, native) || in.p != in.end) return false;
    out = std::move(native);
    return true;
}

template <typename T>
bool fromNative(const T& native, Value& out) {
    std::vector<std::uint8_t> bytes;
    // A wide character beyond U+10FFFF or an oversized string makes writeBare fail, leaving out
    // untouched.
    if (!writeBare(bytes, native)) return false;
    out.tag = nativeTag<T>();
    out.bytes.swap(bytes);
    return true;
}

// The templates are defined only in this file, so each type is explicitly instantiated here. The
// list holds the same 21 types that withNativeType names.
#define NURA_CLIENT_NATIVE(T)                    \
    template bool toNative<T>(const Value&, T&); \
    template bool fromNative<T>(const T&, Value&);
NURA_CLIENT_NATIVE(bool)
NURA_CLIENT_NATIVE(signed char)
NURA_CLIENT_NATIVE(short)
NURA_CLIENT_NATIVE(int)
NURA_CLIENT_NATIVE(long long)
NURA_CLIENT_NATIVE(unsigned char)
NURA_CLIENT_NATIVE(unsigned short)
NURA_CLIENT_NATIVE(unsigned int)
NURA_CLIENT_NATIVE(unsigned long long)
NURA_CLIENT_NATIVE(float)
NURA_CLIENT_NATIVE(double)
NURA_CLIENT_NATIVE(BasicString<char>)
NURA_CLIENT_NATIVE(BasicString<wchar_t>)
NURA_CLIENT_NATIVE(Math::Vec2<float>)
NURA_CLIENT_NATIVE(Math::Vec2<double>)
NURA_CLIENT_NATIVE(Math::Vec2<int>)
NURA_CLIENT_NATIVE(Math::Vec2<unsigned int>)
NURA_CLIENT_NATIVE(Math::Vec3<float>)
NURA_CLIENT_NATIVE(Math::Vec3<double>)
NURA_CLIENT_NATIVE(Math::Vec3<int>)
NURA_CLIENT_NATIVE(Math::Vec3<unsigned int>)
#undef NURA_CLIENT_NATIVE

}  // namespace NuraClient
