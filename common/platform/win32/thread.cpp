// Win32 threads under the platform layer's thread records (see threadsystem.h).
//
// Windows has no forced unwind that a thread could end with and still run the
// destructors on its stack (ExitThread skips them). So exitCurrent throws a private
// exception that the thread's entry function catches: the stack unwinds on the way,
// as it does on every other system, and a catch (...) on the way sees it and must
// rethrow (isExitUnwinding tells it so). Threads this layer did not create have no
// such entry function; they end with ExitThread, without unwinding their stacks,
// and report the code all the same.
#include "common/platform/threadsystem.h"

#include <windows.h>

#include <process.h>

#include <exception>

#include "common/platform/win32/unicode.h"

namespace NURA { namespace Common { namespace Platform {

namespace {

// Thrown by exitCurrent on a thread made by Thread::create, caught by its entry.
struct ThreadExitUnwind {};

HANDLE handleOf(const ThreadRecord* record) { return reinterpret_cast<HANDLE>(record->native); }

unsigned __stdcall entry(void* parameter) noexcept {
    try {
        runThread(static_cast<ThreadRecord*>(parameter));
    } catch (const ThreadExitUnwind&) {
        // The exit code is in the record already.
    }
    return 0;
}

// SetThreadDescription and GetThreadDescription came with Windows 10 1607; older
// systems (and some emulations) lack them, so they are looked up, not linked.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename Function>
Function kernelFunction(const char* name) {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return nullptr;
    // The cast between function pointer types is how GetProcAddress is used.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)));
}

}  // namespace

namespace ThreadSystem {

unsigned int currentId() { return static_cast<unsigned int>(::GetCurrentThreadId()); }

bool start(ThreadRecord* record, unsigned int stackSize) {
    // The new thread reads its handle under the record's lock (to name itself):
    // it waits there until the handle is stored. A stack size below the default
    // is only the first commitment; the reservation stays the default.
    std::lock_guard<std::mutex> hold(record->lock);
    const std::uintptr_t handle = ::_beginthreadex(nullptr, stackSize, &entry, record, 0, nullptr);
    if (handle == 0) return false;
    record->native = handle;
    return true;
}

void adoptCurrent(ThreadRecord* record) {
    HANDLE self = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                          DUPLICATE_SAME_ACCESS))
        record->native = reinterpret_cast<std::uintptr_t>(self);
    static const GetDescription getDescription = kernelFunction<GetDescription>("GetThreadDescription");
    PWSTR description = nullptr;
    if (getDescription && SUCCEEDED(getDescription(::GetCurrentThread(), &description)) && description) {
        record->name = Win32::fromWide(description, std::char_traits<wchar_t>::length(description));
        ::LocalFree(description);
    }
}

bool isCurrent(const ThreadRecord* record) { return record->id == ::GetCurrentThreadId(); }

void join(ThreadRecord* record) {
    ::WaitForSingleObject(handleOf(record), INFINITE);
    ::CloseHandle(handleOf(record));
    record->native = 0;
}

void detach(ThreadRecord* record) {
    ::CloseHandle(handleOf(record));
    record->native = 0;
}

void releaseAdopted(ThreadRecord* record) {
    if (record->native) ::CloseHandle(handleOf(record));
    record->native = 0;
}

void applyName(const ThreadRecord* record) {
    // Windows keeps the whole name.
    static const SetDescription setDescription = kernelFunction<SetDescription>("SetThreadDescription");
    if (setDescription && record->native) setDescription(handleOf(record), Win32::toWide(record->name).c_str());
}

void applyPriority(const ThreadRecord* record) {
    // The enumerators are the Win32 priorities themselves.
    if (record->native) ::SetThreadPriority(handleOf(record), static_cast<int>(record->priority));
}

void exitCurrent(ThreadRecord* record, bool created) {
    if (created) throw ThreadExitUnwind{};
    const unsigned int exitCode = record->exitCode;
    ::ExitThread(exitCode);
}

bool isExitUnwinding() {
    const std::exception_ptr current = std::current_exception();
    if (!current) return false;
    try {
        std::rethrow_exception(current);
    } catch (const ThreadExitUnwind&) {
        return true;
    } catch (...) {
        return false;
    }
}

void sleep(unsigned int milliSeconds) { ::Sleep(milliSeconds); }

}  // namespace ThreadSystem

}}}  // namespace NURA::Common::Platform
