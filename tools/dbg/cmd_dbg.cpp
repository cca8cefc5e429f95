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
#include "client/system.h"

#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include <windows.h>
#endif
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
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

extern char** environ;

namespace {

constexpr std::uint32_t NoModule = NuraClient::NoID;

// A command line split into words; quoted words keep their quotes (a value
// parser reads them) but not the blanks around them.
struct Line {
    std::string text;
    std::vector<std::string> words;
    std::vector<std::size_t> starts;  // offset of each word in text

    // The text from word `index` to the end, as typed.
    std::string rest(std::size_t index) const {
        if (index >= words.size()) return std::string();
        std::string r = text.substr(starts[index]);
        while (!r.empty() && (r.back() == ' ' || r.back() == '\t' || r.back() == '\r')) r.pop_back();
        return r;
    }
};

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
            if (text[i] == '"' || text[i] == '\'') {
                const char quote = text[i];
                word += text[i++];
                while (i < text.size() && text[i] != quote) {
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
    if (word.size() < 2 || (word[0] != '"' && word[0] != '\'') || word.back() != word[0]) return word;
    Value value;
    std::string error;
    if (!NuraClient::parseValue(NuraClient::Tag::BString, word, value, error) || value.bytes.size() < 4) return word;
    return std::string(value.bytes.begin() + 4, value.bytes.end());
}

// A value as JSON: numbers and booleans as such, strings as strings, vectors and
// arrays as arrays; what JSON cannot hold (nan, inf) as its text.
Json valueJson(const Value& value);

Json elementJson(std::uint8_t tag, const std::string& text) {
    const std::uint8_t scalar = NuraClient::partTag(tag);
    if (scalar == NuraClient::Tag::BString || scalar == NuraClient::Tag::WString) {
        Value parsed;
        std::string error;
        // The text is quoted with escapes; reading it back gives the raw string.
        if (NuraClient::parseValue(NuraClient::Tag::BString, text, parsed, error) && parsed.bytes.size() >= 4)
            return std::string(parsed.bytes.begin() + 4, parsed.bytes.end());
        return text;
    }
    if (scalar == NuraClient::Tag::Bool) return text == "true";
    if (text == "nan" || text == "inf" || text == "-inf") return text;
    if (scalar == NuraClient::Tag::Float32 || scalar == NuraClient::Tag::Float64)
        return std::strtod(text.c_str(), nullptr);
    if (!text.empty() && text[0] == '-') return std::strtoll(text.c_str(), nullptr, 10);
    return std::strtoull(text.c_str(), nullptr, 10);
}

Json valueJson(const Value& value) {
    const std::uint8_t scalar = NuraClient::elementTag(value.tag);
    const bool vector = NuraClient::isVectorTag(scalar);
    std::vector<std::string> elements = NuraClient::formatElements(value);
    if (!NuraClient::isArrayTag(value.tag) && !vector)
        return elements.empty() ? Json(NuraClient::formatValue(value)) : elementJson(value.tag, elements[0]);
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

// Set by SIGINT while a command runs: waits end early; a script ends. A lock-free
// atomic, since the handler sets it and the watcher thread reads it.
std::atomic<bool> g_interrupted{false};
#if defined(_WIN32)
// Ctrl-C and Ctrl-Break at the console (the line editor reads Ctrl-C as a key itself).
BOOL WINAPI onConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    g_interrupted = true;
    return TRUE;
}
#else
void onInterrupt(int) { g_interrupted = true; }
#endif

// How long step and continue wait for the next stop before they answer.
constexpr int NextStopWaitMs = 500;

// The commands, their short forms, their form and what they do: the source of
// `help`, of the usage in refusals and of Tab completion.
struct CommandInfo {
    const char* name;
    std::vector<const char*> aliases;
    const char* form;
    const char* summary;
    const char* example;
};

const std::vector<CommandInfo>& commandTable() {
    static const std::vector<CommandInfo> table = {
        {"attach",
         {},
         "attach MODULE VERSION [force]",
         "attach to a module of the game; force takes it over from the client that holds it",
         "attach sim 1"},
        {"detach", {}, "detach", "leave the module; a held thread goes on", "detach"},
        {"tree",
         {},
         "tree",
         "the module's groups, types with their variables and breakpoints, instances and functions",
         "tree"},
        {"vars",
         {},
         "vars INSTANCE...|TYPE",
         "the variables of instances; several, or all of a type, as a table",
         "vars Agent"},
        {"get",
         {"p", "print"},
         "get INSTANCE VAR[.x|.y|.z|[N]]...",
         "read a variable, a vector's component or an array's element",
         "get agent0 position.x"},
        {"set",
         {},
         "set INSTANCE VAR[.x|.y|.z|[N]]... VALUE",
         "write a variable, a component or an element (strings and arrays only while a thread is held)",
         "set agent0 hp 5"},
        {"break",
         {"b"},
         "break TYPE.BREAKPOINT [on|off]",
         "stop the game when it passes a breakpoint (on if not said)",
         "break Agent.think"},
        {"cond",
         {},
         "cond TYPE.BREAKPOINT EXPRESSION|-",
         "stop at the breakpoint only when the expression over the type's variables holds; - removes it",
         "cond Agent.think hp < 10 and distance > 2.5"},
        {"break-instance",
         {},
         "break-instance INSTANCE [on|off]",
         "stop at every breakpoint the instance passes",
         "break-instance agent1"},
        {"break-all",
         {},
         "break-all [on|off]",
         "stop at every passage until continue (off drops it when no thread is held)",
         "break-all on"},
        {"wait",
         {},
         "wait [DURATION]",
         "wait for the game to stop (10s if not said); answers at once while a thread is held",
         "wait 2s"},
        {"step",
         {"s"},
         "step [same] [BREAKPOINT-TYPE]",
         "let the held thread go and stop at the next passage (of the same instance, of that type)",
         "step same"},
        {"continue", {"c", "cont"}, "continue", "let the held thread go; drops a step and break-all", "continue"},
        {"history",
         {},
         "history INSTANCE [N]",
         "the passages the game recorded for an instance, the last N",
         "history agent0 5"},
        {"watch",
         {},
         "watch INSTANCE VAR [on|off]",
         "show the variable each time the game stops at the instance",
         "watch agent0 hp"},
        {"call",
         {},
         "call FUNCTION ARG...",
         "call a function of the game, or a datatype's member with the value first",
         "call Vec3f::GetLength (3, 4, 0)"},
        {"stream",
         {},
         "stream NAME FILE",
         "lend the game FILE as the stream NAME; it reads it when it asks for NAME",
         "stream script patrol.txt"},
        {"sleep", {}, "sleep DURATION", "pause (a script) while the game runs", "sleep 500ms"},
        {"help", {}, "help [COMMAND]", "the commands, or one in detail", "help step"},
        {"quit", {"q", "exit"}, "quit", "leave (the game goes on)", "quit"},
    };
    return table;
}

// The command a word names, by name or short form; null for none.
const CommandInfo* findCommand(const std::string& word) {
    for (const CommandInfo& c : commandTable()) {
        if (word == c.name) return &c;
        for (const char* alias : c.aliases)
            if (word == alias) return &c;
    }
    return nullptr;
}

std::string commandList() {
    std::string list;
    for (const CommandInfo& c : commandTable()) list += (list.empty() ? "" : ", ") + std::string(c.name);
    return list;
}

// A duration: a number with ms, s or min after it; a bare number is seconds.
// False for anything else, negative or above an hour.
bool parseDuration(const std::string& text, long& ms) {
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str() || !(number >= 0)) return false;
    const std::string unit(end);
    double scale = 0;
    if (unit.empty() || unit == "s")
        scale = 1000;
    else if (unit == "ms")
        scale = 1;
    else if (unit == "min")
        scale = 60000;
    else
        return false;
    const double total = number * scale;
    if (total > 3600000) return false;
    ms = static_cast<long>(total + 0.5);
    return true;
}

std::string durationText(long ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

// A variable as addressed: its name and the parts below it ("position.x" is
// position and part 0, "inventory[2]" inventory and part 2).
struct Address {
    std::string variable;
    std::vector<std::size_t> parts;
    std::string text;
};

bool parseAddress(const std::string& word, Address& out, std::string& error) {
    out = Address();
    out.text = word;
    std::size_t i = word.find_first_of(".[");
    out.variable = word.substr(0, i);
    while (i < word.size()) {
        if (word[i] == '.' && i + 2 == word.size() && word[i + 1] >= 'x' && word[i + 1] <= 'z') {
            out.parts.push_back(static_cast<std::size_t>(word[i + 1] - 'x'));
            i += 2;
            continue;
        }
        const std::size_t close = word.find(']', i);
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

// Part `index` of `value` (a vector's component, an array's element).
bool valuePart(const Value& value, std::size_t index, Value& part, std::string& error) {
    if (!NuraClient::isArrayTag(value.tag) && !NuraClient::isVectorTag(value.tag)) {
        error = NuraClient::tagName(value.tag) + " has no components or elements";
        return false;
    }
    const std::uint8_t tag = NuraClient::partTag(value.tag);
    const std::vector<std::string> elements = NuraClient::formatElements(value);
    if (index >= elements.size()) {
        error = "index " + std::to_string(index) + " is out of range (" + std::to_string(elements.size()) +
                (NuraClient::isArrayTag(value.tag) ? " elements)" : " components)");
        return false;
    }
    return NuraClient::parseValue(tag, elements[index], part, error);
}

// `value` with part `index` replaced by `part`.
bool replacePart(Value& value, std::size_t index, const Value& part, std::string& error) {
    std::vector<std::string> elements = NuraClient::formatElements(value);
    if (index >= elements.size()) {
        error = "index " + std::to_string(index) + " is out of range";
        return false;
    }
    elements[index] = NuraClient::formatValue(part);
    std::string text;
    for (const std::string& e : elements) text += (text.empty() ? "" : ", ") + e;
    const bool array = NuraClient::isArrayTag(value.tag);
    return NuraClient::parseValue(value.tag, (array ? "[" : "(") + text + (array ? "]" : ")"), value, error);
}

// An argument of a datatype member whose signature no description lists, typed by
// its form: true/false, a quoted string, a vector in parentheses, an integer or a float.
bool guessArgument(const std::string& text, Value& out, std::string& error) {
    std::uint8_t tag = NuraClient::Tag::Float32;
    if (text == "true" || text == "false")
        tag = NuraClient::Tag::Bool;
    else if (!text.empty() && (text[0] == '"' || text[0] == '\''))
        tag = NuraClient::Tag::BString;
    else if (!text.empty() && text[0] == '(')
        tag = std::count(text.begin(), text.end(), ',') == 1 ? NuraClient::Tag::Vec2Float32
                                                             : NuraClient::Tag::Vec3Float32;
    else if (!text.empty() && text.find_first_not_of("-0123456789") == std::string::npos)
        tag = NuraClient::Tag::Int32;
    return NuraClient::parseValue(tag, text, out, error);
}

// The words from `first` on, those inside parentheses or brackets joined with a
// blank, so that "(3, 4, 0)" is one argument.
std::vector<std::string> bracketed(const std::vector<std::string>& words, std::size_t first) {
    std::vector<std::string> out;
    int depth = 0;
    for (std::size_t i = first; i < words.size(); ++i) {
        if (depth > 0)
            out.back() += " " + words[i];
        else
            out.push_back(words[i]);
        if (words[i][0] == '"' || words[i][0] == '\'') continue;
        for (char c : words[i]) depth += (c == '(' || c == '[') ? 1 : (c == ')' || c == ']') ? -1 : 0;
        if (depth < 0) depth = 0;
    }
    return out;
}

// A table with aligned columns, one row a line.
std::string table(const std::vector<std::vector<std::string>>& rows) {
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
        text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

class Session {
public:
    explicit Session(bool json, bool interactive = false) : m_json(json), m_interactive(interactive) {}

    void setAccessToken(const std::string& token) { m_client.setAccessToken(token); }

    int connect(const std::string& address, const std::string& name, const std::string& user) {
        const Result result = m_client.connect(address, name, user);
        Json j = {{"command", "connect"}, {"ok", true}, {"address", address}};
        if (!result.ok()) {
            answerFailure(j, result);
            return result.status == Status::Refused ? 1 : 2;
        }
        j["name"] = name;
        j["user"] = user;
        answer(j, "connected to " + address + " as " + name + " (" + user + ")");
        return 0;
    }

    // Runs one command line; false once the session must end (quit, lost connection).
    bool run(const std::string& text) {
        const Line line = split(text);
        if (line.words.empty() || line.words[0][0] == '#') return true;
        if (m_interactive) g_interrupted = false;
        const CommandInfo* command = findCommand(line.words[0]);
        const std::string verb = command ? command->name : line.words[0];
        // What happened since the last command is said before its answer; `wait`
        // answers with a stop itself.
        report(verb != "wait");
        Json j = {{"command", verb}, {"ok", true}};
        if (verb == "quit") {
            answer(j, "bye");
            return false;
        }
        if (!command) {
            failed(j, "unknown command '" + line.words[0] + "' (commands: " + commandList() + "; help explains them)",
                   Status::Invalid);
        } else {
            dispatch(verb, line, j);
        }
        if (!m_client.isConnected()) {
            m_status = 2;
            return false;
        }
        return true;
    }

    // Ends a script after an interruption: says so unless the command it cut short
    // did, and lets the module go.
    void detachForExit() {
        if (!m_saidInterrupted) {
            Json j = {{"event", "Interrupted"}};
            print(j, "interrupted");
        }
        if (m_module == NoModule) return;
        m_client.detach(m_module);
        m_module = NoModule;
    }

    int status() const { return m_status; }

    // Gives up the answer the running command waits for (on Ctrl-C).
    void abandonRequest() { m_client.abandonRequest(); }

    // For the prompt: whether something happened that must be shown now, and showing it.
    bool hasNews() {
        gather();
        return !m_incoming.empty() || streamNews();
    }
    void showNews() { report(true); }

    // Tab completion: the candidates for the word that ends `before`.
    std::vector<std::string> completions(const std::string& before) {
        const Line line = split(before);
        std::size_t index = line.words.size();
        if (!before.empty() && before.back() != ' ' && before.back() != '\t' && index > 0) --index;
        std::vector<std::string> out;
        if (index == 0) {
            for (const CommandInfo& c : commandTable()) out.push_back(c.name);
            return out;
        }
        const CommandInfo* command = findCommand(line.words[0]);
        if (!command) return out;
        const std::string verb = command->name;
        if (verb == "help") {
            for (const CommandInfo& c : commandTable()) out.push_back(c.name);
            return out;
        }
        ModuleModel model;
        if (m_module == NoModule || !m_client.model(m_module, model)) return out;
        const bool instanceFirst = verb == "get" || verb == "set" || verb == "vars" || verb == "history" ||
                                   verb == "watch" || verb == "break-instance";
        if (instanceFirst && (index == 1 || verb == "vars")) {
            for (const NuraClient::InstanceInfo& inst : model.instances) out.push_back(inst.name);
            if (verb == "vars")
                for (const NuraClient::TypeInfo& type : model.types) out.push_back(type.name);
        } else if ((verb == "get" || verb == "set" || verb == "watch") && index == 2) {
            const NuraClient::InstanceInfo* inst = model.findInstance(unquote(line.words[1]));
            const NuraClient::TypeInfo* type = inst ? model.typeOf(*inst) : nullptr;
            if (type)
                for (const NuraClient::VariableInfo& v : type->variables) out.push_back(v.name);
        } else if ((verb == "break" || verb == "cond") && index == 1) {
            for (const NuraClient::TypeInfo& type : model.types)
                for (const NuraClient::BreakpointInfo& bp : type.breakpoints) out.push_back(type.name + "." + bp.name);
        } else if ((verb == "break" && index == 2) || (verb == "break-instance" && index == 2) ||
                   (verb == "watch" && index == 3) || (verb == "break-all" && index == 1)) {
            out = {"on", "off"};
        } else if (verb == "call" && index == 1) {
            for (const NuraClient::FunctionInfo& f : model.functions) out.push_back(f.name);
        } else if (verb == "step" && index <= 2) {
            if (index == 1) out.push_back("same");
            for (const NuraClient::BreakpointTypeInfo& t : model.breakpointTypes) out.push_back(t.name);
        }
        return out;
    }

private:
    void dispatch(const std::string& verb, const Line& line, Json& j) {
        const auto& w = line.words;
        const std::size_t n = w.size();
        // Checks the form, then runs the command.
        auto run = [&](bool ok, const std::function<void()>& action) {
            if (usage(ok, verb, j)) action();
        };
        if (verb == "attach")
            run(n >= 3 && n <= 4, [&] { attach(w, j); });
        else if (verb == "detach")
            run(n == 1, [&] { detach(j); });
        else if (verb == "tree")
            run(n == 1, [&] { tree(j); });
        else if (verb == "vars")
            run(n >= 2, [&] { vars(std::vector<std::string>(w.begin() + 1, w.end()), j); });
        else if (verb == "get")
            run(n == 3, [&] { get(w[1], w[2], j); });
        else if (verb == "set")
            run(n >= 4, [&] { set(w[1], w[2], line.rest(3), j); });
        else if (verb == "break")
            run((n == 2 || n == 3) && (n == 2 || onOff(w[2])), [&] { breakpoint(w[1], n == 2 || w[2] == "on", j); });
        else if (verb == "cond")
            run(n >= 3, [&] { condition(w[1], line.rest(2), j); });
        else if (verb == "break-instance")
            run((n == 2 || n == 3) && (n == 2 || onOff(w[2])), [&] { breakInstance(w[1], n == 2 || w[2] == "on", j); });
        else if (verb == "break-all")
            run(n == 1 || (n == 2 && onOff(w[1])), [&] { breakAll(n == 1 || w[1] == "on", j); });
        else if (verb == "wait")
            run(n <= 2, [&] { wait(n == 2 ? w[1] : "10s", j); });
        else if (verb == "step")
            run(n <= 3, [&] { step(w, j); });
        else if (verb == "continue")
            run(n == 1, [&] { resume(j); });
        else if (verb == "history")
            run(n == 2 || n == 3, [&] { history(w[1], n == 3 ? w[2] : std::string(), j); });
        else if (verb == "watch")
            run((n == 3 || n == 4) && (n == 3 || onOff(w[3])), [&] { watch(w[1], w[2], n == 3 || w[3] == "on", j); });
        else if (verb == "call")
            run(n >= 2, [&] { call(w, j); });
        else if (verb == "stream")
            run(n == 3, [&] { stream(w[1], w[2], j); });
        else if (verb == "sleep")
            run(n == 2, [&] { sleep(w[1], j); });
        else if (verb == "help")
            run(n <= 2, [&] { help(n == 2 ? w[1] : std::string(), j); });
    }

    static bool onOff(const std::string& word) { return word == "on" || word == "off"; }

    bool usage(bool ok, const std::string& verb, Json& j, const std::string& note = std::string()) {
        const CommandInfo* command = findCommand(verb);
        if (!ok) failed(j, std::string("usage: ") + (command ? command->form : verb.c_str()) + note, Status::Invalid);
        return ok;
    }

    // ---- output -----------------------------------------------------------------

    void print(const Json& j, const std::string& text) {
        if (m_json)
            std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        else
            std::printf("%s\n", NuraClient::terminalText(text).c_str());
        std::fflush(stdout);
    }

    void answer(Json& j, const std::string& text) {
        j["ok"] = true;
        print(j, text);
    }

    // A refusal or a local failure: the server's (or the client's) text, and what
    // the client knows of the reason after it.
    void failed(Json& j, const std::string& text, Status status, int code = 0, const std::string& reason = "") {
        j["ok"] = false;
        j["status"] = NuraClient::statusName(status);
        if (status == Status::Refused) j["code"] = code;
        j["error"] = text;
        if (!reason.empty()) j["reason"] = reason;
        std::string line = "error: " + text;
        if (status == Status::Refused) line = "refused (code " + std::to_string(code) + "): " + text;
        if (status == Status::ConnectionLost) line = "connection lost: " + text;
        if (status == Status::Timeout) line = "timeout: " + text;
        if (!reason.empty()) line += " (" + reason + ")";
        print(j, line);
        if (status == Status::ConnectionLost)
            m_status = 2;
        else if (m_status == 0)
            m_status = 1;
    }

    bool answerFailure(Json& j, const Result& result, const std::string& reason = "") {
        if (g_interrupted && result.status == Status::Timeout) return interrupted(j);
        failed(j, result.text, result.status, result.code, reason);
        return false;
    }

    // A command cut short by Ctrl-C. At the prompt that is no failure of the session.
    bool interrupted(Json& j) {
        j["ok"] = false;
        j["status"] = "interrupted";
        j["error"] = "interrupted";
        print(j, "interrupted");
        m_saidInterrupted = true;
        return false;
    }

    // ---- names ------------------------------------------------------------------

    bool current(ModuleModel& model, Json& j) {
        if (m_module == NoModule || !m_client.model(m_module, model)) {
            failed(j, "not attached to a module (attach MODULE VERSION first)", Status::Invalid);
            return false;
        }
        return true;
    }

    const NuraClient::InstanceInfo* instance(const ModuleModel& model, const std::string& word, Json& j) {
        const std::string name = unquote(word);
        const NuraClient::InstanceInfo* found = model.findInstance(name);
        if (!found) failed(j, "no instance '" + name + "' in module " + model.name, Status::Invalid);
        return found;
    }

    const NuraClient::VariableInfo* variable(const ModuleModel& model, const NuraClient::InstanceInfo& inst,
                                             const std::string& word, Json& j) {
        const std::string name = unquote(word);
        const NuraClient::TypeInfo* type = model.typeOf(inst);
        const NuraClient::VariableInfo* found = type ? ModuleModel::findVariable(*type, name) : nullptr;
        if (!found)
            failed(
                j,
                "no variable '" + name + "' in " + (type ? type->name : std::string("the type of ")) + " " + inst.name,
                Status::Invalid);
        return found;
    }

    const NuraClient::BreakpointInfo* breakpointNamed(const ModuleModel& model, const std::string& word, Json& j) {
        const std::string name = unquote(word);
        const NuraClient::BreakpointInfo* found = model.findBreakpoint(name);
        if (!found) failed(j, "no breakpoint '" + name + "' (name it TYPE.BREAKPOINT)", Status::Invalid);
        return found;
    }

    std::string instanceName(const ModuleModel& model, std::uint32_t id) const {
        const NuraClient::InstanceInfo* inst = model.findInstance(id);
        return inst ? inst->name : "#" + std::to_string(id);
    }

    // "hp=9 distance=4 state=3" and the JSON object of the same values.
    std::string recordValues(const ModuleModel& model, const NuraClient::HistoryRecord& record, Json& values) {
        std::string text;
        values = Json::object();
        for (const NuraClient::StoredValue& stored : record.values) {
            const NuraClient::VariableInfo* info = model.findVariable(stored.variable);
            const std::string name = info ? info->name : "#" + std::to_string(stored.variable);
            text += (text.empty() ? "" : " ") + name + "=" + NuraClient::formatValue(stored.value);
            values[name] = valueJson(stored.value);
        }
        return text;
    }

    // ---- what happens while commands wait ------------------------------------------

    // Moves the client's queued events to m_incoming.
    void gather() {
        Event event;
        while (m_client.nextEvent(event, 0)) m_incoming.push_back(event);
    }

    // Handles what came: notices are printed, a hit makes its thread the held one
    // and is printed when `hits` (else it waits for `wait`), and the progress of
    // the streams lent.
    void report(bool hits) {
        gather();
        while (!m_incoming.empty()) {
            const Event event = m_incoming.front();
            m_incoming.pop_front();
            if (event.kind == Event::Kind::BreakpointHit) {
                m_held = true;
                m_heldHit = event;
                m_heldShown = false;
                if (hits) showHeld(nullptr);
            } else {
                notice(event);
            }
        }
        showStreams();
    }

    // The held stop as a hit line (an event, or the answer `j` of a command), then
    // the variables watched on its instance.
    void showHeld(Json* j) {
        ModuleModel model;
        m_client.model(m_heldHit.module, model);
        const std::string inst = instanceName(model, m_heldHit.instance);
        const std::string breakpointName = model.breakpointName(m_heldHit.record.breakpoint);
        Json values;
        const std::string shown = recordValues(model, m_heldHit.record, values);
        Json hit = {{"breakpoint", breakpointName},
                    {"instance", inst},
                    {"gameTime", m_heldHit.record.gameTime},
                    {"values", values}};
        const std::string text = "hit " + breakpointName + " on " + inst + " at game time " +
                                 std::to_string(m_heldHit.record.gameTime) + (shown.empty() ? "" : ": " + shown);
        m_heldShown = true;
        if (j) {
            for (auto it = hit.begin(); it != hit.end(); ++it) (*j)[it.key()] = it.value();
            answer(*j, text);
        } else {
            Json event = {{"event", "BreakpointHit"}};
            for (auto it = hit.begin(); it != hit.end(); ++it) event[it.key()] = it.value();
            print(event, text);
        }
        showWatches(model, m_heldHit.instance);
    }

    void showWatches(const ModuleModel& model, std::uint32_t instanceID) {
        auto found = m_watches.find(instanceID);
        if (found == m_watches.end() || found->second.empty() || m_heldHit.module != m_module) return;
        const std::string inst = instanceName(model, instanceID);
        Json j = {{"event", "Watch"}, {"instance", inst}};
        Json values = Json::object();
        std::string text = "watch " + inst + ":";
        for (std::uint32_t id : found->second) {
            const NuraClient::VariableInfo* info = model.findVariable(id);
            const std::string name = info ? info->name : "#" + std::to_string(id);
            Value value;
            const Result result = m_client.getVariable(m_module, instanceID, id, value);
            values[name] = result.ok() ? valueJson(value) : Json(nullptr);
            text += " " + name + "=" + (result.ok() ? NuraClient::formatValue(value) : "?");
        }
        j["values"] = values;
        print(j, text);
    }

    void notice(const Event& event) {
        if (event.kind != Event::Kind::ModuleTakenOver && event.kind != Event::Kind::ModuleDestroyed &&
            event.kind != Event::Kind::Disconnected)
            return;
        if (event.module == m_module || event.kind == Event::Kind::Disconnected) forgetModule();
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
    }

    // The module is gone for this client: its held thread, break-all and watches with it.
    void forgetModule() {
        m_module = NoModule;
        m_held = false;
        m_breakAll = false;
        m_watches.clear();
    }

    struct LentStream {
        std::uint32_t id = 0;
        std::string name;
        std::uint32_t shown = 0;  // bytes served when last said
        std::chrono::steady_clock::time_point when;
    };

    bool streamNews() {
        for (const LentStream& s : m_streams) {
            std::uint32_t served = 0, length = 0;
            if (m_client.streamProgress(s.id, served, length) && served != s.shown &&
                (served == length || std::chrono::steady_clock::now() - s.when > std::chrono::seconds(1)))
                return true;
        }
        return false;
    }

    // Progress of the streams lent, at most once a second each, and their end.
    void showStreams() {
        for (auto it = m_streams.begin(); it != m_streams.end();) {
            std::uint32_t served = 0, length = 0;
            if (!m_client.streamProgress(it->id, served, length)) {
                it = m_streams.erase(it);
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            if (served != it->shown && (served == length || now - it->when > std::chrono::seconds(1))) {
                Json j = {{"event", "StreamProgress"}, {"name", it->name}, {"served", served}, {"length", length}};
                print(j, "stream " + it->name + ": " + std::to_string(served) + " of " + std::to_string(length) +
                             " bytes served" + (served == length ? " (all of it)" : ""));
                it->shown = served;
                it->when = now;
            }
            if (served == length) {
                it = m_streams.erase(it);
                continue;
            }
            ++it;
        }
    }

    // Waits up to `ms` for a stop while reporting everything else; false when
    // none came (the connection ended, the time passed, Ctrl-C).
    bool awaitStop(long ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            report(false);
            if (m_held || !m_client.isConnected() || g_interrupted) return m_held;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return false;
            Event event;
            if (m_client.nextEvent(event, static_cast<int>(left < 100 ? left : 100))) m_incoming.push_back(event);
        }
    }
    // ---- commands -----------------------------------------------------------------

    bool attach(const std::vector<std::string>& w, Json& j) {
        if (w.size() == 4 && w[3] != "force") return usage(false, "attach", j);
        char* end = nullptr;
        const unsigned long version = std::strtoul(w[2].c_str(), &end, 10);
        if (*end || w[2].empty() || w[2][0] == '-' || version > 0xFFFFFFFFul)
            return usage(false, "attach", j, " (VERSION a number)");
        std::uint32_t id = 0;
        const Result result = m_client.attach(w[1], static_cast<std::uint32_t>(version), w.size() == 4, id);
        j["module"] = w[1];
        j["version"] = version;
        if (result.refused(NuraClient::AnswerCode::NotAttached))
            return answerFailure(
                j, result, "another client holds the module; attach " + w[1] + " " + w[2] + " force takes it over");
        if (!result.ok()) return answerFailure(j, result);
        forgetModule();
        m_module = id;
        ModuleModel model;
        m_client.model(id, model);
        j["id"] = id;
        j["types"] = model.types.size();
        j["instances"] = model.instances.size();
        j["functions"] = model.functions.size();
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
        forgetModule();
        answer(j, "detached " + model.name);
        return true;
    }

    // One type as lines of the tree and as JSON.
    Json typeTree(const ModuleModel& model, const NuraClient::TypeInfo& type, const std::string& indent,
                  std::string& text) {
        Json t = {{"name", type.name}, {"id", type.id}};
        const std::string path = model.groupPath(type.group);
        t["group"] = path.empty() ? Json(nullptr) : Json(path);
        text += "\n" + indent + "type " + type.name + " #" + std::to_string(type.id);
        Json variables = Json::array(), breakpoints = Json::array(), instances = Json::array();
        std::string line;
        for (const NuraClient::VariableInfo& v : type.variables) {
            variables.push_back({{"name", v.name}, {"type", NuraClient::tagName(v.tag)}, {"readOnly", v.readOnly}});
            line += (line.empty() ? "" : ", ") + v.name + " " + NuraClient::tagName(v.tag) +
                    (v.readOnly ? " read-only" : "");
        }
        text += "\n" + indent + "  variables: " + (line.empty() ? "none" : line);
        line.clear();
        for (const NuraClient::BreakpointInfo& bp : type.breakpoints) {
            Json stored = Json::array();
            std::string storedText;
            for (std::uint32_t id : bp.stored) {
                const NuraClient::VariableInfo* v = ModuleModel::findVariable(type, id);
                const std::string name = v ? v->name : "#" + std::to_string(id);
                stored.push_back(name);
                storedText += (storedText.empty() ? "" : " ") + name;
            }
            breakpoints.push_back({{"name", type.name + "." + bp.name}, {"type", bp.typeName}, {"stores", stored}});
            line += (line.empty() ? "" : ", ") + type.name + "." + bp.name + " (" + bp.typeName +
                    (storedText.empty() ? "" : "; stores " + storedText) + ")";
        }
        text += "\n" + indent + "  breakpoints: " + (line.empty() ? "none" : line);
        line.clear();
        for (const NuraClient::InstanceInfo& inst : model.instances) {
            if (inst.type != type.id) continue;
            instances.push_back({{"name", inst.name}, {"id", inst.id}, {"clientOnly", inst.clientOnly}});
            line += (line.empty() ? "" : ", ") + inst.name + " #" + std::to_string(inst.id) +
                    (inst.clientOnly ? " (client-only)" : "");
        }
        text += "\n" + indent + "  instances: " + (line.empty() ? "none" : line);
        t["variables"] = variables;
        t["breakpoints"] = breakpoints;
        t["instances"] = instances;
        return t;
    }

    void groupTree(const ModuleModel& model, std::uint32_t parent, const std::string& indent, std::string& text,
                   Json& types) {
        for (const NuraClient::TypeInfo& type : model.types)
            if (type.group == parent) types.push_back(typeTree(model, type, indent, text));
        for (const NuraClient::GroupInfo& group : model.groups) {
            if (group.parent != parent || group.id == parent) continue;
            text += "\n" + indent + "group " + group.name + " #" + std::to_string(group.id);
            groupTree(model, group.id, indent + "  ", text, types);
        }
    }

    bool tree(Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        std::string text =
            "module " + model.name + " #" + std::to_string(model.id) + " version " + std::to_string(model.version);
        Json groups = Json::array(), types = Json::array(), functions = Json::array(), kinds = Json::array();
        for (const NuraClient::GroupInfo& group : model.groups)
            groups.push_back({{"name", group.name},
                              {"id", group.id},
                              {"path", model.groupPath(group.id)},
                              {"parent", group.parent == NuraClient::NoID ? Json(nullptr) : Json(group.parent)}});
        // Types whose group the server did not name (or that is unknown) sit at the top.
        for (const NuraClient::TypeInfo& type : model.types)
            if (type.group != NuraClient::NoID && !model.findGroup(type.group))
                types.push_back(typeTree(model, type, "  ", text));
        groupTree(model, NuraClient::NoID, "  ", text, types);
        std::string line;
        for (const NuraClient::BreakpointTypeInfo& kind : model.breakpointTypes) {
            kinds.push_back({{"name", kind.name}, {"id", kind.id}});
            line += (line.empty() ? "" : ", ") + kind.name;
        }
        text += "\n  breakpoint types: " + (line.empty() ? "none" : line);
        line.clear();
        for (const NuraClient::FunctionInfo& f : model.functions) {
            std::string arguments;
            for (const std::string& a : f.arguments) arguments += (arguments.empty() ? "" : ", ") + a;
            functions.push_back(
                {{"name", f.name}, {"scope", f.scope}, {"result", f.result}, {"arguments", f.arguments}});
            line += (line.empty() ? "" : ", ") + f.name + "(" + arguments + ") -> " + f.result;
        }
        text += "\n  functions: " + (line.empty() ? "none" : line);
        j["module"] = model.name;
        j["groups"] = groups;
        j["types"] = types;
        j["breakpointTypes"] = kinds;
        j["functions"] = functions;
        answer(j, text);
        return true;
    }

    // The values of one instance's registered variables; false with the failure answered.
    bool readAll(const ModuleModel& model, const NuraClient::InstanceInfo& inst, Json& values,
                 std::vector<std::pair<std::string, std::string>>& shown, Json& j) {
        const NuraClient::TypeInfo* type = model.typeOf(inst);
        values = Json::object();
        for (const NuraClient::VariableInfo& variable :
             type ? type->variables : std::vector<NuraClient::VariableInfo>()) {
            Value value;
            const Result result = m_client.getVariable(m_module, inst.id, variable.id, value);
            if (!result.ok()) {
                // A variable this instance has not registered is skipped; other failures end the command.
                if (result.refused(NuraClient::AnswerCode::UnknownVariable)) continue;
                return answerFailure(j, result);
            }
            values[variable.name] = valueJson(value);
            shown.emplace_back(variable.name, NuraClient::formatValue(value));
        }
        return true;
    }

    bool vars(const std::vector<std::string>& names, Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        std::vector<const NuraClient::InstanceInfo*> chosen;
        for (const std::string& word : names) {
            const std::string name = unquote(word);
            const NuraClient::TypeInfo* type = model.findInstance(name) ? nullptr : model.findType(name);
            if (type) {
                for (const NuraClient::InstanceInfo& inst : model.instances)
                    if (inst.type == type->id) chosen.push_back(&inst);
                continue;
            }
            const NuraClient::InstanceInfo* inst = instance(model, word, j);
            if (!inst) return false;
            chosen.push_back(inst);
        }
        if (names.size() == 1 && chosen.size() == 1) {
            Json values;
            std::vector<std::pair<std::string, std::string>> shown;
            if (!readAll(model, *chosen[0], values, shown, j)) return false;
            std::string text = chosen[0]->name + ":";
            for (const auto& s : shown) text += " " + s.first + "=" + s.second;
            j["instance"] = chosen[0]->name;
            j["values"] = values;
            answer(j, text);
            return true;
        }
        // Several: one row each, a column per variable (of every type shown).
        std::vector<std::string> columns;
        std::vector<std::vector<std::pair<std::string, std::string>>> rows;
        Json instances = Json::array();
        for (const NuraClient::InstanceInfo* inst : chosen) {
            Json values;
            rows.emplace_back();
            if (!readAll(model, *inst, values, rows.back(), j)) return false;
            for (const auto& s : rows.back())
                if (std::find(columns.begin(), columns.end(), s.first) == columns.end()) columns.push_back(s.first);
            instances.push_back({{"instance", inst->name}, {"values", values}});
        }
        std::vector<std::vector<std::string>> cells = {{"instance"}};
        cells[0].insert(cells[0].end(), columns.begin(), columns.end());
        for (std::size_t r = 0; r < chosen.size(); ++r) {
            std::vector<std::string> row = {chosen[r]->name};
            for (const std::string& column : columns) {
                std::string cell = "-";
                for (const auto& s : rows[r])
                    if (s.first == column) cell = s.second;
                row.push_back(cell);
            }
            cells.push_back(row);
        }
        j["instances"] = instances;
        answer(j, chosen.empty() ? "no instances" : table(cells));
        return true;
    }

    // What `get` and `set` address: an instance, its variable and a part of it.
    struct Target {
        ModuleModel model;
        const NuraClient::InstanceInfo* instance = nullptr;
        const NuraClient::VariableInfo* variable = nullptr;
        Address address;
    };

    bool addressed(const std::string& instanceWord, const std::string& addressWord, Target& t, Json& j) {
        if (!current(t.model, j)) return false;
        std::string error;
        if (!parseAddress(unquote(addressWord), t.address, error)) {
            failed(j, error, Status::Invalid);
            return false;
        }
        t.instance = instance(t.model, instanceWord, j);
        t.variable = t.instance ? variable(t.model, *t.instance, t.address.variable, j) : nullptr;
        if (!t.variable) return false;
        j["instance"] = t.instance->name;
        j["variable"] = t.variable->name;
        if (!t.address.parts.empty()) j["address"] = t.address.text;
        return true;
    }

    // Walks `parts` down from `value`: `chain` gets every value on the way, the
    // variable's first, the addressed part last.
    bool walk(const Value& value, const Address& address, std::vector<Value>& chain, Json& j) {
        chain = {value};
        for (std::size_t part : address.parts) {
            Value next;
            std::string error;
            if (!valuePart(chain.back(), part, next, error)) {
                failed(j, address.text + ": " + error, Status::Invalid);
                return false;
            }
            chain.push_back(next);
        }
        return true;
    }

    bool get(const std::string& instanceName, const std::string& variableName, Json& j) {
        Target t;
        if (!addressed(instanceName, variableName, t, j)) return false;
        const NuraClient::InstanceInfo* inst = t.instance;
        const NuraClient::VariableInfo* var = t.variable;
        const Address& address = t.address;
        Value value;
        const Result result = m_client.getVariable(m_module, inst->id, var->id, value);
        if (!result.ok()) return answerFailure(j, result);
        std::vector<Value> chain;
        if (!walk(value, address, chain, j)) return false;
        j["type"] = NuraClient::tagName(chain.back().tag);
        j["value"] = valueJson(chain.back());
        answer(j, inst->name + "." + address.text + " = " + NuraClient::formatValue(chain.back()));
        return true;
    }

    bool set(const std::string& instanceName, const std::string& variableName, const std::string& text, Json& j) {
        Target t;
        if (!addressed(instanceName, variableName, t, j)) return false;
        const NuraClient::InstanceInfo* inst = t.instance;
        const NuraClient::VariableInfo* var = t.variable;
        const Address& address = t.address;
        Value value;
        std::string error;
        if (address.parts.empty()) {
            if (!NuraClient::parseValue(var->tag, text, value, error)) {
                failed(j, var->name + " is " + NuraClient::tagName(var->tag) + ": " + error, Status::Invalid);
                return false;
            }
        } else {
            // A part is written by writing the whole value with that part changed.
            Value whole;
            const Result read = m_client.getVariable(m_module, inst->id, var->id, whole);
            if (!read.ok()) return answerFailure(j, read);
            std::vector<Value> chain;
            if (!walk(whole, address, chain, j)) return false;
            if (!NuraClient::parseValue(chain.back().tag, text, chain.back(), error)) {
                failed(j, address.text + " is " + NuraClient::tagName(chain.back().tag) + ": " + error,
                       Status::Invalid);
                return false;
            }
            for (std::size_t i = address.parts.size(); i > 0; --i)
                if (!replacePart(chain[i - 1], address.parts[i - 1], chain[i], error)) {
                    failed(j, address.text + ": " + error, Status::Invalid);
                    return false;
                }
            value = chain[0];
        }
        const Result result = m_client.setVariable(m_module, inst->id, var->id, value);
        if (!result.ok()) {
            return answerFailure(j, result, NuraClient::writeRefusalReason(result, *var, m_held));
        }
        j["value"] = valueJson(value);
        answer(j, inst->name + "." + var->name + " = " + NuraClient::formatValue(value) + " (set)");
        return true;
    }

    // "; agent0 is still held at Agent.think (continue or step lets it go)" while a thread is held.
    std::string stillHeld(Json& j) {
        if (!m_held) return std::string();
        ModuleModel model;
        m_client.model(m_heldHit.module, model);
        const std::string where = instanceName(model, m_heldHit.instance) + " is still held at " +
                                  model.breakpointName(m_heldHit.record.breakpoint);
        j["held"] = where;
        return "; " + where + " (continue or step lets it go)";
    }

    bool breakpoint(const std::string& name, bool on, Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        const NuraClient::BreakpointInfo* bp = breakpointNamed(model, name, j);
        if (!bp) return false;
        j["breakpoint"] = model.breakpointName(bp->id);
        j["on"] = on;
        const Result result = m_client.setBreakpoint(m_module, bp->id, on);
        if (!result.ok()) return answerFailure(j, result);
        answer(j, "breakpoint " + model.breakpointName(bp->id) + (on ? " on" : " off" + stillHeld(j)));
        return true;
    }

    bool condition(const std::string& name, const std::string& text, Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        const NuraClient::BreakpointInfo* bp = breakpointNamed(model, name, j);
        if (!bp) return false;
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
        answer(j, std::string("instance breakpoint ") + inst->name + (on ? " on" : " off" + stillHeld(j)));
        return true;
    }

    bool breakAll(bool on, Json& j) {
        j["on"] = on;
        if (!on) {
            // Only Continue drops it, and Continue lets a held thread go as well.
            if (m_held) {
                failed(j, "a thread is held: continue drops break-all and lets it go", Status::Invalid);
                return false;
            }
            const Result result = m_client.continueRun();
            if (!result.ok()) return answerFailure(j, result);
            m_breakAll = false;
            answer(j, "break-all off");
            return true;
        }
        const Result result = m_client.breakAll();
        if (!result.ok()) return answerFailure(j, result);
        m_breakAll = true;
        answer(j, "break-all: every passage stops until continue");
        return true;
    }

    bool wait(const std::string& durationWord, Json& j) {
        long ms = 0;
        if (!parseDuration(durationWord, ms))
            return usage(false, "wait", j, " (DURATION 500ms, 2s, 1min; 10s at most an hour)");
        j["timeout"] = durationText(ms);
        if (!awaitStop(ms)) {
            if (g_interrupted) return interrupted(j);
            if (!m_client.isConnected()) {
                failed(j, "the connection ended while waiting", Status::ConnectionLost);
                return false;
            }
            failed(j, "no breakpoint hit within " + durationText(ms), Status::Timeout);
            return false;
        }
        j["alreadyHeld"] = m_heldShown;
        showHeld(&j);
        return true;
    }

    // After step and continue: the next stop if it comes soon, as the end of the answer.
    void answerWithNextStop(Json& j, const std::string& text) {
        if (awaitStop(NextStopWaitMs)) {
            showHeld(&j);
            return;
        }
        j["stopped"] = false;
        answer(j, text + (g_interrupted ? ""
                                        : "; no stop within " + durationText(NextStopWaitMs) + " (wait waits longer)"));
    }

    bool step(const std::vector<std::string>& w, Json& j) {
        bool same = false;
        std::uint32_t type = NuraClient::NoID;
        std::string typeName;
        ModuleModel model;
        for (std::size_t i = 1; i < w.size(); ++i) {
            if (i == 1 && w[i] == "same") {
                same = true;
                continue;
            }
            if (!current(model, j)) return false;
            const NuraClient::BreakpointTypeInfo* info = model.findBreakpointType(w[i]);
            if (!info || !typeName.empty()) {
                failed(j, "no breakpoint type '" + w[i] + "' (usage: step [same] [BREAKPOINT-TYPE])", Status::Invalid);
                return false;
            }
            type = info->id;
            typeName = info->name;
        }
        j["same"] = same;
        j["type"] = typeName.empty() ? Json(nullptr) : Json(typeName);
        if (!m_held) {
            failed(j, "no thread is held", Status::Invalid);
            return false;
        }
        const Result result = m_client.makeStep(same, type);
        if (!result.ok()) return answerFailure(j, result);
        m_held = false;
        answerWithNextStop(j, std::string("step") + (same ? " on the same instance" : "") +
                                  (typeName.empty() ? "" : " to the next " + typeName) + ": the thread goes on");
        return true;
    }

    bool resume(Json& j) {
        if (!m_held && !m_breakAll) {
            failed(j, "no thread is held", Status::Invalid);
            return false;
        }
        const Result result = m_client.continueRun();
        if (!result.ok()) return answerFailure(j, result);
        m_held = false;
        m_breakAll = false;
        answerWithNextStop(j, "continued");
        return true;
    }

    bool history(const std::string& name, const std::string& countWord, Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        std::size_t last = SIZE_MAX;
        if (!countWord.empty()) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(countWord.c_str(), &end, 10);
            if (*end || countWord[0] == '-' || n == 0) return usage(false, "history", j, " (N a number above 0)");
            last = n;
        }
        const NuraClient::InstanceInfo* inst = instance(model, name, j);
        if (!inst) return false;
        NuraClient::History history;
        j["instance"] = inst->name;
        const Result result = m_client.getHistory(m_module, inst->id, history);
        if (!result.ok()) return answerFailure(j, result);
        const std::size_t total = history.records.size();
        const std::size_t first = total > last ? total - last : 0;
        Json records = Json::array();
        std::string text = "history " + inst->name + ": " + std::to_string(total) + " record(s)" +
                           (first > 0 ? ", the last " + std::to_string(total - first) : std::string()) +
                           "; game time now " + std::to_string(history.gameTime) + " ms";
        for (std::size_t i = first; i < total; ++i) {
            const NuraClient::HistoryRecord& record = history.records[i];
            Json values;
            const std::string shown = recordValues(model, record, values);
            const std::string bp = model.breakpointName(record.breakpoint);
            records.push_back({{"gameTime", record.gameTime},
                               {"wallTime", record.wallTime},
                               {"breakpoint", bp},
                               {"pinned", record.pinned},
                               {"values", values}});
            text += "\n  " + std::to_string(record.gameTime) + " ms " + bp + (record.pinned ? " (pinned)" : "") +
                    (shown.empty() ? "" : " " + shown);
        }
        j["gameTime"] = history.gameTime;
        j["total"] = total;
        j["records"] = records;
        answer(j, text);
        return true;
    }

    // The server keeps the watch list; this client gives it its use: the watched
    // variables of an instance are shown each time the game stops at it.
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
        std::vector<std::uint32_t>& list = m_watches[inst->id];
        if (on)
            list.push_back(var->id);
        else
            list.erase(std::remove(list.begin(), list.end(), var->id), list.end());
        answer(j, "watch " + inst->name + "." + var->name +
                      (on ? " on: shown each time the game stops at " + inst->name : " off"));
        return true;
    }

    bool call(const std::vector<std::string>& w, Json& j) {
        const std::vector<std::string> arguments = bracketed(w, 2);
        NuraClient::CallResult result;
        j["function"] = w[1];
        j["arguments"] = arguments;
        ModuleModel model;
        const bool described = m_module != NoModule && m_client.model(m_module, model) && model.findFunction(w[1]);
        const std::size_t scope = w[1].find("::");
        Result outcome;
        if (described || scope == std::string::npos || scope == 0) {
            outcome = m_client.call(w[1], arguments, result);
        } else {
            // A datatype's member: the value it is called on is of that datatype.
            std::vector<Value> values;
            std::uint8_t tag = 0;
            const std::string datatype = w[1].substr(0, scope);
            if (!NuraClient::tagOfDatatype(datatype, tag)) {
                failed(j, "datatype " + datatype + " has no item type this client knows", Status::Invalid);
                return false;
            }
            if (arguments.empty()) {
                failed(j, w[1] + " is called on a " + datatype + ": give its value first", Status::Invalid);
                return false;
            }
            for (std::size_t i = 0; i < arguments.size(); ++i) {
                Value value;
                std::string error;
                if (!(i == 0 ? NuraClient::parseValue(tag, arguments[i], value, error)
                             : guessArgument(arguments[i], value, error))) {
                    failed(j, "argument " + std::to_string(i + 1) + " of " + w[1] + ": " + error, Status::Invalid);
                    return false;
                }
                values.push_back(value);
            }
            outcome = m_client.callTyped(w[1], values, result);
        }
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

    bool stream(const std::string& word, const std::string& file, Json& j) {
        const std::string name = unquote(word);
        j["name"] = name;
        j["file"] = file;
        {
            NuraClient::ReadOnlyFile probe;
            std::string reason;
            const NuraClient::ReadOnlyFile::Opened opened = probe.open(file, reason);
            if (opened == NuraClient::ReadOnlyFile::Opened::CannotOpen) {
                failed(j, "cannot read " + file + ": " + reason, Status::Invalid);
                return false;
            }
            if (opened == NuraClient::ReadOnlyFile::Opened::NotRegular) {
                failed(j, file + " is not a regular file (a FIFO, a device or a directory cannot be lent)",
                       Status::Invalid);
                return false;
            }
        }
        std::uint32_t id = 0;
        const Result result = m_client.registerStream(name, file, id);
        if (!result.ok()) return answerFailure(j, result);
        std::uint32_t served = 0, length = 0;
        m_client.streamProgress(id, served, length);
        m_streams.push_back(LentStream{id, name, 0, std::chrono::steady_clock::now()});
        j["id"] = id;
        j["length"] = length;
        // The protocol does not say which names a game reads.
        answer(j, "stream " + name + " #" + std::to_string(id) + " serves " + file + " (" + std::to_string(length) +
                      " bytes); the game reads it when it asks for '" + name + "'");
        return true;
    }

    bool sleep(const std::string& text, Json& j) {
        long ms = 0;
        if (!parseDuration(text, ms)) return usage(false, "sleep", j, " (DURATION 500ms, 2s, 1min; at most an hour)");
        // In slices, so that news and a message that ends the connection are noticed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (m_client.isConnected() && !g_interrupted && std::chrono::steady_clock::now() < deadline) {
            report(m_interactive);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        j["ms"] = ms;
        if (g_interrupted) return interrupted(j);
        if (!m_client.isConnected()) {
            failed(j, "the connection ended while sleeping", Status::ConnectionLost);
            return false;
        }
        answer(j, "slept " + durationText(ms));
        return true;
    }

    bool help(const std::string& word, Json& j) {
        if (word.empty()) {
            std::vector<std::vector<std::string>> rows;
            Json list = Json::array();
            for (const CommandInfo& c : commandTable()) {
                rows.push_back({c.form, c.summary});
                list.push_back({{"name", c.name}, {"form", c.form}, {"summary", c.summary}});
            }
            j["commands"] = list;
            answer(j, table(rows) +
                          "\nDURATION: a number with ms, s or min (500ms, 2s); a bare number is seconds."
                          "\nShort forms: b break, c/cont continue, s step, p/print get, q/exit quit. help COMMAND for "
                          "one.");
            return true;
        }
        const CommandInfo* c = findCommand(word);
        if (!c) {
            failed(j, "no command '" + word + "' (commands: " + commandList() + ")", Status::Invalid);
            return false;
        }
        std::string aliases;
        for (const char* a : c->aliases) aliases += (aliases.empty() ? "" : ", ") + std::string(a);
        j["name"] = c->name;
        j["form"] = c->form;
        j["summary"] = c->summary;
        j["example"] = c->example;
        j["aliases"] = c->aliases;
        answer(j, std::string("usage: ") + c->form + "\n  " + c->summary +
                      (aliases.empty() ? "" : "\n  short forms: " + aliases) + "\n  example: " + c->example);
        return true;
    }

    Client m_client;
    bool m_json;
    bool m_interactive;
    int m_status = 0;
    std::uint32_t m_module = NoModule;
    std::deque<Event> m_incoming;
    // The thread held at a breakpoint (the last hit), and whether it was shown.
    bool m_held = false;
    bool m_heldShown = false;
    Event m_heldHit;
    bool m_breakAll = false;
    bool m_saidInterrupted = false;
    std::map<std::uint32_t, std::vector<std::uint32_t>> m_watches;  // instance -> variables
    std::vector<LentStream> m_streams;
};

int runDbg(const nuratool::Args& args) {
    static const char* usageText =
        "usage: nura dbg ADDR:PORT [--name NAME] [--user USER] [--token-file FILE] [--json] [-c COMMAND]... "
        "[FILE]\n";
    std::string address, name = NuraClient::defaultComputerName(), user = NuraClient::defaultUserName(), file,
                         tokenFile;
    std::vector<std::string> commands;
    bool json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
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
        else if (a == "--token-file")
            ok = value(tokenFile);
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
    std::ifstream script;
    if (!file.empty()) {
#if defined(_WIN32)
        script.open(NuraClient::widen(file).c_str());  // the UTF-8 name, not the ANSI code page's
#else
        script.open(file);
#endif
        if (!script) {
            std::fprintf(stderr, "nura dbg: cannot read %s\n", file.c_str());
            return 2;
        }
    }

    std::string token, tokenError;
    if (!NuraClient::readAccessToken(tokenFile, token, tokenError)) {
        std::fprintf(stderr, "nura dbg: %s\n", tokenError.c_str());
        return 2;
    }

    NuraClient::LibraryScope library;
    // At a terminal a prompt says we are ready and the line is edited there
    // (cursor keys, history, Tab); elsewhere lines are read as they come.
    const bool interactive =
        commands.empty() && file.empty() && NuraClient::isTerminal(0) && NuraClient::isTerminal(1) && !json;
    Session session(json, interactive);
    session.setAccessToken(token);
    const int connected = session.connect(address, name, user);
    if (connected != 0) return connected;
    // Ctrl-C ends a wait or a sleep; at the prompt the session goes on, a script ends.
#if defined(_WIN32)
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
#else
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
#endif
    // A program that started this one may ask for the same without a console.
    NuraClient::InterruptRequest request;
    // The handler cannot end the wait for an answer itself; this thread does it for it.
    std::atomic<bool> running{true};
    std::thread watcher([&] {
        while (running) {
            if (request.take()) g_interrupted = true;
            if (g_interrupted) session.abandonRequest();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    struct Join {
        std::atomic<bool>& running;
        std::thread& thread;
        ~Join() {
            running = false;
            thread.join();
        }
    } join{running, watcher};
    auto interruptedScript = [&] {
        if (!g_interrupted) return false;
        session.detachForExit();
        return true;
    };
    bool going = true;
    for (const std::string& command : commands) {
        if (going) going = session.run(command);
        if (interruptedScript()) return 130;
    }
    std::string line;
    if (going && !file.empty()) {
        while (going && !g_interrupted && std::getline(script, line)) going = session.run(line);
    } else if (going && interactive) {
        nuratool::TerminalPrompt prompt("(nura dbg) ");
        prompt.setBackground([&] { return session.hasNews(); }, [&] { session.showNews(); });
        prompt.editor().setCompleter([&](const std::string& before) {
            // A name with control characters is never offered: the line editor would
            // print it raw, and it cannot be typed anyway.
            std::vector<std::string> names = session.completions(before);
            names.erase(std::remove_if(names.begin(), names.end(),
                                       [](const std::string& name) {
                                           return name.find_first_of("\n\t") != std::string::npos ||
                                                  NuraClient::terminalText(name) != name;
                                       }),
                        names.end());
            return names;
        });
        while (going && prompt.readLine(line)) {
            going = session.run(line);
            g_interrupted = false;
        }
    } else if (going && commands.empty()) {
        while (going && !g_interrupted && std::getline(std::cin, line)) going = session.run(line);
    }
    if (!interactive && interruptedScript()) return 130;
    return session.status();
}

// The demo step: a game on a free loopback port and a debugger session against
// it, shown as a person would see it.
int demoDbg(const nuratool::Args&) {
    const std::string dir = nuratool::makeDemoDirectory("dbg");
    if (dir.empty()) return 1;
    const std::string scriptPath = dir + "/patrol.script";
    {
        std::ofstream script(scriptPath);
        script << "# a script the debugger lends the game\npatrol agent0 from (0, 0) to (5, 5)\nrepeat 3\n";
    }
    const std::vector<std::string> simArgs = {"sim", "--listen", "127.0.0.1:0", "--agents", "4", "--frame-ms", "20"};
    std::printf("$ nura");
    for (const std::string& a : simArgs) std::printf(" %s", a.c_str());
    std::printf(" &\n");
    const std::string exe = NuraClient::executablePath();
    if (exe.empty()) return 1;
    NuraClient::ChildProcess sim;
    std::string line;
    if (!sim.start(exe, simArgs) || !sim.readLine(line, 10000) ||
        line.rfind("listening on ", 0) != 0) {
        std::printf("cannot start nura sim\n");
        return 1;
    }
    std::printf("%s\n", line.c_str());
    const std::string address = line.substr(std::strlen("listening on "));

    const std::vector<std::string> commands = {"attach sim 1",
                                               "tree",
                                               "vars Agent",
                                               "get agent1 hp",
                                               "cond Agent.think hp < 10 and distance > 2.5",
                                               "break Agent.think on",
                                               "set agent1 hp 5",
                                               "wait 10s",
                                               "history agent1 3",
                                               "step",
                                               "break Agent.think off",
                                               "continue",
                                               "call add 2 3",
                                               "stream script " + scriptPath,
                                               "sleep 500ms",
                                               "detach"};
    std::printf("$ nura dbg %s --name demo --user demo\n", address.c_str());
    std::fflush(stdout);
    int status = 0;
    {
        NuraClient::LibraryScope library;
        Session session(false);
        std::string token, tokenError;
        if (NuraClient::readAccessToken(std::string(), token, tokenError)) session.setAccessToken(token);
        status = session.connect(address, "demo", "demo");
        for (std::size_t i = 0; status == 0 && i < commands.size(); ++i) {
            std::printf("(nura dbg) %s\n", commands[i].c_str());
            std::fflush(stdout);
            if (!session.run(commands[i])) break;
        }
        if (status == 0) status = session.status();
    }
    // What the game printed meanwhile: the script it read.
    std::printf("-- nura sim printed:\n");
    while (sim.readLine(line, 1000)) std::printf("%s\n", line.c_str());
    sim.signal(SIGTERM);
    const int simStatus = sim.waitExit(10);
    std::printf("-- nura sim stopped by SIGTERM: exit status %d\n", simStatus);
    std::remove(scriptPath.c_str());
    nuratool::removeEmptyDirectory(dir);
    return status == 0 && simStatus == 0 ? 0 : 1;
}

}  // namespace

NURA_TOOL_COMMAND("dbg",
                  "dbg ADDR:PORT [--name NAME] [--user USER] [--token-file FILE] [--json] [-c COMMAND]... [FILE]  "
                  "debug a running game "
                  "(commands: attach, tree, vars, get, set, break, cond, wait, step, continue, history, call, ...)",
                  &runDbg, 90, &demoDbg);
NURA_TOOL_HELP("dbg",
               "A debugger of a running game: attach to a module, read and write variables, stop at\n"
               "breakpoints, step. Commands come from -c (in order), from FILE or from standard input; at\n"
               "a terminal a prompt edits lines (arrows, history, Tab completes names) and says at once\n"
               "when the game stops. `help` at the prompt lists the commands.\n\n"
               "options:\n"
               "  --name NAME   this computer's name as the game sees it (the host name)\n"
               "  --user USER   the user's name ($USER)\n"
               "  --token-file FILE  the game's access token, the first line of FILE (else $NURA_TOKEN)\n"
               "  --json        answer each command with one JSON object on a line\n"
               "  -c COMMAND    run COMMAND; may be given several times\n\n"
               "Durations (wait, sleep) are a number with ms, s or min; a bare number is seconds.\n"
               "Exit status: 0 all succeeded, 1 a command was refused, 2 the connection failed,\n"
               "130 a script interrupted by Ctrl-C.\n\n"
               "example: nura dbg 127.0.0.1:4000 -c 'attach sim 1' -c 'break Agent.think' -c 'wait 5s'\n");
