// `nura dbg ADDR:PORT [--name NAME] [--user USER] [--json] [-c COMMAND]... [FILE]`:
// a command-line client of the game debugging server. It runs commands from -c,
// from FILE or from standard input and answers each with one line, for a person
// or (--json) as one JSON object for tools. Instances, variables and breakpoints
// are addressed by name; the client library maps names to the protocol's
// identifiers. Exit status: 0 when every command succeeded, 1 when one was
// refused, 2 when the connection failed.
#include "command.h"
#include "terminalprompt.h"

#include "client/childprocess.h"
#include "client/client.h"

#include <nlohmann/json.hpp>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using NuraClient::Client;
using NuraClient::Event;
using NuraClient::ModuleModel;
using NuraClient::Result;
using NuraClient::Status;
using NuraClient::Value;
using Json = nlohmann::ordered_json;

// POSIX defines this variable, but no standard header is required to declare it, so it is declared
// here.
extern char** environ;

namespace {

// m_module holds this value whenever no module is attached, and current() then asks for an attach.
// It equals the client's NoID, so ids that come back from the library compare directly.
constexpr std::uint32_t NoModule = NuraClient::NoID;
// Longest `wait` accepted, so a typing slip cannot block for days.
constexpr double MaxWaitSeconds = 3600;

// A command line split into words; quoted words keep their quotes (a value
// parser reads them) but not the blanks around them.
struct Line {
    // The line exactly as given, kept so that rest() can return the tail of a command with its
    // original spacing and quotes.
    std::string text;
    // Each word keeps its quote characters and backslashes. For example, get "bob smith" hp gives
    // get, "bob smith" and hp.
    std::vector<std::string> words;
    std::vector<std::size_t> starts;  // offset of each word in text

    // The text from word `index` to the end, as typed.
    std::string rest(std::size_t index) const {
        // Past the last word the result is empty, so rest(3) on a three-word line never indexes
        // starts out of range.
        if (index >= words.size()) return std::string();
        // Everything from the start of that word onward is kept, inner blanks included. For
        // example, rest(3) of set a pos (1,  2) is "(1,  2)". Trailing blanks and a CR are then
        // trimmed.
        std::string r = text.substr(starts[index]);
        while (!r.empty() && (r.back() == ' ' || r.back() == '\t' || r.back() == '\r')) r.pop_back();
        return r;
    }
};

// Splits at spaces, tabs and CR. A quote opens a run up to the same quote character, and blanks
// inside that run stay in the word. For get "bob smith" hp the words are get, "bob smith" and hp,
// and starts is 0, 4 and 16.
Line split(const std::string& text) {
    Line line;
    line.text = text;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
        // Only trailing blanks remained, so no empty word is pushed.
        if (i >= text.size()) break;
        // Recorded before quote handling, so starts points at an opening quote when a word begins
        // with one.
        const std::size_t start = i;
        std::string word;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') {
            // A quote may also open in the middle of a word, so name="a b" stays a single word.
            if (text[i] == '"' || text[i] == '\'') {
                const char quote = text[i];
                word += text[i++];
                while (i < text.size() && text[i] != quote) {
                    // A backslash is copied together with the character after it, so \" does not
                    // close the run. The escape itself is left for parseValue to read.
                    if (text[i] == '\\' && i + 1 < text.size()) word += text[i++];
                    word += text[i++];
                }
                // The closing quote is copied only if it exists. An unclosed quote takes the rest
                // of the line into the word.
                if (i < text.size()) word += text[i++];
            } else {
                word += text[i++];
            }
        }
        // words and starts are always pushed together, so they have the same length.
        line.words.push_back(word);
        line.starts.push_back(start);
    }
    return line;
}

// A name as typed: bare, or in quotes when it holds blanks ("bob smith").
std::string unquote(const std::string& word) {
    // Words not wrapped in one matching pair of quotes come back unchanged. For example, bob, a
    // lone " and "a' are all returned as typed.
    if (word.size() < 2 || (word[0] != '"' && word[0] != '\'') || word.back() != word[0]) return word;
    Value value;
    std::string error;
    // The quoted word is read by the same string parser used for values, so escapes are resolved.
    // If parsing fails, the word is kept with its quotes.
    if (!NuraClient::parseValue(NuraClient::Tag::BString, word, value, error) || value.bytes.size() < 4) return word;
    // The text of the parsed string starts after the first four bytes of the value, which are
    // skipped.
    return std::string(value.bytes.begin() + 4, value.bytes.end());
}

// A value as JSON: numbers and booleans as such, strings as strings, vectors and
// arrays as arrays; what JSON cannot hold (nan, inf) as its text.
Json valueJson(const Value& value);

// Turns one formatted element text back into JSON according to the scalar kind of the tag. Strings
// are unquoted, booleans are compared as text, floating kinds go through strtod, and every other
// kind becomes an integer.
Json elementJson(std::uint8_t tag, const std::string& text) {
    // Masking with 0x7F drops the top bit of the tag, leaving the scalar kind that the comparisons
    // below expect.
    const std::uint8_t scalar = tag & 0x7F;
    if (scalar == NuraClient::Tag::BString || scalar == NuraClient::Tag::WString) {
        Value parsed;
        std::string error;
        // The text is quoted with escapes; reading it back gives the raw string.
        if (NuraClient::parseValue(NuraClient::Tag::BString, text, parsed, error) && parsed.bytes.size() >= 4)
            return std::string(parsed.bytes.begin() + 4, parsed.bytes.end());
        // If the quoted text cannot be read back, it is returned as shown, quotes included.
        return text;
    }
    // Any text other than exactly true becomes false.
    if (scalar == NuraClient::Tag::Bool) return text == "true";
    // Tested before the floating-point branch because JSON has no NaN or infinity, so these stay
    // strings.
    if (text == "nan" || text == "inf" || text == "-inf") return text;
    // Every tag between Vec2Float32 and Vec2Float64, and between Vec3Float32 and Vec3Float64,
    // counts as floating point, so this relies on the order of those tag values.
    if (scalar == NuraClient::Tag::Float32 || scalar == NuraClient::Tag::Float64 ||
        (scalar >= NuraClient::Tag::Vec2Float32 && scalar <= NuraClient::Tag::Vec2Float64) ||
        (scalar >= NuraClient::Tag::Vec3Float32 && scalar <= NuraClient::Tag::Vec3Float64))
        return std::strtod(text.c_str(), nullptr);
    // Text with a leading minus becomes a signed integer. Any other text is read unsigned, so
    // 18446744073709551615 keeps its value.
    if (!text.empty() && text[0] == '-') return std::strtoll(text.c_str(), nullptr, 10);
    return std::strtoull(text.c_str(), nullptr, 10);
}

Json valueJson(const Value& value) {
    const std::uint8_t scalar = value.tag & 0x7F;
    // Every tag from Vec2Float32 through Vec3UInt32 is treated as a vector, which again depends on
    // how the tag values are ordered.
    const bool vector = scalar >= NuraClient::Tag::Vec2Float32 && scalar <= NuraClient::Tag::Vec3UInt32;
    std::vector<std::string> elements = NuraClient::formatElements(value);
    if (!(value.tag & NuraClient::Tag::Array) && !vector)
        return elements.empty() ? Json(NuraClient::formatValue(value)) : elementJson(value.tag, elements[0]);
    // A single vector that is not in an array becomes a flat JSON array with one entry per element
    // text.
    if (!(value.tag & NuraClient::Tag::Array)) {
        Json out = Json::array();
        for (const std::string& e : elements) out.push_back(elementJson(value.tag, e));
        return out;
    }
    // For arrays, scalar elements are converted directly. Vector elements are each a vector text,
    // which is parsed back and converted again, so an array of vectors gives nested arrays.
    Json out = Json::array();
    for (const std::string& e : elements) {
        if (!vector) {
            out.push_back(elementJson(value.tag, e));
            continue;
        }
        // An array of vectors: each element "(x, y, z)" read back into components.
        Value one;
        std::string error;
        // If a vector element cannot be parsed back, its text is kept as a JSON string.
        out.push_back(NuraClient::parseValue(scalar, e, one, error) ? valueJson(one) : Json(e));
    }
    return out;
}

// Holds one client connection and the names the user types. m_module is the attached module,
// m_hits queues breakpoint hits until wait takes them, and m_status gathers the exit status.
// connect is called before run.
class Session {
public:
    // json selects the output form of every answer: one JSON object per line, or one line of text.
    Session(bool json) : m_json(json) {}

    // Returns 0 when connected, 1 when the server refused and 2 for any other failure. The caller
    // stops on anything but 0, and the failure has already been printed.
    int connect(const std::string& address, const std::string& name, const std::string& user) {
        const Result result = m_client.connect(address, name, user);
        // ok starts out true; on failure, answerFailure sets it to false before printing.
        Json j = {{"command", "connect"}, {"ok", true}, {"address", address}};
        if (!result.ok()) {
            answerFailure(j, result);
            return result.status == Status::Refused ? 1 : 2;
        }
        j["ok"] = true;
        j["name"] = name;
        j["user"] = user;
        answer(j, "connected to " + address + " as " + name + " (" + user + ")");
        return 0;
    }

    // Runs one command line; false once the session must end (quit, lost connection).
    bool run(const std::string& text) {
        const Line line = split(text);
        // Blank lines and lines whose first word starts with # do nothing, so scripts can hold
        // comments. In get a # x, the # is only a fourth word and is not a comment.
        if (line.words.empty() || line.words[0][0] == '#') return true;
        // Events that arrived since the last command are drained first. This prints notices before
        // the answer and lets a taken-over or destroyed module clear m_module before any names are
        // looked up.
        takeEvents();
        const std::string& verb = line.words[0];
        Json j = {{"command", verb}, {"ok", true}};
        if (verb == "quit" || verb == "exit") {
            j["ok"] = true;
            // quit and exit answer bye and end the session, and the status keeps any earlier
            // failures.
            answer(j, "bye");
            return false;
        }
        const bool handled = dispatch(verb, line, j);
        if (!handled) {
            j["ok"] = false;
            j["status"] = "invalid";
            j["error"] = "unknown command '" + verb + "' (commands: " + commandList() + ")";
            // An unknown verb counts as a local Invalid failure, so m_status becomes 1 unless it
            // is already 2.
            failed(j, j["error"].get<std::string>(), Status::Invalid);
        }
        // Checked after every command, successful ones included. If the connection dropped during
        // the command, the session ends with status 2 even though no failure was printed.
        if (!m_client.isConnected()) {
            m_status = 2;
            return false;
        }
        return true;
    }

    // The value is 2 once a connection loss has been seen and 1 after any other failure; failed()
    // never lowers 2 back to 1.
    int status() const { return m_status; }
    bool json() const { return m_json; }

private:
    // Shown in the error for an unknown verb; it names each verb that dispatch handles, plus quit.
    static std::string commandList() {
        return "attach, detach, tree, vars, get, set, break, cond, break-instance, break-all, wait, step, "
               "continue, history, watch, call, stream, sleep, quit";
    }

    // Returns false only for an unknown verb. A known verb with the wrong number of words, or
    // without on or off, prints a usage failure and still counts as handled. The command methods'
    // own results are ignored here, since they report through j and m_status.
    bool dispatch(const std::string& verb, const Line& line, Json& j) {
        const auto& w = line.words;
        // Checks the form, then runs the command; either way the verb was known.
        auto run = [&](bool ok, const char* form, const std::function<void()>& action) {
            if (usage(ok, form, j)) action();
            return true;
        };
        if (verb == "attach")
            return run(w.size() >= 3 && w.size() <= 4, "attach MODULE VERSION [force]", [&] { attach(w, j); });
        if (verb == "detach") return run(w.size() == 1, "detach", [&] { detach(j); });
        if (verb == "tree") return run(w.size() == 1, "tree", [&] { tree(j); });
        if (verb == "vars") return run(w.size() == 2, "vars INSTANCE", [&] { vars(w[1], j); });
        if (verb == "get") return run(w.size() == 3, "get INSTANCE VAR", [&] { get(w[1], w[2], j); });
        if (verb == "set")
            return run(w.size() >= 4, "set INSTANCE VAR VALUE", [&] { set(w[1], w[2], line.rest(3), j); });
        if (verb == "break")
            return run(w.size() == 3 && onOff(w[2]), "break TYPE.BREAKPOINT on|off",
                       [&] { breakpoint(w[1], w[2] == "on", j); });
        if (verb == "cond")
            return run(w.size() >= 3, "cond TYPE.BREAKPOINT EXPRESSION|-", [&] { condition(w[1], line.rest(2), j); });
        if (verb == "break-instance")
            return run(w.size() == 3 && onOff(w[2]), "break-instance INSTANCE on|off",
                       [&] { breakInstance(w[1], w[2] == "on", j); });
        if (verb == "break-all") return run(w.size() == 1, "break-all", [&] { breakAll(j); });
        // With no argument, wait allows 10 seconds.
        if (verb == "wait") return run(w.size() <= 2, "wait [SECONDS]", [&] { wait(w.size() == 2 ? w[1] : "10", j); });
        if (verb == "step") return run(w.size() <= 3, "step [same] [BREAKPOINT-TYPE]", [&] { step(w, j); });
        if (verb == "continue") return run(w.size() == 1, "continue", [&] { resume(j); });
        if (verb == "history") return run(w.size() == 2, "history INSTANCE", [&] { history(w[1], j); });
        if (verb == "watch")
            return run(w.size() == 4 && onOff(w[3]), "watch INSTANCE VAR on|off",
                       [&] { watch(w[1], w[2], w[3] == "on", j); });
        // Any words after the function name are passed as arguments.
        if (verb == "call") return run(w.size() >= 2, "call FUNCTION ARG...", [&] { call(w, j); });
        if (verb == "stream") return run(w.size() == 3, "stream NAME FILE", [&] { stream(w[1], w[2], j); });
        if (verb == "sleep") return run(w.size() == 2, "sleep MS", [&] { sleep(w[1], j); });
        return false;
    }

    static bool onOff(const std::string& word) { return word == "on" || word == "off"; }

    // Prints a usage failure when ok is false, and returns ok so that the caller runs its action
    // only when the form is right.
    bool usage(bool ok, const char* form, Json& j) {
        if (!ok) failed(j, std::string("usage: ") + form, Status::Invalid);
        return ok;
    }

    // ---- output -----------------------------------------------------------------

    void print(const Json& j, const std::string& text) {
        // dump(-1) writes the object on one line. The replace handler puts U+FFFD in place of
        // invalid UTF-8 from game strings instead of throwing.
        if (m_json)
            std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        else
            std::printf("%s\n", text.c_str());
        // Flushed after each answer, so a tool reading a pipe sees every line as soon as it is
        // written.
        std::fflush(stdout);
    }

    void answer(Json& j, const std::string& text) {
        j["ok"] = true;
        print(j, text);
    }

    // A refusal or a local failure: the server's (or the client's) text.
    void failed(Json& j, const std::string& text, Status status, int code = 0) {
        j["ok"] = false;
        j["status"] = NuraClient::statusName(status);
        // The numeric code appears in the JSON only for server refusals.
        if (status == Status::Refused) j["code"] = code;
        j["error"] = text;
        std::string line = "error: " + text;
        // For example, refused (code 3): text; other statuses get their own prefixes below.
        if (status == Status::Refused) line = "refused (code " + std::to_string(code) + "): " + text;
        if (status == Status::ConnectionLost) line = "connection lost: " + text;
        if (status == Status::Timeout) line = "timeout: " + text;
        print(j, line);
        // A connection loss always sets status 2. Any other failure sets 1 only when nothing was
        // recorded yet, so a 2 is never lowered.
        if (status == Status::ConnectionLost)
            m_status = 2;
        else if (m_status == 0)
            m_status = 1;
    }

    bool answerFailure(Json& j, const Result& result) {
        // Returns false so that command methods can end with return answerFailure(...).
        failed(j, result.text, result.status, result.code);
        return false;
    }

    // ---- names ------------------------------------------------------------------

    bool current(ModuleModel& model, Json& j) {
        // Fails both when nothing is attached and when the client no longer has a model for
        // m_module. The model is fetched anew for each command, so names follow the client's
        // current state.
        if (m_module == NoModule || !m_client.model(m_module, model)) {
            failed(j, "not attached to a module (attach MODULE VERSION first)", Status::Invalid);
            return false;
        }
        return true;
    }

    const NuraClient::InstanceInfo* instance(const ModuleModel& model, const std::string& word, Json& j) {
        // Names with blanks may be quoted, so "bob smith" finds the instance bob smith. A miss
        // prints an Invalid failure and returns null.
        const std::string name = unquote(word);
        const NuraClient::InstanceInfo* found = model.findInstance(name);
        if (!found) failed(j, "no instance '" + name + "' in module " + model.name, Status::Invalid);
        return found;
    }

    const NuraClient::VariableInfo* variable(const ModuleModel& model, const NuraClient::InstanceInfo& inst,
                                             const std::string& word, Json& j) {
        const std::string name = unquote(word);
        const NuraClient::TypeInfo* type = model.typeOf(inst);
        // An instance whose type is not in the model has no variables, so the lookup fails.
        const NuraClient::VariableInfo* found = type ? ModuleModel::findVariable(*type, name) : nullptr;
        if (!found)
            failed(
                j,
                "no variable '" + name + "' in " + (type ? type->name : std::string("the type of ")) + " " + inst.name,
                Status::Invalid);
        return found;
    }

    // Breakpoints are named TYPE.BREAKPOINT, for example Agent.think; quoting works as it does for
    // instances.
    const NuraClient::BreakpointInfo* breakpointNamed(const ModuleModel& model, const std::string& word, Json& j) {
        const std::string name = unquote(word);
        const NuraClient::BreakpointInfo* found = model.findBreakpoint(name);
        if (!found) failed(j, "no breakpoint '" + name + "' (name it TYPE.BREAKPOINT)", Status::Invalid);
        return found;
    }

    // "hp=9 distance=4 state=3" and the JSON object of the same values.
    std::string recordValues(const ModuleModel& model, const NuraClient::HistoryRecord& record, Json& values) {
        std::string text;
        values = Json::object();
        for (const NuraClient::StoredValue& stored : record.values) {
            const NuraClient::VariableInfo* info = model.findVariable(stored.variable);
            // A variable id missing from the model is shown as #ID, for example #7=3, in both the
            // text and the JSON keys.
            const std::string name = info ? info->name : "#" + std::to_string(stored.variable);
            text += (text.empty() ? "" : " ") + name + "=" + NuraClient::formatValue(stored.value);
            values[name] = valueJson(stored.value);
        }
        return text;
    }

    // ---- commands -----------------------------------------------------------------

    bool attach(const std::vector<std::string>& w, Json& j) {
        // A fourth word other than force is a usage error; force is sent as a boolean.
        if (w.size() == 4 && w[3] != "force") return usage(false, "attach MODULE VERSION [force]", j);
        char* end = nullptr;
        const unsigned long version = std::strtoul(w[2].c_str(), &end, 10);
        // strtoul accepts a leading minus and wraps it, so -1 is rejected explicitly. So are
        // trailing text such as 1x, an empty word and values above 32 bits such as 4294967296.
        if (*end || w[2].empty() || w[2][0] == '-' || version > 0xFFFFFFFFul)
            return usage(false, "attach MODULE VERSION [force] (VERSION a number)", j);
        std::uint32_t id = 0;
        const Result result = m_client.attach(w[1], static_cast<std::uint32_t>(version), w.size() == 4, id);
        j["module"] = w[1];
        j["version"] = version;
        if (!result.ok()) return answerFailure(j, result);
        // m_module changes only after a successful attach, so a failed attach leaves the previous
        // module in use.
        m_module = id;
        ModuleModel model;
        m_client.model(id, model);
        j["id"] = id;
        j["types"] = model.types.size();
        j["instances"] = model.instances.size();
        j["functions"] = model.functions.size();
        // The version is echoed as typed, for example attached sim 1 as module 3: 2 type(s), 5
        // instance(s), 1 function(s).
        answer(j, "attached " + w[1] + " " + w[2] + " as module " + std::to_string(id) + ": " +
                      std::to_string(model.types.size()) + " type(s), " + std::to_string(model.instances.size()) +
                      " instance(s), " + std::to_string(model.functions.size()) + " function(s)");
        return true;
    }

    bool detach(Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        j["module"] = model.name;
        const Result result = m_client.detach(m_module);
        if (!result.ok()) return answerFailure(j, result);
        // m_module is cleared only once the server has accepted the detach.
        m_module = NoModule;
        answer(j, "detached " + model.name);
        return true;
    }

    // Builds one line such as module sim #3: groups G #1; type Agent #1 in G: agent0 #1, agent1
    // #2; type Item #2: no instances, together with the matching JSON.
    bool tree(Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        std::string text = "module " + model.name + " #" + std::to_string(model.id) + ":";
        Json groups = Json::array(), types = Json::array();
        std::string groupText;
        for (const NuraClient::GroupInfo& group : model.groups) {
            groups.push_back({{"name", group.name},
                              {"id", group.id},
                              {"path", model.groupPath(group.id)},
                              {"parent", group.parent == NuraClient::NoID ? Json(nullptr) : Json(group.parent)}});
            groupText +=
                (groupText.empty() ? " groups " : ", ") + model.groupPath(group.id) + " #" + std::to_string(group.id);
        }
        // With no groups, this leaves module NAME #ID:; followed by the types.
        text += groupText + ";";
        for (const NuraClient::TypeInfo& type : model.types) {
            Json t = {{"name", type.name}, {"id", type.id}};
            const std::string path = model.groupPath(type.group);
            t["group"] = path.empty() ? Json(nullptr) : Json(path);
            text += " type " + type.name + " #" + std::to_string(type.id) + (path.empty() ? "" : " in " + path) + ":";
            Json instances = Json::array();
            bool first = true;
            for (const NuraClient::InstanceInfo& inst : model.instances) {
                // The whole instance list is scanned once per type, keeping the instances of this
                // type.
                if (inst.type != type.id) continue;
                instances.push_back({{"name", inst.name}, {"id", inst.id}, {"clientOnly", inst.clientOnly}});
                text += std::string(first ? " " : ", ") + inst.name + " #" + std::to_string(inst.id) +
                        (inst.clientOnly ? " (client-only)" : "");
                first = false;
            }
            if (first) text += " no instances";
            text += ";";
            t["instances"] = instances;
            types.push_back(t);
        }
        // Drops the separator after the last entry.
        if (!text.empty() && text.back() == ';') text.pop_back();
        j["module"] = model.name;
        j["groups"] = groups;
        j["types"] = types;
        answer(j, text);
        return true;
    }

    bool vars(const std::string& instanceName, Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        const NuraClient::InstanceInfo* inst = instance(model, instanceName, j);
        if (!inst) return false;
        const NuraClient::TypeInfo* type = model.typeOf(*inst);
        j["instance"] = inst->name;
        Json values = Json::object();
        std::string text = inst->name + ":";
        for (const NuraClient::VariableInfo& variable :
             type ? type->variables : std::vector<NuraClient::VariableInfo>()) {
            Value value;
            // Each variable is read with its own request, in the order the type declares them.
            const Result result = m_client.getVariable(m_module, inst->id, variable.id, value);
            if (!result.ok()) {
                // A variable this instance has not registered is skipped; other failures end the command.
                if (result.status == Status::Refused && result.code == 4) continue;
                return answerFailure(j, result);
            }
            values[variable.name] = valueJson(value);
            text += " " + variable.name + "=" + NuraClient::formatValue(value);
        }
        j["values"] = values;
        answer(j, text);
        return true;
    }

    bool get(const std::string& instanceName, const std::string& variableName, Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        const NuraClient::InstanceInfo* inst = instance(model, instanceName, j);
        // The variable is looked up only after the instance is found, so at most one lookup
        // failure is printed.
        const NuraClient::VariableInfo* var = inst ? variable(model, *inst, variableName, j) : nullptr;
        if (!var) return false;
        Value value;
        j["instance"] = inst->name;
        j["variable"] = var->name;
        const Result result = m_client.getVariable(m_module, inst->id, var->id, value);
        if (!result.ok()) return answerFailure(j, result);
        // The type name comes from the tag of the value the server returned.
        j["type"] = NuraClient::tagName(value.tag);
        j["value"] = valueJson(value);
        answer(j, inst->name + "." + var->name + " = " + NuraClient::formatValue(value));
        return true;
    }

    bool set(const std::string& instanceName, const std::string& variableName, const std::string& text, Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        const NuraClient::InstanceInfo* inst = instance(model, instanceName, j);
        const NuraClient::VariableInfo* var = inst ? variable(model, *inst, variableName, j) : nullptr;
        if (!var) return false;
        j["instance"] = inst->name;
        j["variable"] = var->name;
        Value value;
        std::string error;
        // The text is parsed with the variable's tag from the model before anything is sent. So
        // set agent1 hp abc fails here with Invalid, and nothing reaches the server.
        if (!NuraClient::parseValue(var->tag, text, value, error)) {
            failed(j, var->name + " is " + NuraClient::tagName(var->tag) + ": " + error, Status::Invalid);
            return false;
        }
        const Result result = m_client.setVariable(m_module, inst->id, var->id, value);
        if (!result.ok()) return answerFailure(j, result);
        // The answer shows the parsed value formatted back, not the text as typed.
        j["value"] = valueJson(value);
        answer(j, inst->name + "." + var->name + " = " + NuraClient::formatValue(value) + " (set)");
        return true;
    }

    bool breakpoint(const std::string& name, bool on, Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        const NuraClient::BreakpointInfo* bp = breakpointNamed(model, name, j);
        if (!bp) return false;
        // The answer uses the model's name for the breakpoint, whatever quoting was typed.
        j["breakpoint"] = model.breakpointName(bp->id);
        j["on"] = on;
        const Result result = m_client.setBreakpoint(m_module, bp->id, on);
        if (!result.ok()) return answerFailure(j, result);
        answer(j, "breakpoint " + model.breakpointName(bp->id) + (on ? " on" : " off"));
        return true;
    }

    bool condition(const std::string& name, const std::string& text, Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        const NuraClient::BreakpointInfo* bp = breakpointNamed(model, name, j);
        if (!bp) return false;
        // A lone - removes the condition and is sent as an empty string; any other text is sent as
        // the condition.
        const bool remove = text == "-";
        j["breakpoint"] = model.breakpointName(bp->id);
        j["condition"] = remove ? Json(nullptr) : Json(text);
        const Result result = m_client.setBreakpointCondition(m_module, bp->id, remove ? std::string() : text);
        if (!result.ok()) return answerFailure(j, result);
        answer(j, remove ? "condition of " + model.breakpointName(bp->id) + " removed"
                         : "condition of " + model.breakpointName(bp->id) + ": " + text);
        return true;
    }

    bool breakInstance(const std::string& name, bool on, Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        const NuraClient::InstanceInfo* inst = instance(model, name, j);
        if (!inst) return false;
        j["instance"] = inst->name;
        j["on"] = on;
        const Result result = m_client.setBreakpointObjectInstance(m_module, inst->id, on);
        if (!result.ok()) return answerFailure(j, result);
        answer(j, std::string("instance breakpoint ") + inst->name + (on ? " on" : " off"));
        return true;
    }

    bool breakAll(Json& j) {
        // Uses no module, so break-all works before any attach.
        const Result result = m_client.breakAll();
        if (!result.ok()) return answerFailure(j, result);
        answer(j, "break-all: every passage stops until continue");
        return true;
    }

    // Moves queued events aside: hits for `wait`, notices printed as they come.
    void takeEvents() {
        Event event;
        while (m_client.nextEvent(event, 0)) keep(event);
    }

    void keep(const Event& event) {
        switch (event.kind) {
        case Event::Kind::BreakpointHit: m_hits.push_back(event); break;
        case Event::Kind::ModuleTakenOver:
        case Event::Kind::ModuleDestroyed:
        case Event::Kind::Disconnected: {
            // If the event concerns the attached module, m_module is cleared, so later commands
            // ask for an attach again.
            if (event.module == m_module) m_module = NoModule;
            Json j = {{"event", NuraClient::eventKindName(event.kind)}};
            std::string text;
            if (event.kind == Event::Kind::ModuleTakenOver) {
                j["module"] = event.module;
                j["by"] = event.name;
                j["user"] = event.user;
                text = "notice: module " + std::to_string(event.module) + " taken over by " + event.name + " (" +
                       event.user + ")";
            } else if (event.kind == Event::Kind::ModuleDestroyed) {
                j["module"] = event.module;
                text = "notice: module " + std::to_string(event.module) + " destroyed";
            } else {
                j["reason"] = event.text;
                text = "notice: disconnected: " + event.text;
            }
            print(j, text);
            break;
        }
        // Events of other kinds are dropped.
        default: break;
        }
    }

    bool wait(const std::string& secondsText, Json& j) {
        char* end = nullptr;
        const double seconds = std::strtod(secondsText.c_str(), &end);
        // !(seconds >= 0) rejects NaN as well as negative numbers. Trailing text, an empty word
        // and anything above MaxWaitSeconds are rejected too.
        if (*end || secondsText.empty() || !(seconds >= 0) || seconds > MaxWaitSeconds)
            return usage(false, "wait [SECONDS] (0 to 3600)", j);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // Drained first, so a hit that is already queued is answered at once.
        takeEvents();
        while (m_hits.empty() && m_client.isConnected()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) break;
            Event event;
            // Polls in slices of at most 200 ms and recomputes the time left on each pass. With
            // 450 ms left, it waits 200, 200 and then 50.
            if (m_client.nextEvent(event, static_cast<int>(left < 200 ? left : 200))) keep(event);
        }
        if (m_hits.empty()) {
            if (!m_client.isConnected()) {
                failed(j, "the connection ended while waiting", Status::ConnectionLost);
                return false;
            }
            failed(j, "no breakpoint hit within " + secondsText + " s", Status::Timeout);
            return false;
        }
        // Hits are answered oldest first; later hits stay queued for the next wait.
        const Event hit = m_hits.front();
        m_hits.pop_front();
        ModuleModel model;
        // The model of the hit's own module is used, which need not be m_module.
        m_client.model(hit.module, model);
        const NuraClient::InstanceInfo* inst = model.findInstance(hit.instance);
        // An instance missing from the model is shown as #ID.
        const std::string instanceName = inst ? inst->name : "#" + std::to_string(hit.instance);
        const std::string breakpointName = model.breakpointName(hit.record.breakpoint);
        Json values;
        const std::string text = recordValues(model, hit.record, values);
        j["breakpoint"] = breakpointName;
        j["instance"] = instanceName;
        j["gameTime"] = hit.record.gameTime;
        j["values"] = values;
        answer(j, "hit " + breakpointName + " on " + instanceName + " at game time " +
                      std::to_string(hit.record.gameTime) + (text.empty() ? "" : ": " + text));
        return true;
    }

    bool step(const std::vector<std::string>& w, Json& j) {
        bool same = false;
        std::uint32_t type = NuraClient::NoID;
        std::string typeName;
        for (std::size_t i = 1; i < w.size(); ++i) {
            // same is accepted only as the first word after step.
            if (i == 1 && w[i] == "same") {
                same = true;
                continue;
            }
            ModuleModel model;
            // A model is needed only to look up a type name, so step and step same work without an
            // attach.
            if (!current(model, j)) return false;
            const NuraClient::BreakpointTypeInfo* info = model.findBreakpointType(w[i]);
            // A second type word is rejected with this message even when that type exists, for
            // example step Think Move.
            if (!info || !typeName.empty()) {
                failed(j, "no breakpoint type '" + w[i] + "' (usage: step [same] [BREAKPOINT-TYPE])", Status::Invalid);
                return false;
            }
            type = info->id;
            typeName = info->name;
        }
        // The hits that came before the step are of the passage it leaves.
        takeEvents();
        m_hits.clear();
        // NoID as the type, with an empty typeName, means no breakpoint type was given.
        const Result result = m_client.makeStep(same, type);
        j["same"] = same;
        j["type"] = typeName.empty() ? Json(nullptr) : Json(typeName);
        if (!result.ok()) return answerFailure(j, result);
        answer(j, std::string("step") + (same ? " on the same instance" : "") +
                      (typeName.empty() ? "" : " to the next " + typeName) + ": the thread goes on");
        return true;
    }

    bool resume(Json& j) {
        takeEvents();
        // Like step, this discards the hits of the passage being left.
        m_hits.clear();
        const Result result = m_client.continueRun();
        if (!result.ok()) return answerFailure(j, result);
        answer(j, "continued");
        return true;
    }

    bool history(const std::string& name, Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        const NuraClient::InstanceInfo* inst = instance(model, name, j);
        if (!inst) return false;
        NuraClient::History history;
        j["instance"] = inst->name;
        const Result result = m_client.getHistory(m_module, inst->id, history);
        if (!result.ok()) return answerFailure(j, result);
        Json records = Json::array();
        // Each record is appended as [GAMETIME BREAKPOINT values], for example [120 Agent.think
        // hp=9].
        std::string text = "history " + inst->name + ": " + std::to_string(history.records.size()) + " record(s)";
        for (const NuraClient::HistoryRecord& record : history.records) {
            Json values;
            const std::string shown = recordValues(model, record, values);
            const std::string bp = model.breakpointName(record.breakpoint);
            records.push_back(
                {{"gameTime", record.gameTime}, {"breakpoint", bp}, {"pinned", record.pinned}, {"values", values}});
            text += " [" + std::to_string(record.gameTime) + " " + bp + (shown.empty() ? "" : " " + shown) + "]";
        }
        j["gameTime"] = history.gameTime;
        j["records"] = records;
        answer(j, text);
        return true;
    }

    bool watch(const std::string& instanceName, const std::string& variableName, bool on, Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        const NuraClient::InstanceInfo* inst = instance(model, instanceName, j);
        const NuraClient::VariableInfo* var = inst ? variable(model, *inst, variableName, j) : nullptr;
        if (!var) return false;
        j["instance"] = inst->name;
        j["variable"] = var->name;
        j["on"] = on;
        const Result result = m_client.setWatch(m_module, inst->id, var->id, on);
        if (!result.ok()) return answerFailure(j, result);
        answer(j, "watch " + inst->name + "." + var->name + (on ? " on" : " off"));
        return true;
    }

    bool call(const std::vector<std::string>& w, Json& j) {
        // The words after the function name are sent as typed, quotes included.
        const std::vector<std::string> arguments(w.begin() + 2, w.end());
        NuraClient::CallResult result;
        j["function"] = w[1];
        j["arguments"] = arguments;
        // Calls are not tied to the attached module, so no current() check is made.
        const Result outcome = m_client.call(w[1], arguments, result);
        if (!outcome.ok()) return answerFailure(j, outcome);
        std::string shown;
        for (const std::string& a : arguments) shown += (shown.empty() ? "" : ", ") + a;
        if (result.hasValue) {
            j["result"] = valueJson(result.value);
            answer(j, w[1] + "(" + shown + ") = " + NuraClient::formatValue(result.value));
        } else {
            j["result"] = nullptr;
            answer(j, w[1] + "(" + shown + ") done");
        }
        return true;
    }

    bool stream(const std::string& name, const std::string& file, Json& j) {
        std::uint32_t id = 0;
        j["name"] = name;
        j["file"] = file;
        const Result result = m_client.registerStream(name, file, id);
        if (!result.ok()) return answerFailure(j, result);
        j["id"] = id;
        answer(j, "stream " + name + " #" + std::to_string(id) + " serves " + file);
        return true;
    }

    bool sleep(const std::string& text, Json& j) {
        char* end = nullptr;
        const long ms = std::strtol(text.c_str(), &end, 10);
        // Accepts 0 to 3600000 ms, which is up to one hour; trailing text or an empty word is a
        // usage error.
        if (*end || text.empty() || ms < 0 || ms > 3600000) return usage(false, "sleep MS (0 to 3600000)", j);
        // In slices, so a server message that ends the connection is noticed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (m_client.isConnected() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        j["ms"] = ms;
        if (!m_client.isConnected()) {
            failed(j, "the connection ended while sleeping", Status::ConnectionLost);
            return false;
        }
        answer(j, "slept " + text + " ms");
        return true;
    }

    // The one connection of this session; every command goes through it.
    Client m_client;
    bool m_json;
    // The exit status so far; failed() raises it and the caller reads it once the session ends.
    int m_status = 0;
    // NoModule until attach succeeds; detach and module events clear it again.
    std::uint32_t m_module = NoModule;
    // Breakpoint hits waiting for wait, filled by keep(). step and continue discard them.
    std::deque<Event> m_hits;
};

std::string defaultName() {
    char host[256] = {};
    // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even if
    // gethostname truncates it without a terminator.
    if (gethostname(host, sizeof(host) - 1) == 0 && host[0]) return host;
    return "nura-dbg";
}

int runDbg(const nuratool::Args& args) {
    static const char* usageText =
        "usage: nura dbg ADDR:PORT [--name NAME] [--user USER] [--json] [-c COMMAND]... [FILE]\n";
    std::string address, name = defaultName(), user, file;
    const char* envUser = std::getenv("USER");
    // The user defaults to the USER environment variable, or to user when that is unset or empty.
    user = envUser && *envUser ? envUser : "user";
    std::vector<std::string> commands;
    bool json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the option's value; it fails when the option is the last
        // argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string command;
        bool ok = true;
        if (a == "--json")
            json = true;
        else if (a == "--name")
            ok = value(name);
        else if (a == "--user")
            ok = value(user);
        else if (a == "-c")
            ok = value(command), commands.push_back(command);
        else if (!a.empty() && a[0] == '-')
            ok = false;
        else if (address.empty())
            address = a;
        else if (file.empty())
            file = a;
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "nura dbg: bad argument '%s'\n%s", a.c_str(), usageText);
            return 2;
        }
    }
    if (address.empty()) {
        std::fprintf(stderr, "%s", usageText);
        return 2;
    }
    // The file is opened before connecting, so an unreadable path exits with 2 without contacting
    // the server.
    std::ifstream script;
    if (!file.empty()) {
        script.open(file);
        if (!script) {
            std::fprintf(stderr, "nura dbg: cannot read %s\n", file.c_str());
            return 2;
        }
    }

    // Declared before the session, so it is destroyed after it, because locals are destroyed in
    // reverse order.
    NuraClient::LibraryScope library;
    Session session(json);
    const int connected = session.connect(address, name, user);
    if (connected != 0) return connected;
    bool going = true;
    // The -c commands run first, in the order given, and the first one that ends the session stops
    // the rest.
    for (const std::string& command : commands)
        if (going) going = session.run(command);
    // A FILE runs after the -c commands. Standard input is read only when neither -c nor FILE was
    // given.
    if (going && !file.empty()) {
        std::string line;
        while (going && std::getline(script, line)) going = session.run(line);
    } else if (going && commands.empty()) {
        // At a terminal a prompt says we are ready and the line is edited there
        // (cursor keys, history); elsewhere lines are read as they come.
        std::string line;
        // A prompt is shown only when both standard input and output are terminals and JSON is
        // off, so piped output stays one answer per line.
        if (isatty(0) && isatty(1) && !json) {
            nuratool::TerminalPrompt prompt("(nura dbg) ");
            while (going && prompt.readLine(line)) going = session.run(line);
        } else {
            while (going && std::getline(std::cin, line)) going = session.run(line);
        }
    }
    // 0, 1 or 2, as gathered by the session's failures.
    return session.status();
}

// The demo step: a game on a free loopback port and a debugger session against
// it, shown as a person would see it.
int demoDbg(const nuratool::Args&) {
    // A scratch directory for the demo; it is removed at the end once it is empty.
    const std::string dir = nuratool::makeDemoDirectory("dbg");
    if (dir.empty()) return 1;
    // The demo registers this file as a stream, and the game prints what it reads from it.
    const std::string scriptPath = dir + "/patrol.script";
    {
        std::ofstream script(scriptPath);
        script << "# a script the debugger lends the game\npatrol agent0 from (0, 0) to (5, 5)\nrepeat 3\n";
    }
    // Port 0 lets the system choose a free port; the game prints the chosen address, which is read
    // below.
    const std::vector<std::string> simArgs = {"sim", "--listen", "127.0.0.1:0", "--agents", "4", "--frame-ms", "20"};
    std::printf("$ nura");
    for (const std::string& a : simArgs) std::printf(" %s", a.c_str());
    std::printf(" &\n");
    char exe[4096];
    // /proc/self/exe names this program, so the demo starts the same binary as the game. readlink
    // writes no terminating NUL, so the length it returns is used.
    const ssize_t exeLength = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (exeLength <= 0) return 1;
    NuraClient::ChildProcess sim;
    std::string line;
    // The game's first line must begin with listening on; anything else, or no line in time, ends
    // the demo with 1.
    if (!sim.start(std::string(exe, static_cast<std::size_t>(exeLength)), simArgs) || !sim.readLine(line, 10000) ||
        line.rfind("listening on ", 0) != 0) {
        std::printf("cannot start nura sim\n");
        return 1;
    }
    std::printf("%s\n", line.c_str());
    const std::string address = line.substr(std::strlen("listening on "));

    // The sequence attaches, looks around, sets a condition that hp 5 can meet, waits for a hit,
    // steps, then shows call, stream and sleep before detaching.
    const std::vector<std::string> commands = {"attach sim 1",
                                               "tree",
                                               "vars agent1",
                                               "get agent1 hp",
                                               "cond Agent.think hp < 10 and distance > 2.5",
                                               "break Agent.think on",
                                               "set agent1 hp 5",
                                               "wait 10",
                                               "history agent1",
                                               "step",
                                               "wait 10",
                                               "break Agent.think off",
                                               "continue",
                                               "call add 2 3",
                                               "stream script " + scriptPath,
                                               "sleep 500",
                                               "detach"};
    std::printf("$ nura dbg %s --name demo --user demo\n", address.c_str());
    std::fflush(stdout);
    int status = 0;
    {
        NuraClient::LibraryScope library;
        Session session(false);
        status = session.connect(address, "demo", "demo");
        // Runs only if connect returned 0, and stops at the first command that ends the session.
        for (std::size_t i = 0; status == 0 && i < commands.size(); ++i) {
            std::printf("(nura dbg) %s\n", commands[i].c_str());
            std::fflush(stdout);
            if (!session.run(commands[i])) break;
        }
        // A connect failure keeps its own status; otherwise the session's status is used.
        if (status == 0) status = session.status();
    }
    // What the game printed meanwhile: the script it read.
    std::printf("-- nura sim printed:\n");
    while (sim.readLine(line, 1000)) std::printf("%s\n", line.c_str());
    // The game is stopped with SIGTERM, and waitExit(10) gives its exit status.
    sim.signal(SIGTERM);
    const int simStatus = sim.waitExit(10);
    std::printf("-- nura sim stopped by SIGTERM: exit status %d\n", simStatus);
    std::remove(scriptPath.c_str());
    // rmdir removes the directory only if it is empty, which it is after the script is removed.
    rmdir(dir.c_str());
    // The demo succeeds only if both the session and the game ended with status 0.
    return status == 0 && simStatus == 0 ? 0 : 1;
}

}  // namespace

// Registers dbg with its usage line, runDbg as the command and demoDbg as its demo.
NURA_TOOL_COMMAND("dbg",
                  "dbg ADDR:PORT [--name NAME] [--user USER] [--json] [-c COMMAND]... [FILE]  debug a running game "
                  "(commands: attach, tree, vars, get, set, break, cond, wait, step, continue, history, call, ...)",
                  &runDbg, 90, &demoDbg);
