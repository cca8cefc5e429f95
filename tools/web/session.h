#pragma once
// The inspector's debugging session: the one debugger connection of a gateway and
// what every tab shares about it (the game, the attached module, the breakpoints
// switched on, the held thread). It answers the tabs' requests one at a time, on
// the gateway's worker thread, and hands every change of the shared state to a
// broadcast.
#include "client/client.h"
#include "client/session.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace NuraClient {
class CompiledText;
}

namespace nuraweb {

using Json = nlohmann::json;

// Reads a tab's message: a JSON object with a string "op" and, optionally, an
// "id" the answer repeats. On refusal `refusal` holds the error message to send.
Json parseRequest(const std::string& text, std::string& refusal);
// {"ok":false,"error":message} with the request's id when it has one.
std::string errorText(const std::string& message, const Json& id = Json());
// A message as the text sent to tabs. Every message towards a tab goes through here:
// text of the game (names, values, its refusals) may hold bytes that are not UTF-8,
// and each such byte becomes U+FFFD rather than an error (a WebSocket text message
// and the page's JSON must be UTF-8).
std::string toText(const Json& message);
// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD, as toText does.
std::string validUtf8(const std::string& text);

// The operations a tab may send, from the command table, as the gateway serves them at
// /operations.json: {"operations":[{"name","usage","help"}]}.
std::string operationsText();

class Session {
public:
    // An event of the game's connection, tagged with the connection it came from.
    struct GameEvent {
        unsigned int connection = 0;
        NuraClient::Event event;
        bool refreshModel = false;  // not from the game: re-read the model once a burst of announcements is in
    };
    using Broadcast = std::function<void(const Json&)>;
    using EventSink = std::function<void(const GameEvent&)>;

    // `events` receives the connection's events on the client's receive thread; it
    // must hand them back to onEvent on the thread that calls handle.
    Session(int requestTimeoutMs, Broadcast broadcast, EventSink events);
    // The access token each connect gives the game (empty for none).
    void setAccessToken(const std::string& token) { m_token = token; }
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Carries out one request and returns its answer ({"id", "ok", ...}).
    Json handle(const Json& request);
    void onEvent(const GameEvent& event);

private:
    Json state() const;
    Json modelJson() const;
    void broadcastState();
    void lose(const std::string& why);
    // Reads the attached module's model, with its names made valid UTF-8.
    void readModel();
    bool attached(Json& reply);
    const NuraClient::InstanceInfo* instance(const Json& request, Json& reply) const;
    const NuraClient::BreakpointInfo* breakpoint(const Json& request, Json& reply) const;
    bool failed(Json& reply, const NuraClient::Result& result) const;
    // The filter `text` over `type`, translated at its first use; null with `error` set
    // when it does not translate.
    NuraClient::CompiledText* filter(const NuraClient::TypeInfo& type, const std::string& text, std::string& error);

    Json connect(const Json& request);
    Json attach(const Json& request);
    Json rows(const Json& request);
    Json instanceValues(const Json& request);
    Json setValue(const Json& request);
    Json setBreakpoint(const Json& request);
    Json setCondition(const Json& request);
    Json objectBreakpoint(const Json& request);
    Json runControl(const std::string& op, const Json& request);
    Json history(const Json& request);
    Json call(const Json& request);

    int m_timeout;
    std::string m_token;
    Broadcast m_broadcast;
    EventSink m_events;
    std::unique_ptr<NuraClient::Client> m_client;
    unsigned int m_connection = 0;  // counts connections, so that a closed one's events are ignored
    std::string m_game;
    std::uint32_t m_module = NuraClient::NoID;
    NuraClient::ModuleModel m_model;
    // Names of the model the game gave as bytes that are not UTF-8: the model holds
    // them with U+FFFD, as the page shows and sends them back.
    std::size_t m_alteredNames = 0;
    bool m_modelStale = false;
    std::map<std::uint32_t, bool> m_breakpointsOn;
    std::map<std::uint32_t, std::string> m_conditions;
    std::map<std::uint32_t, bool> m_objectBreakpoints;  // instance -> on
    NuraClient::HeldThread m_held;
    // Filters translated so far, by type and text: every tab sends its filter with each
    // refresh. Emptied when the model changes and when it grows past a few texts.
    std::map<std::string, std::unique_ptr<NuraClient::CompiledText>> m_filters;
};

}  // namespace nuraweb
