#pragma once
// Sub-command registry of the `nura` tool. Each sub-command lives in its own file
// and registers itself with a static NURA_TOOL_COMMAND(...) so that adding one
// never touches main.cpp.
#include <string>
#include <vector>

namespace nuratool {

using Args = std::vector<std::string>;
// Returns the process exit status.
using CommandFn = int (*)(const Args& args);

struct Command {
    const char* name;   // "md5", "xml" ...
    const char* usage;  // one line shown by `nura help`
    CommandFn run;
    int demoOrder;   // position in `nura demo`; negative: not part of the demo
    CommandFn demo;  // runs this command on the shipped sample data (may be null)
};

bool registerCommand(const Command& command);
const std::vector<Command>& commands();

// The details `nura NAME --help` shows after the usage line: options and an
// example. Registered beside the command with NURA_TOOL_HELP(name, text).
bool registerHelp(const char* name, const char* text);
const char* helpOf(const std::string& name);

// Directory holding the shipped sample data (the repository's data/ folder).
std::string dataDirectory();

// Makes a fresh private directory under $TMPDIR (or /tmp) for a demo's output,
// named nura-<tag>-XXXXXX (on Windows under %TEMP%); reports the failure and
// returns "" when it cannot.
std::string makeDemoDirectory(const char* tag);

// Removes an empty directory; false when it cannot.
bool removeEmptyDirectory(const std::string& path);

}  // namespace nuratool

#define NURA_TOOL_CONCAT2(a, b) a##b
#define NURA_TOOL_CONCAT(a, b) NURA_TOOL_CONCAT2(a, b)
#define NURA_TOOL_COMMAND(...) \
    static const bool NURA_TOOL_CONCAT(nuraToolCommand_, __LINE__) = ::nuratool::registerCommand({__VA_ARGS__})
#define NURA_TOOL_HELP(name, text) \
    static const bool NURA_TOOL_CONCAT(nuraToolHelp_, __LINE__) = ::nuratool::registerHelp(name, text)
