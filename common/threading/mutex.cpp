// Threading::Mutex over the platform's owned recursive mutex.
#include <nura/common/threading/mutex.h>

namespace NURA { namespace Common { namespace Threading {

Mutex::Mutex() = default;
Mutex::~Mutex() = default;

void Mutex::lock() { m_mutex.lock(); }

bool Mutex::tryLock() { return m_mutex.tryLock(); }

void Mutex::unlock() { m_mutex.unlock(); }

}}}  // namespace NURA::Common::Threading
