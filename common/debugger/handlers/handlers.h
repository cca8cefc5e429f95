#pragma once
// ServerMsgHandler, the base of every handler of the server's requests, and the
// handlers for the handshake and the module conversation. Each runs on the server
// thread while it holds the server lock.
#include <nura/common/debugger/answercode.h>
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
    bool answer(std::uint32_t clientID, Memory::OwnedPtr<IO::Stream> payload);
    // Sends an answer built under a request's module lock after giving the lock up.
    bool answer(std::uint32_t clientID, Memory::OwnedPtr<IO::Stream> payload, ModuleRequest& request);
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

// identityReply: { string:name; string:user; uint32:protocolVersion }
class IdentityReplyMsgHandler : public ServerMsgHandler {
public:
    explicit IdentityReplyMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// connectModuleMessage: { string:moduleName; uint32:moduleVersion; bool:forceConnect }
class ModuleConnectMsgHandler : public ServerMsgHandler {
public:
    explicit ModuleConnectMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// disconnectModuleMessage: { uint32:moduleID }
class ModuleDisconnectMsgHandler : public ServerMsgHandler {
public:
    explicit ModuleDisconnectMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

}  // namespace Debugger
}}  // namespace NURA::Common
