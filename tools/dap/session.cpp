// The requests that need the game: attach, threads, breakpoints, inspection, execution,
// and the server's messages turned into events.
#include "adapter.h"
#include "client/evaluator.h"

#include <cstdlib>
#include <cstring>

namespace nuradap {

using nlohmann::json;
using NuraClient::Event;
using NuraClient::Result;
using NuraClient::Status;

namespace {

// Falls back to the status name when the result carries no text, so every failure message passed
// to `fail` or shown in a value has some words.
std::string textOf(const Result& result) {
    return result.text.empty() ? std::string(NuraClient::statusName(result.status)) : result.text;
}

// A connection that failed: why, and which kind of failure it is for the editor.
Adapter::Error connectFailure(const Result& result, const std::string& address, std::string& text) {
    // A refusal keeps the client's text as it is; only the timeout and the generic case below
    // rewrite it.
    text = textOf(result);
    if (result.status == Status::Refused) return Adapter::Error::AttachRefused;
    // A timeout means the peer took the connection but never answered the greeting, so the text
    // names the address and the kind tells the editor it is not the expected server.
    if (result.status == Status::Timeout) {
        text = address + " did not answer as a nura debugging server does";
        return Adapter::Error::NotNura;
    }
    // The client's own text names the address when the connection could not be made.
    if (text.rfind("cannot connect to ", 0) == 0 || text.rfind("cannot resolve ", 0) == 0)
        return Adapter::Error::CannotConnect;
    // The phrase is looked for in the client's text before the address prefix is put in front of
    // it, and it decides between NotNura and CannotConnect.
    const bool foreign = text.find("not a nura debugging server") != std::string::npos;
    text = "cannot attach at " + address + ": " + text;
    return foreign ? Adapter::Error::NotNura : Adapter::Error::CannotConnect;
}

// The name conditions and expressions use for a value's type ("Integer32", "Vec3f");
// an array is its element's name with [].
std::string typeName(std::uint8_t tag) {
    // When the tag has no datatype name, the raw tag name is used and no "[]" is added; otherwise
    // array tags get "[]", so an array of Integer32 reads "Integer32[]".
    const std::string name = NuraClient::datatypeOfTag(tag);
    if (name.empty()) return NuraClient::tagName(tag);
    return NuraClient::isArrayTag(tag) ? name + "[]" : name;
}

}  // namespace

// ---- attach and detach -------------------------------------------------------------

void Adapter::onAttach(const json& request, const json& arguments) {
    // A second attach is refused and leaves the running session and its client untouched.
    if (m_client) {
        fail(request, "this session is attached already");
        return;
    }
    // A malformed argument is caught here, so it ends up as a Configuration failure like an
    // unreadable token file.
    AttachArguments given;
    std::string token, error;
    try {
        given = arguments.get<AttachArguments>();
    } catch (const ArgumentError& e) {
        error = e.what();
    }
    // When the arguments already failed, `error` is non-empty and the token file is never read.
    if (!error.empty() || !NuraClient::readAccessToken(given.tokenFile, token, error)) {
        fail(request, error, Error::Configuration);
        return;
    }
    const std::string& address = given.address;
    // `name` is the configuration's label in the editor, so the game is told `clientName`.
    const std::string clientName = given.clientName.empty() ? NuraClient::defaultComputerName() : given.clientName;
    const std::string user = given.user.empty() ? NuraClient::defaultUserName() : given.user;

    // The client stays local until both connect and attach succeed; every early return destroys it
    // and leaves m_client null, so any queued event finds no client in onGameEvent and is dropped.
    std::unique_ptr<NuraClient::Client> client(new NuraClient::Client());
    // Server messages reach the adapter's thread through its queue, after the answers
    // and events of everything that came before them.
    client->setEventCallback([this](const Event& event) { post([this, event] { onGameEvent(event); }); });
    client->setAccessToken(token);
    Result result = client->connect(address, clientName, user);
    if (!result.ok()) {
        std::string text;
        const Error kind = connectFailure(result, address, text);
        // The callback is cleared before the client is destroyed, so the failed connection posts
        // nothing more to the queue.
        client->setEventCallback({});
        fail(request, text, kind);
        return;
    }
    std::uint32_t moduleID = NuraClient::NoID;
    result = client->attach(given.module, given.version, given.force, moduleID);
    // A successful attach without a readable model is still a failure, because threads,
    // breakpoints and variables are all looked up in m_model.
    if (!result.ok() || !client->model(moduleID, m_model)) {
        fail(request, result.ok() ? "the module's description is missing" : textOf(result), Error::AttachRefused);
        client->setEventCallback({});
        client->disconnect();
        return;
    }
    // The session fields are set only here, after every step has succeeded, so requireAttached
    // stays false for all failed attaches.
    m_client = std::move(client);
    m_module = moduleID;
    m_attached = true;
    // The attach answer goes out before the output line and the `breakpoint` events, so the editor
    // sees the session attached before breakpoints change.
    respond(request);
    sendOutput("attached to " + m_model.name + " version " + std::to_string(m_model.version) + " at " + address + " (" +
               std::to_string(m_model.instances.size()) + " instances) as " + clientName + ", user " + user);
    // The instances the attach announced reach onGameEvent next, each as a `thread` event.
    if (m_havePending) {
        // Breakpoints the editor sent before the attach: now they can be checked.
        const std::vector<json> answers = applyBreakpoints(m_pending);
        // The editor was answered "unverified" when it sent these, so each result now arrives as a
        // `changed` event carrying the same id.
        for (const json& answer : answers) sendEvent("breakpoint", json{{"reason", "changed"}, {"breakpoint", answer}});
        m_pending.clear();
        m_havePending = false;
    }
}

// Called for detach and disconnect; safe to call with no client, since it returns at once.
void Adapter::closeGame() {
    if (!m_client) return;
    // Only a live attached connection gets the clean-up messages; after a lost connection only the
    // local state is cleared.
    if (m_attached && m_client->isConnected()) {
        // Leave the game as it was before the session: no breakpoint of ours, no thread held.
        for (const auto& entry : m_active) {
            m_client->setBreakpoint(m_module, entry.first, false);
            // A condition is cleared only where one was set, which spares one message per plain
            // breakpoint.
            if (!entry.second.condition.empty()) m_client->setBreakpointConditionXml(m_module, entry.first, "");
        }
        // The game is continued before the detach, so no instance stays held once the adapter is
        // gone.
        m_client->continueRun();
        m_client->detach(m_module);
    }
    m_active.clear();
    m_heldBack.clear();
    m_client->setEventCallback({});
    m_client->disconnect();
    m_client.reset();
    m_attached = false;
    // The held stop and the variable handles belong to the old game and would otherwise point at
    // it.
    resumed();
}

// Each call shows its reason and resets the state, but the `terminated` event goes out once, even
// when a takeover and a lost connection both arrive. The client is kept, so requireAttached fails
// through m_attached.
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
    // After termination the message says the session ended rather than asking for an attach.
    fail(request, m_terminated ? "the game session has ended" : "not attached to a game (send \"attach\" first)");
    return false;
}

bool Adapter::requireStopped(const json& request) {
    if (!requireAttached(request)) return false;
    // Inspection needs a held stop, since stack, scopes and variables are built around the held
    // instance and record.
    if (m_held.held()) return true;
    fail(request, "the game is running; it can be inspected while stopped at a breakpoint");
    return false;
}

// ---- server messages ------------------------------------------------------------------

void Adapter::onGameEvent(const Event& event) {
    if (!m_client) return;  // a message that was under way when the session closed
    if (event.kind == Event::Kind::Disconnected) {
        // The lost connection is checked before the module filter because its event concerns the
        // whole connection, not one module.
        terminate("the connection to the game was lost" + (event.text.empty() ? std::string() : ": " + event.text));
        return;
    }
    // Every later kind concerns one module; messages for other modules on the same connection are
    // ignored.
    if (event.module != m_module) return;
    switch (event.kind) {
    case Event::Kind::BreakpointHit:
        // The model is refreshed first so the instance and breakpoint names in the stop are
        // current.
        m_client->model(m_module, m_model);
        if (m_configured)
            onBreakpointHit(event);
        else
            m_heldBack.push_back(event);  // shown after the configurationDone answer
        // Events held back are replayed by whatever handles configurationDone, after its answer.
        break;
    case Event::Kind::InstanceAnnounced:
        m_client->model(m_module, m_model);
        // Thread ids come from threadOf; instanceOfThread maps them back by subtracting one.
        sendEvent("thread", json{{"reason", "started"}, {"threadId", threadOf(event.instance)}});
        break;
    case Event::Kind::InstanceReleased:
        m_client->model(m_module, m_model);
        sendEvent("thread", json{{"reason", "exited"}, {"threadId", threadOf(event.instance)}});
        break;
    case Event::Kind::ModuleTakenOver:
        // The module name is the one from the last model refresh.
        terminate("module " + m_model.name + " was taken over by " + event.name + " (user " + event.user + ")");
        break;
    case Event::Kind::ModuleDestroyed: terminate("the game destroyed module " + m_model.name); break;
    // Any other kind only refreshes the model.
    default: m_client->model(m_module, m_model); break;
    }
}

// Decides whether a hit becomes a stop; passages are counted per active breakpoint, and hits of
// breakpoints the editor did not set always stop.
void Adapter::onBreakpointHit(const Event& event) {
    if (!m_client || !m_attached) return;
    const NuraClient::InstanceInfo* instance = m_model.findInstance(event.instance);
    const auto active = m_active.find(event.record.breakpoint);
    if (active != m_active.end()) {
        FunctionBreakpoint& breakpoint = active->second;
        // The passage is counted before the test, so the first hit is passage 1. With "% 3",
        // passages 1 and 2 are not due and 3 is.
        const bool due = breakpoint.hitTest.due(++breakpoint.passages);
        if (due && !breakpoint.logMessage.empty())
            sendOutput(instance ? interpolate(breakpoint.logMessage, *instance) : breakpoint.logMessage);
        // Only a stop the editor waits for by this breakpoint is skipped: a step or a
        // pause that ends here still stops.
        if (m_nextReason == "breakpoint" && (!due || !breakpoint.logMessage.empty())) {
            // The game runs on without touching the held state, so a stop shown earlier is not
            // disturbed.
            m_client->continueRun();
            return;
        }
    }
    // The previous stop's handles are dropped before the new hold, so variable references from it
    // are refused afterwards.
    resumed();
    m_held.hold(event);
    const std::string where = m_model.breakpointName(event.record.breakpoint) + " (" +
                              (instance ? instance->name : std::to_string(event.instance)) + ")";
    // The reason is whatever the last request set: "step" after next or stepIn, "pause" after
    // pause, else "breakpoint".
    json body{{"reason", m_nextReason},
              {"threadId", threadOf(event.instance)},
              {"allThreadsStopped", true},
              {"description", "stopped at " + where}};
    // The editor highlights the breakpoint only for a breakpoint stop; a step that happens to land
    // on one reports no hit ids.
    if (active != m_active.end() && m_nextReason == "breakpoint")
        body["hitBreakpointIds"] = json::array({active->second.dapID});
    // Reset after use, so the stop after this one counts as a breakpoint unless a request sets it
    // again.
    m_nextReason = "breakpoint";
    sendEvent("stopped", body);
}

// Example: "hp={health} {{x}}" gives "hp=" plus the value of health, then " {x}". A failed
// expression shows as "<error text>".
std::string Adapter::interpolate(const std::string& message, const NuraClient::InstanceInfo& instance) {
    // {expression} is replaced by its value, {{ and }} stand for braces.
    std::string out;
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        // Doubled braces are checked before expressions, so "{{" yields "{" and never starts one.
        // A lone "}" falls through and is copied.
        if ((c == '{' || c == '}') && i + 1 < message.size() && message[i + 1] == c) {
            out += c;
            ++i;
            continue;
        }
        // The expression ends at the first "}" after the "{"; a "{" with no "}" after it is copied
        // as plain text.
        const std::size_t close = c == '{' ? message.find('}', i + 1) : std::string::npos;
        if (close == std::string::npos) {
            out += c;
            continue;
        }
        Evaluated value;
        std::string error;
        out += evaluateOver(instance, message.substr(i + 1, close - i - 1), value, error) ? value.value
                                                                                          : "<" + error + ">";
        // Jumping to the closing brace lets the loop's ++i resume just past it.
        i = close;
    }
    return out;
}

// ---- threads ---------------------------------------------------------------------

void Adapter::onThreads(const json& request, const json&) {
    // Without an attached game the answer is an empty list, not a failure.
    json threads = json::array();
    if (m_client && m_attached) {
        // Refreshed so instances announced or released since the last event are listed correctly.
        m_client->model(m_module, m_model);
        for (const NuraClient::InstanceInfo& instance : m_model.instances)
            threads.push_back(json{{"id", threadOf(instance.id)}, {"name", instance.name}});
    }
    respond(request, json{{"threads", threads}});
}

// Thread and frame ids are the instance id plus one, so 0 is never used. Values outside
// 1..0xFFFFFFFF give null instead of wrapping in the cast.
const NuraClient::InstanceInfo* Adapter::instanceOfThread(long long thread) {
    if (thread < 1 || thread > 0xFFFFFFFFLL) return nullptr;
    return m_model.findInstance(static_cast<std::uint32_t>(thread - 1));
}

// ---- breakpoints -------------------------------------------------------------------

void Adapter::onSetFunctionBreakpoints(const json& request, const json& arguments) {
    // Every request hands out new ids, even for a breakpoint unchanged from the last request.
    std::vector<FunctionBreakpoint> wanted;
    for (const FunctionBreakpointArgument& entry : arguments.get<BreakpointsArguments>().breakpoints) {
        FunctionBreakpoint breakpoint;
        breakpoint.dapID = m_nextBreakpointID++;
        breakpoint.name = entry.name;
        breakpoint.condition = entry.condition;
        breakpoint.hitCondition = entry.hitCondition;
        breakpoint.logMessage = entry.logMessage;
        wanted.push_back(breakpoint);
    }
    json answers = json::array();
    // Unlike the pending path, each answer here is already verified or refused by the game.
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

// The wanted list is the editor's complete set. Whatever is verified becomes m_active, and
// anything active before but not in the new set is turned off.
std::vector<json> Adapter::applyBreakpoints(const std::vector<FunctionBreakpoint>& wanted) {
    std::vector<json> answers;
    std::map<std::uint32_t, FunctionBreakpoint> set;
    // Built once, for the message that lists valid names, e.g. "A.hit, B.open".
    std::string known;
    for (const NuraClient::TypeInfo& type : m_model.types)
        for (const NuraClient::BreakpointInfo& breakpoint : type.breakpoints)
            known += (known.empty() ? "" : ", ") + type.name + "." + breakpoint.name;
    // Taken by value so the parsed hit test and the kept passage count can be stored in the copy.
    for (FunctionBreakpoint entry : wanted) {
        json answer{{"id", entry.dapID}, {"verified", false}};
        const NuraClient::BreakpointInfo* breakpoint = m_model.findBreakpoint(entry.name);
        std::string hitError;
        // The hit condition is parsed before the name is looked up, so a bad condition is reported
        // even for an unknown name.
        if (!HitTest::parse(entry.hitCondition, entry.hitTest, hitError)) {
            answer["message"] = "hit condition refused: " + hitError;
        } else if (!breakpoint) {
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
                if (!result.ok() && !result.refused(NuraClient::AnswerCode::SameValue)) {
                    answer["message"] = "the game refused the breakpoint: " + textOf(result);
                } else {
                    answer["verified"] = true;
                    // The count of passages goes on while the editor keeps the breakpoint as it was.
                    const auto before = m_active.find(breakpoint->id);
                    if (before != m_active.end() && before->second.condition == entry.condition &&
                        before->second.hitCondition == entry.hitCondition)
                        entry.passages = before->second.passages;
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
    // The new set replaces the old whole, so only verified breakpoints are looked up in
    // onBreakpointHit.
    m_active = std::move(set);
    return answers;
}

bool Adapter::HitTest::parse(const std::string& text, HitTest& out, std::string& error) {
    // Reset first so a failure or an empty text leaves no operator, which `due` reads as every
    // passage.
    out = HitTest();
    std::size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos) return true;  // no hit condition: every passage
    // Two-character operators come first, so ">=5" is not read as ">" followed by "=5".
    static const char* const ops[] = {">=", "<=", "==", ">", "<", "%", "="};
    for (const char* op : ops) {
        if (text.compare(at, std::strlen(op), op) == 0) {
            // A lone "=" is stored as "==", so `due` only compares against the longer form.
            out.op = std::strcmp(op, "=") == 0 ? "==" : op;
            at += std::strlen(op);
            break;
        }
    }
    // A bare number means an exact passage: "5" stops only at the fifth.
    if (out.op.empty()) out.op = "==";
    const std::size_t begin = text.find_first_not_of(" \t", at);
    // Trailing spaces and tabs are trimmed; anything else left, such as "5x", fails the digit test
    // below.
    const std::size_t end = begin == std::string::npos ? begin : text.find_last_not_of(" \t");
    const std::string number = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    // At most 18 digits keeps the value below 10^18, well inside unsigned long long, so strtoull
    // cannot overflow; "% 0" is refused because `due` divides by the operand.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 18 ||
        (out.op == "%" && std::strtoull(number.c_str(), nullptr, 10) == 0)) {
        error = "'" + text +
                "' is not a passage count: write a number (stops at that passage), or one after >, >=, <, <=, == or % "
                "(% n: every n-th passage, n > 0)";
        out = HitTest();
        return false;
    }
    // Digits only, so strtoull reads the whole number.
    out.operand = std::strtoull(number.c_str(), nullptr, 10);
    return true;
}

bool Adapter::HitTest::due(unsigned long long passage) const {
    // No operator, from an empty hit condition, means every passage is due.
    if (op.empty()) return true;
    if (op == ">=") return passage >= operand;
    if (op == "<=") return passage <= operand;
    if (op == ">") return passage > operand;
    if (op == "<") return passage < operand;
    // The operand is never zero here, as parse refuses "% 0". "% 2" is due at passages 2, 4, 6.
    if (op == "%") return passage % operand == 0;
    // "==" and any other stored operator compare for equality.
    return passage == operand;
}

// ---- execution ---------------------------------------------------------------------

void Adapter::resumed() {
    // Called on every resume, so no held record or handle survives past a run.
    m_held.release();
    // Emptying the list makes every earlier variablesReference out of range, and onVariables then
    // answers "the game has run on since".
    m_handles.clear();
}

void Adapter::onContinue(const json& request, const json&) {
    // Continue needs only an attached game, not a stop, so it can be sent while running.
    if (!requireAttached(request)) return;
    const Result result = m_client->continueRun();
    if (!result.ok()) {
        fail(request, textOf(result));
        return;
    }
    // A later pause or step request sets its own reason again.
    m_nextReason = "breakpoint";
    resumed();
    respond(request, json{{"allThreadsContinued", true}});
}

void Adapter::onNext(const json& request, const json&) { step(request, true); }

void Adapter::onStepIn(const json& request, const json&) { step(request, false); }

// `next` stops at the next breakpoint of the same instance, `stepIn` at the next of any.
void Adapter::step(const json& request, bool sameInstance) {
    // A step starts from a held stop; without one there is nothing to step from.
    if (!requireStopped(request)) return;
    const Result result = m_client->makeStep(sameInstance);
    if (!result.ok()) {
        fail(request, textOf(result));
        return;
    }
    // The stop this step ends at is reported as "step" by onBreakpointHit.
    m_nextReason = "step";
    resumed();
    respond(request);
}

void Adapter::onPause(const json& request, const json&) {
    if (!requireAttached(request)) return;
    if (m_held.held()) {
        respond(request);  // already stopped: nothing to do
        return;
    }
    // No stopped event is sent here; a stop that follows is reported by onBreakpointHit with the
    // reason set below.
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
    // References are 1-based indexes into m_handles, since 0 means "nothing to expand". They stay
    // valid until resumed clears the list.
    m_handles.push_back(std::move(handle));
    return static_cast<long long>(m_handles.size());
}

void Adapter::onStackTrace(const json& request, const json& arguments) {
    if (!requireStopped(request)) return;
    // There is one frame per instance. Its id is the thread id, so onScopes and onEvaluate map it
    // back through instanceOfThread.
    const NuraClient::InstanceInfo* instance = instanceOfThread(arguments.get<StackTraceArguments>().threadId);
    json frames = json::array();
    if (instance) {
        // Only the held instance has a breakpoint to name; every other instance is shown as
        // waiting.
        const bool held = instance->id == m_held.instance();
        const std::string name = held ? m_model.breakpointName(m_held.record().breakpoint) + " (" + instance->name + ")"
                                      : instance->name + " (waiting)";
        frames.push_back(json{{"id", threadOf(instance->id)}, {"name", name}, {"line", 0}, {"column", 0}});
    }
    // An unknown thread gives an empty stack rather than a failure.
    respond(request, json{{"stackFrames", frames}, {"totalFrames", frames.size()}});
}

void Adapter::onScopes(const json& request, const json& arguments) {
    if (!requireStopped(request)) return;
    const NuraClient::InstanceInfo* instance = instanceOfThread(arguments.get<ScopesArguments>().frameId);
    if (!instance) {
        fail(request, "unknown frame", Error::UnknownReference);
        return;
    }
    json scopes = json::array();
    // The Variables and History scopes are offered for every instance; the record scope only for
    // the held one.
    Handle variables{Handle::Kind::Variables};
    variables.instance = instance->id;
    scopes.push_back(json{{"name", "Variables"},
                          {"presentationHint", "locals"},
                          {"variablesReference", addHandle(variables)},
                          {"expensive", false}});
    if (instance->id == m_held.instance()) {
        Handle record{Handle::Kind::Record};
        record.instance = instance->id;
        record.record = m_held.record();
        scopes.push_back(
            json{{"name", "Breakpoint record"}, {"variablesReference", addHandle(record)}, {"expensive", false}});
    }
    Handle history{Handle::Kind::History};
    history.instance = instance->id;
    // Marked expensive because the history is read from the game when the scope is opened, not
    // here.
    scopes.push_back(json{{"name", "History"}, {"variablesReference", addHandle(history)}, {"expensive", true}});
    respond(request, json{{"scopes", scopes}});
}

json Adapter::variableEntry(const std::string& name, std::uint32_t instance, const NuraClient::VariableInfo* info,
                            const NuraClient::Value& value) {
    json entry{{"name", name},
               {"value", NuraClient::formatValue(value)},
               {"type", typeName(value.tag)},
               {"variablesReference", 0}};
    // Arrays and vectors expand. The handle keeps the value read now, so listing the elements does
    // not ask the game again.
    const bool compound = NuraClient::isArrayTag(value.tag) || NuraClient::isVectorTag(value.tag);
    if (compound) {
        Handle elements{Handle::Kind::Elements};
        elements.instance = instance;
        // Keeping the variable id lets onSetVariable rewrite the whole variable; NoID, for values
        // from records, makes it refuse writes to those elements.
        elements.variable = info ? info->id : NuraClient::NoID;
        elements.value = value;
        entry["variablesReference"] = addHandle(elements);
        // The element count comes from the formatted elements, the same list onVariables shows.
        entry["indexedVariables"] = NuraClient::formatElements(value).size();
    }
    if (info) {
        entry["evaluateName"] = info->name;
        // A read-only variable is marked so the editor does not offer to edit it.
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
        // No variable info is passed, so recorded values get no evaluateName and their elements
        // stay unwritable; an unknown variable is named by its numeric id.
        json entry =
            variableEntry(info ? info->name : std::to_string(stored.variable), instance, nullptr, stored.value);
        // Set after variableEntry so every recorded value shows as read-only.
        entry["presentationHint"] = json{{"attributes", json::array({"readOnly"})}};
        out.push_back(entry);
    }
    return out;
}

void Adapter::onVariables(const json& request, const json& arguments) {
    if (!requireStopped(request)) return;
    const long long reference = arguments.get<VariablesArguments>().variablesReference;
    // References are checked against the current list; after a resume it is empty and every
    // reference fails here.
    if (reference < 1 || reference > static_cast<long long>(m_handles.size())) {
        fail(request, "unknown variables reference (the game has run on since)", Error::UnknownReference);
        return;
    }
    // Copied, not referenced, because the History case calls addHandle, and growing m_handles
    // would leave a reference dangling.
    const Handle handle = m_handles[static_cast<std::size_t>(reference - 1)];
    json variables = json::array();
    const NuraClient::InstanceInfo* instance = m_model.findInstance(handle.instance);
    switch (handle.kind) {
    case Handle::Kind::Variables: {
        const NuraClient::TypeInfo* type = instance ? m_model.typeOf(*instance) : nullptr;
        if (!type) break;
        for (const NuraClient::VariableInfo& info : type->variables) {
            NuraClient::Value value;
            // Each variable is read separately; one that fails still appears, with its error as
            // the value and its declared type.
            const Result result = m_client->getVariable(m_module, handle.instance, info.id, value);
            if (result.ok()) {
                variables.push_back(variableEntry(info.name, handle.instance, &info, value));
            } else {
                variables.push_back(json{{"name", info.name},
                                         {"value", "<" + textOf(result) + ">"},
                                         {"type", typeName(info.tag)},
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
            const std::string summary = summarize(record);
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
        // A compound that is not an array is a vector; its first three parts are named x, y, z,
        // and any further part by index.
        const bool vector = !NuraClient::isArrayTag(handle.value.tag);
        static const char* const axes[] = {"x", "y", "z"};
        const std::string elementType = typeName(NuraClient::partTag(handle.value.tag));
        for (std::size_t i = 0; i < elements.size(); ++i)
            variables.push_back(json{{"name", vector && i < 3 ? std::string(axes[i]) : "[" + std::to_string(i) + "]"},
                                     {"value", elements[i]},
                                     {"type", elementType},
                                     {"variablesReference", 0}});
        break;
    }
    }
    respond(request, json{{"variables", variables}});
}

void Adapter::onSetVariable(const json& request, const json& arguments) {
    if (!requireStopped(request)) return;
    const SetVariableArguments given = arguments.get<SetVariableArguments>();
    const long long reference = given.variablesReference;
    const std::string& name = given.name;
    const std::string& text = given.value;
    if (reference < 1 || reference > static_cast<long long>(m_handles.size())) {
        fail(request, "unknown variables reference (the game has run on since)", Error::UnknownReference);
        return;
    }
    // A reference, so a changed element value is stored back into the handle; nothing here adds
    // handles, so it stays valid.
    Handle& handle = m_handles[static_cast<std::size_t>(reference - 1)];
    const NuraClient::InstanceInfo* instance = m_model.findInstance(handle.instance);
    const NuraClient::TypeInfo* type = instance ? m_model.typeOf(*instance) : nullptr;
    const NuraClient::VariableInfo* info = nullptr;
    std::string whole = text;  // the text the whole variable is written with
    // Only the instance's live variables, or elements of one of them, can be written; records and
    // history cannot.
    if (type && handle.kind == Handle::Kind::Variables) {
        info = NuraClient::ModuleModel::findVariable(*type, name);
    } else if (type && handle.kind == Handle::Kind::Elements && handle.variable != NuraClient::NoID) {
        // One component or element: the whole value is written with that part changed.
        info = NuraClient::ModuleModel::findVariable(*type, handle.variable);
        std::vector<std::string> elements = NuraClient::formatElements(handle.value);
        // The element count stands for "no such element" until the name matches "[i]", or for the
        // first three, an axis.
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
        // The whole value is rebuilt from the formatted parts joined by ", ": a vector shown as 1,
        // 2, 3 with y set to 5 is written as "1, 5, 3".
        for (std::size_t i = 0; i < elements.size(); ++i) whole += (i ? ", " : "") + elements[i];
    } else {
        fail(request, "only the instance's variables can be changed (the record and history are what happened)");
        return;
    }
    if (!info) {
        fail(request, "no variable '" + name + "'");
        return;
    }
    // Every write goes through the text form, so the game parses the value as it would typed text.
    const Result result = m_client->setVariableText(m_module, handle.instance, info->id, whole);
    if (!result.ok()) {
        // A refused write gets its own error kind; any other failure is treated as a bad request.
        fail(request, textOf(result), result.status == Status::Refused ? Error::WriteRefused : Error::BadRequest);
        return;
    }
    NuraClient::Value value;
    // Read back so the editor shows the game's value, which may differ from the typed text.
    const Result read = m_client->getVariable(m_module, handle.instance, info->id, value);
    if (!read.ok()) {
        fail(request, "written, but cannot be read back: " + textOf(read));
        return;
    }
    if (handle.kind == Handle::Kind::Elements) {
        handle.value = value;
        const std::vector<std::string> elements = NuraClient::formatElements(value);
        // The typed text is the fallback if the name matches none of the re-read elements.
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

// Tries three readings in order: a plain variable name, then an addressed part such as
// "position.x", then a general expression. Only the first one fills out.variable and out.raw.
bool Adapter::evaluateOver(const NuraClient::InstanceInfo& instance, const std::string& expression, Evaluated& out,
                           std::string& error) {
    const NuraClient::TypeInfo* type = m_model.typeOf(instance);
    if (!type) {
        error = "the type of " + instance.name + " is not known";
        return false;
    }
    // A plain name keeps the raw value and variable info, so onEvaluate can expand it like the
    // variables view.
    if (const NuraClient::VariableInfo* info = NuraClient::ModuleModel::findVariable(*type, expression)) {
        const Result result = m_client->getVariable(m_module, instance.id, info->id, out.raw);
        if (!result.ok()) {
            error = textOf(result);
            return false;
        }
        out.variable = info;
        out.value = NuraClient::formatValue(out.raw);
        out.type = typeName(out.raw.tag);
        return true;
    }
    // A vector's component or an array's element ("position.x", "inventory[2]") is read as
    // `nura dbg get` reads it.
    NuraClient::VariableAddress address;
    std::string unread;
    // Taken only when the address has parts and its base variable exists; anything else goes on to
    // expression evaluation.
    if (NuraClient::parseVariableAddress(expression, address, unread) && !address.parts.empty() &&
        NuraClient::ModuleModel::findVariable(*type, address.variable)) {
        NuraClient::Value part;
        const Result result = NuraClient::readAddressed(*m_client, m_model, instance, expression, part);
        if (!result.ok()) {
            error = textOf(result);
            return false;
        }
        out.value = NuraClient::formatValue(part);
        out.type = typeName(part.tag);
        return true;
    }
    const std::uint32_t instanceID = instance.id;
    // Each variable the expression names is read from the game as the expression is evaluated,
    // through this callback.
    const NuraClient::Evaluation evaluation = NuraClient::evaluateText(
        *type, expression, [&](const NuraClient::VariableInfo& info, NuraClient::Value& value) {
            return m_client->getVariable(m_module, instanceID, info.id, value);
        });
    if (!evaluation.ok) {
        error = evaluation.error;
        return false;
    }
    out.value = evaluation.value;
    out.type = evaluation.datatype;
    return true;
}

void Adapter::onEvaluate(const json& request, const json& arguments) {
    // Evaluation needs only an attachment: with a frameId it reads a running instance; without one
    // it needs a held stop.
    if (!requireAttached(request)) return;
    const EvaluateArguments given = arguments.get<EvaluateArguments>();
    const std::string& expression = given.expression;
    // In the console, text starting with "." is a console command, not an expression.
    if (given.context == "repl" && !expression.empty() && expression[0] == '.') {
        std::string shown, error;
        if (!runConsoleCommand(expression, shown, error)) {
            fail(request, error, Error::Evaluation);
            return;
        }
        respond(request, json{{"result", shown}, {"variablesReference", 0}});
        return;
    }
    // The frame's instance, else the one that stopped.
    const NuraClient::InstanceInfo* instance = nullptr;
    // The frame id maps back to an instance the same way thread ids do.
    if (given.frameId) {
        instance = instanceOfThread(*given.frameId);
        if (!instance) {
            fail(request, "unknown frame " + std::to_string(*given.frameId), Error::UnknownReference);
            return;
        }
    } else if (m_held.held()) {
        instance = m_model.findInstance(m_held.instance());
    }
    if (!instance) {
        fail(request, "no instance to evaluate over: stop at a breakpoint or pick a thread", Error::Evaluation);
        return;
    }
    Evaluated evaluated;
    std::string error;
    if (!evaluateOver(*instance, expression, evaluated, error)) {
        fail(request, error, Error::Evaluation);
        return;
    }
    // A variable alone expands as in the variables view while the game is stopped.
    const json entry = evaluated.variable && m_held.held()
                           ? variableEntry(evaluated.variable->name, instance->id, evaluated.variable, evaluated.raw)
                           : json{{"value", evaluated.value}, {"type", evaluated.type}, {"variablesReference", 0}};
    respond(
        request,
        json{{"result", entry["value"]}, {"type", entry["type"]}, {"variablesReference", entry["variablesReference"]}});
}

}  // namespace nuradap
