#pragma once
// Every message the server sends its clients is built here, one function per
// message, so the object model, the server and the handlers say what to send and
// never how; the items are those of the message's struct in protocol.h, and
// each is encoded through it, but for the declarations of DescribeAnswer, the
// records of GetHistoryAnswer and BreakpointHit and the result of RPCAnswer,
// which are written from the live model in the same layout. Each function returns the whole payload in a message stream of
// `allocator` (see messages.h) and throws the allocator's exception when memory
// is short. The history record every breakpoint passage leaves is encoded here
// too, in place and without a stream on its common path.
#include <nura/common/basicstring.h>
#include <nura/common/debugger/answercode.h>
#include <nura/common/export.h>
#include <nura/common/io/stream.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/memory/ownedptr.h>
#include <nura/common/reflection/reflectionids.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace NURA { namespace Common {
namespace Reflection { namespace Function {
class FunctionRegistrar;
}}  // namespace Reflection::Function

namespace Debugger {

class HistoryEntry;
class HistoryList;
class Module;
class VariableInstance;
class VariableType;

namespace Detail {

// An outgoing payload that is deleted unless it was handed over with release().
using Payload = Memory::OwnedPtr<IO::Stream>;

// A number as the decimal text that log entries and answers' texts carry.
inline BasicString<char> decimal(unsigned long long value) { return BasicString<char>(std::to_string(value)); }

// ---- notices: what the server tells a client unasked ---------------------------

// The head of BreakpointHit: the caller appends the passage's history record
// (HistoryEntry::writeTo) under the instance's record lock.
Payload breakpointHit(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, unsigned int instanceID);
// `computer` and `user` name the client that took the module over.
Payload moduleTakenOver(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                        const BasicString<char>& computer, const BasicString<char>& user);
Payload moduleDestroyed(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID);
// `parentID` is NoElementID for a top-level group.
Payload objectGroupAnnounce(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                            const BasicString<char>& name, unsigned int groupID, unsigned int parentID);
Payload objectTypeRemoved(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, unsigned int typeID);
Payload objectInstanceAnnounce(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                               unsigned int typeID, const BasicString<char>& name, unsigned int instanceID,
                               bool clientOnly);
Payload objectInstanceReleased(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                               unsigned int instanceID);
Payload objectInstanceOwnerChanged(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                                   unsigned int instanceID, bool clientOnly);
// Asks the stream's client for `wanted` bytes from `position`.
Payload networkStreamAskData(const SharedPtr<Memory::Allocator>& allocator, std::uint32_t streamID,
                             std::uint32_t position, std::uint32_t wanted);
// The refusal of request `requestID` (0: of the connection itself).
Payload requestRefused(const SharedPtr<Memory::Allocator>& allocator, std::uint32_t requestID,
                       const BasicString<char>& text);

// ---- protocol texts ----------------------------------------------------------------
// Clients match the texts of answers and refusals verbatim, so these stay exactly
// as they are, odd words, spacing and unbalanced parentheses included; do not
// correct them:
//   IdentityAnswer   "Client ( PCName: <name>, user: <user>, protocolVersion: <v> ) used wrong
//                    protocolNumber. Server used (<version>)"
//                    "Client used a computer name of <n> and a user name of <m> characters. Server
//                    allows (<limit>) characters each"
//   ModuleConnect    "... tried to connect to module: <name>, version: <v>) for second time (is already
//                    connected)"; refusals of a module end "that isn't connected to this Client"
//   Get/SetVariable  the refusals of both say "tried to getVariableData"
//   stream answers   "Couldn't register NetworkStream ( id: <id>, name: <name>, length: <length> )",
//                    "Couldn't deregister NetworkStream ( id: <id> )"
//   access           "Authentication required...", "Wrong access token; closing the connection",
//                    "Too many failed authentications from <address>; try again in <ms> ms. Closing the
//                    connection", "This debugger server requires no access token"
// The handlers build them; docs/protocol.md quotes them.

// ---- answers: one to each request the server answers --------------------------------
// Each starts with what names the request (see the requests), then its code and
// text. Where an answer carries more on success, the function takes it as a
// pointer that is null for a refusal.

// `refused`: 0 accepted, 1 refused.
Payload identityAnswer(const SharedPtr<Memory::Allocator>& allocator, AnswerCode code, const BasicString<char>& text);
Payload authenticateAnswer(const SharedPtr<Memory::Allocator>& allocator, AnswerCode code,
                           const BasicString<char>& text);
// With `connected` (result 0), the module's identifier and breakpoint types,
// read under its lock, which the caller holds.
Payload moduleConnectAnswer(const SharedPtr<Memory::Allocator>& allocator, const BasicString<char>& name,
                            unsigned int version, AnswerCode result, const BasicString<char>& text,
                            const Module* connected);
Payload moduleDisconnectAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, AnswerCode result,
                               const BasicString<char>& text);
// With `module` (code 0), its declarations and the functions of it and of
// `serverFunctions`, read under the module's lock, which the caller holds.
Payload describeAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, AnswerCode code,
                       const BasicString<char>& text, Module* module,
                       const Reflection::Function::FunctionRegistrar& serverFunctions);
// With `value` (code 0), the variable's value, wrapped. Null when the value
// cannot be encoded.
Payload getVariableAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, unsigned int instanceID,
                          unsigned int variableID, AnswerCode code, const BasicString<char>& text,
                          const VariableInstance* value);
Payload setVariableAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, unsigned int instanceID,
                          unsigned int variableID, AnswerCode code, const BasicString<char>& text);
Payload setBreakpointAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                            unsigned int breakpointID, bool value, AnswerCode code, const BasicString<char>& text);
Payload setBreakpointConditionAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                                     unsigned int breakpointID, AnswerCode code, const BasicString<char>& text);
Payload setBreakpointObjectInstanceAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                                          unsigned int instanceID, bool value, AnswerCode code,
                                          const BasicString<char>& text);
// With `records` (code 0), the instance's records from the module's history,
// read under the module's lock, which the caller holds.
Payload getHistoryAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, unsigned int instanceID,
                         AnswerCode code, const BasicString<char>& text, unsigned int gameTime, unsigned int wallTime,
                         const HistoryList* records);
Payload setWatchesAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, unsigned int instanceID,
                         unsigned int variableID, bool watch, AnswerCode code, const BasicString<char>& text);
// `code`: Ok registered, Refused refused.
Payload networkStreamRegisterAnswer(const SharedPtr<Memory::Allocator>& allocator, const BasicString<char>& name,
                                    unsigned int streamID, unsigned int length, AnswerCode code,
                                    const BasicString<char>& text);
Payload networkStreamDeregisterAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int streamID,
                                      AnswerCode code, const BasicString<char>& text);
// With `result`, the called function's result of datatype `resultType`. Null
// when the result's datatype has no item type.
Payload rpcAnswer(const SharedPtr<Memory::Allocator>& allocator, const BasicString<char>& name, const void* result,
                  Reflection::Datatype::DatatypeID resultType);

// ---- history records -------------------------------------------------------------

class InstanceHistory;

// The bytes one history record keeps at most: a string or array value that would
// take the record past them ends the record there, as a value that cannot be
// encoded does, so one large value cannot make every record of an instance large.
constexpr std::size_t MaxHistoryRecordBytes = 64u * 1024u;
// The bytes the records of one GetHistoryAnswer hold at most: the answer carries
// the newest records that fit, so it stays a few MiB whatever the history holds.
constexpr std::uint64_t MaxHistoryAnswerBytes = 4u * 1024u * 1024u;

// Writes the records of `history` (none when it is null) as GetHistoryAnswer
// carries them: UINT32 count, then the newest records whose bytes together stay
// within `budget`, oldest first, read under the history's record lock.
void writeHistoryRecords(IO::Stream& target, InstanceHistory* history, std::uint64_t budget = MaxHistoryAnswerBytes);

// One variable a breakpoint stores, bound for one instance: where its value lives
// and how the record encodes it. 24 bytes, so that a passage finds the first few
// in the lines of the instance's history that it reads anyway.
struct RecordedVariable {
    unsigned int variableID = 0;
    // Scalars and vectors: the value's type code, its bytes per element (1, 2, 4
    // or 8) and its elements (1 to 3). 0 bytes: a string or an array, which the
    // message builder encodes.
    unsigned char typeCode = 0;
    unsigned char elementSize = 0;
    unsigned char elements = 0;
    const void* address = nullptr;
    const VariableType* type = nullptr;
};

// How the record encodes `variable`, registered as `variableID`.
NURA_API RecordedVariable describeRecordedVariable(unsigned int variableID, const VariableInstance& variable);

// Replaces the bytes of `entry` with a history record: UINT32 game time, UINT32
// wall time, UINT32 breakpoint, BOOL pinned, UINT32 `declared` and, for each of
// the `count` bound variables, UINT32 identifier and the value as one typed item
// wrapped in a byte array (tag 133). The items end early at a value that cannot
// be encoded or that would take the record past MaxHistoryRecordBytes, as they do
// at a variable the instance has not registered. Throws the allocator's exception
// when memory is short.
NURA_API void encodeHistoryRecord(HistoryEntry& entry, unsigned int gameTime, unsigned int wallTime,
                                  unsigned int breakpointID, bool pinned, unsigned int declared,
                                  const RecordedVariable* variables, std::size_t count);

}  // namespace Detail
}  // namespace Debugger
}}  // namespace NURA::Common
