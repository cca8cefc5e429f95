/*
 * Renders an attached module's model, meaning its groups, types with their variables, breakpoints
 * and instances, its breakpoint types and its functions, both as indented text and as JSON, and
 * picks Tab-completion candidates. describeModule writes the header line. It emits types whose
 * group is unknown first, then walks the group tree from NoID through groupTree. That walk calls
 * typeTree for each type, which appends that type's lines to the shared text and returns its JSON
 * object. completionsFor chooses candidates from the command table and, when a module is attached,
 * from its model, by verb and word position.
 */
#include "text.h"

#include "client/commands.h"

namespace nuradbg {

namespace {

// One type as lines of the tree and as JSON.
Json typeTree(const NuraClient::ModuleModel& model, const NuraClient::TypeInfo& type, const std::string& indent,
              std::string& text) {
    // The group is null in JSON when groupPath yields an empty path, so types outside any named
    // group need no special case.
    Json t = {{"name", type.name}, {"id", type.id}};
    const std::string path = model.groupPath(type.group);
    t["group"] = path.empty() ? Json(nullptr) : Json(path);
    text += "\n" + indent + "type " + type.name + " #" + std::to_string(type.id);
    Json variables = Json::array(), breakpoints = Json::array(), instances = Json::array();
    std::string line;
    // `line` collects one comma-separated section at a time and is cleared before the next, so
    // "variables: hp int, name string read-only" comes out whole or as "none".
    for (const NuraClient::VariableInfo& v : type.variables) {
        variables.push_back({{"name", v.name}, {"type", NuraClient::tagName(v.tag)}, {"readOnly", v.readOnly}});
        line +=
            (line.empty() ? "" : ", ") + v.name + " " + NuraClient::tagName(v.tag) + (v.readOnly ? " read-only" : "");
    }
    text += "\n" + indent + "  variables: " + (line.empty() ? "none" : line);
    line.clear();
    for (const NuraClient::BreakpointInfo& bp : type.breakpoints) {
        Json stored = Json::array();
        std::string storedText;
        // Stored ids are resolved within this type only; an id not found there is shown as "#7"
        // for id 7 instead of being dropped.
        for (std::uint32_t id : bp.stored) {
            const NuraClient::VariableInfo* v = NuraClient::ModuleModel::findVariable(type, id);
            const std::string name = v ? v->name : "#" + std::to_string(id);
            stored.push_back(name);
            storedText += (storedText.empty() ? "" : " ") + name;
        }
        breakpoints.push_back({{"name", type.name + "." + bp.name}, {"type", bp.typeName}, {"stores", stored}});
        line += (line.empty() ? "" : ", ") + type.name + "." + bp.name + " (" + bp.typeName +
                (storedText.empty() ? "" : "; stores " + storedText) + ")";
    }
    text += "\n" + indent + "  breakpoints: " + (line.empty() ? "none" : line);
    line.clear();
    // Every instance of the model is scanned and filtered by type id, so each type's section lists
    // only its own instances.
    for (const NuraClient::InstanceInfo& inst : model.instances) {
        if (inst.type != type.id) continue;
        instances.push_back({{"name", inst.name}, {"id", inst.id}, {"clientOnly", inst.clientOnly}});
        line += (line.empty() ? "" : ", ") + inst.name + " #" + std::to_string(inst.id) +
                (inst.clientOnly ? " (client-only)" : "");
    }
    text += "\n" + indent + "  instances: " + (line.empty() ? "none" : line);
    t["variables"] = variables;
    t["breakpoints"] = breakpoints;
    t["instances"] = instances;
    return t;
}

// Emits the types sitting directly in `parent`, then for each child group a header line and its
// subtree indented two more spaces; `types` stays one flat array, and the nesting shows only in
// the text.
void groupTree(const NuraClient::ModuleModel& model, std::uint32_t parent, const std::string& indent, std::string& text,
               Json& types) {
    for (const NuraClient::TypeInfo& type : model.types)
        if (type.group == parent) types.push_back(typeTree(model, type, indent, text));
    for (const NuraClient::GroupInfo& group : model.groups) {
        // A group listed as its own parent is skipped, which would otherwise recurse into itself
        // without end.
        if (group.parent != parent || group.id == parent) continue;
        text += "\n" + indent + "group " + group.name + " #" + std::to_string(group.id);
        groupTree(model, group.id, indent + "  ", text, types);
    }
}

}  // namespace

// `text` is overwritten here, not appended to, and the fields are added to the caller's `j`, which
// already holds the command's own fields.
void describeModule(const NuraClient::ModuleModel& model, Json& j, std::string& text) {
    text = "module " + model.name + " #" + std::to_string(model.id) + " version " + std::to_string(model.version);
    Json groups = Json::array(), types = Json::array(), functions = Json::array(), kinds = Json::array();
    for (const NuraClient::GroupInfo& group : model.groups)
        groups.push_back({{"name", group.name},
                          {"id", group.id},
                          {"path", model.groupPath(group.id)},
                          {"parent", group.parent == NuraClient::NoID ? Json(nullptr) : Json(group.parent)}});
    // Types whose group the server did not name (or that is unknown) sit at the top.
    for (const NuraClient::TypeInfo& type : model.types)
        if (type.group != NuraClient::NoID && !model.findGroup(type.group))
            types.push_back(typeTree(model, type, "  ", text));
    // Starting at NoID picks up types that have no group and groups whose parent is NoID, then
    // descends from those groups.
    groupTree(model, NuraClient::NoID, "  ", text, types);
    std::string line;
    for (const NuraClient::BreakpointTypeInfo& kind : model.breakpointTypes) {
        kinds.push_back({{"name", kind.name}, {"id", kind.id}});
        line += (line.empty() ? "" : ", ") + kind.name;
    }
    // Breakpoint types are listed by name only in the text; the JSON keeps their ids too.
    text += "\n  breakpoint types: " + (line.empty() ? "none" : line);
    line.clear();
    // Each function shows as "add(int, int) -> int" in the text; the JSON keeps the argument list
    // as an array.
    for (const NuraClient::FunctionInfo& f : model.functions) {
        std::string arguments;
        for (const std::string& a : f.arguments) arguments += (arguments.empty() ? "" : ", ") + a;
        functions.push_back({{"name", f.name}, {"scope", f.scope}, {"result", f.result}, {"arguments", f.arguments}});
        line += (line.empty() ? "" : ", ") + f.name + "(" + arguments + ") -> " + f.result;
    }
    text += "\n  functions: " + (line.empty() ? "none" : line);
    j["module"] = model.name;
    j["groups"] = groups;
    j["types"] = types;
    j["breakpointTypes"] = kinds;
    j["functions"] = functions;
}

// `index` is the position of the word being completed, with 0 being the command word.
std::vector<std::string> completionsFor(const std::string& before, const NuraClient::ModuleModel* attached) {
    const Line line = split(before);
    std::size_t index = line.words.size();
    // Without trailing blank space the last word is still being typed, so it is the one completed:
    // "get ag" splits into 2 words and gives index 1, while "get " splits into 1 word and also
    // gives index 1.
    if (!before.empty() && before.back() != ' ' && before.back() != '\t' && index > 0) --index;
    std::vector<std::string> out;
    // In the command position every named command is offered; entries with an empty name are
    // skipped.
    if (index == 0) {
        for (const NuraClient::CommandInfo& c : NuraClient::commandTable())
            if (*c.name) out.push_back(c.name);
        return out;
    }
    const NuraClient::CommandInfo* command = NuraClient::findCommand(line.words[0]);
    if (!command) return out;
    // The checks below compare against the table's name for the command, not the word as typed.
    const std::string verb = command->name;
    // After help, command names are offered at any position.
    if (verb == "help") {
        for (const NuraClient::CommandInfo& c : NuraClient::commandTable())
            if (*c.name) out.push_back(c.name);
        return out;
    }
    // Everything past this point draws on the attached model, so nothing is offered while
    // detached.
    if (!attached) return out;
    const NuraClient::ModuleModel& model = *attached;
    const bool instanceFirst = verb == "get" || verb == "set" || verb == "vars" || verb == "history" ||
                               verb == "watch" || verb == "break-instance";
    // These verbs take an instance as word 1; vars takes any number of words, so instances and
    // also type names are offered at every position.
    if (instanceFirst && (index == 1 || verb == "vars")) {
        for (const NuraClient::InstanceInfo& inst : model.instances) out.push_back(inst.name);
        if (verb == "vars")
            for (const NuraClient::TypeInfo& type : model.types) out.push_back(type.name);
    } else if ((verb == "get" || verb == "set" || verb == "watch") && index == 2) {
        // Variable names come from the type of the instance named in word 1, after unquoting; an
        // unknown instance or type gives no candidates.
        const NuraClient::InstanceInfo* inst = model.findInstance(unquote(line.words[1]));
        const NuraClient::TypeInfo* type = inst ? model.typeOf(*inst) : nullptr;
        if (type)
            for (const NuraClient::VariableInfo& v : type->variables) out.push_back(v.name);
    } else if ((verb == "break" || verb == "cond") && index == 1) {
        for (const NuraClient::TypeInfo& type : model.types)
            for (const NuraClient::BreakpointInfo& bp : type.breakpoints) out.push_back(type.name + "." + bp.name);
    } else if ((verb == "break" && index == 2) || (verb == "break-instance" && index == 2) ||
               (verb == "watch" && index == 3) || (verb == "break-all" && index == 1)) {
        // The on/off switch sits at word 2 for break and break-instance, word 3 for watch and word
        // 1 for break-all.
        out = {"on", "off"};
    } else if (verb == "call" && index == 1) {
        for (const NuraClient::FunctionInfo& f : model.functions) out.push_back(f.name);
    } else if (verb == "step" && index <= 2) {
        // "same" is only valid as the first argument of step, while a breakpoint type may be
        // either argument.
        if (index == 1) out.push_back("same");
        for (const NuraClient::BreakpointTypeInfo& t : model.breakpointTypes) out.push_back(t.name);
    }
    // The candidates are not narrowed to the typed prefix here.
    return out;
}

}  // namespace nuradbg
