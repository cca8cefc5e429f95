#pragma once
// ServerMsgHandler, the base of every handler of the server's requests,
// RequestHandler, the base of the handlers of one request of the protocol
// definition, and the handlers for the handshake and the module conversation.
// Each runs on the server thread while it holds the server lock: the turn that
// reads a client's frames holds it while they are handled, so a handler neither
// takes it again nor lets go of it.
#include "common/debugger/protocol/streamcodec.h"

#include <nura/common/debugger/answercode.h>
#include <nura/common/debugger/server.h>
#include <nura/common/io/stream.h>
#include <nura/common/memory/ownedptr.h>
#include <nura/common/network/message/dispatcher.h>

namespace NURA { namespace Common {
namespace Network { namespace Message {
class MessageBuilder;
}}  // namespace Network::Message
namespace Debugger {

class ModuleRequest;
class Server;

class ServerMsgHandler : public Network::Message::MessageHandler {
public:
    ServerMsgHandler(std::uint32_t messageID, Server* server) : MessageHandler(messageID), m_server(server) {}

protected:
    // Sends a finished answer; a refused one is deleted.
    bool answer(std::uint32_t clientID, Memory::OwnedPtr<IO::Stream> payload) NURA_REQUIRES(m_server->getServerMutex());
    // Sends an answer built under a request's module lock after giving the lock up.
    bool answer(std::uint32_t clientID, Memory::OwnedPtr<IO::Stream> payload, ModuleRequest& request)
        NURA_REQUIRES(m_server->getServerMutex());
    // Encodes and sends an answer of the protocol definition.
    template <typename Answer>
    bool answer(std::uint32_t clientID, const Answer& message) NURA_REQUIRES(m_server->getServerMutex()) {
        return answer(clientID, Detail::encodeMessage(m_server->getAllocator(), message));
    }
    // The same for an answer built under a request's module lock.
    template <typename Answer>
    bool answer(std::uint32_t clientID, const Answer& message, ModuleRequest& request)
        NURA_REQUIRES(m_server->getServerMutex()) {
        return answer(clientID, Detail::encodeMessage(m_server->getAllocator(), message), request);
    }
    // The failure text an answer with `code` carries (empty on success): a refusal's
    // `text` becomes the handler's error, which the answer repeats.
    const BasicString<char>& outcome(AnswerCode code, const BasicString<char>& text);
    // Sets the failure text and answers false.
    bool fail(const BasicString<char>& text) {
        setError(text);
        return false;
    }
    Server* m_server;
};

// The handler of request `Request` (a struct of Detail::Wire): its items are
// decoded once, after the identifier the dispatch read, and a request whose
// items do not read is dropped; serve() then handles the decoded request.
template <typename Request>
class RequestHandler : public ServerMsgHandler {
public:
    explicit RequestHandler(Server* server) : ServerMsgHandler(Request::ID, server) {}
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) final {
        reset();
        Request request;
        Detail::StreamReader in(reader);
        if (!Protocol::decode(in, request)) return false;
        // Every dispatch of a client's message holds the server lock.
        m_server->getServerMutex().assertHeld();
        return serve(request, clientID);
    }

protected:
    // False when the request changed nothing (the handler's error says why).
    virtual bool serve(const Request& request, std::uint32_t clientID) NURA_REQUIRES(m_server->getServerMutex()) = 0;
};

// Declares the handler of one request: `Name`MsgHandler serving Detail::Wire::`Name`.
#define NURA_REQUEST_HANDLER(Name)                                                     \
    class Name##MsgHandler : public RequestHandler<Detail::Wire::Name> {               \
    public:                                                                            \
        explicit Name##MsgHandler(Server* server) : RequestHandler(server) {}          \
                                                                                       \
    protected:                                                                         \
        bool serve(const Detail::Wire::Name& request, std::uint32_t clientID) override \
            NURA_REQUIRES(m_server->getServerMutex());                                 \
    }

NURA_REQUEST_HANDLER(IdentityReply);
NURA_REQUEST_HANDLER(ModuleConnect);
NURA_REQUEST_HANDLER(ModuleDisconnect);

}  // namespace Debugger
}}  // namespace NURA::Common
