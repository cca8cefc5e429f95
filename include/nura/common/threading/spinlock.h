#pragma once
// The spin lock and scoped holder under the threading layer's name; they are
// defined next to the reference counts (nura/common/spinlock.h), which need them.
#include <nura/common/spinlock.h>

namespace NURA { namespace Common { namespace Threading {

using Common::ScopedLock;
using Common::SpinLock;

}}}  // namespace NURA::Common::Threading
