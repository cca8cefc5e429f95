/*
 * Reads each request's `arguments` object into its typed structure, starting from a default-built
 * structure so that an absent or null member keeps its default. The `member` helper finds a
 * present, non-null member. The `optional` overloads check its JSON type and throw ArgumentError
 * naming the key, while `lenient` copies a string and silently ignores anything else. `attach` is
 * the strictest: `module`, `address` and `version` are required, the address is read by the client
 * library's `gameAddress`, and the version may be a number or a string of digits. Breakpoint
 * entries are read leniently so that every entry still gets its own answer.
 */
#include "arguments.h"

#include <client/session.h>

#include <cstdlib>
#include <limits>

namespace nuradap {

using nlohmann::json;

namespace {

// The member, or null when it is absent or null.
const json* member(const json& object, const char* key) {
    // A value that is no object has no members, so every read on it sees an absent member and
    // keeps the default.
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    // A null member counts as absent, so `"frameId": null` leaves the default in place instead of
    // throwing.
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

std::string quoted(const char* key) { return std::string("\"") + key + "\""; }

void optional(const json& object, const char* key, std::string& out) {
    if (const json* given = member(object, key)) {
        if (!given->is_string()) throw ArgumentError(quoted(key) + " must be a string");
        out = given->get<std::string>();
    }
}

void optional(const json& object, const char* key, bool& out) {
    if (const json* given = member(object, key)) {
        if (!given->is_boolean()) throw ArgumentError(quoted(key) + " must be true or false");
        out = given->get<bool>();
    }
}

void optional(const json& object, const char* key, long long& out) {
    if (const json* given = member(object, key)) {
        // An unsigned number beyond the signed range would come back negative.
        if (!given->is_number_integer() ||
            (given->is_number_unsigned() &&
             given->get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max())))
            throw ArgumentError(quoted(key) + " must be an integer");
        // Negative integers pass the check: `-1` gives -1. An unsigned `9223372036854775808` is
        // one above the signed maximum and is refused.
        out = given->get<long long>();
    }
}

// Any present, non-null member sets the optional, even 0. An absent one leaves it empty, which
// keeps "frame 0" apart from "no frame".
void optional(const json& object, const char* key, std::optional<long long>& out) {
    if (member(object, key)) {
        long long value = 0;
        optional(object, key, value);
        out = value;
    }
}

// A string member when it is one; anything else leaves `out` as it is.
void lenient(const json& object, const char* key, std::string& out) {
    const json* given = member(object, key);
    if (given && given->is_string()) out = given->get<std::string>();
}

// The empty string is not counted as digits, so `"version": ""` is refused.
bool allDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

void from_json(const json& arguments, AttachArguments& out) {
    // Resetting first means a structure that is read twice keeps nothing from the earlier read.
    out = AttachArguments();
    const json* module = member(arguments, "module");
    if (!module) throw ArgumentError("attach needs \"module\", the module to attach to (for example \"sim\")");
    // An empty module name is refused like one of the wrong type.
    if (!module->is_string() || module->get_ref<const std::string&>().empty())
        throw ArgumentError("\"module\" must be a module's name as a string (for example \"sim\")");
    out.module = module->get<std::string>();
    optional(arguments, "force", out.force);

    const json* address = member(arguments, "address");
    if (!address)
        throw ArgumentError("attach needs \"address\", where the game listens (for example \"127.0.0.1:4000\")");
    // The client library reads it as every tool does; the refusal names the argument.
    std::string error;
    if (!address->is_string() || !NuraClient::gameAddress(address->get<std::string>(), out.address, error))
        throw ArgumentError(
            "\"address\" must be HOST:PORT or a port alone, as a string (for example \"127.0.0.1:4000\" or "
            "\"4000\")");

    // A number, or a string of digits as a configuration may give it.
    const json* version = member(arguments, "version");
    if (!version) throw ArgumentError("attach needs \"version\", the module's version number (for example 1)");
    // The start value lies above the 32-bit limit, so a version of any other form (a negative
    // number, a float, a boolean, a string with other characters) fails the range check below.
    unsigned long long number = 0xFFFFFFFFFFull;
    // nlohmann stores a non-negative integer read from text as unsigned, so only those are taken
    // here. A negative integer stays at the start value.
    if (version->is_number_unsigned())
        number = version->get<unsigned long long>();
    else if (version->is_string() && allDigits(version->get_ref<const std::string&>()) &&
             version->get_ref<const std::string&>().size() <= 10)
        number = std::strtoull(version->get_ref<const std::string&>().c_str(), nullptr, 10);
    if (number > 0xFFFFFFFFull)
        throw ArgumentError("\"version\" must be a number from 0 to 4294967295 (for example 1)");
    out.version = static_cast<std::uint32_t>(number);

    optional(arguments, "clientName", out.clientName);
    optional(arguments, "user", out.user);
    optional(arguments, "tokenFile", out.tokenFile);
}

void from_json(const json& entry, FunctionBreakpointArgument& out) {
    out = FunctionBreakpointArgument();
    lenient(entry, "name", out.name);
    lenient(entry, "condition", out.condition);
    lenient(entry, "hitCondition", out.hitCondition);
    lenient(entry, "logMessage", out.logMessage);
}

void from_json(const json& arguments, BreakpointsArguments& out) {
    out = BreakpointsArguments();
    const json* list = member(arguments, "breakpoints");
    // `get_to` reads each element with the entry's from_json. A `breakpoints` member that is no
    // array leaves the list empty.
    if (list && list->is_array()) list->get_to(out.breakpoints);
}

void from_json(const json& arguments, StackTraceArguments& out) {
    out = StackTraceArguments();
    optional(arguments, "threadId", out.threadId);
}

void from_json(const json& arguments, ScopesArguments& out) {
    out = ScopesArguments();
    optional(arguments, "frameId", out.frameId);
}

void from_json(const json& arguments, VariablesArguments& out) {
    out = VariablesArguments();
    optional(arguments, "variablesReference", out.variablesReference);
}

void from_json(const json& arguments, SetVariableArguments& out) {
    out = SetVariableArguments();
    optional(arguments, "variablesReference", out.variablesReference);
    optional(arguments, "name", out.name);
    optional(arguments, "value", out.value);
}

void from_json(const json& arguments, EvaluateArguments& out) {
    out = EvaluateArguments();
    optional(arguments, "expression", out.expression);
    optional(arguments, "context", out.context);
    optional(arguments, "frameId", out.frameId);
}

void from_json(const json& arguments, CompletionsArguments& out) {
    out = CompletionsArguments();
    optional(arguments, "text", out.text);
    optional(arguments, "column", out.column);
    optional(arguments, "frameId", out.frameId);
}

}  // namespace nuradap
