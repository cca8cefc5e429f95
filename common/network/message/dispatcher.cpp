// MessageHandler and Dispatcher: payloads to the handler of their identifier.
#include <nura/common/network/message/dispatcher.h>

#include <nura/common/network/message/messagereader.h>

namespace NURA { namespace Common { namespace Network { namespace Message {

// Handlers are deleted through this base pointer by the Dispatcher's destructor, so the destructor
// stays virtual in the header for subclasses to be destroyed correctly.
MessageHandler::~MessageHandler() = default;

// Clears the error flag and text a handler keeps, so the next message it handles starts with no
// error left over.
void MessageHandler::reset() {
    m_errorFlag = false;
    m_errorText.clear();
}

// The dispatcher owns every handler still registered and deletes each one here. A handler taken
// back by removeHandler belongs to the caller.
Dispatcher::~Dispatcher() {
    for (auto& entry : m_handlers) delete entry.second;
    m_handlers.clear();
}

bool Dispatcher::registerHandler(MessageHandler* handler) {
    if (!handler) return false;
    // The map keeps the first handler for an ID. A second one with the same ID is refused and
    // returns false, and the caller still owns it.
    return m_handlers.emplace(handler->getMessageID(), handler).second;
}

MessageHandler* Dispatcher::removeHandler(std::uint32_t messageID) {
    auto it = m_handlers.find(messageID);
    if (it == m_handlers.end()) return nullptr;
    MessageHandler* handler = it->second;
    m_handlers.erase(it);
    return handler;
}

MessageHandler* Dispatcher::getHandler(std::uint32_t messageID) const {
    auto it = m_handlers.find(messageID);
    return it == m_handlers.end() ? nullptr : it->second;
}

bool Dispatcher::dispatch(IO::Stream* payload, std::uint32_t clientID) {
    if (!payload) return false;
    // A new reader seeks the payload back to its start, so a payload already checked by knows is
    // read again from its first byte. With tags on, the ID must arrive as a tagged 32-bit unsigned
    // item.
    MessageReader reader(payload, true);
    unsigned int messageID = 0;
    if (!reader.read(messageID)) return false;
    MessageHandler* handler = getHandler(messageID);
    if (!handler) return false;
    // The handler continues on the same reader, just past the ID, so it reads only the message's
    // own items.
    return handler->handle(reader, clientID);
}

bool Dispatcher::knows(IO::Stream* payload) const {
    if (!payload) return false;
    MessageReader reader(payload, true);
    unsigned int messageID = 0;
    return reader.read(messageID) && getHandler(messageID);
}

}}}}  // namespace NURA::Common::Network::Message
