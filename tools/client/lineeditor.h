#pragma once
// LineEditor: the editing of one command line, apart from any terminal. Bytes go in
// as the keyboard sends them (a key may arrive in pieces across reads); out come the
// line, the cursor and what the front end must do (redraw, hand the line over,
// start afresh, stop). It keeps the session's history of lines in memory.
//
// The buffer holds UTF-8. A multibyte character is inserted only once all its
// bytes have arrived, and the cursor moves and deletes whole characters; bytes that
// start no valid character are dropped. Control bytes without a meaning here and
// escape sequences of keys it does not know are consumed and never inserted.
//
// Display: the line is shown on one terminal row and scrolls sideways when it is
// longer than the row (layout). A character counts as one column; a double-width
// character makes the shown window a little off, never the line itself.
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace NuraClient {

class LineEditor {
public:
    // What a byte asks of the front end.
    enum class Action {
        None,             // nothing visible changed (a key in the middle of a sequence, a move at a limit)
        Redraw,           // the line or the cursor changed
        Done,             // Enter: finished() is the line, now in the history
        EndOfInput,       // Ctrl-D on an empty line
        Cancelled,        // Ctrl-C: the line is abandoned
        ClearScreen,      // Ctrl-L: clear the screen, then redraw
        Suspend,          // Ctrl-Z: give the terminal back and stop the process
        ShowCompletions,  // Tab with several candidates that agree no further: show completions()
    };

    // Tab completion: the completer gets the line up to the cursor and returns the
    // candidates for the word that ends there, as whole words (the editor keeps
    // those that start with what is typed). A single candidate is completed with a
    // blank after it; several are completed as far as they agree, and when that
    // adds nothing Tab answers ShowCompletions. Without a completer Tab does nothing.
    using Completer = std::function<std::vector<std::string>(const std::string& beforeCursor)>;
    void setCompleter(Completer completer) { m_completer = std::move(completer); }
    // The candidates of the last ShowCompletions, sorted.
    const std::vector<std::string>& completions() const { return m_completions; }

    // The longest history kept; older lines are forgotten first.
    static constexpr std::size_t DefaultHistoryLimit = 500;

    explicit LineEditor(std::size_t historyLimit = DefaultHistoryLimit);

    Action feed(char byte);

    // The line being edited and the cursor's byte offset in it, always at the
    // start of a character.
    const std::string& line() const { return m_line; }
    std::size_t cursor() const { return m_cursor; }

    // The line the last Done finished.
    const std::string& finished() const { return m_finished; }

    // After Done or Cancelled the line stays as it was, so that a front end can show
    // it finished, until this is called or the next key starts a new one.
    void newLine();

    // The lines entered, oldest first.
    const std::deque<std::string>& history() const { return m_history; }

    // The part of the line to show in `columns` columns and the cursor's column in
    // it. The window follows the cursor and moves only when the cursor leaves it.
    struct View {
        std::string text;
        std::size_t cursorColumn = 0;
    };
    View layout(std::size_t columns);

private:
    enum class State { Ground, Escape, Csi, Ss3 };

    Action decode(unsigned char byte);
    Action control(unsigned char byte);
    Action csiFinal(char final);
    Action ss3Final(char final);
    Action printable(unsigned char byte);

    Action insert(const std::string& text);
    Action moveLeft();
    Action moveRight();
    Action moveTo(std::size_t offset);
    Action deleteBackward();
    Action deleteForward();
    Action erase(std::size_t from, std::size_t to);
    Action wordBackward();
    Action complete();
    Action historyUp();
    Action historyDown();
    Action finish();
    void addHistory(const std::string& line);

    std::size_t previousCharacter(std::size_t offset) const;
    std::size_t nextCharacter(std::size_t offset) const;
    std::size_t characterCount(std::size_t from, std::size_t to) const;

    std::string m_line;
    std::size_t m_cursor = 0;
    std::string m_finished;
    bool m_ended = false;  // Done or Cancelled, newLine not yet

    // Key decoding: the state of an escape sequence and its parameter bytes, the
    // bytes of a UTF-8 character still incomplete, and whether the last byte was a
    // CR (a CR LF pair is one Enter).
    State m_state = State::Ground;
    std::string m_parameters;
    std::string m_partial;
    std::size_t m_partialLength = 0;
    bool m_afterCr = false;

    std::deque<std::string> m_history;
    std::size_t m_historyLimit;
    // The history entry shown (history().size() for the line being typed) and that
    // line, kept while older entries are shown.
    std::size_t m_historyIndex = 0;
    std::string m_typed;

    Completer m_completer;
    std::vector<std::string> m_completions;

    // First character shown by layout.
    std::size_t m_scroll = 0;
};

}  // namespace NuraClient
