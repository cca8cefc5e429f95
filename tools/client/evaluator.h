#pragma once
// Evaluates an expression written as text (`hp * 2 + 1`, `distance > 5.5 and alive`) over
// the variables of one object instance: the library's text translator turns it into the
// formula XML, the library's formula engine computes it on the values read from the game.
#include <client/client.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace NuraClient {

// Reads one variable of the instance from the game.
using ReadVariable = std::function<NuraClient::Result(const NuraClient::VariableInfo&, NuraClient::Value&)>;

struct Evaluation {
    bool ok = false;
    std::string value;     // the result as text (the client library's value format)
    std::string datatype;  // its datatype name ("Integer32", "Boolean" ...)
    std::string error;     // why there is no result
};

// A text translated and made into a formula once, then computed over any instance of the
// type: a condition applied to every row of a table pays for the translation once.
class CompiledText {
public:
    // Null with `error` set when the text does not translate (the translator's refusals
    // end "at column N") or cannot be computed.
    static std::unique_ptr<CompiledText> compile(const NuraClient::TypeInfo& type, const std::string& text,
                                                 std::string& error);
    ~CompiledText();
    CompiledText(const CompiledText&) = delete;
    CompiledText& operator=(const CompiledText&) = delete;

    // The result's datatype name ("Boolean" for a condition).
    const std::string& datatype() const { return m_datatype; }
    // The variables the text reads, for a caller that reads many instances' values at once.
    const std::vector<NuraClient::VariableInfo>& variables() const { return m_variables; }
    // Reads the variables the text names and computes it on them.
    Evaluation evaluate(const ReadVariable& read);

private:
    CompiledText();
    struct Parts;
    std::unique_ptr<Parts> m_parts;
    std::string m_datatype;
    std::vector<NuraClient::VariableInfo> m_variables;
};

// `type` names the variables and their datatypes; only the variables the text names are
// read. Arrays are read whole, for their elements (inventory[2]) and size.
Evaluation evaluateText(const NuraClient::TypeInfo& type, const std::string& text, const ReadVariable& read);

}  // namespace NuraClient
