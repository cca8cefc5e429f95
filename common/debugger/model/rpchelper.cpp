// RPCHelper: the one helper, its thread and the execution of one remote call.
#include <nura/common/debugger/rpchelper.h>

#include "common/debugger/protocol/notices.h"
#include "common/debugger/server/serveraccess.h"

#include <nura/common/debug/log.h>
#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/server.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/io/stream.h>
#include <nura/common/library.h>
#include <nura/common/network/message/messagereader.h>
#include <nura/common/network/message/streamids.h>
#include <nura/common/reflection/datatype.h>
#include <nura/common/reflection/functionargumentlist.h>
#include <nura/common/reflection/functionregistrar.h>
#include <nura/common/reflection/reflectioninterface.h>
#include <nura/common/threading/spinlock.h>

#include <atomic>
#include <optional>
#include <tuple>
#include <utility>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;
using Network::Message::ItemTag;
using Network::Message::MessageReader;
using Reflection::Datatype::DatatypeBase;
using Reflection::Datatype::DatatypeID;

namespace {

#define RPCHELPER_FUNCTION(name) "NURA::Common::Debugger::RPCHelper::" name

std::atomic<RPCHelper*> g_helper{nullptr};
Threading::Thread* g_thread = nullptr;

// Create, destroy, start and stop of the helper serialise on one lock.
std::mutex& lifecycleLock() {
    static std::mutex lock;
    return lock;
}

// A value of a datatype made from an allocator and given back when it goes.
class Value {
public:
    Value(const DatatypeBase* type, const SharedPtr<Memory::Allocator>& allocator)
        : m_type(type),
          m_allocator(allocator),
          m_value(type->createDefaultValue(allocator)) {}
    ~Value() { m_type->deleteValue(m_value, m_allocator); }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    void* get() const { return m_value; }

private:
    const DatatypeBase* m_type;
    SharedPtr<Memory::Allocator> m_allocator;
    void* m_value;
};

// Reads one value of `type` from the argument items into `value` (a live value of
// that type). Only the item of the type's own stream code is accepted: a value
// sent with another type is refused, never reinterpreted.
bool setValueFromStream(MessageReader& reader, DatatypeID type, void* value) {
    ItemTag code;
    if (value && Network::Message::getStreamIDFromDatatypeID(code, type) && reader.read(value, code)) return true;
    NURA_LOG(Debug::Message, RPCHELPER_FUNCTION("setValueFromStream"), "Couldn't read data type from stream");
    return false;
}

// Logs a drop; without memory for the entry the drop happens all the same.
template <typename Text>
void logDrop(Text text) {
    try {
        NURA_LOG(Debug::Message, RPCHELPER_FUNCTION("addCall"), text());
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

}  // namespace

const std::size_t RPCHelper::MaxQueuedCalls;

RPCHelper::RPCHelper(Server* server)
    : m_server(server),
      m_lines(Memory::STLAllocator<std::pair<const std::uint32_t, Line>>(getAllocator())) {}

RPCHelper::~RPCHelper() { dropQueue(); }

void RPCHelper::createInstance(const SharedPtr<Memory::Allocator>& allocator, Server* server) {
    std::lock_guard<std::mutex> guard(lifecycleLock());
    if (g_helper.load()) return;
    const SharedPtr<Memory::Allocator>& from = allocator ? allocator : Library::getDebugAlloc();
    try {
        g_helper = new (from) RPCHelper(server);
    } catch (Exceptions::Exception* e) {
        // Without memory there are no remote calls; the server runs without them.
        delete e;
    }
}

void RPCHelper::destroyInstance() {
    if (isRunning()) exitAsync();
    std::lock_guard<std::mutex> guard(lifecycleLock());
    delete g_helper.exchange(nullptr);
}

RPCHelper* RPCHelper::getInstance() { return g_helper.load(); }

bool RPCHelper::isRunning() {
    std::lock_guard<std::mutex> guard(lifecycleLock());
    return g_thread != nullptr;
}

bool RPCHelper::runAsync() {
    static const char* const function = RPCHELPER_FUNCTION("runAsync");
    std::lock_guard<std::mutex> guard(lifecycleLock());
    if (g_thread) {
        NURA_LOG(Debug::Error, function,
                 "There is already a running RPCHelper: use getInstance() instead of starting a new one");
        return false;
    }
    RPCHelper* helper = g_helper.load();
    if (!helper) {
        NURA_LOG(Debug::Error, function,
                 "Forgot to call createInstance() before runAsync() ? RPCHelper instance missing");
        return false;
    }
    {
        Platform::PlainLock lock(helper->m_queueMutex);
        helper->m_running = true;
    }
    try {
        g_thread = new (helper->getAllocator()) Threading::Thread(helper, "RPCHelper Thread", 16000);
    } catch (Exceptions::Exception* e) {
        delete e;
        return false;
    }
    if (!g_thread->isValid()) {
        delete g_thread;
        g_thread = nullptr;
        return false;
    }
    return true;
}

bool RPCHelper::exitAsync() {
    static const char* const function = RPCHELPER_FUNCTION("exitAsync");
    std::lock_guard<std::mutex> guard(lifecycleLock());
    RPCHelper* helper = g_helper.load();
    if (!helper) {
        NURA_LOG(Debug::Error, function, "RPCHelper instance doesn't exist, did you call destroyInstance before");
        return false;
    }
    if (!g_thread) {
        NURA_LOG(Debug::Error, function, "RPCHelper thread isn't running - did you start RPCHelper with runAsync() ?");
        return false;
    }
    {
        Platform::PlainLock lock(helper->m_queueMutex);
        helper->m_running = false;
    }
    helper->m_work.notify_all();
    g_thread->join();
    delete g_thread;
    g_thread = nullptr;
    return true;
}

bool RPCHelper::addCall(const BasicString<char>& name, Reflection::Function::FunctionID function,
                        const std::shared_ptr<Reflection::Function::FunctionRegistrar>& registrar,
                        std::uint32_t clientID, IO::Stream* arguments, const DatatypeBase* object,
                        BasicString<char>* refusal, bool quick) {
    Memory::OwnedPtr<IO::Stream> owned(arguments);
    if (!registrar || !arguments) return false;
    // Only under the server lock: on its thread a quick function that passes a
    // breakpoint or reads a stream fails at once instead of waiting for the
    // server thread, which it would be holding up.
    quick = quick && m_server && m_server->getServerMutex().isOwnedByCurrentThread();
    std::optional<Call> now;
    try {
        Platform::PlainLock lock(m_queueMutex);
        Call call{name,
                  function,
                  registrar,
                  clientID,
                  arguments,
                  object,
                  arguments->getLength() + name.size() + CallOverheadBytes};
        auto line = m_lines.find(clientID);
        if (line == m_lines.end())
            line = m_lines
                       .emplace(std::piecewise_construct, std::forward_as_tuple(clientID),
                                std::forward_as_tuple(getAllocator()))
                       .first;
        Line& waiting = line->second;
        if (waiting.calls.size() >= m_maxClientCalls || waiting.bytes + call.bytes > m_maxClientBytes) {
            // The client's own limit, whatever room the queue has: refused with a
            // text, since the client can wait for its answers before it calls on.
            const char* const reason = waiting.calls.size() >= m_maxClientCalls
                                           ? "the client has too many calls waiting"
                                           : "the client's waiting calls hold too many bytes";
            noteDropped(waiting, clientID, name, reason);
            if (refusal)
                *refusal = "Remote call of " + name + " was refused: " + reason + " (" + decimal(waiting.calls.size()) +
                           " calls, " + decimal(waiting.bytes) + " bytes; the limits are " + decimal(m_maxClientCalls) +
                           " calls and " + decimal(m_maxClientBytes) + " bytes)";
            if (waiting.calls.empty()) m_lines.erase(line);
            return false;
        }
        if (const char* reason = admit(line, call)) {
            noteDropped(line->second, clientID, name, reason);
            return false;
        }
        Line& own = line->second;
        if (own.dropped > 1) {
            const std::uint64_t more = own.dropped - 1;
            logDrop([&] {
                return "Remote calls of client " + decimal(clientID) + ": " + decimal(more) + " more were dropped";
            });
        }
        own.dropped = 0;
        if (quick && !m_executing && m_queuedCalls == 0) {
            // Nothing runs and nothing waits: taking the call now keeps the order.
            now.emplace(std::move(call));
            if (own.calls.empty()) m_lines.erase(line);
            claim(*now);
        } else {
            own.calls.push_back(std::move(call));
            const std::uint64_t bytes = own.calls.back().bytes;
            own.bytes += bytes;
            ++m_queuedCalls;
            m_queuedBytes += bytes;
        }
    } catch (Exceptions::Exception* e) {
        delete e;
        return false;
    }
    owned.release();
    if (now)
        runClaimed(*now);
    else
        m_work.notify_one();
    return true;
}

void RPCHelper::claim(const Call& call) {
    m_executing = true;
    m_executingClient = call.clientID;
    m_executingOrphaned = false;
}

void RPCHelper::runClaimed(Call& call) {
    // Without the queue lock, so that host code never runs under it: the claim
    // keeps any other call from running meanwhile.
    Detail::Payload answer;
    if (call.arguments) answer = execute(call);
    delete call.arguments;
    bool waiting = false;
    bool release = false;
    {
        // Under the server lock, under which a departing client is forgotten and
        // a quick call runs: the claim ends where the answer is handed over, so a
        // quick call that finds the helper free is answered after this one.
        Threading::ScopedLock<Platform::Mutex> serverLock(m_server->getServerMutex());
        bool moreFollow = false;
        {
            Platform::PlainLock lock(m_queueMutex);
            // A call whose client left meanwhile is not answered, whoever has its
            // identifier now.
            if (m_executingOrphaned) answer.reset();
            // A client's line goes when its last call is taken: one still there
            // means more answers follow this one.
            moreFollow = m_lines.count(call.clientID) != 0;
            m_executing = false;
            waiting = m_queuedCalls > 0;
            // Large arguments leave the allocators holding their memory: once
            // they are done and nothing waits, it goes back to the system.
            m_bytesSinceRelease += call.bytes;
            release = !waiting && m_bytesSinceRelease >= RELEASE_AFTER_BYTES;
            if (release) m_bytesSinceRelease = 0;
        }
        if (release) Detail::ServerAccess::scheduleMemoryRelease(*m_server);
        if (answer && Detail::ServerAccess::sendMessage(*m_server, call.clientID, answer.get(), moreFollow))
            answer.release();
    }
    // Calls queued while a quick call ran wait for the helper thread.
    if (waiting) m_work.notify_one();
    // The helper thread gives back what it freed at once (its own cache of
    // blocks included, which no other thread can return); the server thread does
    // the same for its own a moment later. A quick call on the server thread, under
    // the server lock, leaves the walk to that turn.
    if (release && !m_server->getServerMutex().isOwnedByCurrentThread()) m_server->releaseUnusedMemory();
}

const char* RPCHelper::admit(Lines::iterator line, const Call& call) {
    const auto fits = [&]() NURA_REQUIRES(m_queueMutex) {
        return m_queuedCalls < m_maxCalls && m_queuedBytes + call.bytes <= m_maxBytes;
    };
    if (fits()) return nullptr;
    const char* const reason =
        m_queuedCalls >= m_maxCalls ? "too many calls are waiting" : "the calls waiting hold too many bytes";
    // The queue is full: the client's share is the limit divided among the clients
    // with calls waiting, itself included.
    std::size_t sharing = 1;
    for (const auto& other : m_lines)
        if (other.first != line->first && !other.second.calls.empty()) ++sharing;
    const Line& own = line->second;
    if (own.calls.size() + 1 > m_maxCalls / sharing || own.bytes + call.bytes > m_maxBytes / sharing) return reason;
    // Below its share: the room comes from the newest calls of the client that
    // holds the most of what overflows. That client is above its share, since the
    // shares add up to the limit.
    while (!fits()) {
        const bool byCount = m_queuedCalls >= m_maxCalls;
        Lines::iterator heaviest = m_lines.end();
        for (auto it = m_lines.begin(); it != m_lines.end(); ++it) {
            if (it == line || it->second.calls.empty()) continue;
            if (heaviest == m_lines.end() || (byCount ? it->second.calls.size() > heaviest->second.calls.size()
                                                      : it->second.bytes > heaviest->second.bytes))
                heaviest = it;
        }
        if (heaviest == m_lines.end()) return reason;
        Line& victim = heaviest->second;
        Call& newest = victim.calls.back();
        victim.bytes -= newest.bytes;
        --m_queuedCalls;
        m_queuedBytes -= newest.bytes;
        noteDropped(victim, heaviest->first, newest.name, "its room went to a call of another client");
        delete newest.arguments;
        victim.calls.pop_back();
    }
    return nullptr;
}

void RPCHelper::noteDropped(Line& line, std::uint32_t clientID, const BasicString<char>& name, const char* reason) {
    // One entry per run of drops: a flood must not flood the log as well.
    if (line.dropped++ > 0) return;
    logDrop(
        [&] { return "Remote call of " + name + " was dropped: " + reason + " (client " + decimal(clientID) + ")"; });
}

void RPCHelper::eraseLine(Lines::iterator line) {
    Line& gone = line->second;
    if (gone.dropped > 1) {
        const std::uint64_t more = gone.dropped - 1;
        logDrop([&] {
            return "Remote calls of client " + decimal(line->first) + ": " + decimal(more) + " more were dropped";
        });
    }
    for (Call& call : gone.calls) delete call.arguments;
    m_queuedCalls -= gone.calls.size();
    m_queuedBytes -= gone.bytes;
    m_lines.erase(line);
}

void RPCHelper::forgetClient(std::uint32_t clientID) {
    Platform::PlainLock lock(m_queueMutex);
    if (m_executing && m_executingClient == clientID) m_executingOrphaned = true;
    auto line = m_lines.find(clientID);
    if (line == m_lines.end()) return;
    const std::size_t count = line->second.calls.size();
    if (count > 0)
        logDrop([&] {
            return "Dropped " + decimal(count) + " remote calls of client " + decimal(clientID) + ", which left";
        });
    eraseLine(line);
}

std::size_t RPCHelper::getQueuedCount() const {
    Platform::PlainLock lock(m_queueMutex);
    return m_queuedCalls;
}

std::size_t RPCHelper::getQueuedCount(std::uint32_t clientID) const {
    Platform::PlainLock lock(m_queueMutex);
    auto line = m_lines.find(clientID);
    return line == m_lines.end() ? 0 : line->second.calls.size();
}

std::uint64_t RPCHelper::getQueuedBytes() const {
    Platform::PlainLock lock(m_queueMutex);
    return m_queuedBytes;
}

void RPCHelper::setQueueLimits(std::size_t maxCalls, std::uint64_t maxBytes) {
    Platform::PlainLock lock(m_queueMutex);
    m_maxCalls = maxCalls;
    m_maxBytes = maxBytes;
}

void RPCHelper::setClientLimits(std::size_t maxCalls, std::uint64_t maxBytes) {
    Platform::PlainLock lock(m_queueMutex);
    m_maxClientCalls = maxCalls;
    m_maxClientBytes = maxBytes;
}

RPCHelper::Call RPCHelper::takeNext() {
    // The first client with calls at or after the turn, wrapping around once.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto it = pass == 0 ? m_lines.lower_bound(m_turn) : m_lines.begin(); it != m_lines.end();) {
            Line& line = it->second;
            if (line.calls.empty()) {
                ++it;
                continue;
            }
            Call call = std::move(line.calls.front());
            line.calls.pop_front();
            line.bytes -= call.bytes;
            --m_queuedCalls;
            m_queuedBytes -= call.bytes;
            m_turn = it->first + 1;  // wraps to 0 after the highest identifier
            if (line.calls.empty()) eraseLine(it);
            return call;
        }
    }
    // Not reached: the caller waits until a call is queued.
    return Call{{}, Reflection::Function::InvalidFunctionID, nullptr, 0, nullptr, nullptr, 0};
}

int RPCHelper::run() {
    for (;;) {
        std::optional<Call> call;
        {
            Platform::PlainLock lock(m_queueMutex);
            lock.wait(m_work, [this]() NURA_REQUIRES(m_queueMutex) {
                return !m_running || (m_queuedCalls > 0 && !m_executing);
            });
            if (!m_running) break;
            call.emplace(takeNext());
            claim(*call);
        }
        // The server thread queues the next calls meanwhile.
        runClaimed(*call);
    }
    dropQueue();
    return 0;
}

void RPCHelper::dropQueue() {
    Platform::PlainLock lock(m_queueMutex);
    for (auto& line : m_lines)
        for (Call& call : line.second.calls) delete call.arguments;
    m_lines.clear();
    m_queuedCalls = 0;
    m_queuedBytes = 0;
}

Memory::OwnedPtr<IO::Stream> RPCHelper::execute(Call& call) {
    static const char* const function = RPCHELPER_FUNCTION("run");
    try {
        const Reflection::Datatype::DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
        if (!types) return nullptr;
        const SharedPtr<Memory::Allocator>& allocator = getAllocator();
        MessageReader reader(call.arguments, true);

        std::optional<Value> object;
        if (call.object) {
            object.emplace(call.object, allocator);
            if (!setValueFromStream(reader, call.object->getDatatypeID(), object->get())) return nullptr;
        }
        Reflection::Function::Signature signature;
        call.registrar->getArgumentSignature(signature, call.function);
        Reflection::Function::FunctionArgumentList arguments(signature, allocator);
        for (unsigned int i = 0; i < arguments.size(); ++i)
            if (!setValueFromStream(reader, arguments.getDatatypeID(i), arguments.getValuePtr(i))) return nullptr;

        const DatatypeID resultType = call.registrar->getReturnValueType(call.function);
        const DatatypeBase* resultDatatype = nullptr;
        std::optional<Value> result;
        if (resultType != Reflection::Datatype::VoidDatatypeID) {
            resultDatatype = types->getDatatype(resultType);
            if (!resultDatatype) return nullptr;
            result.emplace(resultDatatype, allocator);
        }

        bool called;
        try {
            called = object ? call.registrar->callFunction(result ? result->get() : nullptr, call.function,
                                                           object->get(), arguments)
                            : call.registrar->callFunction(call.function, result ? result->get() : nullptr, arguments);
        } catch (Exceptions::Exception* e) {
            NURA_LOG(Debug::Error, function, "Remote call of " + call.name + " threw an exception: " + e->getMessage());
            delete e;
            return nullptr;
        } catch (...) {
            NURA_LOG(Debug::Error, function, "Remote call of " + call.name + " threw an exception");
            return nullptr;
        }
        if (!called) {
            NURA_LOG(Debug::Message, function, "Remote call of " + call.name + " was refused by its binding");
            return nullptr;
        }

        // A result without a wire form cannot be answered (null).
        return Detail::rpcAnswer(m_server->getAllocator(), call.name, result ? result->get() : nullptr, resultType);
    } catch (Exceptions::Exception* e) {
        // Out of memory or an argument list that cannot be built: the call is dropped.
        NURA_LOG(Debug::Message, function, "Remote call of " + call.name + " was dropped: " + e->getMessage());
        delete e;
    } catch (...) {
        NURA_LOG(Debug::Error, function, "Remote call of " + call.name + " was dropped");
    }
    return nullptr;
}

}}}  // namespace NURA::Common::Debugger
