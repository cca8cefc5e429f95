/*
 * Turns what a person types at a debugger into requests of the client, and answers back into text.
 * It reads a game address as HOST:PORT, "position.x" or "inventory[2]" as a variable plus a path
 * of part indexes, and call arguments as typed values. Parts of a value are reached by formatting
 * it into text elements with formatElements and parsing the chosen one back with parseValue, so
 * the wire encoding stays in values.cpp. readAddressed chains parseVariableAddress, the model's
 * type lookup, Client::getVariable and walkParts. HeldThread keeps the last breakpoint hit until
 * release clears it.
 */
#include "session.h"

#include <algorithm>
#include <cstdlib>

namespace NuraClient {

namespace {

// Empty text is not all digits, so "" never passes as a port.
bool allDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// An argument of a datatype member whose signature no description lists, typed by
// its form: true/false, a quoted string, a vector in parentheses, an integer or a float.
bool guessArgument(const std::string& text, Value& out, std::string& error) {
    // Float32 is the fallback: anything not matching the forms below, "1.5" or "1e3" among them,
    // is read as a single-precision number, and parseValue reports text that is none.
    std::uint8_t tag = Tag::Float32;
    if (text == "true" || text == "false")
        tag = Tag::Bool;
    else if (!text.empty() && (text[0] == '"' || text[0] == '\''))
        tag = Tag::BString;
    else if (!text.empty() && text[0] == '(')
        tag = std::count(text.begin(), text.end(), ',') == 1 ? Tag::Vec2Float32 : Tag::Vec3Float32;
    else if (!text.empty() && text.find_first_not_of("-0123456789") == std::string::npos)
        tag = Tag::Int32;
    return parseValue(tag, text, out, error);
}

// "agent0.position": the value of an instance's variable of item type `tag`; false when
// the text names none (then the caller's own message stands).
bool variableArgument(Client& client, const ModuleModel* model, const std::string& text, std::uint8_t tag, Value& out) {
    // The first dot splits instance from address: "agent0.position.x" reads instance "agent0",
    // address "position.x".
    const std::size_t dot = text.find('.');
    // A leading dot leaves no instance name, and a null model has no instances to look in.
    if (!model || dot == std::string::npos || dot == 0) return false;
    const InstanceInfo* instance = model->findInstance(text.substr(0, dot));
    if (!instance) return false;
    Value value;
    // The tag must equal the datatype's exactly, so a Vec3Float64 variable is refused where a
    // Vec3Float32 is wanted. Read errors are dropped so that the caller's parse error stands.
    if (!readAddressed(client, *model, *instance, text.substr(dot + 1), value).ok() || value.tag != tag) return false;
    out = value;
    return true;
}

}  // namespace

bool gameAddress(const std::string& text, std::string& address, std::string& error) {
    // rfind takes the port after the last colon.
    const std::size_t colon = text.rfind(':');
    if (allDigits(text) && text.size() <= 5) {
        address = "127.0.0.1:" + text;
        return true;
    }
    // "host:" has an empty port, which fails allDigits; ":4000" has no host.
    if (colon == std::string::npos || colon == 0 || !allDigits(text.substr(colon + 1))) {
        error = "bad address '" + text + "' (want HOST:PORT or a port alone)";
        return false;
    }
    address = text;
    return true;
}

Result connectGame(Client& client, const std::string& text, const std::string& computerName, const std::string& user,
                   std::string& address) {
    std::string error;
    // Bad text fails before any connection is tried.
    if (!gameAddress(text, address, error)) return Result::fail(Status::Invalid, error);
    return client.connect(address, computerName, user);
}

std::string HeldThread::where(const ModuleModel& model) const {
    // release also resets m_hit, so a stale hit is never shown.
    if (!m_held) return std::string();
    return instanceName(model, m_hit.instance) + " is still held at " + model.breakpointName(m_hit.record.breakpoint);
}

std::string instanceName(const ModuleModel& model, std::uint32_t id) {
    const InstanceInfo* instance = model.findInstance(id);
    // An unknown id 7 gives "#7".
    return instance ? instance->name : "#" + std::to_string(id);
}

std::string variableName(const ModuleModel& model, std::uint32_t id) {
    const VariableInfo* info = model.findVariable(id);
    return info ? info->name : "#" + std::to_string(id);
}

std::string recordText(const ModuleModel& model, const HistoryRecord& record, const std::string& separator) {
    std::string text;
    // The separator goes only between pairs: hp=9 and distance=4 with ", " give "hp=9,
    // distance=4"; an empty record gives "".
    for (const StoredValue& stored : record.values)
        text +=
            (text.empty() ? "" : separator) + variableName(model, stored.variable) + "=" + formatValue(stored.value);
    return text;
}

bool parseVariableAddress(const std::string& word, VariableAddress& out, std::string& error) {
    // Reset so that parts from an earlier call do not carry over.
    out = VariableAddress();
    out.text = word;
    // The name runs to the first '.' or '['; with neither, i is npos and the loop is skipped.
    std::size_t i = word.find_first_of(".[");
    out.variable = word.substr(0, i);
    while (i < word.size()) {
        // A component letter is accepted only as the last two characters, with x, y and z giving
        // parts 0, 1 and 2. "position.w" and "a.b.x" fall to the error.
        if (word[i] == '.' && i + 2 == word.size() && word[i + 1] >= 'x' && word[i + 1] <= 'z') {
            out.parts.push_back(static_cast<std::size_t>(word[i + 1] - 'x'));
            i += 2;
            continue;
        }
        const std::size_t close = word.find(']', i);
        // The brackets must hold only digits, at least one and at most eight (close - i < 10),
        // which strtoul reads without overflow. "inventory[12]" has i=9, close=12 and gives part
        // 12, and "inventory[2].x" gives parts {2, 0}.
        if (word[i] == '[' && close != std::string::npos && close > i + 1 &&
            word.find_first_not_of("0123456789", i + 1) == close && close - i < 10) {
            out.parts.push_back(std::strtoul(word.c_str() + i + 1, nullptr, 10));
            i = close + 1;
            continue;
        }
        error = "cannot read '" + word + "' (VAR, VAR.x, VAR.y, VAR.z or VAR[N])";
        return false;
    }
    return true;
}

bool valuePart(const Value& value, std::size_t index, Value& part, std::string& error) {
    // Scalars, strings included, have no parts.
    if (!isArrayTag(value.tag) && !isVectorTag(value.tag)) {
        error = tagName(value.tag) + " has no components or elements";
        return false;
    }
    const std::uint8_t tag = partTag(value.tag);
    // Parts are found through text: component 1 of "(1, 2, 3)" is the element "2", parsed back
    // with partTag's Float32. Malformed bytes give no elements, so they report as out of range
    // with 0.
    const std::vector<std::string> elements = formatElements(value);
    if (index >= elements.size()) {
        error = "index " + std::to_string(index) + " is out of range (" + std::to_string(elements.size()) +
                (isArrayTag(value.tag) ? " elements)" : " components)");
        return false;
    }
    return parseValue(tag, elements[index], part, error);
}

bool replacePart(Value& value, std::size_t index, const Value& part, std::string& error) {
    // The edit also goes through text: the new part's text replaces one element, and the whole is
    // parsed back with the value's own tag. On a parse failure, value keeps its old bytes, since
    // parseValue writes only on success.
    std::vector<std::string> elements = formatElements(value);
    if (index >= elements.size()) {
        error = "index " + std::to_string(index) + " is out of range";
        return false;
    }
    elements[index] = formatValue(part);
    std::string text;
    for (const std::string& e : elements) text += (text.empty() ? "" : ", ") + e;
    const bool array = isArrayTag(value.tag);
    // Arrays are rewrapped in brackets and vectors in parentheses: replacing component 2 of (1, 2,
    // 3) with 9 parses "(1, 2, 9)".
    return parseValue(value.tag, (array ? "[" : "(") + text + (array ? "]" : ")"), value, error);
}

bool walkParts(const Value& value, const VariableAddress& address, std::vector<Value>& chain, std::string& error) {
    // chain[0] is the whole value, so chain has one more entry than address.parts, and
    // chain.back() is the addressed part.
    chain = {value};
    for (std::size_t part : address.parts) {
        Value next;
        std::string why;
        if (!valuePart(chain.back(), part, next, why)) {
            error = address.text + ": " + why;
            return false;
        }
        chain.push_back(next);
    }
    return true;
}

Result readAddressed(Client& client, const ModuleModel& model, const InstanceInfo& instance,
                     const std::string& addressText, Value& out) {
    VariableAddress address;
    std::string error;
    // The address is checked before any request, so a malformed one costs no round trip.
    if (!parseVariableAddress(addressText, address, error)) return Result::fail(Status::Invalid, error);
    const TypeInfo* type = model.typeOf(instance);
    // With no type known for the instance, every variable reads as missing.
    const VariableInfo* variable = type ? ModuleModel::findVariable(*type, address.variable) : nullptr;
    if (!variable)
        return Result::fail(Status::Invalid, "no variable '" + address.variable + "' in " +
                                                 (type ? type->name : std::string("the type of ")) + " " +
                                                 instance.name);
    Value value;
    // The whole variable is fetched, and its parts are taken apart locally.
    const Result result = client.getVariable(model.id, instance.id, variable->id, value);
    if (!result.ok()) return result;
    std::vector<Value> chain;
    if (!walkParts(value, address, chain, error)) return Result::fail(Status::Invalid, error);
    out = chain.back();
    return Result::success();
}

std::vector<std::string> bracketedWords(const std::vector<std::string>& words, std::size_t first) {
    std::vector<std::string> out;
    int depth = 0;
    for (std::size_t i = first; i < words.size(); ++i) {
        if (depth > 0)
            out.back() += " " + words[i];
        else
            out.push_back(words[i]);
        // Quoted words do not count brackets, so a '(' inside a string opens no group; they are
        // still joined when they fall inside one.
        if (words[i].empty() || words[i][0] == '"' || words[i][0] == '\'') continue;
        // From words "(3,", "4,", "0)" the depth goes 1, 1, 0, giving the one argument "(3, 4,
        // 0)".
        for (char c : words[i]) depth += (c == '(' || c == '[') ? 1 : (c == ')' || c == ']') ? -1 : 0;
        // A stray ')' is clamped, so that a later '(' still opens a group.
        if (depth < 0) depth = 0;
    }
    return out;
}

Result callFunction(Client& client, const ModuleModel* model, const std::string& function,
                    const std::vector<std::string>& arguments, CallResult& out) {
    const bool described = model && model->findFunction(function);
    const std::size_t scope = function.find("::");
    // Described functions, names without "::" and names starting with "::" go to client.call as
    // text.
    if (described || scope == std::string::npos || scope == 0) return client.call(function, arguments, out);
    // A datatype's member: the value it is called on is of that datatype.
    std::uint8_t tag = 0;
    const std::string datatype = function.substr(0, scope);
    // "Vec3f::GetLength" gives datatype "Vec3f", which maps to Vec3Float32.
    if (!tagOfDatatype(datatype, tag))
        return Result::fail(Status::Invalid, "datatype " + datatype + " has no item type this client knows");
    if (arguments.empty())
        return Result::fail(Status::Invalid, function + " is called on a " + datatype + ": give its value first");
    std::vector<Value> values;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        Value value;
        std::string error;
        // The first argument is tried as a literal of the datatype, then as "instance.variable".
        // When both fail, parseValue's error is the message, since variableArgument leaves error
        // alone. Later arguments have no declared type and are guessed from their form.
        const bool read = i == 0 ? parseValue(tag, arguments[i], value, error) ||
                                       variableArgument(client, model, arguments[i], tag, value)
                                 : guessArgument(arguments[i], value, error);
        if (!read)
            return Result::fail(Status::Invalid,
                                "argument " + std::to_string(i + 1) + " of " + function + ": " + error);
        values.push_back(value);
    }
    return client.callTyped(function, values, out);
}

}  // namespace NuraClient
