// Process-wide services of the platform layer (see platform/system.h). The heap
// and the descriptor limit are the system's: posix/system.cpp, win32/system.cpp.
#include "common/platform/system.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace NURA { namespace Common { namespace Platform {

namespace {

std::mutex g_messageBoxLock;
MessageBoxHandler g_messageBoxHandler = nullptr;
void* g_messageBoxContext = nullptr;

thread_local unsigned int t_randState = 1;

}  // namespace

void setMessageBoxHandler(MessageBoxHandler handler, void* context) {
    std::lock_guard<std::mutex> hold(g_messageBoxLock);
    g_messageBoxHandler = handler;
    g_messageBoxContext = handler ? context : nullptr;
}

void showMessageBox(const char* text, const char* caption) {
    if (!text) text = "";
    if (!caption) caption = "";
    MessageBoxHandler handler;
    void* context;
    {
        std::lock_guard<std::mutex> hold(g_messageBoxLock);
        handler = g_messageBoxHandler;
        context = g_messageBoxContext;
    }
    // The handler runs outside the lock: a dialog may block for a long time, and a
    // handler may replace itself.
    if (handler) {
        handler(text, caption, context);
        return;
    }
    std::fprintf(stderr, "%s\n%s\n", caption, text);
    std::fflush(stderr);
}

void runtimeAssert(const char* expression, const char* file, unsigned int line) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %u\n", expression ? expression : "", file ? file : "",
                 line);
    std::fflush(stderr);
    std::abort();
}

void crtSrand(unsigned int seed) { t_randState = seed; }

int crtRand() {
    t_randState = t_randState * 214013u + 2531011u;
    return static_cast<int>((t_randState >> 16) & 0x7FFFu);
}

unsigned int getProcessorCount() {
    const unsigned int count = std::thread::hardware_concurrency();
    return count ? count : 1u;
}

}}}  // namespace NURA::Common::Platform
