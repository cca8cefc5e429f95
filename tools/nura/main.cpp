// The `nura` command-line tool: a thin front end over the library's subsystems.
#include "command.h"

#include "client/system.h"

#if defined(_WIN32)
// windows.h first: the header after it builds on its types and macros.
#include <windows.h>

#include <shellapi.h>
#else
#include <unistd.h>
#endif
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <utility>

namespace nuratool {

// The registry lives in a function-local static, so it is built on first use; NURA_TOOL_COMMAND
// initializers in other files can call registerCommand during static initialization in any order
// without finding it unconstructed.
static std::vector<Command>& registry() {
    static std::vector<Command> all;
    return all;
}

// Always returns true so that the call can initialize the static bool in NURA_TOOL_COMMAND.
// Duplicate names are appended, and main then runs the first one registered.
bool registerCommand(const Command& command) {
    registry().push_back(command);
    return true;
}

const std::vector<Command>& commands() { return registry(); }

static std::vector<std::pair<std::string, const char*>>& helpRegistry() {
    static std::vector<std::pair<std::string, const char*>> all;
    return all;
}

// Like registerCommand; the text pointer is kept as given, so it must outlive the program (the
// macro passes string literals).
bool registerHelp(const char* name, const char* text) {
    helpRegistry().emplace_back(name, text);
    return true;
}

// Linear search where the first match wins; nullptr makes commandHelp print only the usage line.
const char* helpOf(const std::string& name) {
    for (const auto& entry : helpRegistry())
        if (entry.first == name) return entry.second;
    return nullptr;
}

// NURA_DATA_DIR takes precedence over everything else.
std::string dataDirectory() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the tools never change their environment
    if (const char* env = std::getenv("NURA_DATA_DIR")) return env;
    // Next to the source tree when run from a build directory, else ./data.
    std::string dir = NuraClient::executablePath();
    // Tries up to four parent directories of the executable and accepts the first data folder
    // holding a README. For /src/build/bin/nura the candidates are /src/build/bin/data,
    // /src/build/data, /src/data and /data.
    for (int up = 0; up < 4 && !dir.empty(); ++up) {
        const size_t slash = dir.find_last_of("/\\");
        if (slash == std::string::npos) break;
        dir.erase(slash);
        const std::string candidate = dir + "/data";
#if defined(_WIN32)
        std::ifstream readme(NuraClient::widen(candidate + "/README").c_str());
#else
        std::ifstream readme(candidate + "/README");
#endif
        if (readme) return candidate;
    }
    // Falls back to a path relative to the current directory.
    return "data";
}

#if defined(_WIN32)
std::string makeDemoDirectory(const char* tag) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    // Zero means the call failed; a length above MAX_PATH means the buffer was too small for the
    // path.
    if (length == 0 || length > MAX_PATH) {
        std::fprintf(stderr, "nura demo: cannot find the temporary directory\n");
        return std::string();
    }
    // CreateDirectoryW fails on a name that exists: the directory is this process's alone.
    const std::string base = NuraClient::narrow(temp, length) + "nura-" + tag + "-";
    // Names combine the process ID with the tick count plus the attempt number. Only "already
    // exists" tries another name; any other error gives up at once.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string path =
            base + std::to_string(NuraClient::processID()) + "-" + std::to_string(GetTickCount() % 10000 + attempt);
        if (CreateDirectoryW(NuraClient::widen(path).c_str(), nullptr)) return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    std::fprintf(stderr, "nura demo: cannot make a temporary directory\n");
    return std::string();
}

bool removeEmptyDirectory(const std::string& path) { return RemoveDirectoryW(NuraClient::widen(path).c_str()) != 0; }
#else
bool removeEmptyDirectory(const std::string& path) { return rmdir(path.c_str()) == 0; }

std::string makeDemoDirectory(const char* tag) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the tools never change their environment
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nura-" + tag + "-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy rather
    // than the string's buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!mkdtemp(buffer.data())) {
        std::fprintf(stderr, "nura demo: cannot make a temporary directory\n");
        return std::string();
    }
    return buffer.data();
}
#endif

// Sorts a copy, leaving registration order (which lookups rely on) untouched. Exit status 2 also
// serves unknown commands.
static int usage() {
    std::fprintf(stderr, "usage: nura <command> [arguments]\n\ncommands:\n");
    std::vector<Command> sorted = commands();
    std::sort(sorted.begin(), sorted.end(),
              [](const Command& a, const Command& b) { return std::strcmp(a.name, b.name) < 0; });
    for (const Command& c : sorted) std::fprintf(stderr, "  %s\n", c.usage);
    std::fprintf(stderr, "  demo               run every command on the shipped sample data\n");
    std::fprintf(stderr, "\nnura COMMAND --help (or nura help COMMAND) explains one command.\n");
    return 2;
}

// `nura NAME --help`: the usage line, then the details, on standard output.
static int commandHelp(const Command& c) {
    std::printf("usage: nura %s\n", c.usage);
    if (const char* details = helpOf(c.name)) std::printf("\n%s", details);
    return 0;
}

static bool asksForHelp(const Args& args) {
    // "-h" counts only as the first argument, while "--help" counts anywhere.
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) return true;
    return std::find(args.begin(), args.end(), "--help") != args.end();
}

static int runDemo() {
    std::vector<Command> steps;
    for (const Command& c : commands())
        if (c.demoOrder >= 0 && c.demo) steps.push_back(c);
    std::sort(steps.begin(), steps.end(), [](const Command& a, const Command& b) { return a.demoOrder < b.demoOrder; });
    int failures = 0;
    for (const Command& c : steps) {
        std::printf("==== nura %s ====\n", c.name);
        std::fflush(stdout);
        int rc = c.demo({});
        std::fflush(stdout);
        // Only a nonzero status is reported and counted; the final line's exit status is 1 if any
        // step failed.
        if (rc != 0) {
            std::printf("(exit status %d)\n", rc);
            ++failures;
        }
    }
    std::printf("==== demo finished: %zu steps, %d failed ====\n", steps.size(), failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace nuratool

#if defined(_WIN32)
namespace {
// The console's output code page as it was, given back at the exit.
UINT g_consoleCodePage = 0;
// Registered with atexit only after the switch to UTF-8 succeeded.
void restoreConsoleCodePage() { SetConsoleOutputCP(g_consoleCodePage); }
}  // namespace
#endif

int main(int argc, char** argv) {
    using namespace nuratool;
#if defined(_WIN32)
    // The arguments as UTF-8 (argv holds them in the ANSI code page, which loses what
    // it cannot show), and UTF-8 on the console, which is what the tool prints.
    Args all;
    int wideCount = 0;
    // If the wide command line cannot be split, the ANSI argv is used as it is.
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &wideCount)) {
        for (int i = 0; i < wideCount; ++i) all.push_back(NuraClient::narrow(wide[i], std::wcslen(wide[i])));
        LocalFree(wide);
    } else {
        all.assign(argv, argv + argc);
    }
    g_consoleCodePage = GetConsoleOutputCP();
    // A zero code page means the query failed, and the console is then left alone.
    if (g_consoleCodePage != 0 && g_consoleCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        std::atexit(restoreConsoleCodePage);
#else
    const Args all(argv, argv + argc);
#endif
    if (all.size() < 2) return usage();
    std::string name = all[1];
    // The arguments after the command name; the command never sees argv[0] or its own name.
    Args args(all.begin() + 2, all.end());
    // Checked before the registry, so a registered command named "demo" could never be reached.
    if (name == "demo") {
        if (asksForHelp(args)) {
            std::printf(
                "usage: nura demo\n\nRuns every command on the shipped sample data (data/), one after "
                "another,\nand says which failed. Exit status 0 when all succeeded.\n\nexample: nura demo\n");
            return 0;
        }
        return runDemo();
    }
    // Without a known command name this prints the full list to stderr yet exits 0, unlike a bare
    // `nura`.
    if (name == "help" || name == "--help" || name == "-h") {
        // `nura help COMMAND` is `nura COMMAND --help`.
        for (const Command& c : commands())
            if (!args.empty() && args[0] == c.name) return commandHelp(c);
        usage();
        return 0;
    }
    for (const Command& c : commands())
        if (name == c.name) return asksForHelp(args) ? commandHelp(c) : c.run(args);
    std::fprintf(stderr, "nura: unknown command '%s'\n", name.c_str());
    return usage();
}
