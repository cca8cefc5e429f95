#pragma once
// Adapter answers an editor's Debug Adapter Protocol requests by driving the game's
// debugging server through the client library: object instances are shown as threads,
// breakpoints of the object model as function breakpoints, a held game thread as a stop.
//
// One thread runs the adapter (run()); a reader thread feeds it the editor's messages and
// the client library hands it the server's messages, both through one queue, so that every
// answer and event leaves in the order its cause arrived.
#include "channel.h"

#include <client/client.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nuradap {

class Adapter {
public:
    explicit Adapter(Channel& channel);
    ~Adapter();

    // Serves the editor until it disconnects, its input ends or the game connection is lost
    // after a `terminated` event; returns the process exit status.
    int run();

    // Queues `work` to run on the adapter's thread; safe from any thread.
    void post(std::function<void()> work);

    // Messages to the editor; each gets the next sequence number.
    void sendEvent(const std::string& event, nlohmann::json body = nlohmann::json::object());
    void sendOutput(const std::string& text, const std::string& category = "console");

private:
    using json = nlohmann::json;
    void readLoop();
    json message(const std::string& type);
    void handle(const json& request);
    void respond(const json& request, json body = json::object());
    void fail(const json& request, const std::string& message);

    // Requests; `arguments` is always an object.
    void onInitialize(const json& request, const json& arguments);
    void onConfigurationDone(const json& request, const json& arguments);
    void onAttach(const json& request, const json& arguments);
    void onLaunch(const json& request, const json& arguments);
    void onDisconnect(const json& request, const json& arguments);
    void onThreads(const json& request, const json& arguments);
    void onSetFunctionBreakpoints(const json& request, const json& arguments);
    void onSetBreakpoints(const json& request, const json& arguments);
    void onSetExceptionBreakpoints(const json& request, const json& arguments);
    void onStackTrace(const json& request, const json& arguments);
    void onScopes(const json& request, const json& arguments);
    void onVariables(const json& request, const json& arguments);
    void onSetVariable(const json& request, const json& arguments);
    void onEvaluate(const json& request, const json& arguments);
    void onContinue(const json& request, const json& arguments);
    void onNext(const json& request, const json& arguments);
    void onStepIn(const json& request, const json& arguments);
    void step(const json& request, bool sameInstance);
    void onPause(const json& request, const json& arguments);

    // Detaches from the module and closes the game connection, leaving the game running
    // (breakpoints this session set are cleared, a held thread is let go).
    void closeGame();
    // A server message, on the adapter's thread.
    void onGameEvent(const NuraClient::Event& event);
    // The session cannot go on (connection lost, module gone): tells the editor once.
    void terminate(const std::string& why);

    struct FunctionBreakpoint {
        long long dapID = 0;
        std::string name;
        std::string condition;
    };
    // Applies the editor's whole set of function breakpoints; one answer per entry.
    std::vector<json> applyBreakpoints(const std::vector<FunctionBreakpoint>& wanted);
    // Whether a request needs an attached session; answers the request when not.
    bool requireAttached(const json& request);
    bool requireStopped(const json& request);
    // The instance a thread stands for; null for an unknown thread.
    const NuraClient::InstanceInfo* instanceOfThread(long long thread);
    static long long threadOf(std::uint32_t instance) { return static_cast<long long>(instance) + 1; }
    // Forgets the stop: variable references of the editor become invalid.
    void resumed();

    // Variable references handed to the editor while the game is stopped.
    struct Handle {
        enum class Kind { Variables, Record, History, Elements } kind;
        explicit Handle(Kind k) : kind(k) {}
        std::uint32_t instance = NuraClient::NoID;
        NuraClient::HistoryRecord record;           // Record
        std::uint32_t variable = NuraClient::NoID;  // Elements
        NuraClient::Value value;                    // Elements
    };
    long long addHandle(Handle handle);
    json variableEntry(const std::string& name, std::uint32_t instance, const NuraClient::VariableInfo* info,
                       const NuraClient::Value& value);
    json recordVariables(const NuraClient::HistoryRecord& record, std::uint32_t instance);

    Channel& m_channel;
    std::mutex m_seqMutex;
    long long m_seq = 0;

    std::mutex m_queueMutex;
    std::condition_variable m_queueChanged;
    std::deque<std::function<void()>> m_queue;

    // The adapter's thread only.
    bool m_stop = false;
    int m_status = 0;
    bool m_initialized = false;

    std::unique_ptr<NuraClient::Client> m_client;
    std::uint32_t m_module = NuraClient::NoID;
    NuraClient::ModuleModel m_model;
    bool m_attached = false;
    bool m_terminated = false;
    long long m_nextBreakpointID = 1;
    std::vector<FunctionBreakpoint> m_pending;  // set before the attach
    bool m_havePending = false;
    std::map<std::uint32_t, FunctionBreakpoint> m_active;  // server breakpoint -> what the editor set
    bool m_stopped = false;
    std::uint32_t m_stoppedInstance = NuraClient::NoID;
    NuraClient::HistoryRecord m_hit;
    std::string m_nextReason = "breakpoint";  // why the next BreakpointHit stops
    std::vector<Handle> m_handles;
};

}  // namespace nuradap
