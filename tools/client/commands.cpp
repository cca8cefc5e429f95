/*
 * Holds one static table of every debugger command and answers lookups into it by `nura dbg` word,
 * Debug Console word or WebSocket operation, plus the comma-joined name lists that help text uses.
 * Each lookup walks the table in order and returns a pointer into the static vector, so the first
 * matching row wins and the pointer stays valid for the rest of the program. Rows with an empty
 * name can be reached only through the WebSocket lookup, and rows with a null web field only
 * through the other two lookups.
 */
#include "commands.h"

namespace NuraClient {

// Built once, on the first call, as a function-local static, so callers may keep any CommandInfo
// pointer they get. Each row's fields follow the struct's order: name, aliases, form, summary,
// example, console, consoleUsage, web, webUsage, webHelp.
const std::vector<CommandInfo>& commandTable() {
    // The order is the order of `nura dbg`'s help and of the gateway's list of operations.
    static const std::vector<CommandInfo> table = {
        {"", {}, "", "", "", nullptr, nullptr, "hello", "", "the state of the shared session, at once"},
        {"", {}, "", "", "", nullptr, nullptr, "connect", "game: \"HOST:PORT\" or a port alone",
         "connect the gateway to a game"},
        {"", {}, "", "", "", nullptr, nullptr, "disconnect", "", "close the game connection"},
        {"attach",
         {},
         "attach MODULE VERSION [force]",
         "attach to a module of the game; force takes it over from the client that holds it",
         "attach sim 1",
         nullptr,
         nullptr,
         "attach",
         "module, version, force",
         "attach to a module; takeover: true when another client holds it"},
        {"detach", {}, "detach", "leave the module; a held thread goes on", "detach", nullptr, nullptr, "detach", "",
         "leave the module"},
        {"tree",
         {},
         "tree",
         "the module's groups, types with their variables and breakpoints, instances and functions",
         "tree",
         ".tree",
         ".tree                          the module's groups, object types and instances",
         nullptr,
         nullptr,
         nullptr},
        {"vars",
         {},
         "vars INSTANCE...|TYPE",
         "the variables of instances; several, or all of a type, as a table",
         "vars Agent",
         nullptr,
         nullptr,
         "rows",
         "type, optional instances (names), variables (names), filter (a condition)",
         "the values of a type's instances, one row each: rows [{instance, values}]"},
        {"", {}, "", "", "", nullptr, nullptr, "instance", "instance",
         "every variable of one instance: variables [{name, type, readOnly, whileHeld, value}]"},
        {"get",
         {"p", "print"},
         "get INSTANCE VAR[.x|.y|.z|[N]]...",
         "read a variable, a vector's component or an array's element",
         "get agent0 position.x",
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         nullptr},
        {"set",
         {},
         "set INSTANCE VAR[.x|.y|.z|[N]]... VALUE",
         "write a variable, a component or an element (strings and arrays only while a thread is held)",
         "set agent0 hp 5",
         nullptr,
         nullptr,
         "set",
         "instance, variable, value (text)",
         "write a variable"},
        {"break",
         {"b"},
         "break TYPE.BREAKPOINT [on|off]",
         "stop the game when it passes a breakpoint (on if not said)",
         "break Agent.think",
         nullptr,
         nullptr,
         "breakpoint",
         "breakpoint (\"Agent.think\"), on",
         "switch a breakpoint on or off"},
        {"cond",
         {},
         "cond TYPE.BREAKPOINT EXPRESSION|-",
         "stop at the breakpoint only when the expression over the type's variables holds; - removes it",
         "cond Agent.think hp < 10 and distance > 2.5",
         nullptr,
         nullptr,
         "condition",
         "breakpoint, condition (text; empty removes it)",
         "stop at the breakpoint only when the condition holds"},
        {"break-instance",
         {},
         "break-instance INSTANCE [on|off]",
         "stop at every breakpoint the instance passes",
         "break-instance agent1",
         nullptr,
         nullptr,
         "objectBreakpoint",
         "instance, on",
         "stop at every breakpoint the instance passes"},
        {"break-all",
         {},
         "break-all [on|off]",
         "stop at every passage until continue (off drops it when no thread is held)",
         "break-all on",
         nullptr,
         nullptr,
         "breakAll",
         "",
         "stop at every passage until continue"},
        {"wait",
         {},
         "wait [DURATION]",
         "wait for the game to stop (10s if not said); answers at once while a thread is held",
         "wait 2s",
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         nullptr},
        {"step",
         {"s"},
         "step [same] [BREAKPOINT-TYPE]",
         "let the held thread go and stop at the next passage (of the same instance, of that type)",
         "step same",
         nullptr,
         nullptr,
         "step",
         "sameInstance",
         "let the held thread go and stop at the next passage"},
        {"continue",
         {"c", "cont"},
         "continue",
         "let the held thread go; drops a step and break-all",
         "continue",
         nullptr,
         nullptr,
         "continue",
         "",
         "let the held thread go; drops a step and break-all"},
        {"history",
         {},
         "history INSTANCE [N]",
         "the passages the game recorded for an instance, the last N",
         "history agent0 5",
         ".history",
         ".history INSTANCE [COUNT]      the instance's latest passages, newest first (10 unless COUNT)",
         "history",
         "instance",
         "the passages the game recorded: gameTime, records [{gameTime, breakpoint, values}]"},
        {"watch",
         {},
         "watch INSTANCE VAR [on|off]",
         "show the variable each time the game stops at the instance",
         "watch agent0 hp",
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         nullptr},
        {"call",
         {},
         "call FUNCTION ARG...",
         "call a function of the game, or a datatype's member with the value first",
         "call Vec3f::GetLength (3, 4, 0)",
         ".call",
         ".call FUNCTION [ARGUMENT...]   calls a function the game registered (.call add 2 3)",
         "call",
         "function, arguments (texts)",
         "call a function of the game, or a datatype's member with the value first: result (text)"},
        {"stream",
         {},
         "stream NAME FILE",
         "lend the game FILE as the stream NAME; it reads it when it asks for NAME",
         "stream script patrol.txt",
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         nullptr},
        {"sleep", {}, "sleep DURATION", "pause (a script) while the game runs", "sleep 500ms", nullptr, nullptr, nullptr,
         nullptr, nullptr},
        {"help",
         {},
         "help [COMMAND]",
         "the commands, or one in detail",
         "help step",
         ".help",
         ".help                          these commands",
         nullptr,
         nullptr,
         nullptr},
        {"quit", {"q", "exit"}, "quit", "leave (the game goes on)", "quit", nullptr, nullptr, nullptr, nullptr,
         nullptr},
    };
    return table;
}

const CommandInfo* findCommand(const std::string& word) {
    // Web-only rows such as hello and connect have an empty name, so without this early return an
    // empty word would match the first of them.
    if (word.empty()) return nullptr;
    // Each row's name and then its aliases are checked before the next row, so a word that is one
    // row's alias and a later row's name resolves to the earlier row.
    for (const CommandInfo& c : commandTable()) {
        if (word == c.name) return &c;
        // For example, "c" and "cont" both resolve to the continue row, "p" and "print" to get,
        // and "q" and "exit" to quit.
        for (const char* alias : c.aliases)
            if (word == alias) return &c;
    }
    return nullptr;
}

const CommandInfo* findConsoleCommand(const std::string& word) {
    // Rows without a console word are skipped before comparing, because comparing a std::string
    // with a null pointer is undefined. The word is matched with its leading dot, so ".call" finds
    // the call row but "call" finds nothing here.
    for (const CommandInfo& c : commandTable())
        if (c.console && word == c.console) return &c;
    return nullptr;
}

const CommandInfo* findWebOperation(const std::string& op) {
    // Needs the same null guard as the console lookup. The operation name need not equal the
    // command name: "rows" leads to the vars row and "objectBreakpoint" to the break-instance row.
    for (const CommandInfo& c : commandTable())
        if (c.web && op == c.web) return &c;
    return nullptr;
}

std::string commandList() {
    // Starts empty, so an empty result means no row qualified; that cannot happen with the current
    // table.
    std::string list;
    for (const CommandInfo& c : commandTable())
        if (*c.name) list += (list.empty() ? "" : ", ") + std::string(c.name);
    return list;
}

std::string webOperationList() {
    // The same join as commandList, but keyed on the web field rather than the name.
    std::string list;
    for (const CommandInfo& c : commandTable())
        if (c.web) list += (list.empty() ? "" : ", ") + std::string(c.web);
    return list;
}

}  // namespace NuraClient
