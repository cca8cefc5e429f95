#include "terminalprompt.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>

namespace nuratool {

namespace {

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
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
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
            write("\x1b[H\x1b[2J");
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
            if (raw.canStop()) {
                write("\r\n");
                raise(SIGTSTP);
            }
            break;
        }
    }
}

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

void TerminalPrompt::setBackground(std::function<bool()> pending, std::function<void()> emit) {
    m_pending = std::move(pending);
    m_emit = std::move(emit);
}

void TerminalPrompt::background() {
    if (!m_pending || !m_pending()) return;
    write("\r\x1b[K");
    std::fflush(stdout);
    m_emit();
    std::fflush(stdout);
    redraw();
}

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

void TerminalPrompt::write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(m_out, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace nuratool
