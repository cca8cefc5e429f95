// Name and identifier lookups over a module's model, and the names of statuses
// and event kinds.
#include "client/client.h"

namespace NuraClient {

// Linear search; with repeated names the first instance in the list is returned, and null when
// none matches.
const InstanceInfo* ModuleModel::findInstance(const std::string& name) const {
    for (const InstanceInfo& instance : instances)
        if (instance.name == name) return &instance;
    return nullptr;
}

const InstanceInfo* ModuleModel::findInstance(std::uint32_t id) const {
    for (const InstanceInfo& instance : instances)
        if (instance.id == id) return &instance;
    return nullptr;
}

const TypeInfo* ModuleModel::findType(const std::string& name) const {
    for (const TypeInfo& type : types)
        if (type.name == name) return &type;
    return nullptr;
}

const TypeInfo* ModuleModel::findType(std::uint32_t id) const {
    for (const TypeInfo& type : types)
        if (type.id == id) return &type;
    return nullptr;
}

const GroupInfo* ModuleModel::findGroup(std::uint32_t id) const {
    for (const GroupInfo& group : groups)
        if (group.id == id) return &group;
    return nullptr;
}

const TypeInfo* ModuleModel::typeOf(const InstanceInfo& instance) const { return findType(instance.type); }

// Looks only inside the given type; the first variable with the name wins.
const VariableInfo* ModuleModel::findVariable(const TypeInfo& type, const std::string& name) {
    for (const VariableInfo& variable : type.variables)
        if (variable.name == name) return &variable;
    return nullptr;
}

const VariableInfo* ModuleModel::findVariable(const TypeInfo& type, std::uint32_t id) {
    for (const VariableInfo& variable : type.variables)
        if (variable.id == id) return &variable;
    return nullptr;
}

// Searches every type in order and returns the first variable with the ID, whichever type holds
// it.
const VariableInfo* ModuleModel::findVariable(std::uint32_t id) const {
    for (const TypeInfo& type : types)
        if (const VariableInfo* variable = findVariable(type, id)) return variable;
    return nullptr;
}

const BreakpointInfo* ModuleModel::findBreakpoint(const std::string& name) const {
    // In the Type.breakpoint form, the first dot splits the type name from the breakpoint name.
    const std::size_t dot = name.find('.');
    if (dot != std::string::npos) {
        const TypeInfo* type = findType(name.substr(0, dot));
        // A qualified name with an unknown type is not retried as an unqualified one.
        if (!type) return nullptr;
        for (const BreakpointInfo& breakpoint : type->breakpoints)
            if (breakpoint.name == name.substr(dot + 1)) return &breakpoint;
        return nullptr;
    }
    // An unqualified name must be unique across all types; a second match gives null.
    const BreakpointInfo* found = nullptr;
    for (const TypeInfo& type : types)
        for (const BreakpointInfo& breakpoint : type.breakpoints)
            if (breakpoint.name == name) {
                if (found) return nullptr;  // ambiguous without the type
                found = &breakpoint;
            }
    return found;
}

const BreakpointInfo* ModuleModel::findBreakpoint(std::uint32_t id) const {
    for (const TypeInfo& type : types)
        for (const BreakpointInfo& breakpoint : type.breakpoints)
            if (breakpoint.id == id) return &breakpoint;
    return nullptr;
}

std::string ModuleModel::breakpointName(std::uint32_t id) const {
    const BreakpointInfo* breakpoint = findBreakpoint(id);
    // An unknown ID is shown as its number, for example 42.
    if (!breakpoint) return std::to_string(id);
    const TypeInfo* type = findType(breakpoint->objectType);
    // Qualified as Type.name when the breakpoint's object type is known, the bare name otherwise.
    return (type ? type->name + "." : std::string()) + breakpoint->name;
}

const BreakpointTypeInfo* ModuleModel::findBreakpointType(const std::string& name) const {
    for (const BreakpointTypeInfo& type : breakpointTypes)
        if (type.name == name) return &type;
    return nullptr;
}

const BreakpointTypeInfo* ModuleModel::findBreakpointType(std::uint32_t id) const {
    for (const BreakpointTypeInfo& type : breakpointTypes)
        if (type.id == id) return &type;
    return nullptr;
}

const FunctionInfo* ModuleModel::findFunction(const std::string& name) const {
    for (const FunctionInfo& function : functions)
        if (function.name == name) return &function;
    return nullptr;
}

std::string ModuleModel::groupPath(std::uint32_t group) const {
    std::string path;
    // Bounded by the number of groups, so a parent cycle cannot loop forever.
    for (std::size_t depth = 0; depth <= groups.size(); ++depth) {
        const GroupInfo* info = findGroup(group);
        // An ID with no group, such as the parent of a top-level group, ends the path.
        if (!info) break;
        // The path is built from the leaf up: group 3 named b with parent 1 named a gives a/b.
        path = path.empty() ? info->name : info->name + "/" + path;
        group = info->parent;
    }
    return path;
}

const char* statusName(Status status) {
    switch (status) {
    case Status::Ok: return "ok";
    case Status::Refused: return "refused";
    case Status::Invalid: return "invalid";
    case Status::Timeout: return "timeout";
    case Status::ConnectionLost: return "connection lost";
    }
    // Values outside the listed statuses come out as ?.
    return "?";
}

std::string writeRefusalReason(const Result& result, const VariableInfo& variable, bool held) {
    // Only a ValueMismatch refusal gets an explanation; an empty string means none is known.
    if (!result.refused(AnswerCode::ValueMismatch)) return std::string();
    if (variable.readOnly) return variable.name + " is read-only";
    const bool whole = isArrayTag(variable.tag) || variable.tag == Tag::BString || variable.tag == Tag::WString;
    // Strings and arrays need a held thread; a writable scalar falls through with no reason given.
    if (whole && !held) return "strings and arrays are written only while a thread of the module is held";
    return std::string();
}

const char* eventKindName(Event::Kind kind) {
    switch (kind) {
    case Event::Kind::BreakpointHit: return "BreakpointHit";
    case Event::Kind::GroupAnnounced: return "GroupAnnounced";
    case Event::Kind::InstanceAnnounced: return "InstanceAnnounced";
    case Event::Kind::InstanceReleased: return "InstanceReleased";
    case Event::Kind::InstanceOwnerChanged: return "InstanceOwnerChanged";
    case Event::Kind::TypeRemoved: return "TypeRemoved";
    case Event::Kind::ModuleTakenOver: return "ModuleTakenOver";
    case Event::Kind::ModuleDestroyed: return "ModuleDestroyed";
    case Event::Kind::Disconnected: return "Disconnected";
    }
    // Kinds outside the listed ones come out as ?.
    return "?";
}

}  // namespace NuraClient
