#pragma once
// Adapter answers an editor's Debug Adapter Protocol requests by driving the game's
// debugging server through the client library: object instances are shown as threads,
// breakpoints of the object model as function breakpoints, a held game thread as a stop.
//
// One thread runs the adapter (run()); a reader thread feeds it the editor's messages and
// the client library hands it the server's messages, both through one queue, so that every
// answer and event leaves in the order its cause arrived.
#include "channel.h"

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
    void onPause(const json& request, const json& arguments);

    // The editor's input ended without a disconnect (the editor was closed or killed).
    void onInputEnd();
    // Detaches from the module and closes the game connection, leaving the game running.
    void closeGame();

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
};

}  // namespace nuradap
