// Threading::Mutex over the platform's owned recursive mutex.
#include <nura/common/threading/mutex.h>

namespace NURA { namespace Common { namespace Threading {

Mutex::Mutex() = default;
Mutex::~Mutex() = default;

// These forward to the platform mutex; the analysis tracks this object instead.
void Mutex::lock() NURA_NO_THREAD_SAFETY_ANALYSIS { m_mutex.lock(); }

bool Mutex::tryLock() NURA_NO_THREAD_SAFETY_ANALYSIS { return m_mutex.tryLock(); }

void Mutex::unlock() NURA_NO_THREAD_SAFETY_ANALYSIS { m_mutex.unlock(); }

}}}  // namespace NURA::Common::Threading
