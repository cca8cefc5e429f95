// Encodings of the server's messages to its clients (see notices.h).
#include "common/debugger/protocol/notices.h"

#include "common/debugger/model/history.h"
#include "common/debugger/model/moduleaccess.h"
#include "common/debugger/model/objectmodelaccess.h"
#include "common/debugger/protocol/messages.h"
#include "common/debugger/protocol/streamcodec.h"

#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/objectmodel.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/network/message/messagebuilder.h>
#include <nura/common/network/message/streamids.h>
#include <nura/common/platform/endian.h>
#include <nura/common/reflection/datatype.h>
#include <nura/common/reflection/datatypemanager.h>
#include <nura/common/reflection/functiondeclarationmanager.h>
#include <nura/common/reflection/functionregistrar.h>
#include <nura/common/reflection/reflectioninterface.h>
#include <nura/common/threading/spinlock.h>

#include <utility>

#include <cstdint>
#include <cstring>

namespace NURA { namespace Common { namespace Debugger { namespace Detail {

using namespace Network::Message;

namespace {

// A typed UINT32 item, a typed BOOL item, and the head of a value: the variable's
// UINT32 item and the byte array's tag and count.
constexpr std::size_t Uint32Item = 5;
// Four typed UINT32 items of 5 bytes each (game time, wall time, breakpoint identifier, declared
// count) plus the BOOL tag and its byte: 4 × 5 + 2 = 22 bytes. These are the bytes a history
// record holds before its values.
constexpr std::size_t RecordHead = 4 * Uint32Item + 2;
// The variable's UINT32 item (5 bytes), then the array tag (1) and its 4-byte count: 10 bytes
// ahead of each value, exactly what putValueHead writes.
constexpr std::size_t ValueHead = 2 * Uint32Item;

// Big-endian, as one store.
unsigned char* putUint32(unsigned char* p, std::uint32_t value) {
    // The value is swapped only on a little-endian host, so 0x01020304 always lands as bytes 01 02
    // 03 04. memcpy lets p sit at any alignment, because record buffers pack items with no
    // padding.
    const std::uint32_t bigEndian = Platform::Endian::isLittleEndianSystem() ? Platform::Endian::swap32(value) : value;
    std::memcpy(p, &bigEndian, 4);
    return p + 4;
}

// Writes 5 bytes, the tag and then the big-endian value, and returns the byte after them so that
// calls chain.
unsigned char* putUint32Item(unsigned char* p, std::uint32_t value) {
    *p++ = STREAM_TYPE_UINT32;
    return putUint32(p, value);
}

// The head of a value: its variable's identifier, then the byte array that wraps
// `wrapped` bytes.
unsigned char* putValueHead(unsigned char* p, unsigned int variableID, std::uint32_t wrapped) {
    // Writes ValueHead bytes. `wrapped` counts the value's own tag as well as its data, as
    // fixedValueBytes or the measured encoding gives it.
    p = putUint32Item(p, variableID);
    *p++ = STREAM_TYPE_ARRAY_UINT08;
    return putUint32(p, wrapped);
}

// The value's tag and its elements, each big-endian; a bool is 0 or 1.
unsigned char* putFixedValue(unsigned char* p, const RecordedVariable& variable) {
    *p++ = variable.typeCode;
    // Elements are read from host memory with memcpy, so the variable's address need not be
    // aligned for its element type.
    const unsigned char* from = static_cast<const unsigned char*>(variable.address);
    for (unsigned int i = 0; i < variable.elements; ++i, from += variable.elementSize) {
        switch (variable.elementSize) {
        // Any non-zero byte of a host bool is written as 1, so a record carries only 0 or 1 for a
        // bool. Other one-byte values are copied as they are.
        case 1: *p++ = variable.typeCode == STREAM_TYPE_BOOL ? (*from != 0) : *from; break;
        case 2: {
            std::uint16_t v;
            std::memcpy(&v, from, 2);
            *p++ = static_cast<unsigned char>(v >> 8);
            *p++ = static_cast<unsigned char>(v);
            break;
        }
        case 4: {
            std::uint32_t v;
            std::memcpy(&v, from, 4);
            p = putUint32(p, v);
            break;
        }
        // Every size other than 1, 2 or 4 is read as 8 bytes and written high word first.
        // elementSize must therefore be 1, 2, 4 or 8 here, as describeRecordedVariable derives it
        // for fixed values.
        default: {
            std::uint64_t v;
            std::memcpy(&v, from, 8);
            p = putUint32(putUint32(p, static_cast<std::uint32_t>(v >> 32)), static_cast<std::uint32_t>(v));
            break;
        }
        }
    }
    // By now p has moved 1 + elements × elementSize bytes, which is fixedValueBytes, the count
    // that putValueHead wrote in front of the value.
    return p;
}

// At least the bytes a string value takes as its typed item (tag, count and one
// byte per character, or at least one UTF-16 unit of 2 bytes per character); 0
// for any other value, whose size only its encoding tells.
std::uint64_t leastEncodedBytes(const RecordedVariable& variable) {
    switch (variable.typeCode) {
    // A lower bound that is checked before anything is encoded: a three-character narrow string
    // gives 5 + 3 = 8 bytes.
    case STREAM_TYPE_BSTRING: return Uint32Item + static_cast<const BasicString<char>*>(variable.address)->size();
    case STREAM_TYPE_WSTRING:
        // 2ull keeps the product in 64 bits, so a very long wide string cannot wrap the estimate.
        return Uint32Item + 2ull * static_cast<const BasicString<wchar_t>*>(variable.address)->size();
    default: return 0;
    }
}

// The tag byte plus the elements. A three-element vector of 4-byte floats takes 1 + 4 × 3 = 13
// bytes.
std::size_t fixedValueBytes(const RecordedVariable& variable) {
    return 1 + static_cast<std::size_t>(variable.elementSize) * variable.elements;
}

// A message of the given items, each written as the typed item of its C++ type.
// Items go on the wire as they are, an answer code as its byte.
template <typename Item>
const Item& onWire(const Item& item) {
    return item;
}
// As a non-template overload this wins over the template for an AnswerCode argument, so a code
// goes out as a one-byte item, not as its enum type.
std::uint8_t onWire(AnswerCode code) { return static_cast<std::uint8_t>(code); }

template <typename... Items>
Payload message(const SharedPtr<Memory::Allocator>& allocator, unsigned int messageID, const Items&... items) {
    Payload payload = newMessage(allocator, messageID);
    // The fold over the comma operator writes the items strictly in argument order, each appended
    // after the identifier that newMessage wrote.
    MessageBuilder builder(payload.get(), true);
    (builder.write(onWire(items)), ...);
    return payload;
}

using Reflection::Function::FunctionID;
using Reflection::Function::FunctionRegistrar;

// A missing datatype manager and an unknown identifier both give "void".
BasicString<char> datatypeName(Reflection::Datatype::DatatypeID id) {
    const Reflection::Datatype::DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
    const Reflection::Datatype::DatatypeBase* type = types ? types->getDatatype(id) : nullptr;
    return type ? type->getName() : BasicString<char>("void");
}

// Every bound function of a registrar, with the scope it is listed under.
void collectFunctions(const FunctionRegistrar& registrar, const char* scope,
                      Container::Vector<std::pair<const char*, FunctionID>>& out) {
    const SharedPtr<Reflection::Function::FunctionDeclarationManager>& declarations =
        registrar.getFunctionDeclarations();
    // A registrar without declarations adds nothing to the list.
    if (!declarations) return;
    for (Reflection::Function::FunctionIterator it = declarations->getFunctionIterator(); !it.reachedEnd();
         it.getNext()) {
        // Declared functions that are not registered are skipped. The scope pointer is stored as
        // given, so it must outlive `out`; the callers pass string literals.
        if (registrar.isRegistered(it.getFunctionID())) out.push_back({scope, it.getFunctionID()});
    }
}

// Each function as scope, name, result datatype and argument datatypes.
void writeFunctions(MessageBuilder& builder, const FunctionRegistrar& registrar,
                    const Container::Vector<std::pair<const char*, FunctionID>>& functions) {
    // Per function the reader gets the scope, name, result datatype name, argument count, and one
    // datatype name per argument. There is no count per scope, only the single total written
    // before both lists.
    for (const auto& function : functions) {
        builder.write(BasicString<char>(function.first));
        builder.write(registrar.getFunctionName(function.second));
        builder.write(datatypeName(registrar.getReturnValueType(function.second)));
        Reflection::Function::Signature arguments;
        registrar.getArgumentSignature(arguments, function.second);
        builder.write(static_cast<unsigned int>(arguments.size()));
        for (const auto& argument : arguments) builder.write(datatypeName(argument));
    }
}

// The declarations of a module that a DescribeAnswer carries after its code.
void writeDeclarations(MessageBuilder& builder, Module& module, const FunctionRegistrar& serverFunctions) {
    // The type and breakpoint tables are walked without taking the lock, so the caller must
    // already hold the module's mutex.
    module.getMutex().assertHeld();
    Container::Vector<ObjectType*> types;
    // Empty slots of the type table are skipped. Types go out in table order, and this same vector
    // is reused for the group list at the end, so both lists come out in the same order.
    Detail::ModuleAccess::typeTable(module).forEach([&](unsigned int, ObjectType* type) {
        if (type) types.push_back(type);
    });
    builder.write(static_cast<unsigned int>(types.size()));
    for (ObjectType* type : types) {
        builder.write(type->getID());
        builder.write(type->getName());
        Container::Vector<VariableType*> variables;
        type->getVariableTypes(variables);
        builder.write(static_cast<unsigned int>(variables.size()));
        for (const VariableType* variable : variables) {
            builder.write(variable->getID());
            builder.write(variable->getName());
            builder.write(static_cast<unsigned int>(variable->getStreamType()));
            builder.write(variable->isReadOnly());
        }
        Container::Vector<BreakpointInstance*> breakpoints;
        // The whole breakpoint table is walked once for each type and matched by object-type
        // pointer. A breakpoint whose object type is not in the type table is never listed.
        Detail::ModuleAccess::breakpointTable(module).forEach([&](unsigned int, BreakpointInstance* breakpoint) {
            if (breakpoint && breakpoint->getObjectType() == type) breakpoints.push_back(breakpoint);
        });
        builder.write(static_cast<unsigned int>(breakpoints.size()));
        for (const BreakpointInstance* breakpoint : breakpoints) {
            builder.write(breakpoint->getID());
            builder.write(breakpoint->getName());
            builder.write(breakpoint->getType()->getID());
            // The identifiers of the variables this breakpoint stores, written as a count followed
            // by each identifier.
            const Container::Vector<unsigned int>& stored =
                Detail::ObjectModelAccess::getStoredVariableIDs(*breakpoint);
            builder.write(static_cast<unsigned int>(stored.size()));
            for (unsigned int id : stored) builder.write(id);
        }
    }
    // Remote calls resolve the server's functions before the module's: listed
    // in the same order.
    Container::Vector<std::pair<const char*, FunctionID>> serverListed, moduleListed;
    collectFunctions(serverFunctions, "server", serverListed);
    collectFunctions(module.getFunctionRegistrar(), "module", moduleListed);
    // One total covers both lists, and the two writeFunctions calls below keep server functions
    // first.
    builder.write(static_cast<unsigned int>(serverListed.size() + moduleListed.size()));
    writeFunctions(builder, serverFunctions, serverListed);
    writeFunctions(builder, module.getFunctionRegistrar(), moduleListed);
    // Last, so that a reader that stops after the functions reads what it did
    // before: the group each type belongs to, for a client that shows the tree.
    builder.write(static_cast<unsigned int>(types.size()));
    for (ObjectType* type : types) {
        builder.write(type->getID());
        // getGroup is used without a check, so every type in the table must belong to a group.
        builder.write(type->getGroup()->getID());
    }
}

}  // namespace

// ---- the server's writer ------------------------------------------------------------

// The value goes straight into the answer, wrapped as a byte array whose count
// is filled in after it: no copy of it is made on the way.
bool StreamWriter::wrapped(const HostValue& v) {
    // With no source, nothing is written and the result is false, so the encoder can tell that the
    // value is missing.
    return v.source &&
           m_builder.writeAsStreamForceUseType(v.source->getAddress(), v.source->getType()->getStreamType(), true);
}

// ---- notices ---------------------------------------------------------------------

Payload breakpointHit(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, unsigned int instanceID) {
    // The module and instance identifiers follow the message identifier as two UINT32 items.
    return message(allocator, MessageIDs::BreakpointHit, moduleID, instanceID);
}

Payload moduleTakenOver(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                        const BasicString<char>& computer, const BasicString<char>& user) {
    return encodeMessage(allocator, Wire::ModuleTakenOver{moduleID, computer, user});
}

Payload moduleDestroyed(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID) {
    return encodeMessage(allocator, Wire::ModuleDestroyed{moduleID});
}

Payload objectGroupAnnounce(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                            const BasicString<char>& name, unsigned int groupID, unsigned int parentID) {
    return encodeMessage(allocator, Wire::ObjectGroupAnnounce{moduleID, name, groupID, parentID});
}

Payload objectTypeRemoved(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, unsigned int typeID) {
    return encodeMessage(allocator, Wire::ObjectTypeRemoved{moduleID, typeID});
}

Payload objectInstanceAnnounce(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                               unsigned int typeID, const BasicString<char>& name, unsigned int instanceID,
                               bool clientOnly) {
    return encodeMessage(allocator, Wire::ObjectInstanceAnnounce{moduleID, typeID, name, instanceID, clientOnly});
}

Payload objectInstanceReleased(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                               unsigned int instanceID) {
    return encodeMessage(allocator, Wire::ObjectInstanceReleased{moduleID, instanceID});
}

Payload objectInstanceOwnerChanged(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                                   unsigned int instanceID, bool clientOnly) {
    return encodeMessage(allocator, Wire::ObjectInstanceOwnerChanged{moduleID, instanceID, clientOnly});
}

Payload networkStreamAskData(const SharedPtr<Memory::Allocator>& allocator, std::uint32_t streamID,
                             std::uint32_t position, std::uint32_t wanted) {
    return encodeMessage(allocator, Wire::NetworkStreamAskData{streamID, position, wanted});
}

Payload requestRefused(const SharedPtr<Memory::Allocator>& allocator, std::uint32_t requestID,
                       const BasicString<char>& text) {
    return encodeMessage(allocator, Wire::RequestRefused{requestID, text});
}

// ---- answers ------------------------------------------------------------------------

Payload identityAnswer(const SharedPtr<Memory::Allocator>& allocator, AnswerCode code, const BasicString<char>& text) {
    return encodeMessage(allocator, Wire::IdentityAnswer{code, text});
}

Payload authenticateAnswer(const SharedPtr<Memory::Allocator>& allocator, AnswerCode code,
                           const BasicString<char>& text) {
    return encodeMessage(allocator, Wire::AuthenticateAnswer{code, text});
}

Payload moduleConnectAnswer(const SharedPtr<Memory::Allocator>& allocator, const BasicString<char>& name,
                            unsigned int version, AnswerCode result, const BasicString<char>& text,
                            const Module* connected) {
    // When no module is given, as for a refused connection, the answer carries module 0 and no
    // breakpoint types.
    Wire::ModuleConnectAnswer answer{name, version, result, text, 0, {}};
    if (connected) {
        // The breakpoint types are read from the module, so its mutex must already be held.
        connected->getMutex().assertHeld();
        answer.module = connected->getModuleID();
        // Reserved from the count, so that filling the list does not grow it step by step.
        answer.breakpointTypes.reserve(Detail::ModuleAccess::getBreakpointTypeCount(*connected));
        Detail::ModuleAccess::forEachBreakpointType(*connected, [&](BreakpointType* type) {
            answer.breakpointTypes.push_back(Wire::BreakpointTypeEntry{type->getName(), type->getID()});
        });
    }
    return encodeMessage(allocator, answer);
}

Payload moduleDisconnectAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, AnswerCode result,
                               const BasicString<char>& text) {
    return encodeMessage(allocator, Wire::ModuleDisconnectAnswer{moduleID, result, text});
}

Payload describeAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, AnswerCode code,
                       const BasicString<char>& text, Module* module, const FunctionRegistrar& serverFunctions) {
    // The header (module, code and text) is written first; the declarations are appended to the
    // same stream.
    Payload payload = message(allocator, MessageIDs::DescribeAnswer, moduleID, code, text);
    // With no module, for example on an error code, the answer ends after the text.
    if (!module) return payload;
    MessageBuilder builder(payload.get(), true);
    writeDeclarations(builder, *module, serverFunctions);
    return payload;
}

Payload getVariableAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, unsigned int instanceID,
                          unsigned int variableID, AnswerCode code, const BasicString<char>& text,
                          const VariableInstance* value) {
    // `value` may be null. It becomes the HostValue source, which StreamWriter::wrapped then turns
    // into a failed write and no value.
    return encodeMessage(
        allocator, Wire::GetVariableAnswer{moduleID, instanceID, variableID, code, text, HostValue{value, nullptr}});
}

Payload setVariableAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, unsigned int instanceID,
                          unsigned int variableID, AnswerCode code, const BasicString<char>& text) {
    return encodeMessage(allocator, Wire::SetVariableAnswer{moduleID, instanceID, variableID, code, text});
}

Payload setBreakpointAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                            unsigned int breakpointID, bool value, AnswerCode code, const BasicString<char>& text) {
    return encodeMessage(allocator, Wire::SetBreakpointAnswer{moduleID, breakpointID, value, code, text});
}

Payload setBreakpointConditionAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                                     unsigned int breakpointID, AnswerCode code, const BasicString<char>& text) {
    return encodeMessage(allocator, Wire::SetBreakpointConditionAnswer{moduleID, breakpointID, code, text});
}

Payload setBreakpointObjectInstanceAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID,
                                          unsigned int instanceID, bool value, AnswerCode code,
                                          const BasicString<char>& text) {
    return encodeMessage(allocator, Wire::SetBreakpointObjectInstanceAnswer{moduleID, instanceID, value, code, text});
}

Payload getHistoryAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, unsigned int instanceID,
                         AnswerCode code, const BasicString<char>& text, unsigned int gameTime, unsigned int wallTime,
                         const HistoryList* records) {
    Payload payload =
        message(allocator, MessageIDs::GetHistoryAnswer, moduleID, instanceID, code, text, gameTime, wallTime);
    // With no history list, the answer ends after the two times.
    if (records) records->writeRecords(instanceID, *payload);
    return payload;
}

Payload setWatchesAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID, unsigned int instanceID,
                         unsigned int variableID, bool watch, AnswerCode code, const BasicString<char>& text) {
    return encodeMessage(allocator, Wire::SetWatchesAnswer{moduleID, instanceID, variableID, watch, code, text});
}

Payload networkStreamRegisterAnswer(const SharedPtr<Memory::Allocator>& allocator, const BasicString<char>& name,
                                    unsigned int streamID, unsigned int length, AnswerCode code,
                                    const BasicString<char>& text) {
    return encodeMessage(allocator, Wire::NetworkStreamRegisterAnswer{name, streamID, length, code, text});
}

Payload networkStreamDeregisterAnswer(const SharedPtr<Memory::Allocator>& allocator, unsigned int streamID,
                                      AnswerCode code, const BasicString<char>& text) {
    return encodeMessage(allocator, Wire::NetworkStreamDeregisterAnswer{streamID, code, text});
}

Payload rpcAnswer(const SharedPtr<Memory::Allocator>& allocator, const BasicString<char>& name, const void* result,
                  Reflection::Datatype::DatatypeID resultType) {
    Payload payload = message(allocator, MessageIDs::RPCAnswer, name);
    // With no result, for example a function that returns nothing, the answer carries only the
    // name.
    if (!result) return payload;
    ItemTag code;
    MessageBuilder builder(payload.get(), true);
    // An unknown datatype or a failed write gives an empty Payload, not a half-written answer.
    if (!getStreamIDFromDatatypeID(code, resultType) || !builder.write(result, code)) return Payload();
    return payload;
}

// ---- history records -------------------------------------------------------------

void writeHistoryRecords(IO::Stream& target, InstanceHistory* history, std::uint64_t budget) {
    MessageBuilder builder(&target, true);
    if (!history) {
        // A missing history still yields a valid list: a count of zero and no records.
        builder.write(0u);
        return;
    }
    // The lock is held through all three passes, so the count written matches the records written.
    Threading::ScopedLock<RecordLock> lock(history->getLock());
    unsigned int records = 0;
    std::uint64_t bytes = 0;
    // Only record entries are counted and measured; entries of other kinds are never sent.
    history->forEach([&](const HistoryEntry& entry) {
        if (entry.getKind() != HistoryEntry::RecordKind) return;
        ++records;
        bytes += Detail::ObjectModelAccess::getRecordLength(entry);
    });
    // The oldest records are left out until the rest fits the budget.
    unsigned int skipped = 0;
    // Taking the walk as oldest first, records are dropped until the rest fits. With records of
    // 100, 200 and 300 bytes and a budget of 450: 600 > 450 drops the first, 500 > 450 drops the
    // second, and 300 fits, so skipped = 2. A budget below the newest record's length drops every
    // record.
    history->forEach([&](const HistoryEntry& entry) {
        if (bytes <= budget || entry.getKind() != HistoryEntry::RecordKind) return;
        bytes -= Detail::ObjectModelAccess::getRecordLength(entry);
        ++skipped;
    });
    builder.write(records - skipped);
    unsigned int seen = 0;
    history->forEach([&](const HistoryEntry& entry) {
        // `seen` counts record entries only, so the first `skipped` records are the ones left out.
        if (entry.getKind() != HistoryEntry::RecordKind || seen++ < skipped) return;
        entry.writeTo(target);
    });
}

// Gives encodeHistoryRecord what it needs to copy a value without the type's own encoder: its
// address, tag, element count and element size.
RecordedVariable describeRecordedVariable(unsigned int variableID, const VariableInstance& variable) {
    RecordedVariable described;
    described.variableID = variableID;
    described.address = variable.getAddress();
    described.type = variable.getType();
    const ItemTag code = variable.getType()->getStreamType();
    described.typeCode = static_cast<unsigned char>(code);
    const std::uint32_t size = getFixedValueSize(code);
    // A value with no fixed size, such as a string or array, leaves elements and elementSize unset
    // here. encodeHistoryRecord treats a zero elementSize as a value whose length only its
    // encoding tells.
    if (size == 0) return described;
    // Vectors are two or three elements of their scalar; every other fixed value
    // is one element.
    switch (code) {
    case STREAM_TYPE_VEC_2_FLOAT32:
    case STREAM_TYPE_VEC_2_FLOAT64:
    case STREAM_TYPE_VEC_2_INT32:
    case STREAM_TYPE_VEC_2_UINT32: described.elements = 2; break;
    case STREAM_TYPE_VEC_3_FLOAT32:
    case STREAM_TYPE_VEC_3_FLOAT64:
    case STREAM_TYPE_VEC_3_INT32:
    case STREAM_TYPE_VEC_3_UINT32: described.elements = 3; break;
    default: described.elements = 1; break;
    }
    // For example, a three-element vector of 8-byte floats has a fixed size of 24, giving 24 / 3 =
    // 8 bytes per element.
    described.elementSize = static_cast<unsigned char>(size / described.elements);
    return described;
}

void encodeHistoryRecord(HistoryEntry& entry, unsigned int gameTime, unsigned int wallTime, unsigned int breakpointID,
                         bool pinned, unsigned int declared, const RecordedVariable* variables, std::size_t count) {
    // The exact length when every value has a fixed size, so the record is written
    // in place in one pass; strings and arrays add theirs when they are encoded.
    std::size_t length = RecordHead;
    // For a bool and a three-element vector of 4-byte floats: 22 + (10 + 2) + (10 + 13) = 57
    // bytes. A string adds only its 10-byte head here.
    for (std::size_t i = 0; i < count; ++i)
        length += ValueHead + (variables[i].elementSize ? fixedValueBytes(variables[i]) : 0);
    // The first reservation is the exact size when every value is fixed, so those values are
    // written straight into it in a single pass.
    unsigned char* record = Detail::ObjectModelAccess::reserveRecord(entry, length, 0);
    unsigned char* p = putUint32Item(record, gameTime);
    p = putUint32Item(p, wallTime);
    p = putUint32Item(p, breakpointID);
    *p++ = STREAM_TYPE_BOOL;
    *p++ = pinned ? 1 : 0;
    p = putUint32Item(p, declared);
    for (std::size_t i = 0; i < count; ++i) {
        const RecordedVariable& variable = variables[i];
        if (variable.elementSize) {
            p = putFixedValue(
                putValueHead(p, variable.variableID, static_cast<std::uint32_t>(fixedValueBytes(variable))), variable);
            continue;
        }
        // A string that cannot fit the record's room ends it without being encoded.
        if (leastEncodedBytes(variable) > MaxHistoryRecordBytes - std::min(length, MaxHistoryRecordBytes)) break;
        // The value is encoded once into a scratch stream and measured by its position, because
        // its length is known only after encoding.
        Memory::MemoryStream value("", 256);
        MessageBuilder builder(&value, true);
        if (!builder.writeForceUseType(variable.address, variable.type->getStreamType(), true)) break;
        const std::uint64_t bytes = value.getPosition();
        // The measured length is checked against the same room, since the lower bound above may
        // undercount, for example for wide strings.
        if (bytes > MaxHistoryRecordBytes - std::min(length, MaxHistoryRecordBytes)) break;
        // reserveRecord may hand back a different buffer, so the write position is saved as an
        // offset and p is rebuilt from the new `record`.
        const std::size_t at = static_cast<std::size_t>(p - record);
        length += static_cast<std::size_t>(bytes);
        record = Detail::ObjectModelAccess::reserveRecord(entry, length, at);
        p = putValueHead(record + at, variable.variableID, static_cast<std::uint32_t>(bytes));
        value.seek(0, IO::Stream::SORIGIN_BEGIN);
        p += value.read(p, bytes);
    }
    // The stored length is the bytes actually written. It drops the reserved heads of variables
    // that a break left out, so a shorter record ends where its last value ends.
    Detail::ObjectModelAccess::setRecordLength(entry, static_cast<std::size_t>(p - record));
}

}}}}  // namespace NURA::Common::Debugger::Detail
