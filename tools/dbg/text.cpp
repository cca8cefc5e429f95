/*
 * Turns the raw text of `nura dbg` into pieces and back: command lines into words, quoted names
 * into plain names, client values into JSON, durations into milliseconds and back, and rows into
 * an aligned table. `split` records where each word starts so `Line::rest` can hand back a tail
 * exactly as typed. `unquote` and `elementJson` both undo quotes and escapes by running the text
 * through the client's BString value parser. `valueJson` chooses by tag between a scalar, a vector
 * and an array, and calls itself for each element of an array of vectors. The functions share no
 * state.
 */
#include "text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace nuradbg {

using NuraClient::Value;

// An index past the last word gives an empty string. Otherwise the tail keeps its inner blanks and
// quotes and loses only trailing blanks and CRs: for "set x  a b " and index 2 the result is "a
// b".
std::string Line::rest(std::size_t index) const {
    if (index >= words.size()) return std::string();
    std::string r = text.substr(starts[index]);
    while (!r.empty() && (r.back() == ' ' || r.back() == '\t' || r.back() == '\r')) r.pop_back();
    return r;
}

// Blanks are space, tab and CR, so a line ending in CRLF splits the same as one ending in LF. For
// `say "a b" c` the words are `say`, `"a b"` and `c`, and their starts are 0, 4 and 10.
Line split(const std::string& text) {
    Line line;
    line.text = text;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
        if (i >= text.size()) break;
        const std::size_t start = i;
        std::string word;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') {
            // A blank inside quotes does not end the word, and a quote of the other kind inside
            // them is plain text. A quote that is never closed runs to the end of the line.
            if (text[i] == '"' || text[i] == '\'') {
                const char quote = text[i];
                word += text[i++];
                while (i < text.size() && text[i] != quote) {
                    // The backslash and the character after it are both copied, so \" does not
                    // close the quote and the escape is left for the value parser.
                    if (text[i] == '\\' && i + 1 < text.size()) word += text[i++];
                    word += text[i++];
                }
                if (i < text.size()) word += text[i++];
            } else {
                word += text[i++];
            }
        }
        line.words.push_back(word);
        line.starts.push_back(start);
    }
    return line;
}

// A name as typed: bare, or in quotes when it holds blanks ("bob smith").
std::string unquote(const std::string& word) {
    // The word is returned unchanged unless it has at least two characters and the same quote
    // character at both ends.
    if (word.size() < 2 || (word[0] != '"' && word[0] != '\'') || word.back() != word[0]) return word;
    Value value;
    std::string error;
    // Text the parser rejects is kept as typed. The parsed bytes start with four bytes ahead of
    // the characters, and those are dropped.
    if (!NuraClient::parseValue(NuraClient::Tag::BString, word, value, error) || value.bytes.size() < 4) return word;
    return std::string(value.bytes.begin() + 4, value.bytes.end());
}

namespace {

// One element of a value (or a scalar) as JSON, from its text.
Json elementJson(std::uint8_t tag, const std::string& text) {
    // Only the element's scalar tag decides the JSON kind, so every element of a vector or array
    // is read the same way.
    const std::uint8_t scalar = NuraClient::partTag(tag);
    if (scalar == NuraClient::Tag::BString || scalar == NuraClient::Tag::WString) {
        Value parsed;
        std::string error;
        // The text is quoted with escapes; reading it back gives the raw string.
        if (NuraClient::parseValue(NuraClient::Tag::BString, text, parsed, error) && parsed.bytes.size() >= 4)
            return std::string(parsed.bytes.begin() + 4, parsed.bytes.end());
        return text;
    }
    // Only the exact text "true" gives true; anything else gives false.
    if (scalar == NuraClient::Tag::Bool) return text == "true";
    // JSON has no numbers for these, so they stay strings, whatever the tag.
    if (text == "nan" || text == "inf" || text == "-inf") return text;
    if (scalar == NuraClient::Tag::Float32 || scalar == NuraClient::Tag::Float64)
        return std::strtod(text.c_str(), nullptr);
    // A leading minus is read as signed. Other text is read as unsigned, so values above the
    // signed 64-bit range keep their size.
    if (!text.empty() && text[0] == '-') return std::strtoll(text.c_str(), nullptr, 10);
    return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

Json valueJson(const Value& value) {
    const std::uint8_t scalar = NuraClient::elementTag(value.tag);
    const bool vector = NuraClient::isVectorTag(scalar);
    std::vector<std::string> elements = NuraClient::formatElements(value);
    // A plain scalar becomes a single JSON value. If the formatter gives it no elements, the
    // value's whole formatted text is used.
    if (!NuraClient::isArrayTag(value.tag) && !vector)
        return elements.empty() ? Json(NuraClient::formatValue(value)) : elementJson(value.tag, elements[0]);
    // A single vector, not in an array, becomes one array of its components.
    if (!NuraClient::isArrayTag(value.tag)) {
        Json out = Json::array();
        for (const std::string& e : elements) out.push_back(elementJson(value.tag, e));
        return out;
    }
    Json out = Json::array();
    for (const std::string& e : elements) {
        if (!vector) {
            out.push_back(elementJson(value.tag, e));
            continue;
        }
        // An array of vectors: each element "(x, y, z)" read back into components.
        Value one;
        std::string error;
        out.push_back(NuraClient::parseValue(scalar, e, one, error) ? valueJson(one) : Json(e));
    }
    return out;
}

// A duration: a number with ms, s or min after it; a bare number is seconds.
// False for anything else, negative or above an hour.
bool parseDuration(const std::string& text, long& ms) {
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    // `!(number >= 0)` also rejects NaN. Text with no number in front, such as "s", is rejected
    // because `end` has not moved.
    if (text.empty() || end == text.c_str() || !(number >= 0)) return false;
    const std::string unit(end);
    double scale = 0;
    // The unit must follow the number directly: "5 s" leaves " s", which matches no unit. For
    // "1.5min", 1.5 × 60000 gives 90000; "250ms" gives 250.
    if (unit.empty() || unit == "s")
        scale = 1000;
    else if (unit == "ms")
        scale = 1;
    else if (unit == "min")
        scale = 60000;
    else
        return false;
    const double total = number * scale;
    // The limit is one hour in milliseconds, so "60min" passes and "61min" fails.
    if (total > 3600000) return false;
    ms = std::lround(total);
    return true;
}

std::string durationText(long ms) {
    // Whole seconds are shown in seconds: 90000 gives "90s", while 1500 gives "1500ms".
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

// A table with aligned columns, one row a line.
std::string table(const std::vector<std::vector<std::string>>& rows) {
    // Each column is as wide as its widest cell in any row. Rows may have different numbers of
    // cells.
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (widths.size() <= c) widths.push_back(0);
            widths[c] = std::max(widths[c], row[c].size());
        }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c)
            line += row[c] + (c + 1 < row.size() ? std::string(widths[c] - row[c].size() + 2, ' ') : "");
        // Lines are joined by newlines, with no newline at the end.
        text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

}  // namespace nuradbg
