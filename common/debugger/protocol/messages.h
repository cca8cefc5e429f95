#pragma once
// Helpers for the debugger's outgoing messages: each is built in a memory stream
// named "stream" from the sender's allocator and starts with its identifier as a
// typed UINT32 item. On a thread that has adopted a MessagePool (the server
// thread) the stream is one that an earlier message left behind once it was
// sent, so an answer costs no allocation.
#include "common/debugger/protocol/notices.h"

#include <nura/common/io/memorystream.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/memory/ownedptr.h>
#include <nura/common/network/message/messagebuilder.h>

namespace NURA { namespace Common { namespace Debugger { namespace Detail {

// Block size of outgoing message streams. Messages are mostly a few dozen bytes
// and may wait in a slow client's queue, so a block is small; larger messages
// grow block by block.
constexpr unsigned int MessageBlockSize = 1024;

// Streams of sent messages kept for the next messages of the thread that adopted
// the pool. Only that thread uses it, so it takes no lock.
class MessagePool {
public:
    // Streams kept at most; each keeps one block of MessageBlockSize bytes.
    static constexpr std::size_t MAX_SPARE = 64;
    // Streams of more blocks are not kept.
    static constexpr std::size_t MAX_SPARE_BLOCKS = 16;

    explicit MessagePool(const SharedPtr<Memory::Allocator>& allocator);
    // Abandons the pool (see abandon) and deletes the streams it keeps.
    ~MessagePool();
    MessagePool(const MessagePool&) = delete;
    MessagePool& operator=(const MessagePool&) = delete;

    // Makes this the calling thread's pool; abandon ends that if it is.
    void adopt();
    void abandon();
    // The calling thread's pool, or null.
    static MessagePool* current();

    // Keeps a sent payload for reuse when it is a message stream of the pool's
    // allocator and there is room; deletes it otherwise.
    void recycle(IO::Stream* payload);
    // An empty message stream of `allocator`, or null when none is kept.
    Memory::MemoryStream* take(const SharedPtr<Memory::Allocator>& allocator);

private:
    SharedPtr<Memory::Allocator> m_allocator;
    Memory::MemoryStream* m_spare[MAX_SPARE];
    std::size_t m_count = 0;
};

inline Payload newMessage(const SharedPtr<Memory::Allocator>& allocator, unsigned int messageID) {
    MessagePool* pool = MessagePool::current();
    Memory::MemoryStream* reused = pool ? pool->take(allocator) : nullptr;
    Payload stream(reused ? reused : new (allocator) Memory::MemoryStream("stream", MessageBlockSize));
    Network::Message::MessageBuilder builder(stream.get(), true);
    builder.write(messageID);
    return stream;
}

}}}}  // namespace NURA::Common::Debugger::Detail
