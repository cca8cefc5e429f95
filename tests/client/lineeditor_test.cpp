// The line editor of the `nura dbg` prompt, fed keys as a terminal sends them:
// editing in the middle of the line, UTF-8 characters as units, every form of the
// cursor keys, unknown and cut-short escape sequences, the history, the kill keys,
// Ctrl-C and Ctrl-D, and the sideways scrolling of a long line.
#include "client/lineeditor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using NuraClient::LineEditor;
using Action = LineEditor::Action;

namespace {

const std::string Left = "\x1b[D", Right = "\x1b[C", Up = "\x1b[A", Down = "\x1b[B";

// Feeds every byte; the actions other than None, in order.
std::vector<Action> type(LineEditor& editor, const std::string& keys) {
    std::vector<Action> actions;
    for (char c : keys) {
        const Action a = editor.feed(c);
        if (a != Action::None) actions.push_back(a);
    }
    return actions;
}

// The line with the cursor shown as '|'.
std::string shown(const LineEditor& editor) {
    return editor.line().substr(0, editor.cursor()) + "|" + editor.line().substr(editor.cursor());
}

// "abcdef" with the cursor after "abc", then `keys`.
std::string fromMiddle(const std::string& keys) {
    LineEditor editor;
    type(editor, "abcdef\x02\x02\x02" + keys);
    return shown(editor);
}

// What layout shows in `columns` columns, the cursor as '|'.
std::string window(LineEditor& editor, std::size_t columns) {
    const LineEditor::View view = editor.layout(columns);
    std::size_t at = 0;
    for (std::size_t column = 0; column < view.cursorColumn; ++column) {
        ++at;
        while (at < view.text.size() && (static_cast<unsigned char>(view.text[at]) & 0xC0) == 0x80) ++at;
    }
    return view.text.substr(0, at) + "|" + view.text.substr(at);
}

}  // namespace

TEST(LineEditor, TypingInsertsAtTheCursorAndEnterHandsTheLineOver) {
    LineEditor editor;
    type(editor, "trxe" + Left + "\x7f" + "e");
    EXPECT_EQ(shown(editor), "tre|e");
    EXPECT_EQ(type(editor, "\r"), std::vector<Action>{Action::Done});
    EXPECT_EQ(editor.finished(), "tree");
    // Shown as it was entered until the next key starts a new line.
    EXPECT_EQ(shown(editor), "tre|e");
    EXPECT_EQ(editor.feed('x'), Action::Redraw);
    EXPECT_EQ(shown(editor), "x|");
    type(editor, "\r");
    editor.newLine();
    EXPECT_EQ(shown(editor), "|");

    // A CR LF pair is one Enter; a lone LF or a second CR is an Enter of its own.
    const std::vector<Action> actions = type(editor, "a\r\nb\n\r\r");
    EXPECT_EQ(std::count(actions.begin(), actions.end(), Action::Done), 4);
    EXPECT_EQ(editor.finished(), "");
    // Tab and control keys without a meaning insert nothing.
    type(editor, "x\t\x07\x13\x16y");
    EXPECT_EQ(shown(editor), "xy|");
}

TEST(LineEditor, MultibyteCharactersMoveAndDeleteAsOneAndArriveInPieces) {
    const std::string e = "\xc3\xa9", euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";  // 2, 3, 4 bytes
    LineEditor editor;
    type(editor, "a" + e + euro + smile + "b" + Left + Left);
    EXPECT_EQ(shown(editor), "a" + e + euro + "|" + smile + "b");
    type(editor, "\x7f\x1b[3~" + Left);
    EXPECT_EQ(shown(editor), "a|" + e + "b");

    // Inserted in the middle only once whole: nothing to draw before the last byte.
    EXPECT_EQ(editor.feed(euro[0]), Action::None);
    EXPECT_EQ(editor.feed(euro[1]), Action::None);
    EXPECT_EQ(shown(editor), "a|" + e + "b");
    EXPECT_EQ(editor.feed(euro[2]), Action::Redraw);
    EXPECT_EQ(shown(editor), "a" + euro + "|" + e + "b");

    // Bytes that start no character are dropped; a cut-short character too,
    // without taking the next key with it.
    LineEditor bad;
    type(bad, "\x80\xbf\xc0\xffx" + e.substr(0, 1) + "y" + euro.substr(0, 2) + Left + "z");
    EXPECT_EQ(shown(bad), "xz|y");
}

TEST(LineEditor, EveryFormOfTheCursorKeysAndDeleteIsUnderstood) {
    for (const char* key : {"\x1b[D", "\x1bOD", "\x02"}) EXPECT_EQ(fromMiddle(key), "ab|cdef") << key + 1;
    for (const char* key : {"\x1b[C", "\x1bOC", "\x06", "\x1b[1;5C"}) EXPECT_EQ(fromMiddle(key), "abcd|ef") << key + 1;
    for (const char* key : {"\x1b[H", "\x1bOH", "\x1b[1~", "\x1b[7~", "\x01"})
        EXPECT_EQ(fromMiddle(key), "|abcdef") << key + 1;
    for (const char* key : {"\x1b[F", "\x1bOF", "\x1b[4~", "\x1b[8~", "\x05"})
        EXPECT_EQ(fromMiddle(key), "abcdef|") << key + 1;
    for (const char* key : {"\x1b[3~", "\x04"}) EXPECT_EQ(fromMiddle(key), "abc|ef") << key + 1;
    for (const char* key : {"\x7f", "\x08"}) EXPECT_EQ(fromMiddle(key), "ab|def") << key + 1;

    // At the ends of the line the keys change nothing and ask for no redraw.
    LineEditor editor;
    type(editor, "ab");
    EXPECT_TRUE(type(editor, Right + "\x05\x1b[3~").empty());
    type(editor, "\x01");
    EXPECT_TRUE(type(editor, Left + "\x01\x7f\x08").empty());
    EXPECT_EQ(shown(editor), "|ab");
}

TEST(LineEditor, UnknownAndCutShortEscapeSequencesAreConsumedNeverInserted) {
    // Insert, Page Up, F1, F5, Shift-Tab, a bracketed paste mark, Alt-x, ESC ESC [ D
    // (Alt-Left), a parameter run far longer than any key's.
    for (const std::string& key : {std::string("\x1b[2~"), std::string("\x1b[5~"), std::string("\x1bOP"),
                                   std::string("\x1b[15~"), std::string("\x1b[Z"), std::string("\x1b[200~"),
                                   std::string("\x1bx"), std::string("\x1b[") + std::string(100, '1') + "~"}) {
        LineEditor editor;
        EXPECT_TRUE(type(editor, "ab" + key).size() == 2u) << key.substr(1);
        EXPECT_EQ(shown(editor), "ab|") << key.substr(1);
    }
    LineEditor alt;
    type(alt, "ab\x1b\x1b[D");
    EXPECT_EQ(shown(alt), "a|b");

    // A sequence split across reads: the editor waits for its end, key by key.
    LineEditor editor;
    type(editor, "ab");
    EXPECT_EQ(editor.feed('\x1b'), Action::None);
    EXPECT_EQ(editor.feed('['), Action::None);
    EXPECT_EQ(editor.feed('3'), Action::None);
    EXPECT_EQ(shown(editor), "ab|");
    EXPECT_EQ(editor.feed('~'), Action::None);  // Delete at the end: nothing
    EXPECT_EQ(editor.feed('\x1b'), Action::None);
    EXPECT_EQ(editor.feed('O'), Action::None);
    EXPECT_EQ(editor.feed('D'), Action::Redraw);
    EXPECT_EQ(shown(editor), "a|b");

    // A sequence cut short by a control key: the key still counts.
    EXPECT_EQ(type(editor, "\x1b[1\r"), std::vector<Action>{Action::Done});
    EXPECT_EQ(editor.finished(), "ab");
    editor.newLine();
    EXPECT_EQ(type(editor, "\x1bO\x03"), std::vector<Action>{Action::Cancelled});
}

TEST(LineEditor, HistoryWalksBackAndForthAndComesBackToTheLineBeingTyped) {
    LineEditor editor;
    // Blank lines and a repeat of the line before are not kept.
    type(editor, "one\rtwo\rtwo\r\r  \rthree\r");
    EXPECT_EQ(editor.history(), (std::deque<std::string>{"one", "two", "three"}));

    type(editor, "dra" + Left + Up);
    EXPECT_EQ(shown(editor), "three|");
    type(editor, "\x10\x1bOA");
    EXPECT_EQ(shown(editor), "one|");
    EXPECT_TRUE(type(editor, Up + "\x10").empty());  // the oldest: nothing further
    type(editor, Down);
    EXPECT_EQ(shown(editor), "two|");
    type(editor, "\x0e\x1bOB");
    EXPECT_EQ(shown(editor), "dra|");
    EXPECT_TRUE(type(editor, Down + "\x0e").empty());

    // A recalled line edited and entered is a new entry; the walk starts from it.
    type(editor, "\x15" + Up + Up + "\x7f" + "o\r");
    EXPECT_EQ(editor.finished(), "two");
    EXPECT_EQ(editor.history().back(), "two");
    type(editor, Up);
    EXPECT_EQ(editor.line(), "two");
    type(editor, "\r");
    EXPECT_EQ(editor.history().size(), 4u);

    // Bounded: the oldest lines go first.
    LineEditor small(3);
    type(small, "a\rb\rc\rd\re\r");
    EXPECT_EQ(small.history(), (std::deque<std::string>{"c", "d", "e"}));
    LineEditor full;
    for (int i = 0; i < 600; ++i) type(full, "line" + std::to_string(i) + "\r");
    ASSERT_EQ(full.history().size(), LineEditor::DefaultHistoryLimit);
    EXPECT_EQ(full.history().front(), "line100");
}

TEST(LineEditor, KillKeysRemoveToTheStartTheEndOrTheWordBefore) {
    EXPECT_EQ(fromMiddle("\x15"), "|def");
    EXPECT_EQ(fromMiddle("\x0b"), "abc|");

    LineEditor editor;
    type(editor, "attach sim  1\x17");
    EXPECT_EQ(shown(editor), "attach sim  |");
    type(editor, "\x17");
    EXPECT_EQ(shown(editor), "attach |");
    type(editor, "\x15get agent0 hp" + Left + Left + Left + "\x17");
    EXPECT_EQ(shown(editor), "get | hp");
    type(editor, "\x01");
    EXPECT_TRUE(type(editor, "\x17\x15").empty());
    EXPECT_EQ(shown(editor), "|get  hp");
}

TEST(LineEditor, CtrlCAbandonsTheLineAndCtrlDEndsOnlyAnEmptyOne) {
    LineEditor editor;
    type(editor, "first\rhalf typed" + Up);
    EXPECT_EQ(editor.feed('\x03'), Action::Cancelled);
    EXPECT_EQ(editor.history().size(), 1u);
    // The walk starts afresh, and Down does not bring the abandoned line back.
    EXPECT_EQ(type(editor, Down), std::vector<Action>{Action::Redraw});
    EXPECT_EQ(shown(editor), "|");
    type(editor, Up);
    EXPECT_EQ(editor.line(), "first");

    EXPECT_EQ(fromMiddle("\x04"), "abc|ef");
    type(editor, "\x05");
    EXPECT_EQ(editor.feed('\x04'), Action::None);  // at the end of a line: nothing under the cursor
    type(editor, "\x15");
    EXPECT_EQ(editor.feed('\x04'), Action::EndOfInput);
    EXPECT_EQ(editor.feed('\x0c'), Action::ClearScreen);
    EXPECT_EQ(editor.feed('\x1a'), Action::Suspend);
}

TEST(LineEditor, ALongLineScrollsSidewaysWithTheCursor) {
    LineEditor editor;
    type(editor, "abcdefghijklmnopqrstuvwxyz0123");  // 30 characters in 10 columns
    // At the end: the last 9 characters and the cursor in the tenth column.
    EXPECT_EQ(window(editor, 10), "vwxyz0123|");
    // Moving inside the window keeps it; leaving it on the left scrolls by as much.
    type(editor, std::string(8, '\x02'));
    EXPECT_EQ(window(editor, 10), "v|wxyz0123");
    type(editor, "\x02\x02");
    EXPECT_EQ(window(editor, 10), "|uvwxyz0123");
    type(editor, "\x01");
    EXPECT_EQ(window(editor, 10), "|abcdefghij");
    // A line that shrinks scrolls back so that none of it is hidden needlessly.
    type(editor,
         "\x05\x17"
         "abc");
    EXPECT_EQ(window(editor, 10), "abc|");
    // Columns count characters, not bytes.
    LineEditor wide;
    type(wide, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
    EXPECT_EQ(window(wide, 3), "\xc3\xa9\xc3\xa9|");
}

TEST(LineEditorTest, TabCompletesTheWordAtTheCursorFromTheCompletersCandidates) {
    LineEditor editor;
    std::vector<std::string> asked;
    editor.setCompleter([&](const std::string& before) {
        asked.push_back(before);
        return std::vector<std::string>{"agent0", "agent1", "alpha", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA0"};
    });
    // The common part of two, then their list; the line stays.
    type(editor, "get ag");
    EXPECT_EQ(type(editor, "\t"), std::vector<Action>{Action::Redraw});
    EXPECT_EQ(shown(editor), "get agent|");
    EXPECT_EQ(type(editor, "\t"), std::vector<Action>{Action::ShowCompletions});
    EXPECT_EQ(editor.completions(), (std::vector<std::string>{"agent0", "agent1"}));
    EXPECT_EQ(shown(editor), "get agent|");
    // One candidate: completed with a blank; only the text before the cursor counts.
    type(editor, "\x15get al x" + Left + Left + "\t");
    EXPECT_EQ(shown(editor), "get alpha | x");
    EXPECT_EQ(asked.back(), "get al");
    // Agreement ending inside a multibyte character stops before it.
    type(editor, "\x05\x15\xC3\xA9\t");
    EXPECT_EQ(shown(editor), "\xC3\xA9t|");
    // Nothing matches: nothing changes.
    type(editor, "\x15zz");
    EXPECT_TRUE(type(editor, "\t").empty());
    EXPECT_EQ(shown(editor), "zz|");
}
