#pragma once
// The arguments of the editor's requests as typed structures, read with nlohmann's
// from_json (`arguments.get<AttachArguments>()`). A member that is absent or null keeps
// its default; a member of another JSON type throws ArgumentError with a text that
// names it, which the adapter sends back as the request's error answer.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nuradap {

class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `attach`: the texts of its errors are meant for the person who wrote the configuration.
struct AttachArguments {
    std::string address;  // HOST:PORT; a port alone means this computer
    std::uint32_t version = 0;
    std::string module;
    bool force = false;
    // Empty: the defaults (this computer's name, the login name, no token file).
    std::string clientName;
    std::string user;
    std::string tokenFile;
};
void from_json(const nlohmann::json& arguments, AttachArguments& out);

// One entry of `setFunctionBreakpoints`. An entry that is no object, or a member that is
// no string, leaves the member empty: the entry still gets its own answer.
struct FunctionBreakpointArgument {
    std::string name;
    std::string condition;
    std::string hitCondition;
    std::string logMessage;
};
void from_json(const nlohmann::json& entry, FunctionBreakpointArgument& out);

// `setFunctionBreakpoints` and `setBreakpoints`: a `breakpoints` member that is no array
// is an empty list.
struct BreakpointsArguments {
    std::vector<FunctionBreakpointArgument> breakpoints;
};
void from_json(const nlohmann::json& arguments, BreakpointsArguments& out);

// `stackTrace`.
struct StackTraceArguments {
    long long threadId = 0;
};
void from_json(const nlohmann::json& arguments, StackTraceArguments& out);

// `scopes`.
struct ScopesArguments {
    long long frameId = 0;
};
void from_json(const nlohmann::json& arguments, ScopesArguments& out);

// `variables`.
struct VariablesArguments {
    long long variablesReference = 0;
};
void from_json(const nlohmann::json& arguments, VariablesArguments& out);

// `setVariable`.
struct SetVariableArguments {
    long long variablesReference = 0;
    std::string name;
    std::string value;
};
void from_json(const nlohmann::json& arguments, SetVariableArguments& out);

// `evaluate`.
struct EvaluateArguments {
    std::string expression;
    std::string context;
    std::optional<long long> frameId;
};
void from_json(const nlohmann::json& arguments, EvaluateArguments& out);

// `completions`.
struct CompletionsArguments {
    std::string text;
    std::optional<long long> column;  // counted from 1; absent: after the text
    std::optional<long long> frameId;
};
void from_json(const nlohmann::json& arguments, CompletionsArguments& out);

}  // namespace nuradap
