#pragma once
// `nura dbg`'s session: one game connection and the module attached through it, driven
// by command lines. Each command is answered with one line for a person or, with
// --json, one JSON object for tools; what happened meanwhile (a stop, a notice, a lent
// stream's progress) is said before the answer.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace nuradbg {

// Set by SIGINT (or a program's interrupt request) while a command runs: waits end
// early; a script ends. A lock-free atomic, since a signal handler sets it.
extern std::atomic<bool> g_interrupted;

class Session {
public:
    explicit Session(bool json, bool interactive = false);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void setAccessToken(const std::string& token);
    // Connects to HOST:PORT or a port alone on this computer; the process exit status
    // for a failure (1 refused, 2 cannot connect), else 0.
    int connect(const std::string& address, const std::string& name, const std::string& user);
    // Runs one command line; false once the session must end (quit, lost connection).
    bool run(const std::string& text);
    // Ends a script after an interruption: says so unless the command it cut short
    // did, and lets the module go.
    void detachForExit();
    int status() const;
    // Gives up the answer the running command waits for (on Ctrl-C); any thread.
    void abandonRequest();
    // For the prompt: whether something happened that must be shown now, and showing it.
    bool hasNews();
    void showNews();
    // Tab completion: the candidates for the word that ends `before`.
    std::vector<std::string> completions(const std::string& before);

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace nuradbg
