#pragma once
// The text of `nura dbg`: command lines split into words, names as typed, values as
// JSON for --json, durations, the module's tree, Tab completion and aligned tables.
#include "client/client.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace nuradbg {

using Json = nlohmann::ordered_json;

// A command line split into words; quoted words keep their quotes (a value
// parser reads them) but not the blanks around them.
struct Line {
    std::string text;
    std::vector<std::string> words;
    std::vector<std::size_t> starts;  // offset of each word in text

    // The text from word `index` to the end, as typed.
    std::string rest(std::size_t index) const;
};
Line split(const std::string& text);

// A name as typed: bare, or in quotes when it holds blanks ("bob smith").
std::string unquote(const std::string& word);

// A value as JSON: numbers and booleans as such, strings as strings, vectors and
// arrays as arrays; what JSON cannot hold (nan, inf) as its text.
Json valueJson(const NuraClient::Value& value);

// A duration: a number with ms, s or min after it; a bare number is seconds.
// False for anything else, negative or above an hour.
bool parseDuration(const std::string& text, long& ms);
std::string durationText(long ms);

// The module's tree: its groups, types with their variables, breakpoints and instances,
// breakpoint types and functions, as lines in `text` and as members of the answer `j`.
void describeModule(const NuraClient::ModuleModel& model, Json& j, std::string& text);

// Tab completion at the prompt: the candidates for the word that ends `before`, names
// of the attached module's model (null when none) included.
std::vector<std::string> completionsFor(const std::string& before, const NuraClient::ModuleModel* attached);

// A table with aligned columns, one row a line.
std::string table(const std::vector<std::vector<std::string>>& rows);

}  // namespace nuradbg
