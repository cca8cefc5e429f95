#pragma once
// The debugger commands of the three tools, in one table: each command's name, its usage
// and help, and the word each tool offers it under (a `nura dbg` command, a `.command` of
// nura dap's Debug Console, an operation of nura web's WebSocket). The tools' dispatch,
// their help and the gateway's list of operations (`/operations.json`) all read it, so a
// command is described once.
#include <string>
#include <vector>

namespace NuraClient {

struct CommandInfo {
    const char* name;                  // the command as `nura dbg` knows it; empty when only another tool offers it
    std::vector<const char*> aliases;  // its short forms at the `nura dbg` prompt
    const char* form;                  // its usage in `nura dbg`
    const char* summary;               // what it does
    const char* example;               // one use in `nura dbg`
    const char* console;               // the Debug Console word (".call"), or null
    const char* consoleUsage;          // its line in the console's `.help`
    const char* web;                   // the WebSocket operation ("call"), or null
    const char* webUsage;              // the operation's arguments
    const char* webHelp;               // what the operation does and answers
};

// Every command, in the order help lists them.
const std::vector<CommandInfo>& commandTable();

// The `nura dbg` command a word names, by name or short form; null for none.
const CommandInfo* findCommand(const std::string& word);
// The Debug Console command (".history"); null for none.
const CommandInfo* findConsoleCommand(const std::string& word);
// The WebSocket operation ("objectBreakpoint"); null for none.
const CommandInfo* findWebOperation(const std::string& op);

// "attach, detach, tree, ...": the `nura dbg` commands.
std::string commandList();
// "hello, connect, disconnect, ...": the WebSocket operations.
std::string webOperationList();

}  // namespace NuraClient
