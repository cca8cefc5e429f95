// The process-wide datatype manager and its counted users.
#include <nura/common/reflection/reflectioninterface.h>

#include <nura/common/library.h>
#include <nura/common/platform/criticalsection.h>

#include <atomic>

namespace NURA { namespace Common { namespace Reflection {

namespace {
// count tracks init calls not yet matched by close; manager owns the instance while current
// mirrors it as a raw pointer for readers that take no lock.
struct ReflectionState {
    Platform::CriticalSection lock;
    unsigned int count = 0;
    SharedPtr<Datatype::DatatypeManager> manager;
    // The manager for lock-free readers (argument lists and lookups ask often).
    std::atomic<Datatype::DatatypeManager*> current{nullptr};
};

ReflectionState& state() {
    // Never destroyed: hosts may close reflection from static destructors.
    static ReflectionState* s = new ReflectionState();
    return *s;
}
}  // namespace

// Only the first init, while count is 0, installs a manager: the given one or a new one, with
// standard datatypes registered before it is published. Later calls only raise count and ignore
// their argument. If setup throws, count is unchanged.
void ReflectionInterface::init(const SharedPtr<Datatype::DatatypeManager>& manager) {
    ReflectionState& s = state();
    s.lock.lock();
    try {
        if (s.count == 0) {
            SharedPtr<Datatype::DatatypeManager> chosen = manager;
            if (!chosen)
                chosen =
                    SharedPtr<Datatype::DatatypeManager>(new (Library::getDebugAlloc()) Datatype::DatatypeManager());
            chosen->registerStandardDatatypes();
            s.manager = chosen;
            s.current.store(chosen.get(), std::memory_order_release);
        }
        ++s.count;
    } catch (...) {
        s.lock.unlock();
        throw;
    }
    s.lock.unlock();
}

void ReflectionInterface::close() {
    ReflectionState& s = state();
    SharedPtr<Datatype::DatatypeManager> released;
    s.lock.lock();
    // Extra closes at zero are ignored. The last close hides the manager from readers first, then
    // moves ownership into released, which lets it go after the lock is released.
    if (s.count > 0 && --s.count == 0) {
        s.current.store(nullptr, std::memory_order_release);
        released.swap(s.manager);
    }
    s.lock.unlock();
}

unsigned int ReflectionInterface::getInitCount() {
    ReflectionState& s = state();
    s.lock.lock();
    unsigned int count = s.count;
    s.lock.unlock();
    return count;
}

Datatype::DatatypeManager* ReflectionInterface::getDatatypeManager() {
    return state().current.load(std::memory_order_acquire);
}

// Falls back to the library's debug allocator while no manager is installed.
const SharedPtr<Memory::Allocator>& ReflectionInterface::getMemoryAllocator() {
    Datatype::DatatypeManager* manager = getDatatypeManager();
    return manager ? manager->getMemoryAllocator() : Library::getDebugAlloc();
}

}}}  // namespace NURA::Common::Reflection
