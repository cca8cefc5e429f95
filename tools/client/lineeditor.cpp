/*
 * Turns keyboard bytes into edits of one UTF-8 line and tells the front end what to do. feed
 * starts a fresh line after an ended one. decode then runs a small state machine: it completes
 * pending UTF-8 characters, follows ESC, ESC [ and ESC O sequences to their final byte, maps
 * control bytes to editing commands and buffers printable lead bytes. Edits go through insert,
 * erase and moveTo, which keep the byte cursor on character boundaries. History, completion and
 * layout's sideways scroll keep their own state between calls.
 */
#include "client/lineeditor.h"

#include <algorithm>

namespace NuraClient {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character.
bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }
bool blank(char c) { return c == ' ' || c == '\t'; }

// Escape sequence parameters are short; a longer run is still consumed, not kept.
constexpr std::size_t MaxParameters = 16;

}  // namespace

LineEditor::LineEditor(std::size_t historyLimit) : m_historyLimit(historyLimit) {}

void LineEditor::newLine() {
    m_ended = false;
    m_line.clear();
    m_cursor = 0;
    // Pointing past the newest entry means the first Up shows the latest line.
    m_historyIndex = m_history.size();
    m_typed.clear();
    m_scroll = 0;
}

LineEditor::Action LineEditor::feed(char c) {
    const bool ended = m_ended;
    if (ended) newLine();
    const Action action = decode(static_cast<unsigned char>(c));
    // The ended line was still shown: a key that changes nothing else still clears it.
    return ended && action == Action::None ? Action::Redraw : action;
}

LineEditor::Action LineEditor::decode(unsigned char byte) {
    const char c = static_cast<char>(byte);
    // Taken and cleared at once, so only the byte directly after a CR can be swallowed as its LF.
    const bool afterCr = m_afterCr;
    m_afterCr = false;

    // The rest of a UTF-8 character; anything else abandons it and counts on its own.
    if (m_partialLength > 0) {
        // A continuation byte extends the pending character; é arrives as C3 A9 and is inserted
        // once A9 completes its two bytes.
        if (continuation(byte)) {
            m_partial += c;
            if (m_partial.size() < m_partialLength) return Action::None;
            const std::string character = m_partial;
            m_partial.clear();
            m_partialLength = 0;
            return insert(character);
        }
        // Any other byte drops the incomplete character and is then decoded normally.
        m_partial.clear();
        m_partialLength = 0;
    }

    switch (m_state) {
    case State::Escape:
        if (byte == '[') {
            m_state = State::Csi;
            m_parameters.clear();
            return Action::None;
        }
        if (byte == 'O') {
            m_state = State::Ss3;
            return Action::None;
        }
        // ESC ESC stays in Escape, waiting for the key after the second ESC.
        if (byte == 0x1B) return Action::None;
        m_state = State::Ground;
        // Alt with a key: consumed. A control byte is a key of its own.
        if (byte >= 0x20 && byte != 0x7F) return Action::None;
        // A control byte after ESC falls through to control() with the state back in Ground.
        break;
    case State::Csi:
        if (byte >= 0x20 && byte <= 0x3F) {
            // Parameters beyond 16 bytes are dropped, but the sequence still runs to its final
            // byte.
            if (m_parameters.size() < MaxParameters) m_parameters += c;
            return Action::None;
        }
        m_state = State::Ground;
        // A byte that is neither a parameter nor a final ends the sequence and is handled as a key
        // of its own.
        if (byte >= 0x40 && byte <= 0x7E) return csiFinal(c);
        break;
    case State::Ss3:
        m_state = State::Ground;
        if (byte >= 0x40 && byte <= 0x7E) return ss3Final(c);
        break;
    case State::Ground: break;
    }

    // The CR already finished the line, so its LF is swallowed; a lone LF is still one Enter.
    if (byte == '\n' && afterCr) return Action::None;
    if (byte < 0x20 || byte == 0x7F) return control(byte);
    return printable(byte);
}

LineEditor::Action LineEditor::printable(unsigned char byte) {
    if (byte < 0x80) return insert(std::string(1, static_cast<char>(byte)));
    std::size_t length = 0;
    // The lead byte gives the length: C2–DF two bytes, E0–EF three, F0–F4 four; C0, C1 and F5–FF
    // start none.
    if (byte >= 0xC2 && byte <= 0xDF)
        length = 2;
    else if (byte >= 0xE0 && byte <= 0xEF)
        length = 3;
    else if (byte >= 0xF0 && byte <= 0xF4)
        length = 4;
    if (length == 0) return Action::None;  // a stray continuation byte or no UTF-8 at all
    m_partial.assign(1, static_cast<char>(byte));
    m_partialLength = length;
    return Action::None;
}

LineEditor::Action LineEditor::control(unsigned char byte) {
    switch (byte) {
    case 0x01: return moveTo(0);                                              // Ctrl-A
    case 0x02: return moveLeft();                                             // Ctrl-B
    case 0x03: m_ended = true; return Action::Cancelled;                      // Ctrl-C
    // Ctrl-D ends input only on an empty line; otherwise it deletes the character under the
    // cursor.
    case 0x04: return m_line.empty() ? Action::EndOfInput : deleteForward();  // Ctrl-D
    case 0x05: return moveTo(m_line.size());                                  // Ctrl-E
    case 0x06: return moveRight();                                            // Ctrl-F
    case '\t': return complete();
    case 0x08:  // Ctrl-H
    case 0x7F: return deleteBackward();
    // Remembered so that a following LF is not a second Enter.
    case '\r': m_afterCr = true; return finish();
    case '\n': return finish();
    case 0x0B: return erase(m_cursor, m_line.size());  // Ctrl-K
    case 0x0C: return Action::ClearScreen;             // Ctrl-L
    case 0x0E: return historyDown();                   // Ctrl-N
    case 0x10: return historyUp();                     // Ctrl-P
    case 0x15: return erase(0, m_cursor);              // Ctrl-U
    case 0x17: return wordBackward();                  // Ctrl-W
    case 0x1A: return Action::Suspend;                 // Ctrl-Z
    case 0x1B: m_state = State::Escape; return Action::None;
    default: return Action::None;
    }
}

// ESC [ ... final: arrows, Home and End as letters (with any modifier parameter),
// and Home, Delete and End as numbered keys (1/7, 3, 4/8 ~).
LineEditor::Action LineEditor::csiFinal(char final) {
    // Letter finals share the ESC O table, so ESC [ A and ESC O A are both Up; the modifier in ESC
    // [ 1 ; 5 C is ignored.
    if (final != '~') return ss3Final(final);
    // Only the key number before any ';' matters: 3;5~ is still Delete.
    const std::string key = m_parameters.substr(0, m_parameters.find(';'));
    if (key == "1" || key == "7") return moveTo(0);
    if (key == "4" || key == "8") return moveTo(m_line.size());
    if (key == "3") return deleteForward();
    return Action::None;
}

// ESC O final (the application cursor keys) and the letters of ESC [.
LineEditor::Action LineEditor::ss3Final(char final) {
    switch (final) {
    case 'A': return historyUp();
    case 'B': return historyDown();
    case 'C': return moveRight();
    case 'D': return moveLeft();
    case 'H': return moveTo(0);
    case 'F': return moveTo(m_line.size());
    default: return Action::None;
    }
}

LineEditor::Action LineEditor::insert(const std::string& text) {
    m_line.insert(m_cursor, text);
    // The cursor advances by bytes, so it lands after the whole inserted text.
    m_cursor += text.size();
    return Action::Redraw;
}

LineEditor::Action LineEditor::complete() {
    if (!m_completer) return Action::None;
    // The word being completed runs back from the cursor to the previous blank or to the line
    // start.
    std::size_t start = m_cursor;
    while (start > 0 && !blank(m_line[start - 1])) --start;
    const std::string typed = m_line.substr(start, m_cursor - start);
    std::vector<std::string> matches;
    // The completer sees everything before the cursor; only candidates that begin with the typed
    // word are kept.
    for (const std::string& candidate : m_completer(m_line.substr(0, m_cursor)))
        if (candidate.size() >= typed.size() && candidate.compare(0, typed.size(), typed) == 0)
            matches.push_back(candidate);
    std::sort(matches.begin(), matches.end());
    // Sorting first lets unique remove every duplicate, not only adjacent ones.
    matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
    if (matches.empty()) return Action::None;
    // With one candidate, its rest plus a blank is inserted, so the next word can be typed at
    // once.
    if (matches.size() == 1) return insert(matches[0].substr(typed.size()) + " ");
    // Common prefix of all matches: typed he with health and heap agree on hea, so only a is
    // inserted.
    std::size_t common = matches[0].size();
    for (const std::string& m : matches) {
        std::size_t i = 0;
        while (i < common && i < m.size() && m[i] == matches[0][i]) ++i;
        common = i;
    }
    // Whole characters only: the agreement may end inside a multibyte one.
    while (common > typed.size() && continuation(static_cast<unsigned char>(matches[0][common]))) --common;
    if (common > typed.size()) return insert(matches[0].substr(typed.size(), common - typed.size()));
    // Stored for completions() only when Tab added nothing.
    m_completions = matches;
    return Action::ShowCompletions;
}

std::size_t LineEditor::previousCharacter(std::size_t offset) const {
    if (offset == 0) return 0;
    --offset;
    while (offset > 0 && continuation(static_cast<unsigned char>(m_line[offset]))) --offset;
    return offset;
}

std::size_t LineEditor::nextCharacter(std::size_t offset) const {
    // At or past the end the result is the line length, so Right at the end changes nothing.
    if (offset >= m_line.size()) return m_line.size();
    ++offset;
    while (offset < m_line.size() && continuation(static_cast<unsigned char>(m_line[offset]))) ++offset;
    return offset;
}

std::size_t LineEditor::characterCount(std::size_t from, std::size_t to) const {
    std::size_t count = 0;
    // Counts lead bytes only, so a three-byte character counts once.
    for (std::size_t i = from; i < to; ++i)
        if (!continuation(static_cast<unsigned char>(m_line[i]))) ++count;
    return count;
}

LineEditor::Action LineEditor::moveLeft() { return moveTo(previousCharacter(m_cursor)); }

LineEditor::Action LineEditor::moveRight() { return moveTo(nextCharacter(m_cursor)); }

LineEditor::Action LineEditor::moveTo(std::size_t offset) {
    // An unchanged cursor answers None, so a move at either end of the line asks for no redraw.
    if (offset == m_cursor) return Action::None;
    m_cursor = offset;
    return Action::Redraw;
}

LineEditor::Action LineEditor::deleteBackward() { return erase(previousCharacter(m_cursor), m_cursor); }

LineEditor::Action LineEditor::deleteForward() { return erase(m_cursor, nextCharacter(m_cursor)); }

LineEditor::Action LineEditor::erase(std::size_t from, std::size_t to) {
    // An empty range, such as Backspace at the start or Ctrl-U at column 0, changes nothing.
    if (from >= to) return Action::None;
    m_line.erase(from, to - from);
    m_cursor = from;
    return Action::Redraw;
}

// The blanks before the cursor, then the word before them.
LineEditor::Action LineEditor::wordBackward() {
    // From "set hp  " with the cursor at the end, the two blanks and hp are erased, leaving "set
    // ".
    std::size_t start = m_cursor;
    while (start > 0 && blank(m_line[start - 1])) --start;
    while (start > 0 && !blank(m_line[start - 1])) --start;
    return erase(start, m_cursor);
}

LineEditor::Action LineEditor::historyUp() {
    if (m_historyIndex == 0) return Action::None;
    // The line being typed is saved only when first leaving it, so Down can bring it back.
    if (m_historyIndex == m_history.size()) m_typed = m_line;
    --m_historyIndex;
    m_line = m_history[m_historyIndex];
    m_cursor = m_line.size();
    return Action::Redraw;
}

LineEditor::Action LineEditor::historyDown() {
    if (m_historyIndex >= m_history.size()) return Action::None;
    ++m_historyIndex;
    // Stepping past the newest entry restores the line that was being typed.
    m_line = m_historyIndex == m_history.size() ? m_typed : m_history[m_historyIndex];
    m_cursor = m_line.size();
    return Action::Redraw;
}

LineEditor::Action LineEditor::finish() {
    // The line also stays in m_line and is shown as finished until newLine.
    m_finished = m_line;
    addHistory(m_line);
    m_ended = true;
    return Action::Done;
}

// Lines of blanks only are not worth recalling, nor the line just before again.
void LineEditor::addHistory(const std::string& line) {
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    if (!m_history.empty() && m_history.back() == line) return;
    m_history.push_back(line);
    while (m_history.size() > m_historyLimit) m_history.pop_front();
}

LineEditor::View LineEditor::layout(std::size_t columns) {
    // At least one column is always laid out.
    if (columns == 0) columns = 1;
    const std::size_t total = characterCount(0, m_line.size());
    const std::size_t cursor = characterCount(0, m_cursor);
    // The cursor after the last character needs a column too; a shorter line
    // scrolls back so that no column is wasted on the right.
    const std::size_t widest = total + 1 > columns ? total + 1 - columns : 0;
    // widest is the largest useful scroll: a 10-character line in 8 columns needs at most 3 hidden
    // on the left.
    if (m_scroll > widest) m_scroll = widest;
    if (cursor < m_scroll) m_scroll = cursor;
    // With the cursor at 10 in 8 columns the scroll becomes 3, showing characters 3 to 9 with the
    // cursor in column 7.
    if (cursor >= m_scroll + columns) m_scroll = cursor - columns + 1;

    std::size_t begin = 0;
    // The scroll counts characters, so it is turned into a byte offset by walking whole
    // characters.
    for (std::size_t skipped = 0; skipped < m_scroll; ++skipped) begin = nextCharacter(begin);
    std::size_t end = begin;
    // At most columns characters are shown, fewer when the line ends first.
    for (std::size_t shown = 0; shown < columns && end < m_line.size(); ++shown) end = nextCharacter(end);
    View view;
    view.text = m_line.substr(begin, end - begin);
    view.cursorColumn = cursor - m_scroll;
    return view;
}

}  // namespace NuraClient
