#pragma once
// The host's breakpoint calls as macros, so that a shipping build can leave the
// debugger out of its game loop. Define NURA_DEBUGGER_ENABLED as 0 (on the
// compiler's command line, or before the first include of this header) and every
// macro here compiles to nothing: its arguments are not evaluated, passages cost
// nothing, registrations yield null and NURA_DEBUGGER_ONLY drops its statement.
// Pointers the host keeps (null then) and the types named here stay declared, so
// the host's code compiles unchanged either way. The default is 1: the macros are
// the plain calls, with a passage of a null breakpoint skipped.
#ifndef NURA_DEBUGGER_ENABLED
#define NURA_DEBUGGER_ENABLED 1
#endif

#if NURA_DEBUGGER_ENABLED

#include <nura/common/debugger/module.h>
#include <nura/common/debugger/objectmodel.h>

// `statement`, only in a build with the debugger (module and object registration,
// Server::createInstance, setGameTime and the like).
#define NURA_DEBUGGER_ONLY(...) __VA_ARGS__
#define NURA_REGISTER_BREAKPOINT_TYPE(module, name) ((module)->registerBreakpointType(name))
#define NURA_REGISTER_BREAKPOINT(objectType, typeName, name, storedVariables) \
    ((objectType)->registerBreakpointInstance((typeName), (name), (storedVariables)))
#define NURA_BREAKPOINT(breakpoint, instance)                                             \
    do {                                                                                  \
        if (::NURA::Common::Debugger::BreakpointInstance* nuraBreakpoint_ = (breakpoint)) \
            nuraBreakpoint_->enterBreakpoint(instance);                                   \
    } while (false)
// `entry` (a HistoryEntry*) receives the pinned record, null when none.
#define NURA_STATIC_BREAKPOINT(breakpoint, instance, entry)                               \
    do {                                                                                  \
        (entry) = nullptr;                                                                \
        if (::NURA::Common::Debugger::BreakpointInstance* nuraBreakpoint_ = (breakpoint)) \
            nuraBreakpoint_->enterStaticBreakpoint((instance), (entry));                  \
    } while (false)

#else

namespace NURA { namespace Common { namespace Debugger {
class Module;
class ObjectType;
class ObjectInstance;
class BreakpointType;
class BreakpointInstance;
class HistoryEntry;
}}}  // namespace NURA::Common::Debugger

#define NURA_DEBUGGER_ONLY(...)
#define NURA_REGISTER_BREAKPOINT_TYPE(module, name) static_cast<::NURA::Common::Debugger::BreakpointType*>(nullptr)
#define NURA_REGISTER_BREAKPOINT(objectType, typeName, name, storedVariables) \
    static_cast<::NURA::Common::Debugger::BreakpointInstance*>(nullptr)
#define NURA_BREAKPOINT(breakpoint, instance) static_cast<void>(0)
#define NURA_STATIC_BREAKPOINT(breakpoint, instance, entry) static_cast<void>((entry) = nullptr)

#endif
