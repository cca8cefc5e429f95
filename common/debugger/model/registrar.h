#pragma once
// The function registrars of the server and its modules live behind a shared
// pointer: a remote call queued for the RPCHelper keeps its registrar alive even
// when the module that owned it is destroyed before the call runs.
#include <nura/common/memory/stlallocator.h>
#include <nura/common/reflection/functionregistrar.h>

#include <memory>

namespace NURA { namespace Common { namespace Debugger { namespace Detail {

inline std::shared_ptr<Reflection::Function::FunctionRegistrar> newRegistrar(
    const SharedPtr<Memory::Allocator>& allocator) {
    using Registrar = Reflection::Function::FunctionRegistrar;
    // Object and count block both come from the library allocator.
    return std::shared_ptr<Registrar>(
        new (allocator) Registrar(allocator), [](Registrar* r) { delete r; },
        Memory::STLAllocator<Registrar>(allocator));
}

}}}}  // namespace NURA::Common::Debugger::Detail
