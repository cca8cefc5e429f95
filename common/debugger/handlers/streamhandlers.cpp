// Network stream registration, the client's data answers and the resolution of
// remote calls.
#include "common/debugger/handlers/streamhandlers.h"

#include "common/debugger/access/accesscontrol.h"
#include "common/debugger/protocol/notices.h"
#include "common/debugger/server/serveraccess.h"

#include <nura/common/debug/log.h>
#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/networkstream.h>
#include <nura/common/debugger/rpchelper.h>
#include <nura/common/debugger/server.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/network/message/messagereader.h>
#include <nura/common/reflection/functionregistrar.h>
#include "common/debugger/server/clientinfo.h"

#include <algorithm>
#include <utility>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;
using Network::Message::MessageReader;

bool NetworkStreamRegisterMsgHandler::serve(const Detail::Wire::NetworkStreamRegister& request,
                                            std::uint32_t clientID) {
    const BasicString<char>& name = request.name;
    const unsigned int streamID = request.stream, length = request.length;
    const ClientInfo* client = Detail::ServerAccess::findClient(*m_server, clientID);
    const std::uint32_t limit = m_server->getMaxClientStreams();
    if (client && client->streams >= limit)
        setError("Couldn't register NetworkStream ( id: " + decimal(streamID) + ", name: " + name + ", length: " +
                 decimal(length) + " ): the client has " + decimal(client->streams) + " streams registered, the limit");
    else if (!Detail::ServerAccess::registerNetworkStream(*m_server, streamID, name, length, clientID))
        setError("Couldn't register NetworkStream ( id: " + decimal(streamID) + ", name: " + name +
                 ", length: " + decimal(length) + " )");
    const AnswerCode code = m_errorFlag ? AnswerCode::Refused : AnswerCode::Ok;
    return answer(clientID, Detail::networkStreamRegisterAnswer(m_server->getAllocator(), name, streamID, length, code,
                                                                outcome(code, m_errorText)));
}

bool NetworkStreamDeregisterMsgHandler::serve(const Detail::Wire::NetworkStreamDeregister& request,
                                              std::uint32_t clientID) {
    const unsigned int streamID = request.stream;
    if (!Detail::ServerAccess::deregisterNetworkStream(*m_server, streamID, clientID))
        setError("Couldn't deregister NetworkStream ( id: " + decimal(streamID) + " )");
    const AnswerCode code = m_errorFlag ? AnswerCode::Refused : AnswerCode::Ok;
    return answer(clientID, Detail::networkStreamDeregisterAnswer(m_server->getAllocator(), streamID, code,
                                                                  outcome(code, m_errorText)));
}

bool NetworkStreamAnswerMsgHandler::serve(const Detail::Wire::NetworkStreamAnswer& request, std::uint32_t clientID) {
    const unsigned int streamID = request.stream;
    const Container::Vector<unsigned char>& bytes = request.bytes;
    NetworkStream* stream = nullptr;
    if (!m_server->getNetworkStream(stream, streamID)) return false;
    // Only the client that owns the stream fills it.
    if (stream->getClientID() != clientID) return false;
    return stream->deliver(bytes.data(), bytes.size());
}

RPCMsgHandler::RPCMsgHandler(Server* server) : ServerMsgHandler(MessageIDs::RPC, server) {}

bool RPCMsgHandler::handle(MessageReader& reader, std::uint32_t clientID) {
    reset();
    BasicString<char> name;
    if (!reader.read(name)) return true;
    RPCHelper* helper = RPCHelper::getInstance();
    if (!helper) return true;
    Reflection::Function::FunctionID function = Reflection::Function::InvalidFunctionID;
    std::shared_ptr<Reflection::Function::FunctionRegistrar> registrar;
    const Reflection::Datatype::DatatypeBase* object = nullptr;
    bool quick = false;
    // An unknown function is dropped without an answer.
    if (!Detail::ServerAccess::resolveRemoteFunction(*m_server, name, function, registrar, object, quick)) return true;
    // The argument items travel on in a stream of their own, in blocks of equal
    // size that together just hold them: a waiting call holds no more than it
    // counts against the queue's limits. No block is larger than ArgumentBlockBytes:
    // the system heap serves a block of megabytes from a mapping of its own and,
    // once that is freed, keeps later ones of that size in a thread's heap, which
    // it does not give back; blocks of this size go back when the call is done.
    constexpr std::uint64_t ArgumentBlockBytes = 64u * 1024u;
    IO::Stream* payload = reader.getStream();
    const std::uint64_t left = payload->getLength() - payload->getPosition();
    const std::uint64_t blocks = std::max<std::uint64_t>((left + ArgumentBlockBytes - 1) / ArgumentBlockBytes, 1);
    const unsigned int blockSize = static_cast<unsigned int>(std::max<std::uint64_t>((left + blocks - 1) / blocks, 1));
    Detail::Payload arguments(new (m_server->getAllocator()) Memory::MemoryStream("stream", blockSize));
    if (left > 0) payload->readToStream(arguments.get(), left);
    BasicString<char> refusal;
    // A quick function is called right here when no call waits or runs.
    if (!helper->addCall(name, function, registrar, clientID, arguments.release(), object, &refusal, quick) &&
        !refusal.empty())
        Detail::sendRefusal(m_server, clientID, MessageIDs::RPC, refusal);
    return true;
}

}}}  // namespace NURA::Common::Debugger
