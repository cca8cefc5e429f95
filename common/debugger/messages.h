#pragma once
// Helpers for the debugger's outgoing messages: each is built in a new memory
// stream named "stream" from the sender's allocator and starts with its
// identifier as a typed UINT32 item.
#include <nura/common/io/memorystream.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/memory/ownedptr.h>
#include <nura/common/network/message/messagebuilder.h>

#include <string>

namespace NURA { namespace Common { namespace Debugger { namespace Detail {

// Block size of outgoing message streams. Messages are mostly a few dozen bytes
// and may wait in a slow client's queue, so a block is small; larger messages
// grow block by block.
constexpr unsigned int MessageBlockSize = 1024;

// An outgoing payload that is deleted unless it was handed over with release().
using Payload = Memory::OwnedPtr<IO::Stream>;

inline Payload newMessage(const SharedPtr<Memory::Allocator>& allocator, unsigned int messageID) {
    Payload stream(new (allocator) Memory::MemoryStream("stream", MessageBlockSize));
    Network::Message::MessageBuilder builder(stream.get(), true);
    builder.write(messageID);
    return stream;
}

inline BasicString<char> decimal(unsigned long long value) { return BasicString<char>(std::to_string(value)); }

}}}}  // namespace NURA::Common::Debugger::Detail
