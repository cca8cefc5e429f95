// RPCHelper: the one helper, its thread and the execution of one remote call.
#include <nura/common/debugger/rpchelper.h>

#include "common/debugger/messages.h"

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

#include <atomic>
#include <optional>
#include <utility>

namespace NURA { namespace Common { namespace Debugger {

using Network::Message::MessageBuilder;
using Network::Message::MessageReader;
using Network::Message::StreamIDs;
using Reflection::Datatype::DatatypeBase;
using Reflection::Datatype::DatatypeID;

namespace {

// Joins the class prefix and the given string literal into one literal, so each log line names the
// full function.
#define RPCHELPER_FUNCTION(name) "NURA::Common::Debugger::RPCHelper::" name

// Read without a lock by getInstance; written only under the lifecycle lock by createInstance and
// destroyInstance. g_thread, by contrast, is read and written only under that lock.
std::atomic<RPCHelper*> g_helper{nullptr};
Threading::Thread* g_thread = nullptr;

// Create, destroy, start and stop of the helper serialise on one lock.
std::mutex& lifecycleLock() {
    // A function-local static is initialised on first use, and that initialisation is thread-safe,
    // so the lock exists before any lifecycle call needs it.
    static std::mutex lock;
    return lock;
}

// A value of a datatype made from an allocator and given back when it goes.
class Value {
public:
    // The default value is made with the given allocator, and the destructor gives it back to the
    // same allocator through the same type. Copying is deleted because a copy would free the value
    // twice.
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
    // Fails when the value is null, when the type has no stream code, or when the next item cannot
    // be read as that code; each case is logged and returns false.
    StreamIDs code;
    if (value && Network::Message::getStreamIDFromDatatypeID(code, type) && reader.read(value, code)) return true;
    NURA_LOG(Debug::Message, RPCHELPER_FUNCTION("setValueFromStream"), "Couldn't read data type from stream");
    return false;
}

}  // namespace

// The queue's nodes come from the helper's own allocator, the same one run() uses for its batch
// list, so splice can move nodes between them.
RPCHelper::RPCHelper(Server* server) : m_server(server), m_queue(Memory::STLAllocator<Call>(getAllocator())) {}

// Frees the argument streams of calls that were never executed.
RPCHelper::~RPCHelper() { dropQueue(); }

// Does nothing when a helper already exists. A null allocator falls back to the library's debug
// allocator.
void RPCHelper::createInstance(const SharedPtr<Memory::Allocator>& allocator, Server* server) {
    std::lock_guard<std::mutex> guard(lifecycleLock());
    if (g_helper.load()) return;
    const SharedPtr<Memory::Allocator>& from = allocator ? allocator : Library::getDebugAlloc();
    try {
        // On an allocator exception the assignment never happens, so g_helper stays null.
        g_helper = new (from) RPCHelper(server);
    } catch (Exceptions::Exception* e) {
        // Without memory there are no remote calls; the server runs without them.
        delete e;
    }
}

// The thread is stopped before the lifecycle lock is taken here, because isRunning and exitAsync
// take that lock themselves and std::mutex is not recursive.
void RPCHelper::destroyInstance() {
    if (isRunning()) exitAsync();
    std::lock_guard<std::mutex> guard(lifecycleLock());
    // The exchange makes getInstance return null before the helper is deleted.
    delete g_helper.exchange(nullptr);
}

RPCHelper* RPCHelper::getInstance() { return g_helper.load(); }

bool RPCHelper::isRunning() {
    std::lock_guard<std::mutex> guard(lifecycleLock());
    return g_thread != nullptr;
}

// Refuses when a thread already exists or when createInstance has not made a helper.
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
        // m_running is set under the queue mutex before the thread exists. Otherwise run()'s wait
        // predicate would see it false and the loop would end at once.
        std::lock_guard<std::mutex> lock(helper->m_queueMutex);
        helper->m_running = true;
    }
    try {
        g_thread = new (helper->getAllocator()) Threading::Thread(helper, "RPCHelper Thread", 16000);
    } catch (Exceptions::Exception* e) {
        delete e;
        return false;
    }
    // A thread that failed to start is deleted and g_thread is reset, so a later runAsync can try
    // again.
    if (!g_thread->isValid()) {
        delete g_thread;
        g_thread = nullptr;
        return false;
    }
    return true;
}

// Clearing m_running under the queue mutex and then notifying wakes run() from its wait. The batch
// being executed still finishes before join returns, and calls still queued are dropped
// unexecuted. join runs while the lifecycle lock is held, so isRunning blocks until the thread has
// ended.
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
        std::lock_guard<std::mutex> lock(helper->m_queueMutex);
        helper->m_running = false;
    }
    helper->m_work.notify_all();
    g_thread->join();
    delete g_thread;
    g_thread = nullptr;
    return true;
}

// The argument stream is owned from the first line: OwnedPtr deletes it on every failing return.
// It is released only after the Call holding it is queued, and from then on run() or dropQueue
// deletes it.
bool RPCHelper::addCall(const BasicString<char>& name, Reflection::Function::FunctionID function,
                        const std::shared_ptr<Reflection::Function::FunctionRegistrar>& registrar,
                        std::uint32_t clientID, IO::Stream* arguments, const DatatypeBase* object) {
    Memory::OwnedPtr<IO::Stream> owned(arguments);
    if (!registrar || !arguments) return false;
    try {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Bounds the queue. With MaxQueuedCalls waiting, a new call is dropped and logged rather
        // than queued.
        if (m_queue.size() >= MaxQueuedCalls) {
            NURA_LOG(Debug::Message, RPCHELPER_FUNCTION("addCall"),
                     "Remote call of " + name + " was dropped: too many calls are waiting");
            return false;
        }
        // push_back can throw the allocator's exception; the catch below returns false and the
        // OwnedPtr frees the stream.
        m_queue.push_back(Call{name, function, registrar, clientID, arguments, object});
    } catch (Exceptions::Exception* e) {
        delete e;
        return false;
    }
    owned.release();
    // Notified after the queue lock is released, so the woken thread can take the lock at once.
    m_work.notify_one();
    return true;
}

std::size_t RPCHelper::getQueuedCount() const {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.size();
}

// Each wake moves every waiting call into a local batch. For example, with three calls queued, one
// splice moves all three and leaves the queue empty, without allocating.
int RPCHelper::run() {
    Container::List<Call> batch{Memory::STLAllocator<Call>(getAllocator())};
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_work.wait(lock, [this] { return !m_running || !m_queue.empty(); });
            if (!m_running) break;
            batch.splice(batch.end(), m_queue);
        }
        // In arrival order, without the queue lock: the server thread queues the
        // next calls meanwhile.
        while (!batch.empty()) {
            Call& call = batch.front();
            execute(call);
            // Every call's stream is deleted after execute, whatever its outcome.
            delete call.arguments;
            batch.pop_front();
        }
    }
    dropQueue();
    return 0;
}

void RPCHelper::dropQueue() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    for (Call& call : m_queue) delete call.arguments;
    m_queue.clear();
}

// Reads the object value first when there is one, then each argument in signature order. A method
// with an object and two arguments expects three items in that order. It then calls the function
// and answers with the call's name followed by the result. Any failed step returns without an
// answer.
void RPCHelper::execute(Call& call) {
    static const char* const function = RPCHELPER_FUNCTION("run");
    try {
        const Reflection::Datatype::DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
        if (!types) return;
        const SharedPtr<Memory::Allocator>& allocator = getAllocator();
        MessageReader reader(call.arguments, true);

        // Held in optional<Value> so the default values are freed on every return path.
        std::optional<Value> object;
        if (call.object) {
            object.emplace(call.object, allocator);
            if (!setValueFromStream(reader, call.object->getDatatypeID(), object->get())) return;
        }
        Reflection::Function::Signature signature;
        // The signature fixes how many arguments are read and the type of each one.
        call.registrar->getArgumentSignature(signature, call.function);
        Reflection::Function::FunctionArgumentList arguments(signature, allocator);
        for (unsigned int i = 0; i < arguments.size(); ++i)
            if (!setValueFromStream(reader, arguments.getDatatypeID(i), arguments.getValuePtr(i))) return;

        const DatatypeID resultType = call.registrar->getReturnValueType(call.function);
        const DatatypeBase* resultDatatype = nullptr;
        std::optional<Value> result;
        // Void functions get no result value, so their answer carries only the name.
        if (resultType != Reflection::Datatype::VoidDatatypeID) {
            resultDatatype = types->getDatatype(resultType);
            if (!resultDatatype) return;
            result.emplace(resultDatatype, allocator);
        }

        bool called;
        try {
            // The two callFunction overloads differ in argument order: with an object the result
            // pointer comes first, without one the function ID does.
            called = object ? call.registrar->callFunction(result ? result->get() : nullptr, call.function,
                                                           object->get(), arguments)
                            : call.registrar->callFunction(call.function, result ? result->get() : nullptr, arguments);
        } catch (Exceptions::Exception* e) {
            NURA_LOG(Debug::Error, function, "Remote call of " + call.name + " threw an exception: " + e->getMessage());
            delete e;
            return;
        } catch (...) {
            NURA_LOG(Debug::Error, function, "Remote call of " + call.name + " threw an exception");
            return;
        }
        if (!called) {
            NURA_LOG(Debug::Message, function, "Remote call of " + call.name + " was refused by its binding");
            return;
        }

        // The answer is made from the server's allocator, not the helper's.
        Detail::Payload answer = Detail::newMessage(m_server->getAllocator(), MessageIDs::RPCAnswer);
        MessageBuilder builder(answer.get(), true);
        builder.write(call.name);
        if (result) {
            // A result without a wire form cannot be answered.
            StreamIDs code;
            if (!Network::Message::getStreamIDFromDatatypeID(code, resultType) || !builder.write(result->get(), code))
                return;
        }
        // The payload is released only when sendMessage reports success; otherwise it is freed
        // here when answer goes out of scope.
        if (m_server->sendMessage(call.clientID, answer.get())) answer.release();
    } catch (Exceptions::Exception* e) {
        // Out of memory or an argument list that cannot be built: the call is dropped.
        NURA_LOG(Debug::Message, function, "Remote call of " + call.name + " was dropped: " + e->getMessage());
        delete e;
    } catch (...) {
        NURA_LOG(Debug::Error, function, "Remote call of " + call.name + " was dropped");
    }
}

}}}  // namespace NURA::Common::Debugger
