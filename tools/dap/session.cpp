// The requests that need the game: attach, threads, breakpoints, inspection, execution,
// and the server's messages turned into events.
#include "adapter.h"
#include "evaluator.h"

#include <unistd.h>
#include <cstdlib>

namespace nuradap {

using nlohmann::json;
using NuraClient::Event;
using NuraClient::Result;
using NuraClient::Status;

namespace {

std::string textOf(const Result& result) {
    return result.text.empty() ? std::string(NuraClient::statusName(result.status)) : result.text;
}

std::string hostName() {
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "unknown";
    return name;
}

std::string userName() {
    const char* user = std::getenv("USER");
    return user && *user ? user : "unknown";
}

// An optional string argument; false (with `error`) when present with another JSON type.
bool optionalString(const json& arguments, const char* key, std::string& out, std::string& error) {
    if (!arguments.contains(key) || arguments[key].is_null()) return true;
    if (!arguments[key].is_string()) {
        error = std::string("\"") + key + "\" must be a string";
        return false;
    }
    out = arguments[key].get<std::string>();
    return true;
}

}  // namespace

// ---- attach and detach -------------------------------------------------------------

void Adapter::onAttach(const json& request, const json& arguments) {
    if (m_client) {
        fail(request, "this session is attached already");
        return;
    }
    std::string address, module, name = hostName(), user = userName(), error;
    if (!arguments.contains("address") || !arguments["address"].is_string() || !arguments.contains("module") ||
        !arguments["module"].is_string()) {
        fail(request, "attach needs \"address\" (for example \"127.0.0.1:4000\") and \"module\" (for example \"sim\")");
        return;
    }
    address = arguments["address"].get<std::string>();
    module = arguments["module"].get<std::string>();
    std::uint32_t version = 0;
    if (!arguments.contains("version") || !arguments["version"].is_number_integer() ||
        arguments["version"].get<long long>() < 0 || arguments["version"].get<long long>() > 0xFFFFFFFFLL) {
        fail(request, "attach needs \"version\", the module's version number (for example 1)");
        return;
    }
    version = static_cast<std::uint32_t>(arguments["version"].get<long long>());
    bool force = false;
    if (arguments.contains("force") && !arguments["force"].is_null()) {
        if (!arguments["force"].is_boolean()) {
            fail(request, "\"force\" must be true or false");
            return;
        }
        force = arguments["force"].get<bool>();
    }
    if (!optionalString(arguments, "name", name, error) || !optionalString(arguments, "user", user, error)) {
        fail(request, error);
        return;
    }

    std::unique_ptr<NuraClient::Client> client(new NuraClient::Client());
    // Server messages reach the adapter's thread through its queue, after the answers
    // and events of everything that came before them.
    client->setEventCallback([this](const Event& event) { post([this, event] { onGameEvent(event); }); });
    Result result = client->connect(address, name, user);
    if (!result.ok()) {
        fail(request, "cannot connect to " + address + ": " + textOf(result));
        return;
    }
    std::uint32_t moduleID = NuraClient::NoID;
    result = client->attach(module, version, force, moduleID);
    if (!result.ok() || !client->model(moduleID, m_model)) {
        fail(request, result.ok() ? "the module's description is missing" : textOf(result));
        client->setEventCallback({});
        client->disconnect();
        return;
    }
    m_client = std::move(client);
    m_module = moduleID;
    m_attached = true;
    respond(request);
    sendOutput("attached to " + m_model.name + " version " + std::to_string(m_model.version) + " at " + address + " (" +
               std::to_string(m_model.instances.size()) + " instances)");
    // The instances the attach announced reach onGameEvent next, each as a `thread` event.
    if (m_havePending) {
        // Breakpoints the editor sent before the attach: now they can be checked.
        const std::vector<json> answers = applyBreakpoints(m_pending);
        for (const json& answer : answers) sendEvent("breakpoint", json{{"reason", "changed"}, {"breakpoint", answer}});
        m_pending.clear();
        m_havePending = false;
    }
}

void Adapter::closeGame() {
    if (!m_client) return;
    if (m_attached && m_client->isConnected()) {
        // Leave the game as it was before the session: no breakpoint of ours, no thread held.
        for (const auto& entry : m_active) {
            m_client->setBreakpoint(m_module, entry.first, false);
            if (!entry.second.condition.empty()) m_client->setBreakpointConditionXml(m_module, entry.first, "");
        }
        m_client->continueRun();
        m_client->detach(m_module);
    }
    m_active.clear();
    m_client->setEventCallback({});
    m_client->disconnect();
    m_client.reset();
    m_attached = false;
    resumed();
}

void Adapter::terminate(const std::string& why) {
    if (!why.empty()) sendOutput(why, "important");
    m_attached = false;
    resumed();
    if (m_terminated) return;
    m_terminated = true;
    sendEvent("terminated");
}

bool Adapter::requireAttached(const json& request) {
    if (m_client && m_attached) return true;
    fail(request, m_terminated ? "the game session has ended" : "not attached to a game (send \"attach\" first)");
    return false;
}

bool Adapter::requireStopped(const json& request) {
    if (!requireAttached(request)) return false;
    if (m_stopped) return true;
    fail(request, "the game is running; it can be inspected while stopped at a breakpoint");
    return false;
}

// ---- server messages ------------------------------------------------------------------

void Adapter::onGameEvent(const Event& event) {
    if (!m_client) return;  // a message that was under way when the session closed
    if (event.kind == Event::Kind::Disconnected) {
        terminate("the connection to the game was lost" + (event.text.empty() ? std::string() : ": " + event.text));
        return;
    }
    if (event.module != m_module) return;
    switch (event.kind) {
    case Event::Kind::BreakpointHit: {
        m_client->model(m_module, m_model);
        resumed();
        m_stopped = true;
        m_stoppedInstance = event.instance;
        m_hit = event.record;
        const NuraClient::InstanceInfo* instance = m_model.findInstance(event.instance);
        const std::string where = m_model.breakpointName(event.record.breakpoint) + " (" +
                                  (instance ? instance->name : std::to_string(event.instance)) + ")";
        json body{{"reason", m_nextReason},
                  {"threadId", threadOf(event.instance)},
                  {"allThreadsStopped", true},
                  {"description", "stopped at " + where}};
        const auto active = m_active.find(event.record.breakpoint);
        if (active != m_active.end() && m_nextReason == "breakpoint")
            body["hitBreakpointIds"] = json::array({active->second.dapID});
        m_nextReason = "breakpoint";
        sendEvent("stopped", body);
        break;
    }
    case Event::Kind::InstanceAnnounced:
        m_client->model(m_module, m_model);
        sendEvent("thread", json{{"reason", "started"}, {"threadId", threadOf(event.instance)}});
        break;
    case Event::Kind::InstanceReleased:
        m_client->model(m_module, m_model);
        sendEvent("thread", json{{"reason", "exited"}, {"threadId", threadOf(event.instance)}});
        break;
    case Event::Kind::ModuleTakenOver:
        terminate("module " + m_model.name + " was taken over by " + event.name + " (user " + event.user + ")");
        break;
    case Event::Kind::ModuleDestroyed: terminate("the game destroyed module " + m_model.name); break;
    default: m_client->model(m_module, m_model); break;
    }
}

// ---- threads ---------------------------------------------------------------------

void Adapter::onThreads(const json& request, const json&) {
    json threads = json::array();
    if (m_client && m_attached) {
        m_client->model(m_module, m_model);
        for (const NuraClient::InstanceInfo& instance : m_model.instances)
            threads.push_back(json{{"id", threadOf(instance.id)}, {"name", instance.name}});
    }
    respond(request, json{{"threads", threads}});
}

const NuraClient::InstanceInfo* Adapter::instanceOfThread(long long thread) {
    if (thread < 1 || thread > 0xFFFFFFFFLL) return nullptr;
    return m_model.findInstance(static_cast<std::uint32_t>(thread - 1));
}

// ---- breakpoints -------------------------------------------------------------------

void Adapter::onSetFunctionBreakpoints(const json& request, const json& arguments) {
    std::vector<FunctionBreakpoint> wanted;
    if (arguments.contains("breakpoints") && arguments["breakpoints"].is_array()) {
        for (const json& entry : arguments["breakpoints"]) {
            FunctionBreakpoint breakpoint;
            breakpoint.dapID = m_nextBreakpointID++;
            if (entry.is_object()) {
                if (entry.contains("name") && entry["name"].is_string()) breakpoint.name = entry["name"];
                if (entry.contains("condition") && entry["condition"].is_string())
                    breakpoint.condition = entry["condition"];
            }
            wanted.push_back(breakpoint);
        }
    }
    json answers = json::array();
    if (m_client && m_attached) {
        for (json& answer : applyBreakpoints(wanted)) answers.push_back(std::move(answer));
    } else {
        // Checked and set once the session is attached (then `breakpoint` events follow).
        m_pending = wanted;
        m_havePending = true;
        for (const FunctionBreakpoint& breakpoint : wanted)
            answers.push_back(
                json{{"id", breakpoint.dapID}, {"verified", false}, {"message", "waiting for the attach to the game"}});
    }
    respond(request, json{{"breakpoints", answers}});
}

std::vector<json> Adapter::applyBreakpoints(const std::vector<FunctionBreakpoint>& wanted) {
    std::vector<json> answers;
    std::map<std::uint32_t, FunctionBreakpoint> set;
    std::string known;
    for (const NuraClient::TypeInfo& type : m_model.types)
        for (const NuraClient::BreakpointInfo& breakpoint : type.breakpoints)
            known += (known.empty() ? "" : ", ") + type.name + "." + breakpoint.name;
    for (const FunctionBreakpoint& entry : wanted) {
        json answer{{"id", entry.dapID}, {"verified", false}};
        const NuraClient::BreakpointInfo* breakpoint = m_model.findBreakpoint(entry.name);
        if (!breakpoint) {
            answer["message"] = "unknown breakpoint '" + entry.name + "': name one as Type.breakpoint (" +
                                (known.empty() ? std::string("the module declares none") : "this module has " + known) +
                                ")";
        } else if (set.count(breakpoint->id)) {
            answer["message"] = "'" + entry.name + "' is in the list twice; the first one counts";
        } else {
            // The condition first: a breakpoint whose condition is refused must not stop everywhere.
            Result result = m_client->setBreakpointCondition(m_module, breakpoint->id, entry.condition);
            if (!result.ok()) {
                answer["message"] = "condition refused: " + textOf(result);
            } else {
                result = m_client->setBreakpoint(m_module, breakpoint->id, true);
                // Code 4: it was on already (it stays in the set).
                if (!result.ok() && !(result.status == Status::Refused && result.code == 4)) {
                    answer["message"] = "the game refused the breakpoint: " + textOf(result);
                } else {
                    answer["verified"] = true;
                    set[breakpoint->id] = entry;
                }
            }
        }
        answers.push_back(answer);
    }
    // What the editor no longer lists goes off, and its condition with it.
    for (const auto& entry : m_active) {
        if (set.count(entry.first)) continue;
        m_client->setBreakpoint(m_module, entry.first, false);
        m_client->setBreakpointConditionXml(m_module, entry.first, "");
    }
    m_active = std::move(set);
    return answers;
}

// ---- execution ---------------------------------------------------------------------

void Adapter::resumed() {
    m_stopped = false;
    m_stoppedInstance = NuraClient::NoID;
    m_hit = NuraClient::HistoryRecord();
    m_handles.clear();
}

void Adapter::onContinue(const json& request, const json&) {
    if (!requireAttached(request)) return;
    const Result result = m_client->continueRun();
    if (!result.ok()) {
        fail(request, textOf(result));
        return;
    }
    m_nextReason = "breakpoint";
    resumed();
    respond(request, json{{"allThreadsContinued", true}});
}

void Adapter::onNext(const json& request, const json&) { step(request, true); }

void Adapter::onStepIn(const json& request, const json&) { step(request, false); }

// `next` stops at the next breakpoint of the same instance, `stepIn` at the next of any.
void Adapter::step(const json& request, bool sameInstance) {
    if (!requireStopped(request)) return;
    const Result result = m_client->makeStep(sameInstance);
    if (!result.ok()) {
        fail(request, textOf(result));
        return;
    }
    m_nextReason = "step";
    resumed();
    respond(request);
}

void Adapter::onPause(const json& request, const json&) {
    if (!requireAttached(request)) return;
    if (m_stopped) {
        respond(request);  // already stopped: nothing to do
        return;
    }
    const Result result = m_client->breakAll();
    if (!result.ok()) {
        fail(request, textOf(result));
        return;
    }
    m_nextReason = "pause";
    respond(request);
}

// ---- inspection --------------------------------------------------------------------

long long Adapter::addHandle(Handle handle) {
    m_handles.push_back(std::move(handle));
    return static_cast<long long>(m_handles.size());
}

void Adapter::onStackTrace(const json& request, const json& arguments) {
    if (!requireStopped(request)) return;
    const NuraClient::InstanceInfo* instance = instanceOfThread(arguments.value("threadId", 0LL));
    json frames = json::array();
    if (instance) {
        const bool held = instance->id == m_stoppedInstance;
        const std::string name = held ? m_model.breakpointName(m_hit.breakpoint) + " (" + instance->name + ")"
                                      : instance->name + " (waiting)";
        frames.push_back(json{{"id", threadOf(instance->id)}, {"name", name}, {"line", 0}, {"column", 0}});
    }
    respond(request, json{{"stackFrames", frames}, {"totalFrames", frames.size()}});
}

void Adapter::onScopes(const json& request, const json& arguments) {
    if (!requireStopped(request)) return;
    const NuraClient::InstanceInfo* instance = instanceOfThread(arguments.value("frameId", 0LL));
    if (!instance) {
        fail(request, "unknown frame");
        return;
    }
    json scopes = json::array();
    Handle variables{Handle::Kind::Variables};
    variables.instance = instance->id;
    scopes.push_back(json{{"name", "Variables"},
                          {"presentationHint", "locals"},
                          {"variablesReference", addHandle(variables)},
                          {"expensive", false}});
    if (instance->id == m_stoppedInstance) {
        Handle record{Handle::Kind::Record};
        record.instance = instance->id;
        record.record = m_hit;
        scopes.push_back(
            json{{"name", "Breakpoint record"}, {"variablesReference", addHandle(record)}, {"expensive", false}});
    }
    Handle history{Handle::Kind::History};
    history.instance = instance->id;
    scopes.push_back(json{{"name", "History"}, {"variablesReference", addHandle(history)}, {"expensive", true}});
    respond(request, json{{"scopes", scopes}});
}

json Adapter::variableEntry(const std::string& name, std::uint32_t instance, const NuraClient::VariableInfo* info,
                            const NuraClient::Value& value) {
    json entry{{"name", name},
               {"value", NuraClient::formatValue(value)},
               {"type", NuraClient::tagName(value.tag)},
               {"variablesReference", 0}};
    const bool compound = (value.tag & NuraClient::Tag::Array) ||
                          (value.tag >= NuraClient::Tag::Vec2Float32 && value.tag <= NuraClient::Tag::Vec3UInt32);
    if (compound) {
        Handle elements{Handle::Kind::Elements};
        elements.instance = instance;
        elements.variable = info ? info->id : NuraClient::NoID;
        elements.value = value;
        entry["variablesReference"] = addHandle(elements);
        entry["indexedVariables"] = NuraClient::formatElements(value).size();
    }
    if (info) {
        entry["evaluateName"] = info->name;
        if (info->readOnly) entry["presentationHint"] = json{{"attributes", json::array({"readOnly"})}};
    }
    return entry;
}

json Adapter::recordVariables(const NuraClient::HistoryRecord& record, std::uint32_t instance) {
    json out = json::array();
    out.push_back(
        json{{"name", "breakpoint"}, {"value", m_model.breakpointName(record.breakpoint)}, {"variablesReference", 0}});
    out.push_back(json{{"name", "game time"}, {"value", std::to_string(record.gameTime)}, {"variablesReference", 0}});
    for (const NuraClient::StoredValue& stored : record.values) {
        const NuraClient::VariableInfo* info = m_model.findVariable(stored.variable);
        json entry =
            variableEntry(info ? info->name : std::to_string(stored.variable), instance, nullptr, stored.value);
        entry["presentationHint"] = json{{"attributes", json::array({"readOnly"})}};
        out.push_back(entry);
    }
    return out;
}

void Adapter::onVariables(const json& request, const json& arguments) {
    if (!requireStopped(request)) return;
    const long long reference = arguments.value("variablesReference", 0LL);
    if (reference < 1 || reference > static_cast<long long>(m_handles.size())) {
        fail(request, "unknown variables reference (the game has run on since)");
        return;
    }
    const Handle handle = m_handles[static_cast<std::size_t>(reference - 1)];
    json variables = json::array();
    const NuraClient::InstanceInfo* instance = m_model.findInstance(handle.instance);
    switch (handle.kind) {
    case Handle::Kind::Variables: {
        const NuraClient::TypeInfo* type = instance ? m_model.typeOf(*instance) : nullptr;
        if (!type) break;
        for (const NuraClient::VariableInfo& info : type->variables) {
            NuraClient::Value value;
            const Result result = m_client->getVariable(m_module, handle.instance, info.id, value);
            if (result.ok()) {
                variables.push_back(variableEntry(info.name, handle.instance, &info, value));
            } else {
                variables.push_back(json{{"name", info.name},
                                         {"value", "<" + textOf(result) + ">"},
                                         {"type", NuraClient::tagName(info.tag)},
                                         {"variablesReference", 0}});
            }
        }
        break;
    }
    case Handle::Kind::Record: variables = recordVariables(handle.record, handle.instance); break;
    case Handle::Kind::History: {
        NuraClient::History history;
        const Result result = m_client->getHistory(m_module, handle.instance, history);
        if (!result.ok()) {
            fail(request, textOf(result));
            return;
        }
        // Newest first, as a person reads back from the stop.
        for (std::size_t i = history.records.size(); i-- > 0;) {
            const NuraClient::HistoryRecord& record = history.records[i];
            std::string summary;
            for (const NuraClient::StoredValue& stored : record.values) {
                const NuraClient::VariableInfo* info = m_model.findVariable(stored.variable);
                summary += (summary.empty() ? "" : ", ") + (info ? info->name : std::to_string(stored.variable)) + "=" +
                           NuraClient::formatValue(stored.value);
            }
            Handle child{Handle::Kind::Record};
            child.instance = handle.instance;
            child.record = record;
            variables.push_back(
                json{{"name", "[" + std::to_string(i) + "] " + m_model.breakpointName(record.breakpoint) + " at " +
                                  std::to_string(record.gameTime)},
                     {"value", summary},
                     {"variablesReference", addHandle(child)}});
        }
        break;
    }
    case Handle::Kind::Elements: {
        const std::vector<std::string> elements = NuraClient::formatElements(handle.value);
        const bool vector = !(handle.value.tag & NuraClient::Tag::Array);
        static const char* const axes[] = {"x", "y", "z"};
        const std::string elementType = NuraClient::tagName(handle.value.tag & 0x7Fu);
        for (std::size_t i = 0; i < elements.size(); ++i)
            variables.push_back(json{{"name", vector && i < 3 ? std::string(axes[i]) : "[" + std::to_string(i) + "]"},
                                     {"value", elements[i]},
                                     {"type", vector ? std::string() : elementType},
                                     {"variablesReference", 0}});
        break;
    }
    }
    respond(request, json{{"variables", variables}});
}

void Adapter::onSetVariable(const json& request, const json& arguments) {
    if (!requireStopped(request)) return;
    const long long reference = arguments.value("variablesReference", 0LL);
    const std::string name = arguments.value("name", std::string());
    const std::string text = arguments.value("value", std::string());
    if (reference < 1 || reference > static_cast<long long>(m_handles.size())) {
        fail(request, "unknown variables reference (the game has run on since)");
        return;
    }
    Handle& handle = m_handles[static_cast<std::size_t>(reference - 1)];
    const NuraClient::InstanceInfo* instance = m_model.findInstance(handle.instance);
    const NuraClient::TypeInfo* type = instance ? m_model.typeOf(*instance) : nullptr;
    const NuraClient::VariableInfo* info = nullptr;
    std::string whole = text;  // the text the whole variable is written with
    if (type && handle.kind == Handle::Kind::Variables) {
        info = NuraClient::ModuleModel::findVariable(*type, name);
    } else if (type && handle.kind == Handle::Kind::Elements && handle.variable != NuraClient::NoID) {
        // One component or element: the whole value is written with that part changed.
        info = NuraClient::ModuleModel::findVariable(*type, handle.variable);
        std::vector<std::string> elements = NuraClient::formatElements(handle.value);
        std::size_t index = elements.size();
        static const char* const axes[] = {"x", "y", "z"};
        for (std::size_t i = 0; i < elements.size(); ++i)
            if (name == "[" + std::to_string(i) + "]" || (i < 3 && name == axes[i])) index = i;
        if (index == elements.size()) {
            fail(request, "no element '" + name + "'");
            return;
        }
        elements[index] = text;
        whole.clear();
        for (std::size_t i = 0; i < elements.size(); ++i) whole += (i ? ", " : "") + elements[i];
    } else {
        fail(request, "only the instance's variables can be changed (the record and history are what happened)");
        return;
    }
    if (!info) {
        fail(request, "no variable '" + name + "'");
        return;
    }
    const Result result = m_client->setVariableText(m_module, handle.instance, info->id, whole);
    if (!result.ok()) {
        fail(request, textOf(result));
        return;
    }
    NuraClient::Value value;
    const Result read = m_client->getVariable(m_module, handle.instance, info->id, value);
    if (!read.ok()) {
        fail(request, "written, but cannot be read back: " + textOf(read));
        return;
    }
    if (handle.kind == Handle::Kind::Elements) {
        handle.value = value;
        const std::vector<std::string> elements = NuraClient::formatElements(value);
        std::string shown = text;
        static const char* const axes[] = {"x", "y", "z"};
        for (std::size_t i = 0; i < elements.size(); ++i)
            if (name == "[" + std::to_string(i) + "]" || (i < 3 && name == axes[i])) shown = elements[i];
        respond(request, json{{"value", shown}, {"variablesReference", 0}});
        return;
    }
    json entry = variableEntry(info->name, handle.instance, info, value);
    respond(
        request,
        json{{"value", entry["value"]}, {"type", entry["type"]}, {"variablesReference", entry["variablesReference"]}});
}

void Adapter::onEvaluate(const json& request, const json& arguments) {
    if (!requireAttached(request)) return;
    const std::string expression = arguments.value("expression", std::string());
    // The frame's instance, else the one that stopped.
    const NuraClient::InstanceInfo* instance =
        arguments.contains("frameId") ? instanceOfThread(arguments.value("frameId", 0LL)) : nullptr;
    if (!instance && m_stopped) instance = m_model.findInstance(m_stoppedInstance);
    const NuraClient::TypeInfo* type = instance ? m_model.typeOf(*instance) : nullptr;
    if (!type) {
        fail(request, "no instance to evaluate over: stop at a breakpoint or pick a thread");
        return;
    }
    const std::uint32_t instanceID = instance->id;
    // A variable's name alone shows it as the variables view does (arrays included).
    if (const NuraClient::VariableInfo* info = NuraClient::ModuleModel::findVariable(*type, expression)) {
        NuraClient::Value value;
        const Result result = m_client->getVariable(m_module, instanceID, info->id, value);
        if (!result.ok()) {
            fail(request, textOf(result));
            return;
        }
        json entry = m_stopped ? variableEntry(info->name, instanceID, info, value)
                               : json{{"value", NuraClient::formatValue(value)},
                                      {"type", NuraClient::tagName(value.tag)},
                                      {"variablesReference", 0}};
        respond(request, json{{"result", entry["value"]},
                              {"type", entry["type"]},
                              {"variablesReference", entry["variablesReference"]}});
        return;
    }
    const Evaluation evaluation =
        evaluateText(*type, expression, [&](const NuraClient::VariableInfo& info, NuraClient::Value& value) {
            return m_client->getVariable(m_module, instanceID, info.id, value);
        });
    if (!evaluation.ok) {
        fail(request, evaluation.error);
        return;
    }
    respond(request, json{{"result", evaluation.value}, {"type", evaluation.datatype}, {"variablesReference", 0}});
}

}  // namespace nuradap
