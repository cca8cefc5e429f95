#include "adapter.h"

#include <cstdio>
#include <memory>
#include <thread>

namespace nuradap {

using nlohmann::json;

Adapter::Adapter(Channel& channel) : m_channel(channel) {}

Adapter::~Adapter() = default;

void Adapter::post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(std::move(work));
    }
    m_queueChanged.notify_one();
}

void Adapter::readLoop() {
    for (;;) {
        json message;
        std::string error;
        const Channel::ReadResult result = m_channel.read(message, error);
        if (result == Channel::ReadResult::Message) {
            // The message moves to the adapter's thread behind a pointer, never copied.
            auto shared = std::make_shared<const json>(std::move(message));
            post([this, shared] { handle(*shared); });
        } else if (result == Channel::ReadResult::TooDeep) {
            // The frame was whole: the session goes on, and a request gets its answer.
            std::fprintf(stderr, "nura dap: message refused: %s\n", error.c_str());
            auto identity = std::make_shared<const json>(std::move(message));
            post([this, identity, error] {
                if (identity->value("type", json()) == "request" && identity->contains("seq") &&
                    identity->contains("command"))
                    fail(*identity, error, Error::TooDeep);
            });
        } else if (result == Channel::ReadResult::BadBody) {
            // The frame was whole, so the next one can still be read.
            std::fprintf(stderr, "nura dap: message ignored: %s\n", error.c_str());
        } else {
            if (result == Channel::ReadResult::BadFrame) std::fprintf(stderr, "nura dap: %s\n", error.c_str());
            // The editor is gone without a disconnect: run() then lets the game go.
            post([this, result] {
                if (result == Channel::ReadResult::BadFrame) m_status = 1;
                m_stop = true;
            });
            return;
        }
    }
}

int Adapter::run() {
    std::thread reader([this] { readLoop(); });
    while (!m_stop) {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_queueChanged.wait(lock, [this] { return !m_queue.empty(); });
            work = std::move(m_queue.front());
            m_queue.pop_front();
        }
        work();
    }
    m_channel.interrupt();
    reader.join();
    closeGame();
    return m_status;
}

json Adapter::message(const std::string& type) {
    std::lock_guard<std::mutex> lock(m_seqMutex);
    return json{{"seq", ++m_seq}, {"type", type}};
}

void Adapter::sendEvent(const std::string& event, json body) {
    json out = message("event");
    out["event"] = event;
    if (!body.is_null()) out["body"] = std::move(body);
    m_channel.write(out);
}

void Adapter::sendOutput(const std::string& text, const std::string& category) {
    sendEvent("output", json{{"category", category}, {"output", text + "\n"}});
}

namespace {

// The request's sequence number and command as an answer repeats them (either may be of
// a wrong type in a message that is refused).
void answerTo(const json& request, json& out) {
    const auto seq = request.find("seq");
    out["request_seq"] = seq != request.end() && seq->is_number_integer() ? seq->get<long long>() : 0LL;
    const auto command = request.find("command");
    out["command"] = command != request.end() && command->is_string() ? command->get<std::string>() : std::string();
}

}  // namespace

void Adapter::respond(const json& request, json body) {
    json out = message("response");
    answerTo(request, out);
    out["success"] = true;
    if (!body.is_null()) out["body"] = std::move(body);
    m_channel.write(out);
}

void Adapter::fail(const json& request, const std::string& text, Error id) {
    json out = message("response");
    answerTo(request, out);
    out["success"] = false;
    out["message"] = text;
    // The editor shows `error.format` (to the person when `showUser` is set). Its {name}
    // placeholders are filled from `variables`; with none given, the text shows as it is.
    const int number = static_cast<int>(id);
    out["body"] = json{{"error", json{{"id", number}, {"format", text}, {"showUser", number >= 1000}}}};
    m_channel.write(out);
}

void Adapter::handle(const json& request) {
    // Compared as JSON values: a member of another type is no request, never an exception.
    if (!request.is_object() || request.value("type", json()) != "request" || !request.contains("command") ||
        !request["command"].is_string() || !request.contains("seq") || !request["seq"].is_number_integer()) {
        std::fprintf(stderr, "nura dap: ignored a message that is not a request\n");
        return;
    }
    const std::string command = request["command"].get<std::string>();
    static const json noArguments = json::object();
    const auto given = request.find("arguments");
    const json& arguments = given != request.end() && given->is_object() ? *given : noArguments;
    using Handler = void (Adapter::*)(const json&, const json&);
    static const std::map<std::string, Handler> handlers = {
        {"initialize", &Adapter::onInitialize},
        {"configurationDone", &Adapter::onConfigurationDone},
        {"attach", &Adapter::onAttach},
        {"launch", &Adapter::onLaunch},
        {"disconnect", &Adapter::onDisconnect},
        {"threads", &Adapter::onThreads},
        {"setFunctionBreakpoints", &Adapter::onSetFunctionBreakpoints},
        {"setBreakpoints", &Adapter::onSetBreakpoints},
        {"setExceptionBreakpoints", &Adapter::onSetExceptionBreakpoints},
        {"stackTrace", &Adapter::onStackTrace},
        {"scopes", &Adapter::onScopes},
        {"variables", &Adapter::onVariables},
        {"setVariable", &Adapter::onSetVariable},
        {"evaluate", &Adapter::onEvaluate},
        {"continue", &Adapter::onContinue},
        {"next", &Adapter::onNext},
        {"stepIn", &Adapter::onStepIn},
        {"pause", &Adapter::onPause},
        {"completions", &Adapter::onCompletions},
    };
    const auto found = handlers.find(command);
    if (found == handlers.end()) {
        fail(request, "nura dap does not support the request '" + command + "'");
        return;
    }
    try {
        (this->*found->second)(request, arguments);
    } catch (const ArgumentError& e) {
        fail(request, e.what());
    } catch (const json::exception& e) {
        // An argument of the wrong JSON type: answer it instead of ending the session.
        fail(request, std::string("bad arguments: ") + e.what());
    }
}

void Adapter::onInitialize(const json& request, const json&) {
    if (m_initialized) {
        fail(request, "the session is initialised already");
        return;
    }
    m_initialized = true;
    respond(request, json{
                         {"supportsConfigurationDoneRequest", true},
                         {"supportsFunctionBreakpoints", true},
                         {"supportsConditionalBreakpoints", true},
                         {"supportsHitConditionalBreakpoints", true},
                         {"supportsLogPoints", true},
                         {"supportsCompletionsRequest", true},
                         {"completionTriggerCharacters", json::array({"."})},
                         {"supportsSetVariable", true},
                         {"supportsEvaluateForHovers", true},
                         {"supportsTerminateRequest", false},
                         {"supportsRestartRequest", false},
                         {"supportTerminateDebuggee", false},
                         {"supportsStepBack", false},
                         {"supportsSingleThreadExecutionRequests", false},
                         {"exceptionBreakpointFilters", json::array()},
                     });
    // The editor may now send breakpoints; those that come before `attach` wait for it.
    sendEvent("initialized");
}

void Adapter::onConfigurationDone(const json& request, const json&) {
    respond(request);
    // A stop that came while the editor was still setting up is shown now, after the answer.
    m_configured = true;
    std::vector<NuraClient::Event> held;
    held.swap(m_heldBack);
    for (const NuraClient::Event& event : held) onBreakpointHit(event);
}

void Adapter::onLaunch(const json& request, const json&) {
    fail(request, "nura dap attaches to a running game: use an \"attach\" configuration with its address");
}

void Adapter::onSetBreakpoints(const json& request, const json& arguments) {
    // The game has no source lines: breakpoints are named (function breakpoints).
    json breakpoints = json::array();
    for (std::size_t i = arguments.get<BreakpointsArguments>().breakpoints.size(); i > 0; --i)
        breakpoints.push_back(json{{"verified", false},
                                   {"message",
                                    "the game has no source lines: add a function breakpoint "
                                    "named Type.breakpoint instead"}});
    respond(request, json{{"breakpoints", breakpoints}});
}

void Adapter::onSetExceptionBreakpoints(const json& request, const json&) { respond(request); }

void Adapter::onDisconnect(const json& request, const json&) {
    closeGame();
    respond(request);
    m_stop = true;
}

}  // namespace nuradap
