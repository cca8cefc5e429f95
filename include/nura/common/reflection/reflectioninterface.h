#pragma once
// ReflectionInterface: holds the one process-wide datatype manager that formulas,
// argument lists, messages and the debugger use. Calls are counted like the
// library's own: the first init installs the manager and registers the standard
// datatypes into it, the last close releases it. Call close before
// Interface::closeLibrary, since the manager lives on library memory.
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/reflection/datatypemanager.h>

namespace NURA { namespace Common { namespace Reflection {

class NURA_API ReflectionInterface {
public:
    ReflectionInterface() = delete;

    // The first call keeps `manager` (a new one from the debug allocator when it is
    // null) and registers the standard set; later calls only count.
    static void init(const SharedPtr<Datatype::DatatypeManager>& manager = SharedPtr<Datatype::DatatypeManager>());
    // Lowers the count; at 0 the manager is released. Extra calls do nothing.
    static void close();
    static unsigned int getInitCount();

    // Null while not initialised. Valid until the last close.
    static Datatype::DatatypeManager* getDatatypeManager();
    // The manager's allocator (the debug allocator while not initialised).
    static const SharedPtr<Memory::Allocator>& getMemoryAllocator();
};

}}}  // namespace NURA::Common::Reflection
