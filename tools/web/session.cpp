// The inspector's requests, carried out through the client library. Names travel
// on the page's side (instances, variables, "Type.breakpoint"); values as the
// client library's text.
#include "web/session.h"

#include "client/commands.h"
#include "client/evaluator.h"
#include "client/session.h"
#include "web/gateway.h"

#include <memory>

#include <cstdlib>
#include <set>
#include <utility>

namespace nuraweb {

using NuraClient::NoID;
using NuraClient::Result;
using NuraClient::Status;

Json parseRequest(const std::string& text, std::string& refusal) {
    refusal.clear();
    // Checks one incoming text message in order (size, JSON syntax, object, "op" string) and
    // returns the parsed request. On any refusal it returns a null Json and puts a complete error
    // reply, ready to send, in `refusal`, so callers must test `refusal` and not the result.
    if (text.size() > MaxMessageBytes) {
        // The comparison is strict: a text of 65536 bytes passes and one of 65537 is refused.
        refusal = errorText("message of " + std::to_string(text.size()) + " bytes is over the limit of " +
                            std::to_string(MaxMessageBytes));
        return Json();
    }
    // The third argument turns off exceptions, so malformed text yields a discarded value instead
    // of throwing.
    Json request = Json::parse(text, nullptr, false);
    if (request.is_discarded()) {
        refusal = errorText("message is not JSON");
        return Json();
    }
    if (!request.is_object()) {
        refusal = errorText("message is not a JSON object");
        return Json();
    }
    // The id is taken before the "op" check so that even a request without an op gets a reply the
    // page can match to it; any JSON value serves as an id.
    const Json id = request.contains("id") ? request["id"] : Json();
    if (!request.contains("op") || !request["op"].is_string()) {
        refusal = errorText("message has no \"op\" string", id);
        return Json();
    }
    return request;
}

std::string errorText(const std::string& message, const Json& id) {
    Json reply = {{"ok", false}, {"error", message}};
    // A missing id, or one sent as JSON null, leaves the reply without "id".
    if (!id.is_null()) reply["id"] = id;
    return toText(reply);
}

// Compact output without ASCII escaping. Bytes that are not valid UTF-8 are replaced with U+FFFD
// instead of making dump throw, so any name from the game can be sent.
std::string toText(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Round-trips the text through toText and the parser. A valid string comes back unchanged, and one
// with invalid bytes comes back with U+FFFD where toText would put it; callers detect an altered
// name by comparing the two.
std::string validUtf8(const std::string& text) {
    // The same replacement as toText's, so that a name shown to the page and sent back
    // by it finds its object.
    return Json::parse(toText(Json(text))).get<std::string>();
}

namespace {

// A missing key and a value of another type both give the empty string, which callers such as
// connect and attach treat as not given.
std::string text(const Json& request, const char* key) {
    const auto found = request.find(key);
    return found != request.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a JSON true counts; a missing key, the string "true" or the number 1 all read as false.
bool flag(const Json& request, const char* key) {
    const auto found = request.find(key);
    return found != request.end() && found->is_boolean() && found->get<bool>();
}

// The translator's refusals end with "at column N": the page marks that column.
Json refusalWithColumn(const std::string& error) {
    // rfind takes the last "at column ", and atoi reads the digits after its ten characters:
    // "unexpected ')' at column 7" gives column 7, and text with no digits there gives 0.
    Json reply = {{"ok", false}, {"error", error}};
    const std::size_t at = error.rfind("at column ");
    if (at != std::string::npos) reply["column"] = std::atoi(error.c_str() + at + 10);
    return reply;
}

}  // namespace

// The timeout is kept for each client that connect makes. broadcast sends to every tab, and events
// takes GameEvents, the same type onEvent consumes.
Session::Session(int requestTimeoutMs, Broadcast broadcast, EventSink events)
    : m_timeout(requestTimeoutMs),
      m_broadcast(std::move(broadcast)),
      m_events(std::move(events)) {}

Session::~Session() {
    // A held game thread is let go before the client is dropped, so the game is not left stopped
    // by a gateway that is gone.
    if (m_client && m_held.held()) m_client->continueRun();
    // The event callback captures this, so it is removed before the client and the Session go.
    if (m_client) m_client->setEventCallback(nullptr);
    m_client.reset();
}

// Lists only the command table's entries that have a web name, with their usage and help, as one
// {"operations": [...]} text.
std::string operationsText() {
    Json operations = Json::array();
    for (const NuraClient::CommandInfo& c : NuraClient::commandTable())
        if (c.web) operations.push_back({{"name", c.web}, {"usage", c.webUsage}, {"help", c.webHelp}});
    return toText(Json{{"operations", operations}});
}

// Every reply gets "ok", the request's "id" when it had one, and "op". Handlers set "ok" only when
// they fail, and most return an empty object or their data on success.
Json Session::handle(const Json& request) {
    const std::string op = text(request, "op");
    Json reply;
    // The command table says which operations there are; each is carried out below.
    if (!NuraClient::findWebOperation(op))
        reply = {{"ok", false}, {"error", "unknown op '" + op + "' (" + NuraClient::webOperationList() + ")"}};
    else if (op == "hello")
        reply = state();
    else if (op == "connect")
        reply = connect(request);
    else if (op == "disconnect") {
        // Without a client the request still succeeds, with nothing to do. With one, lose
        // broadcasts gameLost and the new state to every tab.
        if (m_client) lose("disconnected");
        reply = Json::object();
    } else if (op == "attach")
        reply = attach(request);
    else if (op == "detach") {
        // attached writes the error into reply when there is no module or no client. On success
        // reply stays null until the end of handle.
        if (attached(reply)) {
            const Result result = m_client->detach(m_module);
            // The local attach state is cleared after success and after any failure except a lost
            // connection; failed has already written the error into reply either way. The
            // breakpoint switches, conditions and object breakpoints recorded by this session are
            // not cleared here.
            if (!failed(reply, result) || result.status != Status::ConnectionLost) {
                m_module = NoID;
                m_model = NuraClient::ModuleModel();
                m_filters.clear();
                m_held.release();
                broadcastState();
            }
        }
    } else if (op == "rows")
        reply = rows(request);
    else if (op == "instance")
        reply = instanceValues(request);
    else if (op == "set")
        reply = setValue(request);
    else if (op == "breakpoint")
        reply = setBreakpoint(request);
    else if (op == "condition")
        reply = setCondition(request);
    else if (op == "objectBreakpoint")
        reply = objectBreakpoint(request);
    else if (op == "breakAll" || op == "step" || op == "continue")
        reply = runControl(op, request);
    else if (op == "history")
        reply = history(request);
    else if (op == "call")
        reply = call(request);
    else
        reply = {{"ok", false}, {"error", "op '" + op + "' is not carried out by this gateway"}};
    // On a reply that is still null, operator[] turns it into an object, so an op that only
    // succeeded returns {"ok": true, ...}.
    if (!reply.contains("ok")) reply["ok"] = true;
    if (request.contains("id")) reply["id"] = request["id"];
    reply["op"] = op;
    return reply;
}

// ---- the shared state ---------------------------------------------------------

Json Session::modelJson() const {
    // Builds the model part of the state: each type with its variables, its breakpoints carrying
    // the on flag and condition this session last set (off and "" otherwise), and its instances;
    // then the functions.
    Json types = Json::array();
    for (const NuraClient::TypeInfo& type : m_model.types) {
        Json variables = Json::array();
        for (const NuraClient::VariableInfo& v : type.variables)
            variables.push_back({{"name", v.name}, {"type", NuraClient::tagName(v.tag)}, {"readOnly", v.readOnly}});
        Json breakpoints = Json::array();
        for (const NuraClient::BreakpointInfo& b : type.breakpoints) {
            const auto on = m_breakpointsOn.find(b.id);
            const auto condition = m_conditions.find(b.id);
            // Breakpoints are named "Type.breakpoint", the same text that breakpoint() looks up
            // when a request names one.
            breakpoints.push_back({{"name", type.name + "." + b.name},
                                   {"type", b.typeName},
                                   {"on", on != m_breakpointsOn.end() && on->second},
                                   {"condition", condition == m_conditions.end() ? "" : condition->second}});
        }
        Json instances = Json::array();
        // The instance list is scanned once per type, keeping the instances whose type id matches.
        for (const NuraClient::InstanceInfo& i : m_model.instances)
            if (i.type == type.id) {
                const auto object = m_objectBreakpoints.find(i.id);
                instances.push_back(
                    {{"name", i.name}, {"objectBreakpoint", object != m_objectBreakpoints.end() && object->second}});
            }
        types.push_back(
            {{"name", type.name}, {"variables", variables}, {"breakpoints", breakpoints}, {"instances", instances}});
    }
    Json functions = Json::array();
    for (const NuraClient::FunctionInfo& f : m_model.functions)
        functions.push_back({{"name", f.name}, {"scope", f.scope}, {"result", f.result}, {"arguments", f.arguments}});
    return {{"types", types}, {"functions", functions}};
}

// Builds the one state message every tab receives. "held" stays null unless a thread is held, and
// module, version, model and alteredNames fall back to "", 0, null and 0 while detached.
Json Session::state() const {
    Json held;
    if (m_held.held()) {
        Json values = Json::object();
        const NuraClient::BreakpointInfo* bp = m_model.findBreakpoint(m_held.hit().record.breakpoint);
        // Values whose variable is not in the model are left out; the rest are keyed by variable
        // name.
        for (const NuraClient::StoredValue& stored : m_held.hit().record.values) {
            const NuraClient::VariableInfo* v = m_model.findVariable(stored.variable);
            if (v) values[v->name] = NuraClient::formatValue(stored.value);
        }
        const NuraClient::InstanceInfo* inst = m_model.findInstance(m_held.hit().instance);
        // An instance missing from the model is shown by its number.
        held = {{"breakpoint", m_model.breakpointName(m_held.hit().record.breakpoint)},
                {"breakpointType", bp ? bp->typeName : std::string()},
                {"instance", inst ? inst->name : std::to_string(m_held.hit().instance)},
                {"gameTime", m_held.hit().record.gameTime},
                {"values", values}};
    }
    const bool isAttached = m_module != NoID;
    return {{"event", "state"},
            {"game", m_game},
            {"connected", m_client && m_client->isConnected()},
            {"module", isAttached ? m_model.name : std::string()},
            {"version", isAttached ? m_model.version : 0},
            {"attached", isAttached},
            {"model", isAttached ? modelJson() : Json()},
            {"alteredNames", isAttached ? m_alteredNames : 0},
            {"held", held}};
}

void Session::broadcastState() { m_broadcast(state()); }

// Replaces the whole model with the game's, then rewrites every name with validUtf8 so that names
// the page echoes back compare equal to the model's. m_alteredNames counts the names that changed:
// two instance names with invalid bytes give 2.
void Session::readModel() {
    m_client->model(m_module, m_model);
    // Lookups compare the page's names with the model's, so the names are made what
    // the page sees; the page says how many were altered.
    m_alteredNames = 0;
    const auto clean = [this](std::string& name) {
        std::string valid = validUtf8(name);
        if (valid == name) return;
        name = std::move(valid);
        ++m_alteredNames;
    };
    clean(m_model.name);
    for (NuraClient::BreakpointTypeInfo& t : m_model.breakpointTypes) clean(t.name);
    for (NuraClient::GroupInfo& g : m_model.groups) clean(g.name);
    for (NuraClient::TypeInfo& type : m_model.types) {
        clean(type.name);
        for (NuraClient::VariableInfo& v : type.variables) clean(v.name);
        for (NuraClient::BreakpointInfo& b : type.breakpoints) {
            clean(b.name);
            clean(b.typeName);
        }
    }
    for (NuraClient::InstanceInfo& i : m_model.instances) clean(i.name);
    for (NuraClient::FunctionInfo& f : m_model.functions) {
        clean(f.name);
        clean(f.result);
        for (std::string& a : f.arguments) clean(a);
    }
}

// Forgets the game entirely, including the switches, conditions and object breakpoints kept by
// this session, and tells every tab twice: first a gameLost event with the reason, then the state
// with connected false.
void Session::lose(const std::string& why) {
    // Bumping the counter first makes onEvent drop every event the old client queued before now,
    // since those events carry the old number.
    ++m_connection;
    if (m_client) m_client->setEventCallback(nullptr);
    m_client.reset();
    m_module = NoID;
    m_model = NuraClient::ModuleModel();
    m_filters.clear();
    m_breakpointsOn.clear();
    m_conditions.clear();
    m_objectBreakpoints.clear();
    m_held.release();
    m_broadcast({{"event", "gameLost"}, {"game", m_game}, {"text", why}});
    broadcastState();
}

void Session::onEvent(const GameEvent& incoming) {
    // Events tagged with an earlier connection, or arriving when there is no client, are ignored.
    if (incoming.connection != m_connection || !m_client) return;
    const NuraClient::Event& event = incoming.event;
    // This is the refresh queued in the default case below: one model read serves a whole burst.
    // Filters are dropped because they were compiled against the old model's types.
    if (incoming.refreshModel) {
        m_modelStale = false;
        if (m_module != NoID) readModel();
        m_filters.clear();
        broadcastState();
        return;
    }
    using Kind = NuraClient::Event::Kind;
    switch (event.kind) {
    // A disconnect without text gets a default reason.
    case Kind::Disconnected: lose(event.text.empty() ? "the game closed the connection" : event.text); return;
    case Kind::BreakpointHit:
        m_held.hold(event);
        broadcastState();
        return;
    case Kind::ModuleTakenOver:
    case Kind::ModuleDestroyed:
        // Only the module this session is attached to matters; events about other modules are
        // ignored.
        if (event.module != m_module) return;
        m_module = NoID;
        m_model = NuraClient::ModuleModel();
        m_filters.clear();
        m_held.release();
        if (event.kind == Kind::ModuleDestroyed) {
            m_broadcast({{"event", "detached"}, {"text", "the game destroyed the module"}});
        } else {
            // The names are the other client's own labels, in whatever bytes it chose.
            const std::string user = validUtf8(event.user), computer = validUtf8(event.name);
            // The altered check compares each name before and after validUtf8, so the note is
            // added only when a name really had invalid bytes.
            const bool altered = user != event.user || computer != event.name;
            m_broadcast({{"event", "detached"},
                         {"text", "taken over by " + user + " on " + computer +
                                      (altered ? " (names not UTF-8, shown with \uFFFD)" : "")}});
        }
        broadcastState();
        return;
    default:
        // Announcements come in bursts (an attach announces every instance): the model
        // is read again once, after the events queued so far.
        if (!m_modelStale) {
            // The flag stays set until the refresh is handled, so fifty announcements queued
            // before it still produce a single refresh.
            m_modelStale = true;
            GameEvent refresh;
            refresh.connection = m_connection;
            refresh.refreshModel = true;
            m_events(refresh);
        }
    }
}

// ---- helpers --------------------------------------------------------------------

bool Session::failed(Json& reply, const Result& result) const {
    // Leaves reply untouched on success, so callers can test and return in one step. The refusal
    // code is added only for Refused, and the error text falls back to the status name.
    if (result.ok()) return false;
    reply["ok"] = false;
    reply["status"] = NuraClient::statusName(result.status);
    if (result.status == Status::Refused) reply["code"] = result.code;
    reply["error"] = result.text.empty() ? std::string(NuraClient::statusName(result.status)) : result.text;
    return true;
}

// Requests that touch a module need both a module id and a live client; the error names the step
// that is missing.
bool Session::attached(Json& reply) {
    if (m_module != NoID && m_client) return true;
    reply = {{"ok", false},
             {"error", m_client ? "not attached to a module: attach first" : "not connected to a game: connect first"}};
    return false;
}

// Looks up the request's "instance" by the name the page shows. On a miss, reply holds the error
// and the caller returns it.
const NuraClient::InstanceInfo* Session::instance(const Json& request, Json& reply) const {
    const std::string name = text(request, "instance");
    const NuraClient::InstanceInfo* found = m_model.findInstance(name);
    if (!found) reply = {{"ok", false}, {"error", "no instance '" + name + "' in module " + m_model.name}};
    return found;
}

// Same as instance(), for the request's "breakpoint" name.
const NuraClient::BreakpointInfo* Session::breakpoint(const Json& request, Json& reply) const {
    const std::string name = text(request, "breakpoint");
    const NuraClient::BreakpointInfo* found = m_model.findBreakpoint(name);
    if (!found) reply = {{"ok", false}, {"error", "no breakpoint '" + name + "' in module " + m_model.name}};
    return found;
}

// Compiled filters are cached by type name and filter text joined with a newline, so repeated
// reads of the same view compile once.
NuraClient::CompiledText* Session::filter(const NuraClient::TypeInfo& type, const std::string& text,
                                          std::string& error) {
    constexpr std::size_t MostFilters = 16;
    const std::string key = type.name + '\n' + text;
    auto found = m_filters.find(key);
    if (found != m_filters.end()) return found->second.get();
    std::unique_ptr<NuraClient::CompiledText> compiled = NuraClient::CompiledText::compile(type, text, error);
    // A compile error caches nothing; error holds the translator's text.
    if (!compiled) return nullptr;
    // The cache is emptied whole once it holds 16 entries, before the 17th is added. Pointers
    // returned earlier become invalid then, and also whenever attach, detach, lose or a model
    // refresh clears the cache.
    if (m_filters.size() >= MostFilters) m_filters.clear();
    return m_filters.emplace(key, std::move(compiled)).first->second.get();
}

// ---- requests -------------------------------------------------------------------

Json Session::connect(const Json& request) {
    const std::string game = text(request, "game");
    if (game.empty()) return {{"ok", false}, {"error", "connect needs \"game\": \"HOST:PORT\""}};
    // An existing connection is lost first, so every tab hears gameLost before the new attempt.
    if (m_client) lose("connecting to " + game);
    m_game = game;
    m_client.reset(new NuraClient::Client);
    m_client->setTimeout(m_timeout);
    m_client->setAccessToken(m_token);
    // Captured after lose has bumped the counter, so this client's events carry the current
    // number.
    const unsigned int connection = m_connection;
    // The callback only tags the event with this connection's number and passes it to m_events; it
    // does no other work.
    m_client->setEventCallback([this, connection](const NuraClient::Event& event) {
        GameEvent tagged;
        tagged.connection = connection;
        tagged.event = event;
        m_events(tagged);
    });
    Json reply = Json::object();
    std::string address;
    const Result result = NuraClient::connectGame(*m_client, game, NuraClient::defaultComputerName(), "web", address);
    // The state names the game as it was reached ("4000" is 127.0.0.1:4000).
    if (!address.empty()) m_game = address;
    // A failed connect drops the client, and bumping the counter makes any event it already queued
    // stale.
    if (failed(reply, result)) {
        ++m_connection;
        m_client->setEventCallback(nullptr);
        m_client.reset();
    }
    // The state is broadcast either way, so tabs see the game named with connected true or false.
    broadcastState();
    return reply;
}

Json Session::attach(const Json& request) {
    Json reply = Json::object();
    if (!m_client) return {{"ok", false}, {"error", "not connected to a game: connect first"}};
    if (m_module != NoID) return {{"ok", false}, {"error", "attached to " + m_model.name + " already: detach first"}};
    const std::string module = text(request, "module");
    const auto version = request.find("version");
    // version must be a non-negative integer: 3 passes, while "3" and -1 are refused.
    if (module.empty() || version == request.end() || !version->is_number_unsigned())
        return {{"ok", false}, {"error", "attach needs \"module\" (a name) and \"version\" (a number)"}};
    std::uint32_t id = NoID;
    // force is false unless the request sends true.
    const Result result = m_client->attach(module, version->get<std::uint32_t>(), flag(request, "force"), id);
    if (failed(reply, result)) {
        // The page asks the person before it takes a module from another client.
        if (result.refused(NuraClient::AnswerCode::NotAttached)) reply["takeover"] = true;
        return reply;
    }
    // The module id must be set before readModel, which reads that module; filters from before are
    // dropped.
    m_module = id;
    readModel();
    m_filters.clear();
    broadcastState();
    return reply;
}

// Reads the variables of a type's instances, optionally keeping only the rows a filter holds true
// for, in at most two batched reads.
Json Session::rows(const Json& request) {
    Json reply;
    if (!attached(reply)) return reply;
    const NuraClient::TypeInfo* type = m_model.findType(text(request, "type"));
    if (!type) return {{"ok", false}, {"error", "no type '" + text(request, "type") + "' in module " + m_model.name}};
    std::vector<const NuraClient::InstanceInfo*> wanted;
    const auto names = request.find("instances");
    // Unknown names and instances of another type are skipped silently, and duplicates are kept.
    // Without the array, every instance of the type is taken in model order.
    if (names != request.end() && names->is_array()) {
        for (const Json& name : *names)
            if (name.is_string())
                if (const NuraClient::InstanceInfo* inst = m_model.findInstance(name.get<std::string>()))
                    if (inst->type == type->id) wanted.push_back(inst);
    } else {
        for (const NuraClient::InstanceInfo& inst : m_model.instances)
            if (inst.type == type->id) wanted.push_back(&inst);
    }
    // A filter is a condition over the instance's variables, as breakpoint conditions
    // are written; the gateway computes it on the values it reads.
    const std::string condition = text(request, "filter");
    NuraClient::CompiledText* compiled = nullptr;
    if (!condition.empty()) {
        std::string error;
        compiled = filter(*type, condition, error);
        if (!compiled) return refusalWithColumn(error);
        // A filter that compiles but is not Boolean, such as a number expression, is refused with
        // the same column handling.
        if (compiled->datatype() != "Boolean")
            return refusalWithColumn("the filter is " + compiled->datatype() + ", not a condition (true or false)");
    }
    // "variables" narrows what is read (the map wants two of them).
    std::set<std::string> only;
    const auto variables = request.find("variables");
    // Names that are not among the type's variables match nothing; an empty set means every
    // variable.
    if (variables != request.end() && variables->is_array())
        for (const Json& name : *variables)
            if (name.is_string()) only.insert(name.get<std::string>());
    // The values are read in batches (every filter input of every instance, then the
    // rest of the rows shown), and each is read once.
    std::vector<std::map<std::uint32_t, const NuraClient::Client::VariableRead*>> known(wanted.size());
    std::vector<NuraClient::Client::VariableRead> filterReads;
    if (compiled) {
        for (const NuraClient::InstanceInfo* inst : wanted)
            for (const NuraClient::VariableInfo& v : compiled->variables()) filterReads.push_back({inst->id, v.id});
        if (failed(reply, m_client->getVariables(m_module, filterReads))) return reply;
        for (std::size_t i = 0; i < filterReads.size(); ++i)
            known[i / compiled->variables().size()][filterReads[i].variable] = &filterReads[i];
    }
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (compiled) {
            const auto read = [&](const NuraClient::VariableInfo& v, NuraClient::Value& value) {
                // at() cannot miss here, since every filter variable was read for every wanted
                // instance.
                const NuraClient::Client::VariableRead& got = *known[i].at(v.id);
                value = got.value;
                return got.result;
            };
            const NuraClient::Evaluation match = compiled->evaluate(read);
            // An evaluation error fails the whole request, not just that row.
            if (!match.ok) return refusalWithColumn(match.error);
            // The value is compared as text, so only an evaluation to true keeps the row.
            if (match.value != "true") continue;
        }
        shown.push_back(i);
    }
    auto isShown = [&](const NuraClient::VariableInfo& v) { return only.empty() || only.count(v.name) != 0; };
    std::vector<NuraClient::Client::VariableRead> rowReads;
    std::vector<std::size_t> owners;  // the index in `wanted` of each of rowReads
    for (std::size_t i : shown)
        for (const NuraClient::VariableInfo& v : type->variables)
            if (isShown(v) && known[i].count(v.id) == 0) {
                rowReads.push_back({wanted[i]->id, v.id});
                owners.push_back(i);
            }
    if (failed(reply, m_client->getVariables(m_module, rowReads))) return reply;
    // Pointers into rowReads are taken only after the vector has stopped growing, as with
    // filterReads above.
    for (std::size_t r = 0; r < rowReads.size(); ++r) known[owners[r]][rowReads[r].variable] = &rowReads[r];
    Json out = Json::array();
    for (std::size_t i : shown) {
        Json values = Json::object();
        for (const NuraClient::VariableInfo& v : type->variables) {
            if (!isShown(v)) continue;
            // Every shown variable of a shown row is in known, from one batch or the other.
            const NuraClient::Client::VariableRead& read = *known[i].at(v.id);
            if (read.result.ok()) values[v.name] = NuraClient::formatValue(read.value);  // else not registered by it
        }
        out.push_back({{"instance", wanted[i]->name}, {"values", values}});
    }
    return {{"type", type->name}, {"rows", out}};
}

// Reads every declared variable of one instance in one batch. The reads follow the declared order,
// so index i pairs each read with its variable.
Json Session::instanceValues(const Json& request) {
    Json reply;
    if (!attached(reply)) return reply;
    const NuraClient::InstanceInfo* inst = instance(request, reply);
    if (!inst) return reply;
    // An instance whose type is unknown gives no variables and an empty type name.
    const NuraClient::TypeInfo* type = m_model.typeOf(*inst);
    const std::vector<NuraClient::VariableInfo> none;
    const std::vector<NuraClient::VariableInfo>& declared = type ? type->variables : none;
    std::vector<NuraClient::Client::VariableRead> reads;
    for (const NuraClient::VariableInfo& v : declared) reads.push_back({inst->id, v.id});
    if (failed(reply, m_client->getVariables(m_module, reads))) return reply;
    Json variables = Json::array();
    for (std::size_t i = 0; i < declared.size(); ++i) {
        const NuraClient::VariableInfo& v = declared[i];
        Json entry = {{"name", v.name}, {"type", NuraClient::tagName(v.tag)}, {"readOnly", v.readOnly}};
        // Strings and arrays change size when written, so the host takes them only while held.
        entry["whileHeld"] =
            NuraClient::isArrayTag(v.tag) || v.tag == NuraClient::Tag::BString || v.tag == NuraClient::Tag::WString;
        // A failed read of one variable goes into that entry's "error" instead of failing the
        // request.
        if (reads[i].result.ok())
            entry["value"] = NuraClient::formatValue(reads[i].value);
        else
            entry["error"] = reads[i].result.text;
        variables.push_back(entry);
    }
    return {{"instance", inst->name}, {"type", type ? type->name : std::string()}, {"variables", variables}};
}

Json Session::setValue(const Json& request) {
    Json reply;
    if (!attached(reply)) return reply;
    const NuraClient::InstanceInfo* inst = instance(request, reply);
    if (!inst) return reply;
    const NuraClient::TypeInfo* type = m_model.typeOf(*inst);
    const std::string name = text(request, "variable");
    const NuraClient::VariableInfo* var = type ? NuraClient::ModuleModel::findVariable(*type, name) : nullptr;
    if (!var) return {{"ok", false}, {"error", "no variable '" + name + "' in " + inst->name}};
    reply = Json::object();
    // A missing "value" is sent as empty text.
    const Result result = m_client->setVariableText(m_module, inst->id, var->id, text(request, "value"));
    if (failed(reply, result)) {
        // The reason depends on the variable and on whether a thread is held, and is appended to
        // the error in parentheses.
        const std::string reason = NuraClient::writeRefusalReason(result, *var, m_held.held());
        if (!reason.empty()) reply["error"] = reply["error"].get<std::string>() + " (" + reason + ")";
        return reply;
    }
    // The other tabs show the new value at once rather than at their next refresh.
    m_broadcast({{"event", "changed"}, {"instance", inst->name}, {"variable", var->name}});
    return reply;
}

Json Session::setBreakpoint(const Json& request) {
    Json reply;
    if (!attached(reply)) return reply;
    const NuraClient::BreakpointInfo* bp = breakpoint(request, reply);
    if (!bp) return reply;
    reply = Json::object();
    // A missing "on" means off.
    const bool on = flag(request, "on");
    const Result result = m_client->setBreakpoint(m_module, bp->id, on);
    // SameValue is checked first, so failed is never called for it and the reply stays clean; the
    // switch is then recorded and broadcast as if it had been set.
    if (!result.refused(NuraClient::AnswerCode::SameValue) && failed(reply, result)) return reply;
    // modelJson reports the on flag from this map, not from the game's model.
    m_breakpointsOn[bp->id] = on;
    broadcastState();
    return reply;
}

Json Session::setCondition(const Json& request) {
    Json reply;
    if (!attached(reply)) return reply;
    const NuraClient::BreakpointInfo* bp = breakpoint(request, reply);
    if (!bp) return reply;
    reply = Json::object();
    // An empty condition skips translation and sends empty XML; the type is needed only to
    // translate.
    const std::string condition = text(request, "condition");
    const NuraClient::TypeInfo* type = m_model.findType(bp->objectType);
    std::string xml, error;
    if (!condition.empty()) {
        if (!type) return {{"ok", false}, {"error", "the breakpoint's object type is unknown"}};
        if (!NuraClient::translateCondition(*type, condition, xml, error)) {
            return refusalWithColumn(error);
        }
    }
    if (failed(reply, m_client->setBreakpointConditionXml(m_module, bp->id, xml))) return reply;
    // The typed text is kept, not the XML, so tabs show the condition as it was written.
    m_conditions[bp->id] = condition;
    broadcastState();
    return reply;
}

Json Session::objectBreakpoint(const Json& request) {
    Json reply;
    if (!attached(reply)) return reply;
    const NuraClient::InstanceInfo* inst = instance(request, reply);
    if (!inst) return reply;
    reply = Json::object();
    const bool on = flag(request, "on");
    const Result result = m_client->setBreakpointObjectInstance(m_module, inst->id, on);
    // Same SameValue handling as setBreakpoint, keyed by instance id.
    if (!result.refused(NuraClient::AnswerCode::SameValue) && failed(reply, result)) return reply;
    m_objectBreakpoints[inst->id] = on;
    broadcastState();
    return reply;
}

Json Session::runControl(const std::string& op, const Json& request) {
    Json reply;
    if (!attached(reply)) return reply;
    reply = Json::object();
    Result result;
    // breakAll needs no held thread; step and continue need one.
    if (op == "breakAll") {
        result = m_client->breakAll();
    } else if (!m_held.held()) {
        return {{"ok", false}, {"error", "no thread is held"}};
    } else if (op == "step") {
        result = m_client->makeStep(flag(request, "sameInstance"));
    } else {
        result = m_client->continueRun();
    }
    if (failed(reply, result)) return reply;
    // After step or continue the hold is released at once. breakAll leaves it alone, because a
    // hold begins only when a BreakpointHit event reaches onEvent.
    if (op != "breakAll") {
        m_held.release();
        broadcastState();
    }
    return reply;
}

Json Session::history(const Json& request) {
    Json reply;
    if (!attached(reply)) return reply;
    const NuraClient::InstanceInfo* inst = instance(request, reply);
    if (!inst) return reply;
    NuraClient::History got;
    reply = Json::object();
    if (failed(reply, m_client->getHistory(m_module, inst->id, got))) return reply;
    Json records = Json::array();
    for (const NuraClient::HistoryRecord& record : got.records) {
        Json values = Json::object();
        // Values of unknown variables are skipped, as in state.
        for (const NuraClient::StoredValue& stored : record.values)
            if (const NuraClient::VariableInfo* v = m_model.findVariable(stored.variable))
                values[v->name] = NuraClient::formatValue(stored.value);
        records.push_back({{"gameTime", record.gameTime},
                           {"breakpoint", m_model.breakpointName(record.breakpoint)},
                           {"values", values}});
    }
    // The history's own gameTime is sent alongside each record's.
    return {{"instance", inst->name}, {"gameTime", got.gameTime}, {"records", records}};
}

Json Session::call(const Json& request) {
    Json reply;
    if (!attached(reply)) return reply;
    std::vector<std::string> arguments;
    const auto given = request.find("arguments");
    if (given != request.end() && given->is_array())
        for (const Json& a : *given) arguments.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    NuraClient::CallResult result;
    reply = Json::object();
    // The function is looked up by name against the model; a failure fills the reply through
    // failed.
    if (failed(reply, NuraClient::callFunction(*m_client, &m_model, text(request, "function"), arguments, result)))
        return reply;
    reply["function"] = result.function;
    // "result" is set only when the call returned a value.
    if (result.hasValue) reply["result"] = NuraClient::formatValue(result.value);
    return reply;
}

}  // namespace nuraweb
