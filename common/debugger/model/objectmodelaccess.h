#pragma once
// ObjectModelAccess: the library's own way into the parts of the object model that
// only the module, the server and its handlers use (announcing and detaching,
// client-only instances, watches, breakpoint conditions, record encoding). Hosts
// see none of them.
#include <nura/common/debugger/objectmodel.h>

namespace NURA { namespace Common { namespace Debugger { namespace Detail {

class ObjectModelAccess {
public:
    // Groups (the module's lock held).
    static void announce(ObjectGroup& group, ClientInfo* client) { group.announce(client); }
    static void detach(ObjectGroup& group) { group.detach(); }

    // Types (both locks held).
    static ObjectInstance* createObjectInstanceInternal(ObjectType& type, const BasicString<char>& name,
                                                        bool clientOnly) {
        return type.createObjectInstanceInternal(name, clientOnly);
    }
    static bool destroyClientOnlyObjectInstance(ObjectType& type, unsigned int instanceID) {
        return type.destroyClientOnlyObjectInstance(instanceID);
    }
    static bool acknowledge(ObjectType& type) { return type.acknowledge(); }
    static void announce(ObjectType& type, ClientInfo* client) { type.announce(client); }
    static void detach(ObjectType& type) { type.detach(); }
    static void clear(ObjectType& type, bool keepBreakpoints) { type.clear(keepBreakpoints); }
    static void passGate(ObjectType& type) { type.passGate(); }

    // Instances (the server lock held).
    static void* findAddress(const ObjectInstance& instance, unsigned int variableID) {
        return instance.findAddress(variableID);
    }
    static VariableInstance* findVariable(const ObjectInstance& instance, unsigned int variableID) {
        return instance.findVariable(variableID);
    }
    static bool getObjectBreakpoint(const ObjectInstance& instance) { return instance.getObjectBreakpoint(); }
    static void setObjectBreakpoint(ObjectInstance& instance, bool value) { instance.setObjectBreakpoint(value); }
    static bool isWatched(const ObjectInstance& instance, unsigned int variableID) {
        return instance.isWatched(variableID);
    }
    static bool setWatch(ObjectInstance& instance, unsigned int variableID, bool watch) {
        return instance.setWatch(variableID, watch);
    }
    static InstanceHistory& getHistory(const ObjectInstance& instance) { return instance.getHistory(); }

    // Breakpoints.
    static bool getClientBreakFlag(const BreakpointInstance& breakpoint) { return breakpoint.getClientBreakFlag(); }
    static void setClientBreakFlag(BreakpointInstance& breakpoint, bool value) { breakpoint.setClientBreakFlag(value); }
    static void setCondition(BreakpointInstance& breakpoint, Parser::Formula::MathValue* condition) {
        breakpoint.setCondition(condition);
    }
    static bool hasCondition(const BreakpointInstance& breakpoint) { return breakpoint.hasCondition(); }
    static const Container::Vector<unsigned int>& getStoredVariableIDs(const BreakpointInstance& breakpoint) {
        return breakpoint.getStoredVariableIDs();
    }

    // Records (the record lock held).
    // Most records fit the room the entry has: that answer costs no call.
    static unsigned char* reserveRecord(HistoryEntry& entry, std::size_t length, std::size_t keep) {
        return length <= entry.m_capacity ? entry.m_bytes : entry.reserveRecord(length, keep);
    }
    static void setRecordLength(HistoryEntry& entry, std::size_t length) { entry.setRecordLength(length); }
    static std::size_t getRecordLength(const HistoryEntry& entry) { return entry.m_length; }
};

}}}}  // namespace NURA::Common::Debugger::Detail
