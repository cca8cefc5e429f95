// TCPConnectionLayer: the listening socket, one send and one receive handler per
// client, and the outbox through which threads other than the server thread send.
#include "common/debugger/transport/connectionlayer.h"

#include "common/debugger/access/accesscontrol.h"
#include "common/debugger/server/serveraccess.h"

#include <nura/common/debug/log.h>
#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/server.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/io/stream.h>
#include <nura/common/memory/ownedptr.h>
#include <nura/common/network/message/dispatcher.h>
#include <nura/common/network/message/messagereader.h>
#include <nura/common/platform/time.h>
#include <nura/common/threading/spinlock.h>
#include "common/platform/thread.h"

#include <algorithm>
#include <memory>
#include <string>

namespace NURA { namespace Common { namespace Debugger {

using Network::Sockets::HostAddress;
using Network::Sockets::TCPSocket;

namespace {

BasicString<char> decimal(unsigned long long value) { return BasicString<char>(std::to_string(value)); }

unsigned long long microsecondsNow() { return Platform::Time::getPerformanceCount().value; }

// How often the loop looks for stalled frames.
constexpr unsigned long long StallCheckInterval = 100 * 1000;

// Logs a refusal; without memory for the entry the refusal stands all the same.
void logMessage(const char* function, const BasicString<char>& text) {
    try {
        NURA_LOG(Debug::Message, function, text);
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

BasicString<char> clientLabel(Server* server, std::uint32_t clientID) {
    ClientInfo* client = Detail::ServerAccess::getClientInfo(*server, clientID);
    if (!client) return "Client (id: " + decimal(clientID) + ")";
    return "Client (" + client->name + ", " + client->user + ")";
}

// A send handler that ends its client's connection when a send fails (the peer
// closed or reset), so a dead connection is not polled for writing forever.
class ClientSendHandler : public Network::TCPGatheringSendHandler {
public:
    ClientSendHandler(TCPSocket* socket, Network::Reactor* reactor, TCPConnectionLayer* layer, std::uint32_t id)
        : TCPGatheringSendHandler(socket, reactor),
          m_layer(layer),
          m_clientID(id) {}
    bool handleEvent() override {
        if (m_ended) return true;
        if (TCPGatheringSendHandler::handleEvent()) {
            m_layer->resumeReadingIfDrained(m_clientID);
            return true;
        }
        m_ended = true;
        m_layer->sendFailed(m_clientID);
        // Removed with its connection at the next purge; the other sockets of this
        // turn are still served.
        return true;
    }

protected:
    void releasePayload(IO::Stream* payload) override { m_layer->payloadSent(payload); }

private:
    TCPConnectionLayer* m_layer;
    std::uint32_t m_clientID;
    bool m_ended = false;
};

}  // namespace

namespace {

// What one payload costs while it waits to be sent.
std::uint64_t queuedCostOf(const IO::Stream* payload) {
    return payload->getLength() + 4 + TCPConnectionLayer::QUEUED_MESSAGE_COST;
}

}  // namespace

// One client's connection. The reactor owns the socket and both handlers.
struct TCPConnectionLayer::Connection : public Memory::MemoryManaged {
    explicit Connection(TCPSocket* s) : socket(s), connectedAt(microsecondsNow()) {}
    ~Connection() override { delete heldPayload; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    TCPSocket* socket;
    ClientSendHandler* sendHandler = nullptr;
    TCPPacketReceiveHandler* receiveHandler = nullptr;
    // What the payloads waiting in the outbox for this client cost (queuedCostOf).
    std::uint64_t outboxBytes = 0;
    // Its queue passed the limit; it is disconnected at the start of the next turn.
    bool overflowed = false;
    // Another thread sent part of a frame directly; the rest waits for the server
    // thread to watch the socket for writing.
    bool wantsWriteInterest = false;
    // closeWhenSent: since when (microseconds), and whether its sending side is shut.
    unsigned long long closingSince = 0;
    bool closing = false;
    bool sendingShut = false;
    // Its socket is not read while its answers wait (back-pressure).
    bool readPaused = false;
    // When it connected (microseconds), for the authentication deadline.
    unsigned long long connectedAt;
    // sendLaterAndClose: the payload held back and when it goes.
    IO::Stream* heldPayload = nullptr;
    unsigned long long heldUntil = 0;
};

ConnectionLayer::~ConnectionLayer() = default;

TCPConnectionLayer::TCPConnectionLayer(Server* server, std::int64_t selectTimeout)
    : m_server(server),
      m_reactor(new (server->getAllocator()) Network::Reactor(selectTimeout)),
      m_messagePool(server->getAllocator()),
      m_connections(server->getAllocator()),
      m_outbox(Memory::STLAllocator<Outgoing>(server->getAllocator())),
      m_pendingDisconnects(Memory::STLAllocator<std::uint32_t>(server->getAllocator())),
      m_closing(Memory::STLAllocator<std::uint32_t>(server->getAllocator())) {}

TCPConnectionLayer::~TCPConnectionLayer() { disconnect(); }

bool TCPConnectionLayer::connect(const HostAddress& address) {
    static const char* const function = "NURA::Common::Debugger::TCPConnectionLayer::connect";
    // Owned here until the reactor takes it, also when building a text throws.
    Memory::OwnedPtr<TCPSocket> socket(new (m_server->getAllocator()) TCPSocket(Network::Sockets::ADDRESS_FAMILY_IPV4));
    if (!socket->isValid()) {
        NURA_LOG(Debug::Error, function,
                 "Error during creating listening socket of debugger server: " +
                     Network::Sockets::getSocketErrorText(Network::Sockets::getLastSocketError()));
        return false;
    }
    if (!socket->listen(address, 0x7FFFFFFF)) {
        NURA_LOG(Debug::Error, function,
                 "Error at start listening on socket of debugger server: " +
                     Network::Sockets::getSocketErrorText(Network::Sockets::getLastSocketError()));
        return false;
    }
    Memory::OwnedPtr<TCPIncomingConnectionHandler> handler(new (m_server->getAllocator())
                                                               TCPIncomingConnectionHandler(socket.get(), this));
    if (!m_reactor->registerHandler(handler.get())) return false;
    handler.release();
    m_listener = socket.release();
    return true;
}

void TCPConnectionLayer::disconnect() {
    if (!m_reactor) return;
    {
        Threading::ScopedLock<Platform::Mutex> lock(m_server->getServerMutex());
        for (const Outgoing& out : m_outbox) delete out.payload;
        m_outbox.clear();
        m_pendingDisconnects.clear();
        m_closing.clear();
        for (unsigned int id = m_connections.nextUsed(0); id != IdSlotTable<Connection*>::InvalidID;
             id = m_connections.nextUsed(id + 1)) {
            Connection* connection = nullptr;
            m_connections.get(id, connection);
            delete connection;
        }
        m_connections.clear();
    }
    // The reactor closes every socket and deletes every handler it holds; a
    // paused listener's handler is ours.
    delete m_pausedListener;
    m_pausedListener = nullptr;
    delete m_reactor;
    m_reactor = nullptr;
    m_listener = nullptr;
    // Messages made after this on the server thread are allocated as elsewhere.
    m_messagePool.abandon();
}

bool TCPConnectionLayer::getListeningAddress(HostAddress& address) const {
    return m_listener && m_listener->getLocalAddress(address);
}

bool TCPConnectionLayer::isServerThread() const { return m_ownerThread.load() == Platform::Thread::currentId(); }

bool TCPConnectionLayer::addConnection(TCPSocket* socket, HostAddress peer) {
    Threading::ScopedLock<Platform::Mutex> lock(m_server->getServerMutex());
    Connection* connection = nullptr;
    ClientSendHandler* sender = nullptr;
    TCPPacketReceiveHandler* receiver = nullptr;
    unsigned int id = IdSlotTable<Connection*>::InvalidID;
    bool senderRegistered = false;
    try {
        id = m_connections.take(nullptr);
        if (id == IdSlotTable<Connection*>::InvalidID) {
            delete socket;
            return false;
        }
        // Answers are small and awaited: they leave at once, not with the next one.
        (void)socket->setNoDelay(true);
        connection = new (m_server->getAllocator()) Connection(socket);
        m_connections.set(id, connection);
        sender = new (m_server->getAllocator()) ClientSendHandler(socket, m_reactor, this, id);
        receiver = new (m_server->getAllocator()) TCPPacketReceiveHandler(socket, this, id);
        connection->sendHandler = sender;
        connection->receiveHandler = receiver;
        senderRegistered = m_reactor->registerHandler(sender);
        if (senderRegistered && m_reactor->registerHandler(receiver)) {
            BasicString<char> refusal;
            if (Detail::ServerAccess::admitConnection(*m_server, peer, refusal)) {
                if (Detail::ServerAccess::addClient(*m_server, id, peer)) return true;
            } else if (m_closing.size() < MAX_REFUSED_CLOSING && Detail::sendRefusal(m_server, id, 0, refusal) &&
                       closeWhenSent(id)) {
                // Told why; the connection ends once the peer has read it.
                return true;
            }
            // Without a client record the connection is useless: the reactor owns
            // both handlers now and deletes them with the socket.
            m_reactor->scheduleRemoval(socket);
            delete connection;
            m_connections.release(id);
            return false;
        }
    } catch (Exceptions::Exception* e) {
        delete e;
    }
    if (senderRegistered) m_reactor->removeHandler(sender);
    delete sender;
    delete receiver;
    if (connection) delete connection;
    if (id != IdSlotTable<Connection*>::InvalidID) m_connections.release(id);
    delete socket;
    return false;
}

bool TCPConnectionLayer::send(std::uint32_t clientID, IO::Stream* payload, bool moreFollow) {
    if (!payload) return false;
    Threading::ScopedLock<Platform::Mutex> lock(m_server->getServerMutex());
    return sendHeld(clientID, payload, moreFollow);
}

bool TCPConnectionLayer::sendHeld(std::uint32_t clientID, IO::Stream* payload, bool moreFollow) {
    if (!payload) return false;
    m_server->getServerMutex().assertHeld();
    Connection* connection = nullptr;
    if (!m_connections.get(clientID, connection) || !connection || connection->overflowed) return false;
    if (isServerThread()) {
        // What host threads queued for this client goes first: a client must not hear
        // of a host event after an answer or notice the server thread sends later
        // (an instance announced after the client's ModuleTakenOver).
        if (connection->outboxBytes != 0) handOverOutbox(clientID, connection);
        return queueNow(clientID, connection, payload);
    }

    // Another thread, and nothing waits for this client: the frame goes to the
    // system from here, without a wake-up of the server thread. The server lock
    // keeps every other sender out meanwhile. Frames that more follow wait for
    // the server thread instead, to leave together in one send.
    if (!moreFollow && connection->outboxBytes == 0 && !connection->closing) {
        switch (connection->sendHandler->sendNow(payload)) {
        case Network::TCPGatheringSendHandler::SENT_NOW: return true;
        case Network::TCPGatheringSendHandler::SEND_LATER:
            // Only the server thread may watch the socket for writing.
            connection->wantsWriteInterest = true;
            m_writeInterestWanted = true;
            m_reactor->wakeUp();
            return true;
        case Network::TCPGatheringSendHandler::NOT_NOW: break;
        }
    }
    // Otherwise the reactor belongs to the server thread, which takes the payload
    // over at the start of its next turn.
    const std::uint64_t queued = connection->outboxBytes + queuedCostOf(payload);
    if (queued > m_server->getMaxQueuedBytes()) {
        overflow(clientID, connection, queued);
        return false;
    }
    m_outbox.push_back(Outgoing{clientID, payload});
    connection->outboxBytes = queued;
    // The server thread may sit in its wait: the payload goes out now, not after
    // the wait time.
    m_reactor->wakeUp();
    return true;
}

std::uint64_t TCPConnectionLayer::queuedCost(const Connection* connection) const {
    const ClientSendHandler* sender = connection->sendHandler;
    return sender->getQueuedBytes() + sender->getQueuedCount() * QUEUED_MESSAGE_COST + connection->outboxBytes;
}

bool TCPConnectionLayer::queueNow(std::uint32_t clientID, Connection* connection, IO::Stream* payload) {
    const std::uint64_t queued = connection->sendHandler->getQueuedBytes() +
                                 connection->sendHandler->getQueuedCount() * QUEUED_MESSAGE_COST +
                                 queuedCostOf(payload);
    if (queued > m_server->getMaxQueuedBytes()) {
        overflow(clientID, connection, queued);
        return false;
    }
    connection->sendHandler->queuePayload(payload);
    return true;
}

void TCPConnectionLayer::overflow(std::uint32_t clientID, Connection* connection, std::uint64_t queued) {
    if (connection->overflowed) return;
    // The connection ends at the start of the next turn, never inside a send: the
    // sender may be walking the client's modules right now.
    m_pendingDisconnects.push_back(clientID);
    connection->overflowed = true;
    if (!isServerThread()) m_reactor->wakeUp();
    // Without memory for the log entry the client is disconnected all the same.
    try {
        NURA_LOG(Debug::Message, "NURA::Common::Debugger::TCPConnectionLayer::send",
                 clientLabel(m_server, clientID) + " doesn't read its messages: its queue would hold " +
                     decimal(queued) + " bytes, more than the limit of " + decimal(m_server->getMaxQueuedBytes()) +
                     " bytes; disconnecting it");
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

void TCPConnectionLayer::flushOutbox() {
    Threading::ScopedLock<Platform::Mutex> lock(m_server->getServerMutex());
    while (!m_outbox.empty()) {
        const Outgoing out = m_outbox.front();
        m_outbox.pop_front();
        Connection* connection = nullptr;
        if (!m_connections.get(out.clientID, connection) || !connection) {
            delete out.payload;
            continue;
        }
        handOver(out, connection);
    }
    if (m_writeInterestWanted) {
        m_writeInterestWanted = false;
        for (unsigned int id = m_connections.nextUsed(0); id != IdSlotTable<Connection*>::InvalidID;
             id = m_connections.nextUsed(id + 1)) {
            Connection* connection = nullptr;
            if (!m_connections.get(id, connection) || !connection || !connection->wantsWriteInterest) continue;
            connection->wantsWriteInterest = false;
            m_reactor->addWriteInterest(connection->socket);
        }
    }
    while (!m_pendingDisconnects.empty()) {
        const std::uint32_t id = m_pendingDisconnects.back();
        m_pendingDisconnects.pop_back();
        disconnectClient(id);
    }
}

void TCPConnectionLayer::handOver(const Outgoing& out, Connection* connection) {
    connection->outboxBytes -= queuedCostOf(out.payload);
    if (connection->overflowed || !queueNow(out.clientID, connection, out.payload)) delete out.payload;
}

void TCPConnectionLayer::handOverOutbox(std::uint32_t clientID, Connection* connection) {
    for (auto it = m_outbox.begin(); it != m_outbox.end();) {
        if (it->clientID == clientID) {
            const Outgoing out = *it;
            it = m_outbox.erase(it);
            handOver(out, connection);
        } else {
            ++it;
        }
    }
}

void TCPConnectionLayer::dropOutbox(std::uint32_t clientID) {
    for (auto it = m_outbox.begin(); it != m_outbox.end();) {
        if (it->clientID == clientID) {
            delete it->payload;
            it = m_outbox.erase(it);
        } else {
            ++it;
        }
    }
    // A disconnection still pending for the client would otherwise end the next
    // connection that gets its identifier.
    m_pendingDisconnects.erase(std::remove(m_pendingDisconnects.begin(), m_pendingDisconnects.end(), clientID),
                               m_pendingDisconnects.end());
}

void TCPConnectionLayer::sendFailed(std::uint32_t clientID) { disconnectClient(clientID); }

bool TCPConnectionLayer::pauseReadingIfBehind(std::uint32_t clientID) {
    Threading::ScopedLock<Platform::Mutex> lock(m_server->getServerMutex());
    Connection* connection = nullptr;
    if (!m_connections.get(clientID, connection) || !connection) return false;
    if (connection->readPaused) return true;
    if (queuedCost(connection) <= READ_PAUSE_BYTES) return false;
    connection->readPaused = true;
    m_reactor->pauseReading(connection->socket);
    return true;
}

void TCPConnectionLayer::resumeReadingIfDrained(std::uint32_t clientID) {
    Threading::ScopedLock<Platform::Mutex> lock(m_server->getServerMutex());
    Connection* connection = nullptr;
    if (!m_connections.get(clientID, connection) || !connection || !connection->readPaused) return;
    if (queuedCost(connection) > READ_RESUME_BYTES) return;
    connection->readPaused = false;
    m_reactor->resumeReading(connection->socket);
    if (connection->receiveHandler) connection->receiveHandler->restartProgress(microsecondsNow());
}

void TCPConnectionLayer::payloadSent(IO::Stream* payload) { m_messagePool.recycle(payload); }

bool TCPConnectionLayer::closeWhenSent(std::uint32_t clientID) {
    Threading::ScopedLock<Platform::Mutex> lock(m_server->getServerMutex());
    Connection* connection = nullptr;
    if (!m_connections.get(clientID, connection) || !connection) return false;
    if (connection->closing) return true;
    try {
        m_closing.push_back(clientID);
    } catch (Exceptions::Exception* e) {
        // No room to wait for the send: the connection ends now, unanswered.
        delete e;
        disconnectClient(clientID);
        return true;
    }
    connection->closing = true;
    connection->closingSince = microsecondsNow();
    if (!isServerThread()) m_reactor->wakeUp();
    return true;
}

bool TCPConnectionLayer::sendLaterAndClose(std::uint32_t clientID, IO::Stream* payload, unsigned int delayMs) {
    Threading::ScopedLock<Platform::Mutex> lock(m_server->getServerMutex());
    Connection* connection = nullptr;
    if (!payload || !m_connections.get(clientID, connection) || !connection || connection->closing) return false;
    if (!closeWhenSent(clientID)) return false;
    // Not closing any more (no room to wait): the connection has ended.
    if (!m_connections.get(clientID, connection) || !connection || !connection->closing) return false;
    connection->heldPayload = payload;
    connection->heldUntil = microsecondsNow() + delayMs * 1000ull;
    // The time to linger starts once the payload goes.
    connection->closingSince = connection->heldUntil;
    return true;
}

bool TCPConnectionLayer::isClosing(std::uint32_t clientID) const {
    Connection* connection = nullptr;
    return m_connections.get(clientID, connection) && connection && connection->closing;
}

void TCPConnectionLayer::finishClosing() {
    Threading::ScopedLock<Platform::Mutex> lock(m_server->getServerMutex());
    const unsigned long long now = microsecondsNow();
    for (std::size_t i = 0; i < m_closing.size();) {
        const std::uint32_t id = m_closing[i];
        Connection* connection = nullptr;
        // Gone already (a later connection may have its identifier meanwhile).
        if (!m_connections.get(id, connection) || !connection || !connection->closing) {
            m_closing.erase(m_closing.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (connection->heldPayload) {
            if (now < connection->heldUntil) {
                ++i;
                continue;
            }
            IO::Stream* payload = connection->heldPayload;
            connection->heldPayload = nullptr;
            if (connection->outboxBytes != 0) handOverOutbox(id, connection);
            try {
                if (connection->overflowed || !queueNow(id, connection, payload)) delete payload;
            } catch (Exceptions::Exception* e) {
                // Without memory to queue it the connection ends unanswered.
                delete e;
            }
        }
        if (now > connection->closingSince && now - connection->closingSince > CLOSE_LINGER_MS * 1000ull) {
            m_closing.erase(m_closing.begin() + static_cast<std::ptrdiff_t>(i));
            disconnectClient(id);
            continue;
        }
        // Everything sent: the peer reads it and then the end of the stream, and
        // closes its end, which ends the connection here. Closing at once instead
        // would reset the connection when a request of the peer is still on its
        // way, and the peer could lose the text before reading it.
        if (!connection->sendingShut && connection->outboxBytes == 0 &&
            connection->sendHandler->getQueuedBytes() == 0) {
            connection->sendingShut = true;
            (void)connection->socket->shutdownSending();
        }
        ++i;
    }
}

bool TCPConnectionLayer::disconnectClient(std::uint32_t clientID) {
    Threading::ScopedLock<Platform::Mutex> lock(m_server->getServerMutex());
    Connection* connection = nullptr;
    if (!m_connections.get(clientID, connection) || !connection) return false;
    // The connection goes even when the server has no record of the client, so a
    // socket is never left behind.
    const bool known = Detail::ServerAccess::disconnectClient(*m_server, clientID);
    const bool scheduled = m_reactor->scheduleRemoval(connection->socket);
    dropOutbox(clientID);
    delete connection;
    m_connections.release(clientID);
    return known && scheduled;
}

void TCPConnectionLayer::interrupt() {
    if (m_reactor) m_reactor->wakeUp();
}

int TCPConnectionLayer::process() {
    m_ownerThread = Platform::Thread::currentId();
    m_messagePool.adopt();
    flushOutbox();
    finishClosing();
    resumeAccepting();
    dropStalledConnections();
    return m_reactor->handleEvents();
}

void TCPConnectionLayer::pauseAccepting(int error) {
    Network::EventHandler* handler = m_reactor->getHandler(m_listener, Network::EventHandler::KIND_INPUT);
    if (!handler || !m_reactor->removeHandler(handler)) return;
    m_pausedListener = handler;
    m_acceptPausedUntil = microsecondsNow() + Server::ACCEPT_PAUSE_MS * 1000ull;
    if (m_failedAccepts++ > 0) return;
    // The socket error table has no sentence for this one.
    const BasicString<char> reason = error == Network::Sockets::TooManySockets
                                         ? BasicString<char>("the process has no file descriptor left")
                                         : Network::Sockets::getSocketErrorText(error);
    logMessage("NURA::Common::Debugger::TCPIncomingConnectionHandler::handleEvent",
               "Couldn't accept a connection (" + reason + "); new connections wait, " +
                   decimal(Server::ACCEPT_PAUSE_MS) + " ms at a time, while the connected clients are served");
}

void TCPConnectionLayer::acceptSucceeded() {
    if (m_failedAccepts == 0) return;
    logMessage("NURA::Common::Debugger::TCPIncomingConnectionHandler::handleEvent",
               "Accepting connections again after " + decimal(m_failedAccepts) + " failed attempts");
    m_failedAccepts = 0;
}

void TCPConnectionLayer::resumeAccepting() {
    if (!m_pausedListener || microsecondsNow() < m_acceptPausedUntil) return;
    try {
        if (m_reactor->registerHandler(m_pausedListener)) m_pausedListener = nullptr;
    } catch (Exceptions::Exception* e) {
        // No memory to watch it again: the next turn tries once more.
        delete e;
    }
}

void TCPConnectionLayer::dropStalledConnections() {
    const unsigned long long timeout = m_server->getFrameProgressTimeout() * 1000ull;
    const unsigned long long authTimeout = m_server->getAuthenticationTimeout() * 1000ull;
    const bool token = m_server->hasAccessToken();
    const unsigned long long now = microsecondsNow();
    if ((timeout == 0 && (authTimeout == 0 || !token)) || now - m_lastStallCheck < StallCheckInterval) return;
    m_lastStallCheck = now;
    Threading::ScopedLock<Platform::Mutex> lock(m_server->getServerMutex());
    for (unsigned int id = m_connections.nextUsed(0); id != IdSlotTable<Connection*>::InvalidID;
         id = m_connections.nextUsed(id + 1)) {
        Connection* connection = nullptr;
        if (!m_connections.get(id, connection) || !connection || !connection->receiveHandler) continue;
        if (authTimeout != 0 && token && !connection->closing && now - connection->connectedAt > authTimeout) {
            const ClientInfo* client = Detail::ServerAccess::getClientInfo(*m_server, id);
            if (client && !client->authenticated) {
                closeLateAuthentication(id, now - connection->connectedAt);
                continue;
            }
        }
        // Not read meanwhile: its frame waits for the server, not for the client.
        if (connection->readPaused) continue;
        const unsigned long long stalled = connection->receiveHandler->getStalledFor(now);
        if (timeout == 0 || stalled <= timeout) continue;
        logMessage("NURA::Common::Debugger::TCPPacketReceiveHandler::handleEvent",
                   clientLabel(m_server, id) + " sent no byte of its frame for " + decimal(stalled / 1000) +
                       " ms, more than the limit of " + decimal(timeout / 1000) + " ms; disconnecting it");
        disconnectClient(id);
    }
}

void TCPConnectionLayer::closeLateAuthentication(std::uint32_t clientID, unsigned long long connectedFor) {
    const unsigned int limit = m_server->getAuthenticationTimeout();
    logMessage("NURA::Common::Debugger::TCPConnectionLayer::process",
               clientLabel(m_server, clientID) + " gave no access token within " + decimal(connectedFor / 1000) +
                   " ms of connecting, more than the limit of " + decimal(limit) + " ms; closing the connection");
    (void)Detail::sendRefusal(m_server, clientID, 0,
                              "Authentication required: no access token was given within " + decimal(limit) +
                                  " ms of connecting; closing the connection");
    (void)closeWhenSent(clientID);
}

bool TCPIncomingConnectionHandler::handleEvent() {
    TCPSocket* accepted = nullptr;
    HostAddress peer;
    try {
        accepted = getSocket()->accept(&peer);
    } catch (Exceptions::Exception* e) {
        // No memory for the connection: it is refused, the listener stays.
        delete e;
        return true;
    }
    if (!accepted) {
        // Nothing pending (the peer gave up meanwhile) is no failure. Anything
        // else, above all a lack of descriptors, leaves the connection pending and
        // the listener readable: watching it on would spin the loop.
        const int error = Network::Sockets::getLastSocketError();
        if (error != Network::Sockets::WouldBlock && error != Network::Sockets::ConnectionAborted &&
            error != Network::Sockets::Interrupted)
            m_layer->pauseAccepting(error);
        return true;
    }
    m_layer->acceptSucceeded();
    return m_layer->addConnection(accepted, peer);
}

TCPPacketReceiveHandler::TCPPacketReceiveHandler(TCPSocket* socket, TCPConnectionLayer* layer, std::uint32_t clientID)
    : InputHandler(socket),
      m_layer(layer),
      m_clientID(clientID),
      m_frames(layer->getServer()->getMaxFrameLength(), layer->getServer()->getAllocator()) {}

TCPPacketReceiveHandler::~TCPPacketReceiveHandler() { m_layer->changePendingFrameBytes(m_heldBytes, 0); }

unsigned long long TCPPacketReceiveHandler::getStalledFor(unsigned long long now) const {
    if (m_state == STATE_CLOSED || m_frames.getPendingBytes() == 0 || now < m_lastProgress) return 0;
    return now - m_lastProgress;
}

bool TCPPacketReceiveHandler::endConnection() {
    if (m_state != STATE_CLOSED) {
        m_state = STATE_CLOSED;
        // A partly received frame is of no use any more: its memory goes now.
        m_frames.reset();
        m_layer->changePendingFrameBytes(m_heldBytes, 0);
        m_heldBytes = 0;
        m_layer->disconnectClient(m_clientID);
    }
    // The connection is scheduled for removal; answering true lets the reactor
    // serve the other sockets of this turn.
    return true;
}

bool TCPPacketReceiveHandler::handleEvent() {
    if (m_state == STATE_CLOSED) return true;  // waits for the purge
    if (m_state == STATE_OPENING) {
        if (!open()) return endConnection();
        m_state = STATE_READING;
    }
    // What has arrived is read and its messages handled in this event, up to a
    // budget, so a batch of requests is answered before the loop waits again while
    // a flooding client still leaves the others their turn.
    for (std::uint32_t budget = READ_BUDGET; budget > 0 && m_state != STATE_CLOSED;) {
        const std::uint32_t asked = std::min(budget, RECEIVE_CHUNK);
        const int received = getSocket()->receive(m_buffer, asked, 0);
        if (received < 0 && Network::Sockets::getLastSocketError() == Network::Sockets::WouldBlock) return true;
        // 0: the peer closed its end; -1: the connection broke.
        if (received <= 0) return endConnection();
        m_lastProgress = microsecondsNow();
        if (!consume(m_buffer, static_cast<std::size_t>(received))) return false;
        // The client does not take its answers as fast as it asks: its requests
        // wait in the system's buffers until the queue has shrunk.
        if (m_state != STATE_CLOSED && m_layer->pauseReadingIfBehind(m_clientID)) break;
        // A short read took everything there was.
        if (static_cast<std::uint32_t>(received) < asked) break;
        budget -= static_cast<std::uint32_t>(received);
    }
    return true;
}

bool TCPPacketReceiveHandler::holdPendingBytes() {
    const std::uint64_t before = m_heldBytes;
    m_heldBytes = m_frames.getPendingBytes();
    m_layer->changePendingFrameBytes(before, m_heldBytes);
    const std::uint64_t total = m_layer->getPendingFrameBytes();
    const std::uint64_t limit = m_layer->getServer()->getMaxPendingFrameBytes();
    if (m_heldBytes <= before || total <= limit) return true;
    logMessage("NURA::Common::Debugger::TCPPacketReceiveHandler::handleEvent",
               clientLabel(m_layer->getServer(), m_clientID) + " sent part of a frame while partly received frames " +
                   "held " + decimal(total) + " bytes, more than the limit of " + decimal(limit) +
                   " bytes; disconnecting it");
    return false;
}

bool TCPPacketReceiveHandler::countIgnored(std::uint64_t ignored, bool handled) {
    if (handled) m_ignored = 0;
    const std::uint32_t limit = m_layer->getServer()->getMaxIgnoredMessagesPerSecond();
    if (ignored == 0 || limit == 0) return true;
    const unsigned long long now = microsecondsNow();
    if (now - m_ignoredSince >= 1000 * 1000) {
        m_ignoredSince = now;
        m_ignored = 0;
    }
    m_ignored += ignored;
    if (m_ignored <= limit) return true;
    logMessage("NURA::Common::Debugger::TCPPacketReceiveHandler::handleEvent",
               clientLabel(m_layer->getServer(), m_clientID) + " sent " + decimal(m_ignored) +
                   " empty or unknown messages within a second and nothing else, more than the limit of " +
                   decimal(limit) + "; disconnecting it");
    return false;
}

bool TCPPacketReceiveHandler::consume(const unsigned char* data, std::size_t size) {
    std::size_t offset = 0;
    bool more = true;
    while (more && offset < size && m_state != STATE_CLOSED) {
        // Up to FRAMES_PER_LOCK frames under one hold of the server lock, which the
        // handlers then take again at little cost; a host thread that waits for it
        // gets its turn between two holds.
        Threading::ScopedLock<Platform::Mutex> lock(m_layer->getServer()->getServerMutex());
        for (std::uint32_t frames = 0; more && frames < FRAMES_PER_LOCK && offset < size && m_state != STATE_CLOSED;
             ++frames)
            more = consumeFrame(data, size, offset);
    }
    return true;
}

bool TCPPacketReceiveHandler::consumeFrame(const unsigned char* data, std::size_t size, std::size_t& offset) {
    static const char* const function = "NURA::Common::Debugger::TCPPacketReceiveHandler::handleEvent";
    Server* server = m_layer->getServer();
    std::size_t used = 0;
    Network::FrameReader::Status status;
    try {
        m_frames.setMaxFrameLength(server->getMaxFrameLength());
        status = m_frames.feed(data + offset, size - offset, used);
    } catch (Exceptions::Exception* e) {
        NURA_LOG(Debug::Message, function,
                 clientLabel(server, m_clientID) + " sent a frame that couldn't be stored (" + e->getMessage() +
                     "); disconnecting it");
        delete e;
        endConnection();
        return false;
    }
    offset += used;
    if (status == Network::FrameReader::FRAME_TOO_LONG) {
        NURA_LOG(Debug::Message, function,
                 clientLabel(server, m_clientID) + " announced a frame of " + decimal(m_frames.getRefusedLength()) +
                     " bytes, more than the limit of " + decimal(m_frames.getMaxFrameLength()) +
                     " bytes; disconnecting it");
        endConnection();
        return false;
    }
    if (!holdPendingBytes()) {
        endConnection();
        return false;
    }
    const std::uint64_t emptyFrames = m_frames.getEmptyFrameCount() - m_emptyFramesSeen;
    m_emptyFramesSeen += emptyFrames;
    IO::Stream* frame = status == Network::FrameReader::FRAME_COMPLETE ? m_frames.takeFrame() : nullptr;
    const std::uint64_t messages = frame ? 1 : 0;
    bool handled = false;
    if (frame) {
        // A message that does not read or whose handler fails is dropped; a
        // handler that runs out of memory drops its message too.
        // The identifier is read once, here: it finds the handler, decides whether
        // the message counts as ignored and is checked against the access rules.
        try {
            Network::Message::Dispatcher* dispatcher = Detail::ServerAccess::getDispatcher(*server);
            Network::Message::MessageReader reader(frame, true);
            unsigned int messageID = 0;
            Network::Message::MessageHandler* handler =
                dispatcher && reader.read(messageID) ? dispatcher->getHandler(messageID) : nullptr;
            handled = handler != nullptr;
            if (handled)
                Detail::ServerAccess::dispatchMessage(*m_layer->getServer(), messageID, *handler, reader, m_clientID);
        } catch (Exceptions::Exception* e) {
            delete e;
        }
    }
    m_frames.recycle(frame);
    if (!countIgnored(emptyFrames + (handled ? 0 : messages), handled)) {
        endConnection();
        return false;
    }
    return status == Network::FrameReader::FRAME_COMPLETE;
}

}}}  // namespace NURA::Common::Debugger
