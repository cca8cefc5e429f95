/*
 * Carries out the debugger's commands over one client connection. Session forwards each call to
 * Impl, which owns the Client. run splits a line, first reports the events gathered since the last
 * command, then dispatches by verb to a handler. Each handler checks the command's form, resolves
 * names against the attached module's model, calls the client and answers with exactly one line of
 * text or one JSON object. Impl's shared state is the attached module id, the thread held at the
 * last hit, the break-all flag, the watch lists and the lent streams. It also keeps an exit status
 * that only ever rises from 0 to 1 to 2. connect must succeed before commands are run.
 */
#include "session.h"

#include "streams.h"
#include "text.h"

#include "client/client.h"
#include "client/commands.h"
#include "client/session.h"
#include "client/system.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace nuradbg {

// Set from outside on Ctrl-C or on an interrupt request; waits here poll it, and at the prompt
// each command clears it first.
std::atomic<bool> g_interrupted{false};

namespace {

using NuraClient::Client;
using NuraClient::CommandInfo;
using NuraClient::commandList;
using NuraClient::Event;
using NuraClient::findCommand;
using NuraClient::instanceName;
using NuraClient::ModuleModel;
using NuraClient::Result;
using NuraClient::Status;
using NuraClient::Value;

// Means no module is attached; attach sets a real id and forgetModule resets it.
constexpr std::uint32_t NoModule = NuraClient::NoID;

// How long step and continue wait for the next stop before they answer.
constexpr int NextStopWaitMs = 500;

}  // namespace

class Session::Impl {
public:
    Impl(bool json, bool interactive) : m_json(json), m_interactive(interactive) {}

    void setAccessToken(const std::string& token) { m_client.setAccessToken(token); }

    // `address` receives the address connectGame reports as used. The returned code becomes the
    // exit status: 1 for a refusal, 2 for any other failure.
    int connect(const std::string& given, const std::string& name, const std::string& user) {
        std::string address = given;
        const Result result = NuraClient::connectGame(m_client, given, name, user, address);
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
        // Blank lines and lines whose first word starts with '#' are skipped before events are
        // reported or the interrupt flag is cleared.
        if (line.words.empty() || line.words[0][0] == '#') return true;
        // At the prompt an earlier Ctrl-C must not cut short the next command; in a script the
        // flag is kept so the script ends.
        if (m_interactive) g_interrupted = false;
        const CommandInfo* command = findCommand(line.words[0]);
        // An unknown word stands in as the verb so that the failure's JSON still names what was
        // typed.
        const std::string verb = command ? command->name : line.words[0];
        // What happened since the last command is said before its answer; `wait`
        // answers with a stop itself.
        report(verb != "wait");
        Json j = {{"command", verb}, {"ok", true}};
        // quit answers "bye" and ends the session without dispatching anything.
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
        // A connection lost during any command ends the session with exit status 2, whatever the
        // command answered.
        if (!m_client.isConnected()) {
            m_status = 2;
            return false;
        }
        return true;
    }

    // Ends a script after an interruption: says so unless the command it cut short
    // did, and lets the module go.
    void detachForExit() {
        // If the command that was cut short already printed "interrupted", no second line is
        // printed.
        if (!m_saidInterrupted) {
            Json j = {{"event", "Interrupted"}};
            print(j, "interrupted");
        }
        // The detach result is not checked; the module is forgotten either way.
        if (m_module == NoModule) return;
        m_client.detach(m_module);
        m_module = NoModule;
    }

    int status() const { return m_status; }

    // Gives up the answer the running command waits for (on Ctrl-C).
    void abandonRequest() { m_client.abandonRequest(); }

    // For the prompt: whether something happened that must be shown now, and showing it.
    bool hasNews() {
        // Draining the client's queue first makes events that have not yet been moved to
        // m_incoming count as news.
        gather();
        return !m_incoming.empty() || m_streams.news(m_client);
    }
    void showNews() { report(true); }

    // Tab completion: the candidates for the word that ends `before`.
    std::vector<std::string> completions(const std::string& before) {
        ModuleModel model;
        // The model is fetched anew for each completion; when detached, or when the client has no
        // model, only command names and help are offered.
        const bool attached = m_module != NoModule && m_client.model(m_module, model);
        return completionsFor(before, attached ? &model : nullptr);
    }

private:
    // `n` counts the verb as well, so "get agent1 hp" has n == 3.
    void dispatch(const std::string& verb, const Line& line, Json& j) {
        const auto& w = line.words;
        const std::size_t n = w.size();
        // Checks the form, then runs the command.
        auto run = [&](bool ok, const std::function<void()>& action) {
            // A bad form prints the usage line and skips the action.
            if (usage(ok, verb, j)) action();
        };
        // For break, break-instance, break-all and watch an omitted on/off means on, and wait
        // without a duration waits 10s.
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

    // Only the exact words "on" and "off" pass; any other word fails the form check.
    static bool onOff(const std::string& word) { return word == "on" || word == "off"; }

    // `note` is appended after the usage form, for example " (VERSION a number)".
    bool usage(bool ok, const std::string& verb, Json& j, const std::string& note = std::string()) {
        const CommandInfo* command = findCommand(verb);
        if (!ok) failed(j, std::string("usage: ") + (command ? command->form : verb.c_str()) + note, Status::Invalid);
        return ok;
    }

    // ---- output -----------------------------------------------------------------

    void print(const Json& j, const std::string& text) {
        // JSON goes out on a single line with non-ASCII kept; invalid UTF-8 is replaced instead of
        // making dump throw. Text goes through terminalText before printing.
        if (m_json)
            std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        else
            std::printf("%s\n", NuraClient::terminalText(text).c_str());
        // Flushing after each answer lets a program reading through a pipe see each answer as soon
        // as it is printed.
        std::fflush(stdout);
    }

    // ok is forced to true here even if a handler set it otherwise earlier.
    void answer(Json& j, const std::string& text) {
        j["ok"] = true;
        print(j, text);
    }

    // A refusal or a local failure: the server's (or the client's) text, and what
    // the client knows of the reason after it.
    void failed(Json& j, const std::string& text, Status status, int code = 0, const std::string& reason = "") {
        // code is included only for server refusals.
        j["ok"] = false;
        j["status"] = NuraClient::statusName(status);
        if (status == Status::Refused) j["code"] = code;
        j["error"] = text;
        if (!reason.empty()) j["reason"] = reason;
        std::string line = "error: " + text;
        // A refusal shows as "refused (code 3): text"; connection loss and timeouts get their own
        // prefixes.
        if (status == Status::Refused) line = "refused (code " + std::to_string(code) + "): " + text;
        if (status == Status::ConnectionLost) line = "connection lost: " + text;
        if (status == Status::Timeout) line = "timeout: " + text;
        if (!reason.empty()) line += " (" + reason + ")";
        print(j, line);
        // Connection loss always sets 2, and any other failure sets 1 only while the status is
        // still 0, so a 2 is never lowered.
        if (status == Status::ConnectionLost)
            m_status = 2;
        else if (m_status == 0)
            m_status = 1;
    }

    // A timeout while Ctrl-C is pending counts as an interruption, which leaves m_status alone.
    // The result is always false so that handlers can simply return it.
    bool answerFailure(Json& j, const Result& result, const std::string& reason = "") {
        if (g_interrupted && result.status == Status::Timeout) return interrupted(j);
        failed(j, result.text, result.status, result.code, reason);
        return false;
    }

    // A command cut short by Ctrl-C. At the prompt that is no failure of the session.
    bool interrupted(Json& j) {
        // m_status is not touched, so an interrupted command at the prompt does not change the
        // exit status.
        j["ok"] = false;
        j["status"] = "interrupted";
        j["error"] = "interrupted";
        print(j, "interrupted");
        m_saidInterrupted = true;
        return false;
    }

    // ---- names ------------------------------------------------------------------

    bool current(ModuleModel& model, Json& j) {
        // Every command takes its own copy of the model; this fails when nothing is attached or
        // the client no longer has the module.
        if (m_module == NoModule || !m_client.model(m_module, model)) {
            failed(j, "not attached to a module (attach MODULE VERSION first)", Status::Invalid);
            return false;
        }
        return true;
    }

    const NuraClient::InstanceInfo* instance(const ModuleModel& model, const std::string& word, Json& j) {
        // Names may be quoted; unquote strips the quotes before the lookup.
        const std::string name = unquote(word);
        const NuraClient::InstanceInfo* found = model.findInstance(name);
        if (!found) failed(j, "no instance '" + name + "' in module " + model.name, Status::Invalid);
        return found;
    }

    const NuraClient::VariableInfo* variable(const ModuleModel& model, const NuraClient::InstanceInfo& inst,
                                             const std::string& word, Json& j) {
        const std::string name = unquote(word);
        // When the instance's type is unknown, the message reads "the type of NAME".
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
        // The name has the form TYPE.BREAKPOINT, as the failure text says.
        const NuraClient::BreakpointInfo* found = model.findBreakpoint(name);
        if (!found) failed(j, "no breakpoint '" + name + "' (name it TYPE.BREAKPOINT)", Status::Invalid);
        return found;
    }

    // "hp=9 distance=4 state=3" and the JSON object of the same values.
    std::string recordValues(const ModuleModel& model, const NuraClient::HistoryRecord& record, Json& values) {
        std::string text;
        values = Json::object();
        for (const NuraClient::StoredValue& stored : record.values) {
            const std::string name = NuraClient::variableName(model, stored.variable);
            text += (text.empty() ? "" : " ") + name + "=" + NuraClient::formatValue(stored.value);
            values[name] = valueJson(stored.value);
        }
        return text;
    }

    // ---- what happens while commands wait ------------------------------------------

    // Moves the client's queued events to m_incoming.
    void gather() {
        // A zero timeout makes this take only what is already queued, so it never blocks.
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
                m_held.hold(event);
                m_heldShown = false;
                if (hits) showHeld(nullptr);
            } else {
                notice(event);
            }
        }
        // Stream progress is printed after the events, on every report.
        showStreams();
    }

    // The held stop as a hit line (an event, or the answer `j` of a command), then
    // the variables watched on its instance.
    void showHeld(Json* j) {
        // The model is taken for the hit's module, which may differ from the attached one; the
        // result of model() is not checked.
        ModuleModel model;
        m_client.model(m_held.hit().module, model);
        const std::string inst = instanceName(model, m_held.hit().instance);
        const std::string breakpointName = model.breakpointName(m_held.hit().record.breakpoint);
        Json values;
        const std::string shown = recordValues(model, m_held.hit().record, values);
        Json hit = {{"breakpoint", breakpointName},
                    {"instance", inst},
                    {"gameTime", m_held.hit().record.gameTime},
                    {"values", values}};
        const std::string text = "hit " + breakpointName + " on " + inst + " at game time " +
                                 std::to_string(m_held.hit().record.gameTime) + (shown.empty() ? "" : ": " + shown);
        // Marked as shown before printing, so a later wait reports alreadyHeld for this hit.
        m_heldShown = true;
        if (j) {
            // The hit's fields are merged into the command's own answer, so wait, step and
            // continue answer with the stop itself.
            for (auto it = hit.begin(); it != hit.end(); ++it) (*j)[it.key()] = it.value();
            answer(*j, text);
        } else {
            Json event = {{"event", "BreakpointHit"}};
            for (auto it = hit.begin(); it != hit.end(); ++it) event[it.key()] = it.value();
            print(event, text);
        }
        // Watched values follow the hit line.
        showWatches(model, m_held.hit().instance);
    }

    void showWatches(const ModuleModel& model, std::uint32_t instanceID) {
        auto found = m_watches.find(instanceID);
        // Watch lists hold ids of the attached module, so nothing is shown for a hit in another
        // module.
        if (found == m_watches.end() || found->second.empty() || m_held.hit().module != m_module) return;
        const std::string inst = instanceName(model, instanceID);
        Json j = {{"event", "Watch"}, {"instance", inst}};
        Json values = Json::object();
        std::string text = "watch " + inst + ":";
        for (std::uint32_t id : found->second) {
            const NuraClient::VariableInfo* info = model.findVariable(id);
            const std::string name = info ? info->name : "#" + std::to_string(id);
            Value value;
            // Each watched variable is read now with its own request; a failed read shows "?" and
            // a null value.
            const Result result = m_client.getVariable(m_module, instanceID, id, value);
            values[name] = result.ok() ? valueJson(value) : Json(nullptr);
            text += " " + name + "=" + (result.ok() ? NuraClient::formatValue(value) : "?");
        }
        j["values"] = values;
        print(j, text);
    }

    // Only takeover, destruction and disconnection are printed; breakpoint hits never reach here,
    // and other kinds are dropped.
    void notice(const Event& event) {
        if (event.kind != Event::Kind::ModuleTakenOver && event.kind != Event::Kind::ModuleDestroyed &&
            event.kind != Event::Kind::Disconnected)
            return;
        // A disconnect drops the module whatever its id; the other two kinds drop it only when it
        // is the attached one.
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
        // Clearing everything together keeps a stale held thread, break-all flag or watch list
        // from carrying over to the next attach.
        m_module = NoModule;
        m_held.release();
        m_breakAll = false;
        m_watches.clear();
    }

    // Progress of the streams lent, at most once a second each, and their end.
    void showStreams() {
        for (const LentStreams::Progress& p : m_streams.take(m_client)) {
            Json j = {{"event", "StreamProgress"}, {"name", p.name}, {"served", p.served}, {"length", p.length}};
            // A stream whose served count equals its length is marked "(all of it)".
            print(j, "stream " + p.name + ": " + std::to_string(p.served) + " of " + std::to_string(p.length) +
                         " bytes served" + (p.served == p.length ? " (all of it)" : ""));
        }
    }

    // Waits up to `ms` for a stop while reporting everything else; false when
    // none came (the connection ended, the time passed, Ctrl-C).
    bool awaitStop(long ms) {
        // Hits are not printed here (report(false)) so that the caller can answer with the stop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            report(false);
            // A thread already held makes this return true at once without waiting, which is why
            // wait reports alreadyHeld.
            if (m_held.held() || !m_client.isConnected() || g_interrupted) return m_held.held();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return false;
            Event event;
            // Each block waits at most 100ms, so Ctrl-C and the deadline are noticed quickly:
            // 250ms is waited as 100, 100 and 50. An event that arrives is handled by report on
            // the next turn.
            if (m_client.nextEvent(event, static_cast<int>(left < 100 ? left : 100))) m_incoming.push_back(event);
        }
    }
    // ---- commands -----------------------------------------------------------------

    bool attach(const std::vector<std::string>& w, Json& j) {
        // A fourth word is allowed only as "force".
        if (w.size() == 4 && w[3] != "force") return usage(false, "attach", j);
        char* end = nullptr;
        const unsigned long version = std::strtoul(w[2].c_str(), &end, 10);
        // strtoul would accept "-1" and wrap it, so a leading minus is refused, along with an
        // empty word, trailing characters and values above 32 bits.
        if (*end || w[2].empty() || w[2][0] == '-' || version > 0xFFFFFFFFul)
            return usage(false, "attach", j, " (VERSION a number)");
        std::uint32_t id = 0;
        const Result result = m_client.attach(w[1], static_cast<std::uint32_t>(version), w.size() == 4, id);
        j["module"] = w[1];
        j["version"] = version;
        // A NotAttached refusal gets a hint naming the forcing form of the same command.
        if (result.refused(NuraClient::AnswerCode::NotAttached))
            return answerFailure(
                j, result, "another client holds the module; attach " + w[1] + " " + w[2] + " force takes it over");
        if (!result.ok()) return answerFailure(j, result);
        // Forgetting before the new id is set drops the held thread and the watches of the
        // previous module.
        forgetModule();
        m_module = id;
        ModuleModel model;
        // When the model cannot be read, the counts below report 0.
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

    bool tree(Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        std::string text;
        describeModule(model, j, text);
        answer(j, text);
        return true;
    }

    // The values of one instance's registered variables; false with the failure answered.
    bool readAll(const ModuleModel& model, const NuraClient::InstanceInfo& inst, Json& values,
                 std::vector<std::pair<std::string, std::string>>& shown, Json& j) {
        // An unknown type gives an empty loop, so the call succeeds with no values.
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
            // A word that is an instance name is taken as the instance even when a type has the
            // same name; a type expands to all of its instances in model order.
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
        // A single word that yields a single instance gets the one-line form, even when the word
        // was a type with just one instance.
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
        // Columns are the union of the variables read, in first-seen order. An instance lacking a
        // column shows "-" there: agent1 with hp and dog1 with bark give columns hp and bark, and
        // dog1's hp cell is "-".
        std::vector<std::vector<std::pair<std::string, std::string>>> rows;
        Json instances = Json::array();
        for (const NuraClient::InstanceInfo* inst : chosen) {
            Json values;
            rows.emplace_back();
            // A failed read of any instance ends the whole command with that failure, and no table
            // is printed.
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
        // A type with no instances leaves `chosen` empty, which answers "no instances".
        answer(j, chosen.empty() ? "no instances" : table(cells));
        return true;
    }

    // What `get` and `set` address: an instance, its variable and a part of it.
    struct Target {
        // instance and variable point into this model, so they are valid only while this Target
        // lives.
        ModuleModel model;
        const NuraClient::InstanceInfo* instance = nullptr;
        const NuraClient::VariableInfo* variable = nullptr;
        NuraClient::VariableAddress address;
    };

    bool addressed(const std::string& instanceWord, const std::string& addressWord, Target& t, Json& j) {
        if (!current(t.model, j)) return false;
        std::string error;
        // The address is parsed before the instance lookup; its `variable` part names the
        // variable, and `parts` lead into the variable's value.
        if (!NuraClient::parseVariableAddress(unquote(addressWord), t.address, error)) {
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
    bool walk(const Value& value, const NuraClient::VariableAddress& address, std::vector<Value>& chain, Json& j) {
        std::string error;
        // On success chain.size() is parts.size() + 1.
        if (NuraClient::walkParts(value, address, chain, error)) return true;
        failed(j, error, Status::Invalid);
        return false;
    }

    bool get(const std::string& instanceName, const std::string& variableName, Json& j) {
        Target t;
        if (!addressed(instanceName, variableName, t, j)) return false;
        const NuraClient::InstanceInfo* inst = t.instance;
        const NuraClient::VariableInfo* var = t.variable;
        const NuraClient::VariableAddress& address = t.address;
        Value value;
        // The whole variable is always read; a part is then taken from it locally.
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
        const NuraClient::VariableAddress& address = t.address;
        Value value;
        std::string error;
        if (address.parts.empty()) {
            // Without parts, the text is parsed against the variable's declared tag.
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
            // The new text is parsed against the tag of the part it replaces, overwriting that
            // last element of the chain.
            if (!NuraClient::parseValue(chain.back().tag, text, chain.back(), error)) {
                failed(j, address.text + " is " + NuraClient::tagName(chain.back().tag) + ": " + error,
                       Status::Invalid);
                return false;
            }
            // Changes are folded back from the deepest part upward. For "pos.x", chain holds [pos,
            // x]; with i = 1, x is written into pos, and pos becomes the value sent.
            for (std::size_t i = address.parts.size(); i > 0; --i)
                if (!NuraClient::replacePart(chain[i - 1], address.parts[i - 1], chain[i], error)) {
                    failed(j, address.text + ": " + error, Status::Invalid);
                    return false;
                }
            value = chain[0];
        }
        const Result result = m_client.setVariable(m_module, inst->id, var->id, value);
        if (!result.ok()) {
            // writeRefusalReason is told whether a thread is held, for its account of the refusal.
            return answerFailure(j, result, NuraClient::writeRefusalReason(result, *var, m_held.held()));
        }
        j["value"] = valueJson(value);
        answer(j, inst->name + "." + var->name + " = " + NuraClient::formatValue(value) + " (set)");
        return true;
    }

    // "; agent0 is still held at Agent.think (continue or step lets it go)" while a thread is held.
    std::string stillHeld(Json& j) {
        // Returns nothing when no thread is held; otherwise it also sets j["held"].
        if (!m_held.held()) return std::string();
        ModuleModel model;
        m_client.model(m_held.module(), model);
        const std::string where = m_held.where(model);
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
        // The held note is added only when switching off, where the held thread may otherwise look
        // released.
        answer(j, "breakpoint " + model.breakpointName(bp->id) + (on ? " on" : " off" + stillHeld(j)));
        return true;
    }

    bool condition(const std::string& name, const std::string& text, Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        const NuraClient::BreakpointInfo* bp = breakpointNamed(model, name, j);
        if (!bp) return false;
        // "-" as the condition removes it, which is sent as an empty condition.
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
            if (m_held.held()) {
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
        // The usage note gives the duration form and the one-hour limit.
        if (!parseDuration(durationWord, ms))
            return usage(false, "wait", j, " (DURATION 500ms, 2s, 1min; 10s at most an hour)");
        j["timeout"] = durationText(ms);
        if (!awaitStop(ms)) {
            // Ctrl-C is checked first, then the connection, so a timeout is reported only when
            // neither applies.
            if (g_interrupted) return interrupted(j);
            if (!m_client.isConnected()) {
                failed(j, "the connection ended while waiting", Status::ConnectionLost);
                return false;
            }
            failed(j, "no breakpoint hit within " + durationText(ms), Status::Timeout);
            return false;
        }
        // True when this hit was already printed, for example by the prompt's background news;
        // wait prints it again as its answer.
        j["alreadyHeld"] = m_heldShown;
        showHeld(&j);
        return true;
    }

    // After step and continue: the next stop if it comes soon, as the end of the answer.
    void answerWithNextStop(Json& j, const std::string& text) {
        // A stop within NextStopWaitMs becomes the answer; otherwise the answer says the thread
        // went on.
        if (awaitStop(NextStopWaitMs)) {
            showHeld(&j);
            return;
        }
        j["stopped"] = false;
        // After Ctrl-C the hint to use wait is left out.
        answer(j, text + (g_interrupted ? ""
                                        : "; no stop within " + durationText(NextStopWaitMs) + " (wait waits longer)"));
    }

    bool step(const std::vector<std::string>& w, Json& j) {
        bool same = false;
        std::uint32_t type = NuraClient::NoID;
        std::string typeName;
        ModuleModel model;
        for (std::size_t i = 1; i < w.size(); ++i) {
            // "same" counts only as the first argument; the model is fetched only when a
            // breakpoint type is named.
            if (i == 1 && w[i] == "same") {
                same = true;
                continue;
            }
            if (!current(model, j)) return false;
            const NuraClient::BreakpointTypeInfo* info = model.findBreakpointType(w[i]);
            // A second type name finds typeName already set and fails like an unknown one: "step
            // Think Think" is refused.
            if (!info || !typeName.empty()) {
                failed(j, "no breakpoint type '" + w[i] + "' (usage: step [same] [BREAKPOINT-TYPE])", Status::Invalid);
                return false;
            }
            type = info->id;
            typeName = info->name;
        }
        j["same"] = same;
        j["type"] = typeName.empty() ? Json(nullptr) : Json(typeName);
        // Checked after parsing, so bad arguments are reported before "no thread is held".
        if (!m_held.held()) {
            failed(j, "no thread is held", Status::Invalid);
            return false;
        }
        const Result result = m_client.makeStep(same, type);
        if (!result.ok()) return answerFailure(j, result);
        // Released before waiting, so the next hit becomes the new held thread.
        m_held.release();
        answerWithNextStop(j, std::string("step") + (same ? " on the same instance" : "") +
                                  (typeName.empty() ? "" : " to the next " + typeName) + ": the thread goes on");
        return true;
    }

    bool resume(Json& j) {
        // With break-all on, continue is allowed without a held thread, since it is also what ends
        // break-all.
        if (!m_held.held() && !m_breakAll) {
            failed(j, "no thread is held", Status::Invalid);
            return false;
        }
        const Result result = m_client.continueRun();
        if (!result.ok()) return answerFailure(j, result);
        m_held.release();
        m_breakAll = false;
        answerWithNextStop(j, "continued");
        return true;
    }

    bool history(const std::string& name, const std::string& countWord, Json& j) {
        ModuleModel model;
        if (!current(model, j)) return false;
        // SIZE_MAX means every record; with N given only the last N are shown, so 10 records with
        // N = 3 start at index 7.
        std::size_t last = SIZE_MAX;
        if (!countWord.empty()) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(countWord.c_str(), &end, 10);
            // 0 is refused, as are a leading minus and trailing characters.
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
        // The local list changes only after the server accepts; off removes every copy of the id.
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
        // Arguments start at word 2; bracketedWords groups them.
        const std::vector<std::string> arguments = NuraClient::bracketedWords(w, 2);
        NuraClient::CallResult result;
        j["function"] = w[1];
        j["arguments"] = arguments;
        ModuleModel model;
        const bool attached = m_module != NoModule && m_client.model(m_module, model);
        // The model is passed only when attached; otherwise callFunction gets null.
        const Result outcome = NuraClient::callFunction(m_client, attached ? &model : nullptr, w[1], arguments, result);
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
            // The file is opened and closed locally before registering, so an unreadable path or
            // one that is not a regular file is refused without asking the server.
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
        // The progress result is not checked; length stays 0 if it fails.
        m_client.streamProgress(id, served, length);
        // Registering it here is what makes its progress appear in report.
        m_streams.add(id, name);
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
        // Slices of 10ms. Hits print at once only at the prompt; in a script they wait for the
        // next command's report or for wait.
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
            for (const CommandInfo& c : NuraClient::commandTable()) {
                // Entries with an empty name are left out of the list.
                if (!*c.name) continue;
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
    // Exit status: 0, 1 after a failed command, 2 after a lost connection; it never falls.
    int m_status = 0;
    std::uint32_t m_module = NoModule;
    // Filled by gather and awaitStop, emptied in order by report.
    std::deque<Event> m_incoming;
    // The thread held at a breakpoint (the last hit), and whether it was shown.
    NuraClient::HeldThread m_held;
    // Tells wait whether the current held hit was already printed.
    bool m_heldShown = false;
    // Set by break-all on; cleared by continue, break-all off or forgetModule.
    bool m_breakAll = false;
    // Set by interrupted, so detachForExit does not say "interrupted" twice.
    bool m_saidInterrupted = false;
    // Keyed by instance id of the attached module; ids are added by watch on and removed by watch
    // off.
    std::map<std::uint32_t, std::vector<std::uint32_t>> m_watches;  // instance -> variables
    LentStreams m_streams;
};

// Every public method forwards to Impl, which holds all the state.
Session::Session(bool json, bool interactive) : m_impl(new Impl(json, interactive)) {}
Session::~Session() = default;
void Session::setAccessToken(const std::string& token) { m_impl->setAccessToken(token); }
int Session::connect(const std::string& address, const std::string& name, const std::string& user) {
    return m_impl->connect(address, name, user);
}
bool Session::run(const std::string& text) { return m_impl->run(text); }
void Session::detachForExit() { m_impl->detachForExit(); }
int Session::status() const { return m_impl->status(); }
void Session::abandonRequest() { m_impl->abandonRequest(); }
bool Session::hasNews() { return m_impl->hasNews(); }
void Session::showNews() { m_impl->showNews(); }
std::vector<std::string> Session::completions(const std::string& before) { return m_impl->completions(before); }

}  // namespace nuradbg
