#pragma once
// The checks every request about a module makes before it touches the module, in
// the order their answer codes name them: the connection is a known client, the
// module exists, the client is attached to it, then the element the request names.
// A handler gets the module locked, or the refusal's code and text to answer with.
#include <nura/common/basicstring.h>
#include <nura/common/debugger/answercode.h>
#include <nura/common/threadsafety.h>

#include <cstdint>

namespace NURA { namespace Common { namespace Debugger {

class BreakpointInstance;
class ClientInfo;
class Module;
class ObjectInstance;
class Server;

// How a request's refusals name the module. The wire keeps every request's texts
// as they were first written, so two phrasings live side by side.
class ModuleWording {
public:
    // "<subject> unknown module (moduleID: 7)" and "<subject> module (moduleName:
    // m, moduleID: 7) that isn't connected to this Client".
    static ModuleWording forModule(const char* subject) { return ModuleWording(subject, false, nullptr); }
    // The same after "Client (<name>, <user>) tried to <verb>".
    static ModuleWording clientForModule(const char* verb) { return ModuleWording(verb, true, nullptr); }
    // "Client (<name>, <user>) tried to <verb> from unknown module: 7" and "...
    // from module (<key>: m, version: 1) that he isn't connected to".
    static ModuleWording clientFromModule(const char* verb, const char* key) { return ModuleWording(verb, true, key); }

    BasicString<char> unknown(const ClientInfo& client, unsigned int moduleID) const;
    BasicString<char> notAttached(const ClientInfo& client, const Module& module, unsigned int moduleID) const;
    // The opening that element refusals of a clientFromModule request continue:
    // "Client (<name>, <user>) tried to <verb> from module (<key>: m, version: 1".
    BasicString<char> opening(const ClientInfo& client, const Module& module) const;

private:
    ModuleWording(const char* subject, bool namesClient, const char* key)
        : m_subject(subject),
          m_namesClient(namesClient),
          m_key(key) {}
    BasicString<char> subject(const ClientInfo& client) const;
    const char* m_subject;
    bool m_namesClient;
    const char* m_key;  // null: the "for module" phrasing
};

// One request's lookup, made on the server thread under the server lock. While it
// lives it holds the module's lock when the module was found (attached or not), so
// the host cannot remove an element the request uses before it is answered.
class ModuleRequest {
public:
    // Takes the module's lock, which the destructor gives up: the lock is handed
    // to the request's scope, out of the analysis' sight. The caller holds the
    // server lock.
    ModuleRequest(Server& server, std::uint32_t clientID, unsigned int moduleID,
                  const ModuleWording& wording) NURA_NO_THREAD_SAFETY_ANALYSIS;
    ~ModuleRequest() NURA_NO_THREAD_SAFETY_ANALYSIS;
    // Gives the module's lock up early, once the answer is built: it is sent
    // without holding up the module's host threads. module() is not used after.
    void unlock() NURA_NO_THREAD_SAFETY_ANALYSIS;
    ModuleRequest(const ModuleRequest&) = delete;
    ModuleRequest& operator=(const ModuleRequest&) = delete;

    // Null: the connection has no client record, and nothing is answered.
    ClientInfo* client() const { return m_client; }
    // The module, locked; null when the request is refused before it.
    Module* module() const { return m_code == AnswerCode::Ok ? m_module : nullptr; }
    bool ok() const { return m_client && m_code == AnswerCode::Ok; }
    AnswerCode code() const { return m_code; }
    const BasicString<char>& text() const { return m_text; }
    // A later check (an element, a value) refuses the request.
    void refuse(AnswerCode code, BasicString<char> text);
    // An element of the module; null, with the request refused (UnknownElement),
    // when the module has none of that identifier or the request was refused
    // before. `noun` names the instance in the refusal.
    ObjectInstance* findInstance(unsigned int instanceID, const char* noun = "ObjectInstance");
    BreakpointInstance* findBreakpoint(unsigned int breakpointID);
    // The wording's opening for element refusals (the request has a module).
    BasicString<char> opening() const { return m_wording.opening(*m_client, *m_module); }

private:
    ModuleWording m_wording;
    ClientInfo* m_client = nullptr;
    Module* m_module = nullptr;
    bool m_locked = false;
    AnswerCode m_code = AnswerCode::Ok;
    BasicString<char> m_text;
};

// "Client (<name>, <user>": the opening of refusals that name the client.
BasicString<char> clientText(const ClientInfo& client);

}}}  // namespace NURA::Common::Debugger
