#pragma once
// Adapter answers an editor's Debug Adapter Protocol requests by driving the game's
// debugging server through the client library: object instances are shown as threads,
// breakpoints of the object model as function breakpoints, a held game thread as a stop.
//
// One thread runs the adapter (run()); a reader thread feeds it the editor's messages and
// the client library hands it the server's messages, both through one queue, so that every
// answer and event leaves in the order its cause arrived.
#include "arguments.h"
#include "channel.h"

#include <client/client.h>
#include <client/session.h>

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

    // Handles one message from the editor on the calling thread (run() calls it for
    // every message the reader thread hands over).
    void handle(const nlohmann::json& message);

    // The `id` of an error answer. Those from 1000 on are meant for the person at the
    // editor (shown with `showUser`); the others answer a request the editor got wrong.
    enum class Error : int {
        BadRequest = 1,        // unknown command, wrong argument types, wrong state
        TooDeep = 2,           // a message nested too deeply to be read
        UnknownReference = 3,  // a frame or variables reference the adapter did not hand out
        Evaluation = 4,        // an expression that cannot be computed
        Configuration = 1001,  // attach arguments missing or of the wrong type
        CannotConnect = 1002,  // the game cannot be reached
        NotNura = 1003,        // the address answers, but not as a nura debugging server
        AttachRefused = 1004,  // the server refused the identity or the attach
        WriteRefused = 1005,   // the server refused to write a variable
    };

private:
    using json = nlohmann::json;
    void readLoop();
    json message(const std::string& type);
    void respond(const json& request, json body = json::object());
    void fail(const json& request, const std::string& message, Error id = Error::BadRequest);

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
    void onCompletions(const json& request, const json& arguments);

    // Debug Console commands (an expression that starts with '.'): the text shown, or
    // false with `error`.
    bool runConsoleCommand(const std::string& line, std::string& shown, std::string& error);

    // Detaches from the module and closes the game connection, leaving the game running
    // (breakpoints this session set are cleared, a held thread is let go).
    void closeGame();
    // A server message, on the adapter's thread.
    void onGameEvent(const NuraClient::Event& event);
    // A held game thread: a stop for the editor, or a hit count not reached or a logpoint
    // (the thread is let go at once).
    void onBreakpointHit(const NuraClient::Event& event);
    // A logpoint's message with each {expression} replaced by its value over `instance`.
    std::string interpolate(const std::string& message, const NuraClient::InstanceInfo& instance);

    // The value of an expression over an instance: a variable's name alone is read whole
    // (arrays too), anything else is computed by the formula engine.
    struct Evaluated {
        std::string value;
        std::string type;
        const NuraClient::VariableInfo* variable = nullptr;  // a variable's name alone
        NuraClient::Value raw;                               // its value then
    };
    bool evaluateOver(const NuraClient::InstanceInfo& instance, const std::string& expression, Evaluated& out,
                      std::string& error);
    // The session cannot go on (connection lost, module gone): tells the editor once.
    void terminate(const std::string& why);

    // When a breakpoint stops by the count of its passages (`hitCondition`): the passage
    // numbered n (from 1) stops when `n op operand` holds; op is one of == > >= < <= %.
    struct HitTest {
        std::string op;  // empty: every passage
        unsigned long long operand = 0;
        bool due(unsigned long long passage) const;
        // False with `error` for text that is not [op] number.
        static bool parse(const std::string& text, HitTest& out, std::string& error);
    };
    struct FunctionBreakpoint {
        long long dapID = 0;
        std::string name;
        std::string condition;
        std::string hitCondition;
        std::string logMessage;  // a logpoint: printed at each due passage, which goes on
        HitTest hitTest;
        unsigned long long passages = 0;  // passages that met the condition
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
    // "hp=3, distance=4.5": the values a passage recorded.
    std::string summarize(const NuraClient::HistoryRecord& record) const;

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
    bool m_configured = false;                  // configurationDone answered: stops may be shown
    std::vector<NuraClient::Event> m_heldBack;  // stops that came before that

    std::unique_ptr<NuraClient::Client> m_client;
    std::uint32_t m_module = NuraClient::NoID;
    NuraClient::ModuleModel m_model;
    bool m_attached = false;
    bool m_terminated = false;
    long long m_nextBreakpointID = 1;
    std::vector<FunctionBreakpoint> m_pending;  // set before the attach
    bool m_havePending = false;
    std::map<std::uint32_t, FunctionBreakpoint> m_active;  // server breakpoint -> what the editor set
    NuraClient::HeldThread m_held;
    std::string m_nextReason = "breakpoint";  // why the next BreakpointHit stops
    std::vector<Handle> m_handles;
};

}  // namespace nuradap
