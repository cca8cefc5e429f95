#pragma once
// TerminalPrompt: reads command lines at a terminal with NuraClient::LineEditor's
// editing. While a line is read the terminal is in raw mode (no echo, keys byte by
// byte, Ctrl-C and Ctrl-Z as keys); between lines, while a command runs, it is as
// the user left it, so output and Ctrl-C behave as usual there.
//
// The terminal's settings come back on every way out of readLine: its return, an
// exception, and the signals that end the process (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT), which restore them and then take their default action. Ctrl-Z and
// SIGTSTP give the terminal back before the process stops and take it again when it
// continues. Lines are drawn on one row with plain ANSI sequences and scroll
// sideways when longer than the row.
//
// On Windows the terminal is the console: raw mode is a console input mode without
// line input, echo and processed input (Ctrl-C comes as a key), keys are read as
// console input events and handed to the editor as the bytes a terminal sends, and
// the line is drawn with the console API (cursor position, fill), which every
// console draws alike. The console's input mode comes back on readLine's return, on
// an exception, on Ctrl-Break and on the window's closing. Ctrl-Z does nothing
// there (no job control).
#include "client/lineeditor.h"

#include <functional>
#include <string>

namespace nuratool {

class TerminalPrompt {
public:
    // Reads from descriptor `in` and draws on `out`; both must be terminals.
    explicit TerminalPrompt(std::string prompt, int in = 0, int out = 1);

    // The next line (without its end); false at the end of input (Ctrl-D on an
    // empty line, the terminal gone).
    bool readLine(std::string& line);

    // Output that arrives while a line is read (a game stopping): `pending` is asked
    // every few tens of milliseconds whether there is some; when it is, the line
    // being edited is cleared, `emit` prints (whole lines, ending in a newline) and
    // the line is drawn again below as it was.
    void setBackground(std::function<bool()> pending, std::function<void()> emit);

    NuraClient::LineEditor& editor() { return m_editor; }

private:
    void background();

    bool fill();
    void redraw();
    void clearRow();
    void clearScreen();
    void write(const std::string& text);

    std::string m_prompt;
    std::size_t m_promptColumns;
    int m_in;
    int m_out;
    NuraClient::LineEditor m_editor;
    // Bytes read and not yet edited, from m_inputAt on: a paste, or keys typed
    // ahead past the end of the last line.
    std::string m_input;
    std::size_t m_inputAt = 0;
    std::function<bool()> m_pending;
    std::function<void()> m_emit;
#if defined(_WIN32)
    wchar_t m_surrogate = 0;  // a key's high surrogate waiting for its pair
#endif
};

}  // namespace nuratool
