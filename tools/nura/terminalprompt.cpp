#include "terminalprompt.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace nuratool {

namespace {

#if defined(_WIN32)

// The console's input mode as readLine found it, for the handler below; g_mode as on Linux.
HANDLE g_input = nullptr;
DWORD g_savedInput = 0;
volatile LONG g_mode = 0;
volatile LONG g_resized = 0;
volatile LONG g_resumed = 0;  // Windows has no job control: never set
volatile LONG g_ctrlC = 0;    // a Ctrl-C that came as an event while raw

// A Ctrl-C that a console delivers as an event although processed input is off
// (Wine's terminal console does) is the editor's Ctrl-C key, as it is elsewhere.
// Ctrl-Break and the console's closing end the process: the console gets its mode
// back first (it outlives the process); FALSE lets the next handler act.
BOOL WINAPI onConsoleControl(DWORD event) {
    const LONG mode = InterlockedCompareExchange(&g_mode, 0, 0);
    if (event == CTRL_C_EVENT && mode == 1) {
        InterlockedExchange(&g_ctrlC, 1);
        return TRUE;
    }
    if (mode != 0) SetConsoleMode(g_input, g_savedInput);
    return FALSE;
}

// Keys one by one without echo, Ctrl-C as a key (no processed input), the window's
// size changes as events. The output mode is left alone: the redraw positions the
// cursor with the console API.
class RawMode {
public:
    explicit RawMode(int) {
        g_input = GetStdHandle(STD_INPUT_HANDLE);
        if (!GetConsoleMode(g_input, &g_savedInput)) return;
        SetConsoleCtrlHandler(onConsoleControl, TRUE);
        m_handler = true;
        InterlockedExchange(&g_mode, 1);
        const DWORD input =
            (g_savedInput & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT |
                                                ENABLE_VIRTUAL_TERMINAL_INPUT)) |
            ENABLE_WINDOW_INPUT;
        SetConsoleMode(g_input, input);
    }

    ~RawMode() {
        if (InterlockedExchange(&g_mode, 2) != 0) SetConsoleMode(g_input, g_savedInput);
        InterlockedExchange(&g_mode, 0);
        if (m_handler) SetConsoleCtrlHandler(onConsoleControl, FALSE);
    }

    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

    // Ctrl-Z cannot stop a process on Windows.
    bool canStop() const { return false; }

private:
    bool m_handler = false;
};

// The bytes a key without a character sends at a terminal: the cursor keys, Home,
// End and Delete as the line editor reads them.
const char* keySequence(WORD key) {
    switch (key) {
    case VK_UP: return "\x1b[A";
    case VK_DOWN: return "\x1b[B";
    case VK_RIGHT: return "\x1b[C";
    case VK_LEFT: return "\x1b[D";
    case VK_HOME: return "\x1b[H";
    case VK_END: return "\x1b[F";
    case VK_DELETE: return "\x1b[3~";
    default: return nullptr;
    }
}

// One UTF-16 unit of a key as UTF-8; a high surrogate waits in `pending` for its pair.
void appendUtf8(std::string& out, wchar_t unit, wchar_t& pending) {
    std::uint32_t c = static_cast<std::uint16_t>(unit);
    if (c >= 0xD800 && c <= 0xDBFF) {
        pending = unit;
        return;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) {
        if (!pending) return;
        c = 0x10000 + ((static_cast<std::uint32_t>(static_cast<std::uint16_t>(pending)) - 0xD800) << 10) + (c - 0xDC00);
    }
    pending = 0;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

#else

// The state the signal handlers see. g_mode is 0 when the terminal is as the user
// left it, 1 while raw and 2 while readLine gives it back (a handler then restores
// it but never makes it raw again).
struct termios g_saved;
int g_fd = 0;
volatile std::sig_atomic_t g_mode = 0;
volatile std::sig_atomic_t g_resumed = 0;
volatile std::sig_atomic_t g_resized = 0;

// Keys byte by byte without echo, every control key (Ctrl-C, Ctrl-Z, Ctrl-S, ...)
// as a byte for the editor, CR as CR. Output processing stays on, so "\n" still starts a new line.
struct termios rawFrom(const struct termios& cooked) {
    struct termios raw = cooked;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

// SIGINT, SIGTERM, SIGHUP, SIGQUIT: the terminal back, then the default action.
void onEnd(int number) {
    if (g_mode != 0) tcsetattr(g_fd, TCSANOW, &g_saved);
    signal(number, SIG_DFL);
    raise(number);
}

void onStop(int);

struct sigaction stopAction() {
    struct sigaction action = {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return action;
}

// SIGTSTP: the terminal back, stop; on SIGCONT raw again from the settings as they
// are then (the user may have changed them meanwhile), and a redraw.
void onStop(int) {
    const int savedErrno = errno;
    if (g_mode != 0) tcsetattr(g_fd, TCSANOW, &g_saved);
    signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    // sigprocmask, not pthread_sigmask, is the one a signal handler may call; Linux applies it to this
    // thread only.
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // NOLINT(concurrency-mt-unsafe)
    raise(SIGTSTP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);  // NOLINT(concurrency-mt-unsafe)
    const struct sigaction again = stopAction();
    sigaction(SIGTSTP, &again, nullptr);
    struct termios now;
    if (g_mode == 1 && tcgetattr(g_fd, &now) == 0) {
        g_saved = now;
        const struct termios raw = rawFrom(now);
        tcsetattr(g_fd, TCSANOW, &raw);
    }
    g_resumed = 1;
    errno = savedErrno;
}

void onResize(int) { g_resized = 1; }

// Raw mode and the handlers above for the time of one readLine. A signal the
// process was started with ignored stays ignored.
class RawMode {
public:
    explicit RawMode(int fd) {
        for (std::size_t i = 0; i < Count; ++i) {
            struct sigaction action = {};
            if (Signals[i] == SIGTSTP)
                action = stopAction();
            else
                action.sa_handler = Signals[i] == SIGWINCH ? onResize : onEnd;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            m_installed[i] = sigaction(Signals[i], nullptr, &m_previous[i]) == 0 &&
                             m_previous[i].sa_handler != SIG_IGN && sigaction(Signals[i], &action, nullptr) == 0;
        }
        struct termios saved;
        if (tcgetattr(fd, &saved) != 0) return;
        g_saved = saved;
        g_fd = fd;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_mode = 1;
        const struct termios raw = rawFrom(saved);
        tcsetattr(fd, TCSANOW, &raw);
    }

    ~RawMode() {
        if (g_mode != 0) {
            g_mode = 2;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            tcsetattr(g_fd, TCSANOW, &g_saved);
            g_mode = 0;
        }
        for (std::size_t i = 0; i < Count; ++i)
            if (m_installed[i]) sigaction(Signals[i], &m_previous[i], nullptr);
    }

    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

    // Whether Ctrl-Z may stop the process.
    bool canStop() const { return m_installed[StopIndex]; }

private:
    static constexpr std::size_t Count = 6;
    static constexpr std::size_t StopIndex = 4;
    static constexpr int Signals[Count] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGWINCH};
    struct sigaction m_previous[Count] = {};
    bool m_installed[Count] = {};
};

#endif

std::size_t columnsOf(const std::string& text) {
    std::size_t columns = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++columns;
    return columns;
}

}  // namespace

TerminalPrompt::TerminalPrompt(std::string prompt, int in, int out)
    : m_prompt(std::move(prompt)),
      m_promptColumns(columnsOf(m_prompt)),
      m_in(in),
      m_out(out) {}

bool TerminalPrompt::readLine(std::string& line) {
    using Action = NuraClient::LineEditor::Action;
    std::fflush(stdout);
    RawMode raw(m_in);
    g_resumed = 0;
    g_resized = 0;
    m_editor.newLine();
    redraw();
    // A paste arrives as many bytes at once: one redraw once they are all in.
    bool stale = false;
    for (;;) {
        if (g_resumed || g_resized) {
            g_resumed = 0;
            g_resized = 0;
            stale = true;
        }
        if (m_inputAt == m_input.size()) {
            m_input.clear();
            m_inputAt = 0;
            if (stale) redraw();
            stale = false;
            if (!fill()) {
                write("\r\n");
                return false;
            }
            continue;
        }
        switch (m_editor.feed(m_input[m_inputAt++])) {
        case Action::None: break;
        case Action::Redraw: stale = true; break;
        case Action::Done:
            if (stale) redraw();
            write("\r\n");
            line = m_editor.finished();
            return true;
        case Action::EndOfInput:
            if (stale) redraw();
            write("\r\n");
            return false;
        case Action::Cancelled:
            if (stale) redraw();
            write("^C\r\n");
            m_editor.newLine();
            stale = true;
            break;
        case Action::ClearScreen:
            clearScreen();
            stale = true;
            break;
        case Action::ShowCompletions: {
            std::string shown = "\r\n";
            for (const std::string& candidate : m_editor.completions()) shown += candidate + "  ";
            write(shown + "\r\n");
            stale = true;
            break;
        }
        case Action::Suspend:
#if !defined(_WIN32)
            if (raw.canStop()) {
                write("\r\n");
                raise(SIGTSTP);
            }
#endif
            break;
        }
    }
}

#if defined(_WIN32)
// Waits for console input in short slices, so that news and a resize are drawn at
// once. Key presses become the bytes a terminal would send. False when the console
// is gone.
bool TerminalPrompt::fill() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        if (InterlockedExchange(&g_resized, 0) != 0) return true;
        if (InterlockedExchange(&g_ctrlC, 0) != 0) {
            m_input += '\x03';
            return true;
        }
        background();
        const DWORD waited = WaitForSingleObject(input, m_pending ? 50 : 200);
        if (waited == WAIT_TIMEOUT) continue;
        if (waited != WAIT_OBJECT_0) return false;
        INPUT_RECORD records[64];
        DWORD count = 0;
        if (!ReadConsoleInputW(input, records, 64, &count)) return false;
        const std::size_t before = m_input.size();
        for (DWORD i = 0; i < count; ++i) {
            if (records[i].EventType == WINDOW_BUFFER_SIZE_EVENT) {
                InterlockedExchange(&g_resized, 1);
                continue;
            }
            if (records[i].EventType != KEY_EVENT || !records[i].Event.KeyEvent.bKeyDown) continue;
            const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
            const WORD repeat = key.wRepeatCount ? key.wRepeatCount : 1;
            for (WORD r = 0; r < repeat; ++r) {
                if (key.uChar.UnicodeChar)
                    appendUtf8(m_input, key.uChar.UnicodeChar, m_surrogate);
                else if (const char* sequence = keySequence(key.wVirtualKeyCode))
                    m_input += sequence;
            }
        }
        if (m_input.size() > before || g_resized) return true;
    }
}
#else
// Waits for input in short slices, so that a continue or a resize is drawn at once
// even when its signal was taken by another thread. False at the end of input.
bool TerminalPrompt::fill() {
    for (;;) {
        if (g_resumed || g_resized) return true;
        pollfd p = {m_in, POLLIN, 0};
        background();
        const int ready = poll(&p, 1, m_pending ? 50 : 200);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(m_in, chunk, sizeof(chunk));
        if (n > 0) {
            m_input.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) return false;
    }
}

#endif

void TerminalPrompt::setBackground(std::function<bool()> pending, std::function<void()> emit) {
    m_pending = std::move(pending);
    m_emit = std::move(emit);
}

void TerminalPrompt::background() {
    if (!m_pending || !m_pending()) return;
    clearRow();
    std::fflush(stdout);
    m_emit();
    std::fflush(stdout);
    redraw();
}

#if defined(_WIN32)
// The prompt and the shown part of the line on the cursor's row, the rest of the row
// cleared, the cursor put in place, with the console API: it draws the same on
// every console (virtual terminal sequences are missing or drawn wrongly on some).
// The last column stays free so that the console never wraps.
void TerminalPrompt::redraw() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    std::size_t columns = 80;
    if (GetConsoleScreenBufferInfo(out, &info) && info.srWindow.Right > info.srWindow.Left)
        columns = static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    const std::size_t room = columns > m_promptColumns + 2 ? columns - m_promptColumns - 1 : 1;
    const NuraClient::LineEditor::View view = m_editor.layout(room);
    clearRow();
    write(m_prompt + view.text);
    const std::size_t cursor = m_promptColumns + view.cursorColumn;
    if (GetConsoleScreenBufferInfo(out, &info)) {
        const COORD at = {static_cast<SHORT>(cursor), info.dwCursorPosition.Y};
        SetConsoleCursorPosition(out, at);
    }
}

// The cursor's row emptied, the cursor at its start.
void TerminalPrompt::clearRow() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (!GetConsoleScreenBufferInfo(out, &info)) return;
    const COORD start = {0, info.dwCursorPosition.Y};
    DWORD done = 0;
    FillConsoleOutputCharacterW(out, L' ', static_cast<DWORD>(info.dwSize.X), start, &done);
    FillConsoleOutputAttribute(out, info.wAttributes, static_cast<DWORD>(info.dwSize.X), start, &done);
    SetConsoleCursorPosition(out, start);
}

// The window's part of the screen buffer emptied, the cursor at its top left.
void TerminalPrompt::clearScreen() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (!GetConsoleScreenBufferInfo(out, &info)) return;
    const SHORT width = info.dwSize.X;
    const COORD top = {0, info.srWindow.Top};
    const DWORD cells = static_cast<DWORD>(width) * static_cast<DWORD>(info.srWindow.Bottom - info.srWindow.Top + 1);
    DWORD done = 0;
    FillConsoleOutputCharacterW(out, L' ', cells, top, &done);
    FillConsoleOutputAttribute(out, info.wAttributes, cells, top, &done);
    SetConsoleCursorPosition(out, top);
}
#else
// The prompt and the shown part of the line on the current row, the rest of the
// row cleared, the cursor put back in place. The last column stays free so that
// the terminal never wraps.
void TerminalPrompt::redraw() {
    std::size_t columns = 80;
    struct winsize size = {};
    if (ioctl(m_out, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
    const std::size_t room = columns > m_promptColumns + 2 ? columns - m_promptColumns - 1 : 1;
    const NuraClient::LineEditor::View view = m_editor.layout(room);
    std::string text = "\r" + m_prompt + view.text + "\x1b[K\r";
    const std::size_t cursor = m_promptColumns + view.cursorColumn;
    if (cursor > 0) text += "\x1b[" + std::to_string(cursor) + "C";
    write(text);
}

void TerminalPrompt::clearRow() { write("\r\x1b[K"); }

void TerminalPrompt::clearScreen() { write("\x1b[H\x1b[2J"); }
#endif

void TerminalPrompt::write(const std::string& text) {
#if defined(_WIN32)
    // UTF-8 bytes as they are: the tool sets the console's output code page to UTF-8.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        if (!WriteFile(out, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0) return;
        done += n;
    }
#else
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(m_out, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
#endif
}

}  // namespace nuratool
