// MessagePool: the streams of sent messages, kept for the next ones.
#include "common/debugger/protocol/messages.h"

namespace NURA { namespace Common { namespace Debugger { namespace Detail {

namespace {
thread_local MessagePool* t_pool = nullptr;
}  // namespace

MessagePool::MessagePool(const SharedPtr<Memory::Allocator>& allocator) : m_allocator(allocator), m_spare{} {}

MessagePool::~MessagePool() {
    abandon();
    for (std::size_t i = 0; i < m_count; ++i) delete m_spare[i];
    m_count = 0;
}

void MessagePool::adopt() { t_pool = this; }

void MessagePool::abandon() {
    if (t_pool == this) t_pool = nullptr;
}

MessagePool* MessagePool::current() { return t_pool; }

void MessagePool::recycle(IO::Stream* payload) {
    auto* stream = dynamic_cast<Memory::MemoryStream*>(payload);
    // A closed stream would need a new block; a stream of another allocator would
    // return its blocks to the wrong place when a sender of that allocator is gone;
    // a large one would keep its long list of blocks.
    if (!stream || m_count == MAX_SPARE || stream->isClosed() || stream->getBlockSize() != MessageBlockSize ||
        stream->getBlockCount() > MAX_SPARE_BLOCKS || stream->getAllocator().get() != m_allocator.get()) {
        delete payload;
        return;
    }
    stream->clear();
    m_spare[m_count++] = stream;
}

Memory::MemoryStream* MessagePool::take(const SharedPtr<Memory::Allocator>& allocator) {
    if (m_count == 0 || allocator.get() != m_allocator.get()) return nullptr;
    return m_spare[--m_count];
}

}}}}  // namespace NURA::Common::Debugger::Detail
