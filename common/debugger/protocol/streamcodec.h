#pragma once
// The server's side of the protocol definition (protocol.h): its messages hold
// the library's strings and vectors, and are written into message streams with
// the MessageBuilder and read with the MessageReader.
#include "common/debugger/protocol/messages.h"
#include "common/debugger/protocol/protocol.h"

#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/network/message/messagebuilder.h>
#include <nura/common/network/message/messagereader.h>

#include <cstdint>

namespace NURA { namespace Common { namespace Debugger {

class VariableInstance;

namespace Detail {

// A variable's value as the server's messages carry it. Sent: read straight from
// the host's variable into the answer (under the module's lock), so a large value
// is not copied on the way. Received: the request's reader, standing at the
// wrapped value, which the handler reads once it knows the variable's type.
struct HostValue {
    const VariableInstance* source = nullptr;
    Network::Message::MessageReader* pending = nullptr;
};

struct ServerTypes {
    using Text = BasicString<char>;
    using Bytes = Container::Vector<unsigned char>;
    using Value = HostValue;
    template <typename E>
    using List = Container::Vector<E>;
};

// The server's messages: Wire::GetVariable, Wire::GetVariableAnswer ...
using Wire = Protocol::Messages<ServerTypes>;

class StreamWriter {
public:
    explicit StreamWriter(IO::Stream* target) : m_builder(target, true) {}
    bool u8(std::uint8_t v) { return m_builder.write(static_cast<unsigned char>(v)); }
    bool u32(std::uint32_t v) { return m_builder.write(static_cast<unsigned int>(v)); }
    bool boolean(bool v) { return m_builder.write(v); }
    bool str(const BasicString<char>& v) { return m_builder.write(v); }
    bool blob(const ServerTypes::Bytes& v) { return m_builder.write(v); }
    // False when the value has no wire form.
    bool wrapped(const HostValue& v);
    // The server sends no unwrapped values through the definition.
    bool item(const HostValue&) { return false; }

private:
    Network::Message::MessageBuilder m_builder;
};

class StreamReader {
public:
    explicit StreamReader(Network::Message::MessageReader& reader) : m_reader(reader) {}
    bool u8(std::uint8_t& v) {
        unsigned char byte = 0;
        if (!m_reader.read(byte)) return false;
        v = byte;
        return true;
    }
    bool u32(std::uint32_t& v) {
        unsigned int value = 0;
        if (!m_reader.read(value)) return false;
        v = value;
        return true;
    }
    bool boolean(bool& v) { return m_reader.read(v); }
    bool str(BasicString<char>& v) { return m_reader.read(v); }
    bool blob(ServerTypes::Bytes& v) { return m_reader.read(v); }
    // The value must follow; the handler reads it (see HostValue).
    bool wrapped(HostValue& v) {
        if (m_reader.isFinished()) return false;
        v.pending = &m_reader;
        return true;
    }
    bool item(HostValue& v) { return wrapped(v); }
    bool atEnd() const { return m_reader.isFinished(); }
    // The server reads no history records.
    bool recordValueFollows() const { return false; }

private:
    Network::Message::MessageReader& m_reader;
};

// The whole payload of `message` in a message stream of `allocator` (see
// messages.h); null when a value in it has no wire form. Throws the allocator's
// exception when memory is short.
template <typename Message>
Payload encodeMessage(const SharedPtr<Memory::Allocator>& allocator, const Message& message) {
    Payload payload = newMessage(allocator, Message::ID);
    StreamWriter writer(payload.get());
    if (!Protocol::encode(writer, message)) return Payload();
    return payload;
}

}  // namespace Detail
}}}  // namespace NURA::Common::Debugger
