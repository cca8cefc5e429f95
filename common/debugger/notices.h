#pragma once
// What the server tells its clients, encoded as the bytes the message builder
// would write, by code that builds no stream and allocates nothing on its common
// path. For now: the history record every breakpoint passage leaves.
#include <nura/common/export.h>

#include <cstddef>

namespace NURA { namespace Common { namespace Debugger {

class HistoryEntry;
class VariableInstance;
class VariableType;

namespace Detail {

// One variable a breakpoint stores, bound for one instance: where its value lives
// and how the record encodes it.
struct RecordedVariable {
    unsigned int variableID = 0;
    const void* address = nullptr;
    const VariableType* type = nullptr;
    // Scalars and vectors: the value's type code, its bytes per element (1, 2, 4
    // or 8) and its elements (1 to 3). 0 bytes: a string or an array, which the
    // message builder encodes.
    unsigned char typeCode = 0;
    unsigned char elementSize = 0;
    unsigned char elements = 0;
};

// How the record encodes `variable`, registered as `variableID`.
NURA_API RecordedVariable describeRecordedVariable(unsigned int variableID, const VariableInstance& variable);

// Replaces the bytes of `entry` with a history record: UINT32 game time, UINT32
// wall time, UINT32 breakpoint, BOOL pinned, UINT32 `declared` and, for each of
// the `count` bound variables, UINT32 identifier and the value as one typed item
// wrapped in a byte array (tag 133). The items end early at a value that cannot
// be encoded, as they do at a variable the instance has not registered. Throws
// the allocator's exception when memory is short.
NURA_API void encodeHistoryRecord(HistoryEntry& entry, unsigned int gameTime, unsigned int wallTime,
                                  unsigned int breakpointID, bool pinned, unsigned int declared,
                                  const RecordedVariable* variables, std::size_t count);

}  // namespace Detail
}}}  // namespace NURA::Common::Debugger
