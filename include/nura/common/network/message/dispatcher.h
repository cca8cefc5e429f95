#pragma once
// MessageHandler: the base of every message handler; Dispatcher: reads a payload's
// message identifier and hands the rest of the payload to the handler registered
// for it. The dispatcher owns its handlers.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>

#include <cstdint>

namespace NURA { namespace Common {
namespace IO {
class Stream;
}
namespace Network { namespace Message {

class MessageReader;

class NURA_API MessageHandler : public Memory::MemoryManaged {
public:
    explicit MessageHandler(std::uint32_t messageID) : m_messageID(messageID) {}
    ~MessageHandler() override;

    // Handles one message of a client; the reader stands after the identifier.
    // False drops the message.
    virtual bool handle(MessageReader& reader, std::uint32_t clientID) = 0;
    // Clears the error flag and text; handlers that report texts call it first.
    virtual void reset();

    std::uint32_t getMessageID() const { return m_messageID; }
    bool getErrorFlag() const { return m_errorFlag; }
    const BasicString<char>& getErrorText() const { return m_errorText; }

protected:
    void setError(const BasicString<char>& text) {
        m_errorFlag = true;
        m_errorText = text;
    }

    bool m_errorFlag = false;
    BasicString<char> m_errorText;
    std::uint32_t m_messageID;
};

class NURA_API Dispatcher : public Memory::MemoryManaged {
public:
    Dispatcher() = default;
    // Deletes the handlers.
    ~Dispatcher() override;
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Takes ownership of the handler; false (the caller keeps it) when its message
    // identifier is taken already.
    bool registerHandler(MessageHandler* handler);
    // Takes the handler of the identifier out and returns it (the caller owns it
    // again); null when there is none.
    MessageHandler* removeHandler(std::uint32_t messageID);
    MessageHandler* getHandler(std::uint32_t messageID) const;
    std::size_t getHandlerCount() const { return m_handlers.size(); }

    // Rewinds the payload, reads its UINT32 identifier (tags on) and answers what
    // the handler of that identifier answers. A payload without a readable
    // identifier, or an identifier without a handler, answers false (nothing is
    // logged for the latter).
    bool dispatch(IO::Stream* payload, std::uint32_t clientID);
    // Whether dispatch would find a handler for the payload (its identifier reads
    // and has one). Rewinds the payload.
    bool knows(IO::Stream* payload) const;

private:
    Container::LookUp<std::uint32_t, MessageHandler*> m_handlers;
};

}}  // namespace Network::Message
}}  // namespace NURA::Common
