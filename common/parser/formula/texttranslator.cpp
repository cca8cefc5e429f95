// TextTranslator: text conditions into the XML dialect of formulas.
//
// Three steps: a recursive-descent parser builds a small tree of the text (each
// node remembers the column of the token that made it), a typing pass settles
// every literal's datatype from the variables it meets and checks each operator
// as Expression::parse will, and a writer prints the tree as XML. Refusals are
// thrown as Failure inside this file and turned into the caller's Error.
#include <nura/common/parser/formula/texttranslator.h>

#include <nura/common/exceptions/exception.h>
#include <nura/common/math/vec.h>
#include <nura/common/parser/formula/expression.h>
#include <nura/common/reflection/datatypemanager.h>
#include <nura/common/reflection/reflectioninterface.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace NURA { namespace Common { namespace Parser { namespace Formula {

using Reflection::Datatype::DatatypeBase;
using Reflection::Datatype::DatatypeID;
using Reflection::Datatype::DatatypeManager;
using Text = BasicString<char>;

// Turns a text condition into XML for the formula parser, working from the datatypes of the named
// variables. translate builds one Kinds from the reflection layer's datatype manager and hands it
// by reference to TextParser, Typing and Writer, which run in that order over one tree of Node
// objects. The parser pulls tokens from the Lexer one at a time and already marks each subtree as
// fixed or still open. Typing then changes the tree in place: it settles and rewrites literal
// text, adds component constants and wraps empty-string comparisons in GetLength. The writer only
// reads the typed tree, so every node must have its datatype before writing starts.
TextVariableTypes::~TextVariableTypes() = default;

TextVariableTable::TextVariableTable() = default;
TextVariableTable::~TextVariableTable() = default;

// Adding a name that is already present replaces its datatype, so the last call for a name wins.
void TextVariableTable::addVariable(const Text& name, const Text& datatype) { m_types[name] = datatype; }

// On a miss `datatype` is left as it was and false is returned; the caller's value is only written
// on a hit.
bool TextVariableTable::getVariableDatatype(const Text& name, Text& datatype) const {
    auto found = m_types.find(name);
    if (found == m_types.end()) return false;
    datatype = found->second;
    return true;
}

namespace {

// Carries the column where a refusal was found and the full message, which fail() has already
// built with that column in it.
struct Failure {
    unsigned int column;
    std::string message;
};

// Builds the message as `before`, " at column N", then `after`; fail(3, "unexpected character")
// gives "unexpected character at column 3". Because it never returns, callers can use it as the
// last statement of a switch case or after an if with no else.
[[noreturn]] void fail(unsigned int column, const std::string& before, const std::string& after = std::string()) {
    throw Failure{column, before + " at column " + std::to_string(column) + after};
}

// Wraps a piece of the text in single quotes for messages.
std::string quote(const std::string& text) { return "'" + text + "'"; }

// ---- tokens ----

enum class Tok {
    // End is also the kind of a default Token, so the token for the end of the input needs no kind
    // assigned.
    End,
    Number,
    String,
    Name,
    And,
    Or,
    Not,
    True,
    False,
    Open,
    Close,
    OpenBracket,
    CloseBracket,
    Dot,
    Comma,
    Plus,
    Minus,
    Star,
    Slash,
    Less,
    LessEqual,
    Equal,
    Unequal,
    GreaterEqual,
    Greater
};

struct Token {
    Tok kind = Tok::End;
    unsigned int column = 0;
    std::string source;  // as written, for messages
    std::string value;   // a number's digits, a string's characters, a name
    // Set for a number written with a '.' or with an exponent that has digits; it decides whether
    // a literal defaults to Float and whether integer types refuse it.
    bool fraction = false;
};

// Only ASCII letters and '_' start or continue a name; a byte outside ASCII falls through to
// symbol() and is refused as an unexpected character.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads tokens on demand from a text it holds by reference, so the text must outlive the lexer.
// The lexer is copied to look one token ahead, so all of its state has to stay in plain copyable
// members.
class Lexer {
public:
    explicit Lexer(const std::string& text) : m_text(text) {}

    // The token's column is taken after the blanks are skipped and before anything is consumed, so
    // it points at the token's first character.
    Token next() {
        skipBlanks();
        Token token;
        token.column = m_column;
        const std::size_t start = m_at;
        // At the end of input the token stays End and gets a readable `source`, because messages
        // quote `source` as what was found.
        if (m_at >= m_text.size()) {
            token.source = "end of the expression";
            return token;
        }
        const char c = m_text[m_at];
        // A '.' opens a number only when a digit follows it, so ".5" is a number while the '.' in
        // "position.x" stays a Dot token.
        if (isDigit(c) || (c == '.' && m_at + 1 < m_text.size() && isDigit(m_text[m_at + 1]))) {
            number(token);
        } else if (isLetter(c)) {
            while (m_at < m_text.size() && (isLetter(m_text[m_at]) || isDigit(m_text[m_at]))) advance();
            token.value = m_text.substr(start, m_at - start);
            // Keywords are matched exactly, so "And" or "TRUE" become names and are then looked up
            // as variables.
            token.kind = keyword(token.value);
        } else if (c == '"' || c == '\'') {
            string(token);
        } else {
            symbol(token);
        }
        // `source` is the raw slice as written, so for a string it keeps the quotes and the
        // backslashes of its escapes.
        token.source = m_text.substr(start, m_at - start);
        return token;
    }

private:
    // The column goes up only when the new position starts a character or is the end of the text.
    // For "ä<", '<' is at column 2, because the second byte of 'ä' does not move the column.
    void advance() {
        // Columns count characters: the continuation bytes of UTF-8 do not move it.
        ++m_at;
        if (m_at >= m_text.size() || (static_cast<unsigned char>(m_text[m_at]) & 0xC0) != 0x80) ++m_column;
    }
    // Only space, tab, newline and carriage return are blanks. Columns are not reset at a newline,
    // so a text over several lines is counted as if it were one line.
    void skipBlanks() {
        while (m_at < m_text.size() &&
               (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            advance();
    }
    bool at(char c) const { return m_at < m_text.size() && m_text[m_at] == c; }
    bool atDigit() const { return m_at < m_text.size() && isDigit(m_text[m_at]); }

    static Tok keyword(const std::string& word) {
        if (word == "and") return Tok::And;
        if (word == "or") return Tok::Or;
        if (word == "not") return Tok::Not;
        if (word == "true") return Tok::True;
        if (word == "false") return Tok::False;
        return Tok::Name;
    }

    // Reads digits, then an optional '.' with more digits, then an optional exponent. "1." is
    // accepted here and marked as a fraction.
    void number(Token& token) {
        const std::size_t start = m_at;
        token.kind = Tok::Number;
        while (atDigit()) advance();
        if (at('.')) {
            token.fraction = true;
            advance();
            while (atDigit()) advance();
        }
        // An 'e' with no digits after it is not an exponent. The position is put back, and the
        // check below then takes "2e" as the malformed number '2e'.
        if (at('e') || at('E')) {
            const std::size_t mark = m_at;
            const unsigned int markColumn = m_column;
            advance();
            if (at('+') || at('-')) advance();
            if (atDigit()) {
                // An exponent marks the number as a fraction, so "1e3" defaults to Float and is
                // refused where an integer type is needed.
                token.fraction = true;
                while (atDigit()) advance();
            } else {
                m_at = mark;
                m_column = markColumn;
            }
        }
        // "5abc" or "1.2.3" is one malformed word, not a number and a name.
        if (m_at < m_text.size() && (isLetter(m_text[m_at]) || isDigit(m_text[m_at]) || m_text[m_at] == '.')) {
            while (m_at < m_text.size() && (isLetter(m_text[m_at]) || isDigit(m_text[m_at]) || m_text[m_at] == '.'))
                advance();
            fail(token.column, "malformed number " + quote(m_text.substr(start, m_at - start)));
        }
        // The value keeps the whole number as written, with its '.' and exponent; the sign is
        // never part of it, since '-' is its own token.
        token.value = m_text.substr(start, m_at - start);
    }

    // Either quote character can delimit a string, and the other one may appear inside it
    // unescaped. Only the five escapes below are known, and `value` holds the decoded characters
    // without the delimiters.
    void string(Token& token) {
        const char delimiter = m_text[m_at];
        token.kind = Tok::String;
        advance();
        for (;;) {
            // An unterminated string is reported at the column of its opening quote, not at the
            // end of the text.
            if (m_at >= m_text.size()) fail(token.column, "unterminated string");
            const char c = m_text[m_at];
            if (c == delimiter) {
                advance();
                return;
            }
            // A NUL byte inside a string is refused at its own column.
            if (c == '\0') fail(m_column, "unexpected character");
            if (c == '\\') {
                const unsigned int escape = m_column;
                advance();
                if (m_at >= m_text.size()) fail(token.column, "unterminated string");
                switch (m_text[m_at]) {
                case '\\': token.value += '\\'; break;
                case '"': token.value += '"'; break;
                case '\'': token.value += '\''; break;
                case 'n': token.value += '\n'; break;
                case 't': token.value += '\t'; break;
                // An unknown escape is reported at the column of its backslash, which was saved
                // before advancing past it.
                default: fail(escape, "unknown escape sequence");
                }
                advance();
                continue;
            }
            token.value += c;
            advance();
        }
    }

    void symbol(Token& token) {
        const char c = m_text[m_at];
        // Past the end of the text `d` is '\0', so looking for a second character never reads
        // outside the text and one-character operators still lex at the very end.
        const char d = m_at + 1 < m_text.size() ? m_text[m_at + 1] : '\0';
        auto take = [&](Tok kind, int length) {
            token.kind = kind;
            for (int i = 0; i < length; ++i) advance();
        };
        switch (c) {
        case '(': return take(Tok::Open, 1);
        case ')': return take(Tok::Close, 1);
        case '[': return take(Tok::OpenBracket, 1);
        case ']': return take(Tok::CloseBracket, 1);
        case '.': return take(Tok::Dot, 1);
        case ',': return take(Tok::Comma, 1);
        case '+': return take(Tok::Plus, 1);
        case '-': return take(Tok::Minus, 1);
        case '*': return take(Tok::Star, 1);
        case '/': return take(Tok::Slash, 1);
        case '<': return d == '=' ? take(Tok::LessEqual, 2) : take(Tok::Less, 1);
        case '>': return d == '=' ? take(Tok::GreaterEqual, 2) : take(Tok::Greater, 1);
        case '=':
            if (d == '=') return take(Tok::Equal, 2);
            // Single '=' and '!' are refused with a hint that names the operator to write instead.
            // Since fail never returns, there is no fall-through into the next case.
            fail(m_column, "'=' is not an operator", "; compare with '=='");
        case '!':
            if (d == '=') return take(Tok::Unequal, 2);
            fail(m_column, "'!' is not an operator", "; negate with 'not'");
        case '&':
            if (d == '&') fail(m_column, "'&&' is not an operator", "; write 'and'");
            // A single '&' or '|' has no hint of its own and is reported below as an unexpected
            // character.
            break;
        case '|':
            if (d == '|') fail(m_column, "'||' is not an operator", "; write 'or'");
            break;
        default: break;
        }
        // Only printable ASCII is quoted in the message. Control characters and bytes outside
        // ASCII are reported without the character itself, so messages never carry raw bytes.
        if (static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) < 0x7F)
            fail(m_column, "unexpected character " + quote(std::string(1, c)));
        fail(m_column, "unexpected character");
    }

    const std::string& m_text;
    std::size_t m_at = 0;
    // Columns start at 1; column 0 is what translate reports for errors that have no place in the
    // text.
    unsigned int m_column = 1;
};

// ---- the tree of the text ----

enum class Op { Add, Sub, Mul, Div, Smaller, SmallerEqual, Equal, Unequal, GreaterEqual, Greater, And, Or };

// Pairs the operator as written in the text, which messages use, with the operatortype name used
// in the XML.
struct OpInfo {
    const char* symbol;
    const char* dialect;  // the operatortype of the XML
};
// Indexed by the ordinal of Op, so the rows must stay in the same order as the enumerators.
const OpInfo kOps[] = {
    {"+", "add"},           {"-", "sub"},           {"*", "mul"},    {"/", "div"},
    {"<", "smaller"},       {"<=", "smallerequal"}, {"==", "equal"}, {"!=", "unequal"},
    {">=", "greaterequal"}, {">", "greater"},       {"and", "and"},  {"or", "or"},
};
const OpInfo& info(Op op) { return kOps[static_cast<int>(op)]; }
// Relies on Add, Sub, Mul and Div being the first four enumerators of Op.
bool isArithmetic(Op op) { return op <= Op::Div; }

// What a subtree is before literals are settled: of a datatype fixed by a
// variable, a Boolean literal or an operator, or still open (only literals).
enum class Shape { Fixed, OpenNumber, OpenString };

// How a call was written: position.x (a vector's component), inventory[2] (a
// container's element), position.GetLength() (a member function) or
// GetLength(position) (the same with the object as the first argument).
enum class CallForm { Component, Element, Member, Function };

// One struct serves every kind of node, and each kind uses only some fields. Number and String use
// text; Boolean uses truth; Binary uses op, left and right; Negate, Not and Length use left; Call
// uses form, text, function, left and arguments.
struct Node {
    // Length: the length of a string operand (its GetLength member function).
    // Call: a member function of `left` with `arguments`, written as `form` says.
    enum Kind { Number, Boolean, String, Variable, Negate, Not, Binary, Length, Call } kind;
    explicit Node(Kind k) : kind(k) {}

    unsigned int column = 0;
    std::string text;  // a number's digits as written, a string's characters, a variable's name
    // A literal's sign, flipped by each unary minus folded into it. `text` keeps the unsigned
    // digits until typing writes the sign into it.
    bool negative = false;
    bool fraction = false;
    bool truth = false;
    Op op = Op::Add;
    std::unique_ptr<Node> left, right;  // Negate and Not use left
    CallForm form = CallForm::Member;
    std::string function;                          // a Call's member function, as the dialect names it
    std::vector<std::unique_ptr<Node>> arguments;  // a Call's arguments
    // Leaves have depth 1; each operator or call adds one level over its deepest child. It is
    // checked against kMaxDepth as the tree is built.
    unsigned int depth = 1;                        // of the XML this node becomes

    // Only literals, and arithmetic over literals alone (or their negation), are open. Every
    // variable, Boolean and comparison is Fixed.
    Shape shape = Shape::Fixed;
    const DatatypeBase* type = nullptr;  // fixed or settled datatype
    std::string origin;                  // the variable that fixed `type`, for messages
    bool anyFraction = false;            // open numbers: one of the literals has a fraction
};
using NodePtr = std::unique_ptr<Node>;

// The datatypes the translator treats specially.
struct Kinds {
    // Kept as a reference so that Typing and the parser can resolve datatype names and ids through
    // the same manager.
    const DatatypeManager& types;
    DatatypeID boolean, int8, int16, int32, int64, uint8, uint16, uint32, uint64, float32, float64, string, wstring;
    // The order matters: entries 0 to 3 are the Vec2 types and 4 to 7 the Vec3 types, with the
    // unsigned ones at 3 and 7. component() and isUnsigned depend on these positions.
    DatatypeID vectors[8];

    // A type that is not registered gives an invalid id. is() and get() check for that, so an
    // unregistered type simply never matches.
    explicit Kinds(const DatatypeManager& t)
        : types(t),
          boolean(t.getDatatypeIDOf<bool>()),
          int8(t.getDatatypeIDOf<signed char>()),
          int16(t.getDatatypeIDOf<short>()),
          int32(t.getDatatypeIDOf<int>()),
          int64(t.getDatatypeIDOf<long long>()),
          uint8(t.getDatatypeIDOf<unsigned char>()),
          uint16(t.getDatatypeIDOf<unsigned short>()),
          uint32(t.getDatatypeIDOf<unsigned int>()),
          uint64(t.getDatatypeIDOf<unsigned long long>()),
          float32(t.getDatatypeIDOf<float>()),
          float64(t.getDatatypeIDOf<double>()),
          string(t.getDatatypeIDOf<Text>()),
          wstring(t.getDatatypeIDOf<BasicString<wchar_t>>()),
          vectors{t.getDatatypeIDOf<Math::Vec2<float>>(), t.getDatatypeIDOf<Math::Vec2<double>>(),
                  t.getDatatypeIDOf<Math::Vec2<int>>(),   t.getDatatypeIDOf<Math::Vec2<unsigned int>>(),
                  t.getDatatypeIDOf<Math::Vec3<float>>(), t.getDatatypeIDOf<Math::Vec3<double>>(),
                  t.getDatatypeIDOf<Math::Vec3<int>>(),   t.getDatatypeIDOf<Math::Vec3<unsigned int>>()} {}

    static bool valid(DatatypeID id) { return id != Reflection::Datatype::InvalidDatatypeID; }
    // False for a null type and for an invalid id, so a missing registration can never make two
    // types compare as equal.
    bool is(const DatatypeBase* type, DatatypeID id) const { return type && valid(id) && type->getDatatypeID() == id; }

    // The range of an integer datatype; false for other types.
    bool integerRange(const DatatypeBase* type, long double& low, long double& high) const {
        struct Range {
            DatatypeID id;
            long double low, high;
        } ranges[] = {
            {int8, -128.0L, 127.0L},
            {int16, -32768.0L, 32767.0L},
            {int32, -2147483648.0L, 2147483647.0L},
            {int64, -9223372036854775808.0L, 9223372036854775807.0L},
            {uint8, 0.0L, 255.0L},
            {uint16, 0.0L, 65535.0L},
            {uint32, 0.0L, 4294967295.0L},
            {uint64, 0.0L, 18446744073709551615.0L},
        };
        for (const Range& r : ranges)
            if (is(type, r.id)) {
                low = r.low;
                high = r.high;
                return true;
            }
        return false;
    }
    bool isUnsigned(const DatatypeBase* type) const {
        long double low, high;
        // Unsigned integers are those whose range starts at 0; the unsigned Vec2 and Vec3 count as
        // unsigned too, so that negating them is refused.
        return (integerRange(type, low, high) && low == 0.0L) || is(type, vectors[3]) || is(type, vectors[7]);
    }
    bool isFloating(const DatatypeBase* type) const { return is(type, float32) || is(type, float64); }
    bool isNumber(const DatatypeBase* type) const {
        long double low, high;
        return isFloating(type) || integerRange(type, low, high);
    }
    bool isString(const DatatypeBase* type) const { return is(type, string) || is(type, wstring); }
    bool isVector(const DatatypeBase* type) const {
        for (DatatypeID id : vectors)
            if (is(type, id)) return true;
        return false;
    }
    const DatatypeBase* get(DatatypeID id) const { return valid(id) ? types.getDatatype(id) : nullptr; }
    // Gives "?" for a null type, so messages and XML attributes are still produced when no type
    // was found.
    std::string name(const DatatypeBase* type) const { return type ? type->getName().c_str() : "?"; }
};

// The parser and the later passes recurse once per level; a text must not be
// able to exhaust the stack, and the XML it becomes must stay within the
// nesting the formula parser accepts.
const unsigned int kMaxDepth = Expression::MaxNestingDepth;

// ---- parsing ----

class TextParser {
public:
    // Reads the first token in the constructor, so a lexing error in the first token is thrown
    // from here. The lexer keeps a reference to `text`, which must outlive the parser.
    TextParser(const std::string& text, const TextVariableTypes& variables, const Kinds& kinds)
        : m_lexer(text),
          m_variables(variables),
          m_kinds(kinds) {
        m_token = m_lexer.next();
    }

    // After the top-level disjunction any token left over is an error; a stray ')' gets its own
    // message.
    NodePtr parseAll() {
        NodePtr root = disjunction();
        if (m_token.kind == Tok::Close) fail(m_token.column, "unmatched ')'");
        if (m_token.kind != Tok::End) fail(m_token.column, "unexpected " + quote(m_token.source));
        return root;
    }

private:
    static const unsigned int MaxDepth = kMaxDepth;

    // Counts recursion that builds no binary node (parentheses, 'not', unary minus, brackets and
    // argument lists) and refuses it past MaxDepth. The destructor also runs when a Failure is
    // thrown, so the count stays right during unwinding. The left-associative loops do not recurse
    // and are bounded by node depth instead.
    struct Nesting {
        TextParser& parser;
        Nesting(TextParser& p, unsigned int column) : parser(p) {
            if (++parser.m_nesting > MaxDepth) fail(column, "expression is nested too deeply");
        }
        ~Nesting() { --parser.m_nesting; }
    };

    // Reading the following token happens here, so a lexing error in that token is thrown when the
    // current one is taken.
    Token take() {
        Token current = std::move(m_token);
        m_token = m_lexer.next();
        return current;
    }

    // Depth grows with the chain: for a + b + c, (a + b) has depth 2 and the whole sum depth 3.
    // The children must be moved in before shapeBinary runs, because it reads node.left and
    // node.right.
    NodePtr makeBinary(Op op, unsigned int column, NodePtr left, NodePtr right) {
        NodePtr node(new Node(Node::Binary));
        node->op = op;
        node->column = column;
        node->depth = 1 + std::max(left->depth, right->depth);
        if (node->depth > MaxDepth) fail(column, "expression is nested too deeply");
        node->left = std::move(left);
        node->right = std::move(right);
        shapeBinary(*node);
        return node;
    }

    // 'or' binds loosest and groups to the left: a or b or c is (a or b) or c.
    NodePtr disjunction() {
        NodePtr left = conjunction();
        while (m_token.kind == Tok::Or) {
            const unsigned int column = take().column;
            left = makeBinary(Op::Or, column, std::move(left), conjunction());
        }
        return left;
    }

    // 'and' binds tighter than 'or', so a or b and c is a or (b and c).
    NodePtr conjunction() {
        NodePtr left = negation();
        while (m_token.kind == Tok::And) {
            const unsigned int column = take().column;
            left = makeBinary(Op::And, column, std::move(left), negation());
        }
        return left;
    }

    // 'not' applies to a whole comparison, so "not a < b" means not (a < b). Repeated 'not'
    // recurses, one Nesting level each.
    NodePtr negation() {
        if (m_token.kind != Tok::Not) return comparison();
        const unsigned int column = take().column;
        Nesting nesting(*this, column);
        NodePtr operand = negation();
        NodePtr node(new Node(Node::Not));
        node->column = column;
        node->depth = operand->depth + 1;
        if (node->depth > MaxDepth) fail(column, "expression is nested too deeply");
        node->left = std::move(operand);
        return node;
    }

    static bool comparisonOp(Tok kind, Op& op) {
        switch (kind) {
        case Tok::Less: op = Op::Smaller; return true;
        case Tok::LessEqual: op = Op::SmallerEqual; return true;
        case Tok::Equal: op = Op::Equal; return true;
        case Tok::Unequal: op = Op::Unequal; return true;
        case Tok::GreaterEqual: op = Op::GreaterEqual; return true;
        case Tok::Greater: op = Op::Greater; return true;
        default: return false;
        }
    }

    // At most one comparison is allowed per level, so "a < b < c" is refused with a hint, while
    // "(a < b) == c" is accepted through the parentheses.
    NodePtr comparison() {
        NodePtr left = sum();
        Op op;
        if (!comparisonOp(m_token.kind, op)) return left;
        const unsigned int column = take().column;
        NodePtr node = makeBinary(op, column, std::move(left), sum());
        if (comparisonOp(m_token.kind, op))
            fail(m_token.column, quote(m_token.source),
                 " cannot follow another comparison; join comparisons with 'and'");
        return node;
    }

    // '+' and '-' group to the left and bind tighter than comparisons and looser than '*' and '/'.
    NodePtr sum() {
        NodePtr left = product();
        while (m_token.kind == Tok::Plus || m_token.kind == Tok::Minus) {
            const Op op = m_token.kind == Tok::Plus ? Op::Add : Op::Sub;
            const unsigned int column = take().column;
            left = makeBinary(op, column, std::move(left), product());
        }
        return left;
    }

    NodePtr product() {
        NodePtr left = unary();
        while (m_token.kind == Tok::Star || m_token.kind == Tok::Slash) {
            const Op op = m_token.kind == Tok::Star ? Op::Mul : Op::Div;
            const unsigned int column = take().column;
            left = makeBinary(op, column, std::move(left), unary());
        }
        return left;
    }

    // A minus binds tighter than '*' and applies to the whole postfix chain, so "-a.x" negates
    // a.x.
    NodePtr unary() {
        if (m_token.kind != Tok::Minus) return postfix();
        const unsigned int column = take().column;
        Nesting nesting(*this, column);
        NodePtr operand = unary();
        // Minus signs before a literal are folded into it: "--5" ends up as a positive 5 with the
        // column of the first '-'.
        if (operand->kind == Node::Number) {
            // A signed literal: -2147483648 must fit Integer32 as one number.
            operand->negative = !operand->negative;
            operand->column = column;
            return operand;
        }
        NodePtr node(new Node(Node::Negate));
        node->column = column;
        // Written as 0 - operand: one level more, with the zero beside it.
        node->depth = operand->depth + 1;
        if (node->depth > MaxDepth) fail(column, "expression is nested too deeply");
        // The negation takes over its operand's shape, type and origin, so the operator above it
        // treats "-x" the same as "x".
        node->shape = operand->shape;
        node->type = operand->type;
        node->origin = operand->origin;
        node->anyFraction = operand->anyFraction;
        node->left = std::move(operand);
        return node;
    }

    NodePtr primary() {
        NodePtr node;
        switch (m_token.kind) {
        case Tok::Number:
            node.reset(new Node(Node::Number));
            node->text = m_token.value;
            node->fraction = m_token.fraction;
            node->shape = Shape::OpenNumber;
            node->anyFraction = m_token.fraction;
            break;
        case Tok::String:
            node.reset(new Node(Node::String));
            node->text = m_token.value;
            node->shape = Shape::OpenString;
            break;
        case Tok::True:
        case Tok::False:
            node.reset(new Node(Node::Boolean));
            node->truth = m_token.kind == Tok::True;
            node->type = m_kinds.get(m_kinds.boolean);
            if (!node->type) fail(m_token.column, "the datatype Boolean is not registered");
            break;
        case Tok::Name:
            // A name followed by '(' is the function form, as in Size(inventory); otherwise it is
            // a variable.
            if (callFollows()) return functionCall();
            node = variable();
            break;
        // Parentheses create no node of their own and return the inner tree, so they add nothing
        // to node depth; only the Nesting counter limits them.
        case Tok::Open: {
            const unsigned int column = take().column;
            Nesting nesting(*this, column);
            NodePtr inner = disjunction();
            if (m_token.kind != Tok::Close)
                fail(m_token.column, "expected ')'",
                     m_token.kind == Tok::End ? " to close '(' of column " + std::to_string(column)
                                              : ", found " + quote(m_token.source));
            take();
            return inner;
        }
        // Both cases throw, so the code after the switch only runs for the literal and variable
        // cases, which set `node`.
        case Tok::End: fail(m_token.column, "unexpected end of the expression");
        default: fail(m_token.column, "expected a value", ", found " + quote(m_token.source));
        }
        // The column is read from the current token before take() replaces it.
        node->column = m_token.column;
        take();
        return node;
    }

    // The variable's datatype is found by name in the caller's table and then resolved through the
    // datatype manager. Its name becomes `origin`, which later tells messages where a literal's
    // type came from.
    NodePtr variable() {
        NodePtr node(new Node(Node::Variable));
        node->text = m_token.value;
        Text typeName;
        if (!m_variables.getVariableDatatype(Text(node->text.c_str()), typeName))
            fail(m_token.column, "unknown variable " + quote(node->text));
        node->type = m_kinds.types.getDatatype(typeName);
        if (!node->type)
            fail(m_token.column,
                 "variable " + quote(node->text) + " has the unknown datatype " + quote(typeName.c_str()));
        node->origin = node->text;
        return node;
    }

    // Member access, element access and member function calls after a value:
    // position.x, inventory[2], inventory.Size(), bound left to right.
    NodePtr postfix() {
        NodePtr node = primary();
        for (;;) {
            if (m_token.kind == Tok::Dot) {
                take();
                if (m_token.kind != Tok::Name)
                    fail(m_token.column, "expected a member name after '.'", ", found " + quote(m_token.source));
                Token name = take();
                if (m_token.kind == Tok::Open) {
                    // `name.column`, the column of the member name, becomes the column reported
                    // for errors in the call.
                    node = makeCall(CallForm::Member, name.column, name.value, std::move(node), arguments());
                } else {
                    node =
                        makeCall(CallForm::Component, name.column, name.value, std::move(node), std::vector<NodePtr>());
                }
            } else if (m_token.kind == Tok::OpenBracket) {
                const unsigned int column = take().column;
                std::vector<NodePtr> index;
                {
                    // The index is parsed inside its own Nesting scope, so the count drops again
                    // before the ']' is checked.
                    Nesting nesting(*this, column);
                    index.push_back(disjunction());
                }
                if (m_token.kind != Tok::CloseBracket)
                    fail(m_token.column, "expected ']'",
                         m_token.kind == Tok::End ? " to close '[' of column " + std::to_string(column)
                                                  : ", found " + quote(m_token.source));
                take();
                // An element access is reported at the column of its '['.
                node = makeCall(CallForm::Element, column, std::string(), std::move(node), std::move(index));
            } else {
                return node;
            }
        }
    }

    // Whether the name at hand is followed by '(' (a call, not a variable). A
    // token that does not read is left for the parse to report in its turn.
    bool callFollows() const {
        try {
            Lexer ahead = m_lexer;
            return ahead.next().kind == Tok::Open;
        } catch (const Failure&) {
            return false;
        }
    }

    // Size(inventory): a member function of the first argument.
    NodePtr functionCall() {
        Token name = take();
        std::vector<NodePtr> list = arguments();
        if (list.empty()) fail(name.column, "unknown function " + quote(name.value));
        NodePtr object = std::move(list.front());
        list.erase(list.begin());
        return makeCall(CallForm::Function, name.column, name.value, std::move(object), std::move(list));
    }

    // The arguments of a call, from its '(' to its ')'.
    std::vector<NodePtr> arguments() {
        const unsigned int column = take().column;
        Nesting nesting(*this, column);
        std::vector<NodePtr> list;
        if (m_token.kind == Tok::Close) {
            take();
            return list;
        }
        for (;;) {
            const unsigned int at = m_token.column;
            list.push_back(disjunction());
            // The dialect's calls take at most 10 arguments.
            if (list.size() > 10) fail(at, "too many arguments", ": a call takes at most 10");
            if (m_token.kind == Tok::Comma) {
                take();
                continue;
            }
            if (m_token.kind == Tok::Close) {
                take();
                return list;
            }
            fail(m_token.column, "expected ')'",
                 m_token.kind == Tok::End ? " to close '(' of column " + std::to_string(column)
                                          : ", found " + quote(m_token.source));
        }
    }

    NodePtr makeCall(CallForm form, unsigned int column, const std::string& name, NodePtr object,
                     std::vector<NodePtr> list) {
        NodePtr node(new Node(Node::Call));
        node->form = form;
        node->column = column;
        node->text = name;
        unsigned int deepest = object->depth;
        for (const NodePtr& argument : list) deepest = std::max(deepest, argument->depth);
        // A component's index is a constant one level below the call.
        node->depth = 1 + std::max(deepest, 1u);
        if (node->depth > MaxDepth) fail(column, "expression is nested too deeply");
        // What messages call the value: position.x, inventory[2], inventory.Size().
        const std::string& of = object->origin;
        // Only values built on a variable get an origin. For example position.x, inventory[-1] for
        // a literal index, inventory[...] for any other index, and Size(inventory, ...) when more
        // arguments follow.
        if (!of.empty()) {
            switch (form) {
            case CallForm::Component: node->origin = of + "." + name; break;
            case CallForm::Element:
                node->origin =
                    of + "[" +
                    (list.front()->kind == Node::Number ? (list.front()->negative ? "-" : "") + list.front()->text
                                                        : std::string("...")) +
                    "]";
                break;
            case CallForm::Member: node->origin = of + "." + name + "()"; break;
            case CallForm::Function: node->origin = name + "(" + of + (list.empty() ? ")" : ", ...)"); break;
            }
        }
        node->left = std::move(object);
        node->arguments = std::move(list);
        return node;
    }

    // How an operator's operands decide what it is before literals are settled.
    void shapeBinary(Node& node) {
        const Node& l = *node.left;
        const Node& r = *node.right;
        if (!isArithmetic(node.op)) {
            node.type = m_kinds.get(m_kinds.boolean);
            if (!node.type) fail(node.column, "the datatype Boolean is not registered");
            return;
        }
        if (l.shape == Shape::Fixed || r.shape == Shape::Fixed) {
            // The left operand's type wins when both are fixed (as the dialect does
            // for Integer32 with UnsignedInteger32); a fixed one wins over literals.
            const Node& from = l.shape == Shape::Fixed ? l : r;
            node.shape = Shape::Fixed;
            node.type = from.type;
            node.origin = from.origin;
            return;
        }
        // Two open operands of different kinds, such as "a" + 1, are refused here for arithmetic.
        // Comparisons of literals are checked later, during typing.
        if (l.shape != r.shape)
            fail(node.column, quote(info(node.op).symbol), " cannot combine a string with a number");
        node.shape = l.shape;
        node.anyFraction = l.anyFraction || r.anyFraction;
    }

    Lexer m_lexer;
    Token m_token;
    const TextVariableTypes& m_variables;
    const Kinds& m_kinds;
    // The current depth of Nesting scopes; it is 0 again once parseAll returns.
    unsigned int m_nesting = 0;
};

// ---- typing ----

class Typing {
public:
    explicit Typing(const Kinds& kinds) : m_kinds(kinds) {}

    // Settles `node` and everything below it. `context` is the datatype that open
    // literals take (null: their default); it comes from the variable `origin`.
    const DatatypeBase* settle(Node& node, const DatatypeBase* context, const std::string& origin) {
        switch (node.kind) {
        case Node::Number: return number(node, context, origin);
        case Node::String: return string(node, context, origin);
        case Node::Boolean:
        case Node::Variable: return node.type;
        case Node::Not: {
            const DatatypeBase* operand = settle(*node.left, nullptr, std::string());
            if (!m_kinds.is(operand, m_kinds.boolean))
                fail(node.column, "'not'", " needs a Boolean operand, not " + describe(*node.left, operand));
            return node.type = operand;
        }
        case Node::Negate: return negate(node, context, origin);
        case Node::Binary: return binary(node, context, origin);
        case Node::Length: return node.type;
        case Node::Call: return call(node);
        }
        return nullptr;
    }

private:
    // "Integer32 ('hp')", "Float ('position.x')" or "Integer32".
    std::string describe(const Node& node, const DatatypeBase* type) const {
        std::string text = m_kinds.name(type);
        if (node.kind == Node::Variable) text += " (" + quote(node.text) + ")";
        if (node.kind == Node::Call && !node.origin.empty()) text += " (" + quote(node.origin) + ")";
        return text;
    }
    std::string of(const DatatypeBase* type, const std::string& origin) const {
        return origin.empty() ? m_kinds.name(type) : m_kinds.name(type) + " (the datatype of " + quote(origin) + ")";
    }

    // An open string defaults to the Text string type, an open number with any fraction to Float,
    // and any other number to Integer32. The result is null when that type is not registered.
    const DatatypeBase* defaultOf(Shape shape, bool anyFraction) const {
        const DatatypeID id = shape == Shape::OpenString ? m_kinds.string
                              : anyFraction              ? m_kinds.float32
                                                         : m_kinds.int32;
        return m_kinds.get(id);
    }

    // The context, if any, must be a number type: "position + 1" with a vector position refuses
    // the 1 here. For integer types the digits are checked against the exact range; for Float and
    // Double the value is checked against the largest finite value.
    const DatatypeBase* number(Node& node, const DatatypeBase* context, const std::string& origin) {
        const DatatypeBase* type = context ? context : defaultOf(Shape::OpenNumber, node.fraction);
        if (!type) fail(node.column, "no datatype is registered for the number");
        const std::string written = (node.negative ? "-" : "") + node.text;
        if (!m_kinds.isNumber(type))
            fail(node.column, "the number " + written, " cannot be used with " + of(type, origin));
        long double low, high;
        if (m_kinds.integerRange(type, low, high)) {
            if (node.fraction)
                fail(node.column, "the number " + written,
                     " is not a whole number, but " + of(type, origin) + " takes whole numbers only");
            // Digits only: strip leading zeros so that nothing reads them another way.
            std::size_t first = node.text.find_first_not_of('0');
            const std::string digits = first == std::string::npos ? "0" : node.text.substr(first);
            unsigned long long magnitude = 0;
            const std::from_chars_result r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            const long double value =
                node.negative ? -static_cast<long double>(magnitude) : static_cast<long double>(magnitude);
            // Digit strings beyond unsigned long long fail in from_chars and are reported the same
            // way as values out of the type's range. For example "u == -1", with u
            // UnsignedInteger32, refuses -1 here.
            if (r.ec != std::errc() || value < low || value > high)
                fail(node.column, "the number " + written, " does not fit " + of(type, origin));
            node.text = (node.negative && magnitude != 0 ? "-" : "") + digits;
        } else {
            double value = 0.0;
            const std::from_chars_result r =
                std::from_chars(node.text.data(), node.text.data() + node.text.size(), value);
            // The text is parsed as a double, so "1e39" reads as finite but is refused for Float
            // because it is above FLT_MAX.
            const double limit = m_kinds.is(type, m_kinds.float32) ? static_cast<double>(FLT_MAX) : DBL_MAX;
            if (r.ec != std::errc() || !std::isfinite(value) || value > limit)
                fail(node.column, "the number " + written, " does not fit " + of(type, origin));
            // The sign that was kept apart in `negative` is written back into the text, since the
            // XML value carries it.
            node.text = written;
        }
        return node.type = type;
    }

    const DatatypeBase* string(Node& node, const DatatypeBase* context, const std::string& origin) {
        // The context must be a string type, so "hp == 'x'" with an integer hp is refused with the
        // variable named in the message.
        const DatatypeBase* type = context ? context : defaultOf(Shape::OpenString, false);
        if (!type) fail(node.column, "no datatype is registered for the string");
        if (!m_kinds.isString(type)) fail(node.column, "a string", " cannot be used with " + of(type, origin));
        // The dialect's text elements cannot be empty (an empty element has no
        // text); comparisons with "" are rewritten before they get here.
        if (node.text.empty()) fail(node.column, "an empty string", " can only be compared with a string");
        return node.type = type;
    }

    const DatatypeBase* negate(Node& node, const DatatypeBase* context, const std::string& origin) {
        // The operand is settled with the parent's context, so a literal under a negation, or
        // arithmetic of literals, still takes the type of the variable it meets.
        const DatatypeBase* type = settle(*node.left, context, origin);
        if (!(m_kinds.isNumber(type) || m_kinds.isVector(type)) || !type->supportsSub())
            fail(node.column, "'-'", " cannot negate " + describe(*node.left, type));
        // 0 - x over an unsigned type wraps around to a large positive value, which
        // is never what a minus sign in front of a value means.
        if (m_kinds.isUnsigned(type))
            fail(node.column, "'-'", " cannot negate the unsigned " + describe(*node.left, type));
        return node.type = type;
    }

    // A call becomes the member function of the dialect that does what it says:
    // GetComponent for a vector's x, y and z, GetElement for a container's
    // element, and the named one for the rest. Only functions that give a value
    // can be called, so a condition cannot change what it reads.
    const DatatypeBase* call(Node& node) {
        Node& object = *node.left;
        const DatatypeBase* type = settle(object, nullptr, std::string());
        if (!type) fail(node.column, "no datatype is registered for the value");
        switch (node.form) {
        case CallForm::Component: {
            const unsigned int index = component(type, node.text);
            if (index == kNoComponent)
                fail(node.column, "unknown member " + quote(node.text) + " of " + m_kinds.name(type));
            // The component becomes an UnsignedInteger32 constant added as the only argument of
            // GetComponent: position.y passes 1.
            NodePtr constant(new Node(Node::Number));
            constant->column = node.column;
            constant->text = std::to_string(index);
            constant->type = m_kinds.get(m_kinds.uint32);
            if (!constant->type) fail(node.column, "the datatype UnsignedInteger32 is not registered");
            node.arguments.push_back(std::move(constant));
            node.function = "GetComponent";
            break;
        }
        case CallForm::Element: {
            Node& index = *node.arguments.front();
            if (!indexable(type)) fail(node.column, "'['", " cannot index " + describe(object, type));
            // A literal index defaults to Integer32, which is accepted, as is UnsignedInteger32;
            // Boolean or Float indices are refused.
            const DatatypeBase* indexType = settle(index, nullptr, std::string());
            if (!m_kinds.is(indexType, m_kinds.int32) && !m_kinds.is(indexType, m_kinds.uint32))
                fail(index.column, "the index",
                     " must be Integer32 or UnsignedInteger32, not " + describe(index, indexType));
            node.function = "GetElement";
            break;
        }
        case CallForm::Member:
        case CallForm::Function: node.function = node.text; break;
        }
        // The signature lists the argument datatypes in order, and the member function is looked
        // up by that name and signature on the object's type.
        Reflection::Function::Signature signature;
        std::string listed;
        for (NodePtr& argument : node.arguments) {
            // The index of a component or an element is settled already.
            const DatatypeBase* argumentType = node.form == CallForm::Member || node.form == CallForm::Function
                                                   ? settle(*argument, nullptr, std::string())
                                                   : argument->type;
            if (!argumentType) fail(argument->column, "no datatype is registered for the argument");
            signature.push_back(argumentType->getDatatypeID());
            listed += (listed.empty() ? "" : ", ") + m_kinds.name(argumentType);
        }
        const Reflection::Function::FunctionID id = type->getMemberFunctionID(Text(node.function.c_str()), signature);
        // When no function matches, the names are looked up again to tell an unknown function
        // apart from a known function given the wrong argument types.
        if (id == Reflection::Function::InvalidFunctionID) {
            Container::Vector<Reflection::Function::FunctionID> named;
            if (!type->getMemberFunctions().getFunctionIDs(Text(node.function.c_str()), named) || named.empty())
                fail(node.column, "unknown function " + quote(node.text) + " of " + m_kinds.name(type));
            fail(node.column, "the function " + quote(node.text) + " of " + m_kinds.name(type),
                 " cannot be called with (" + listed + ")");
        }
        // The return type is resolved to a registered datatype; a function whose return type
        // resolves to no registered datatype is refused.
        const DatatypeBase* result = m_kinds.get(type->getMemberFunctionReturnType(id));
        if (!result)
            fail(node.column, "the function " + quote(node.text) + " of " + m_kinds.name(type), " gives no value");
        return node.type = result;
    }

    static constexpr unsigned int kNoComponent = ~0u;
    // The index of a vector's component x, y or z; kNoComponent for other types and names.
    unsigned int component(const DatatypeBase* type, const std::string& name) const {
        unsigned int count = 0;
        for (unsigned int i = 0; i < 8; ++i)
            if (m_kinds.is(type, m_kinds.vectors[i])) count = i < 4 ? 2 : 3;
        const unsigned int index = name == "x" ? 0 : name == "y" ? 1 : name == "z" ? 2 : kNoComponent;
        return index < count ? index : kNoComponent;
    }
    // Containers: the types with an element by index.
    bool indexable(const DatatypeBase* type) const {
        Reflection::Function::Signature signature;
        signature.push_back(m_kinds.uint32);
        return m_kinds.valid(m_kinds.uint32) &&
               type->getMemberFunctionID(Text("GetElement"), signature) != Reflection::Function::InvalidFunctionID;
    }

    // 'and' and 'or' reach the default case and give false; binary() handles them before it ever
    // asks.
    bool supports(const DatatypeBase* type, Op op) const {
        switch (op) {
        case Op::Add: return type->supportsAdd();
        case Op::Sub: return type->supportsSub();
        case Op::Mul: return type->supportsMul();
        case Op::Div: return type->supportsDiv();
        case Op::Smaller: return type->supportsSmaller();
        case Op::SmallerEqual: return type->supportsSmallerEqual();
        case Op::Equal: return type->supportsEqual();
        case Op::Unequal: return type->supportsUnequal();
        case Op::GreaterEqual: return type->supportsGreaterEqual();
        case Op::Greater: return type->supportsGreater();
        default: return false;
        }
    }

    // Types must be the same object, except that Integer32 and UnsignedInteger32 may be mixed in
    // either order.
    bool compatible(const DatatypeBase* a, const DatatypeBase* b) const {
        if (a == b) return true;
        return (m_kinds.is(a, m_kinds.int32) && m_kinds.is(b, m_kinds.uint32)) ||
               (m_kinds.is(a, m_kinds.uint32) && m_kinds.is(b, m_kinds.int32));
    }

    const DatatypeBase* binary(Node& node, const DatatypeBase* context, const std::string& origin) {
        Node& l = *node.left;
        Node& r = *node.right;
        const std::string symbol = quote(info(node.op).symbol);
        // Both operands are settled without a context and must be Boolean. The node's own type is
        // the Boolean that shapeBinary set.
        if (node.op == Op::And || node.op == Op::Or) {
            const DatatypeBase* lt = settle(l, nullptr, std::string());
            const DatatypeBase* rt = settle(r, nullptr, std::string());
            if (!m_kinds.is(lt, m_kinds.boolean))
                fail(node.column, symbol, " needs Boolean operands; the left one is " + describe(l, lt));
            if (!m_kinds.is(rt, m_kinds.boolean))
                fail(node.column, symbol, " needs Boolean operands; the right one is " + describe(r, rt));
            return node.type;
        }
        // Comparisons with "" are rewritten before either side is settled, so string() never sees
        // an empty literal that has a way to be written.
        if (!isArithmetic(node.op) && (isEmptyString(l) || isEmptyString(r))) return emptyComparison(node);

        const DatatypeBase* lt;
        const DatatypeBase* rt;
        if (l.shape == Shape::Fixed && r.shape == Shape::Fixed) {
            lt = settle(l, nullptr, std::string());
            rt = settle(r, nullptr, std::string());
        } else if (l.shape == Shape::Fixed) {
            lt = settle(l, nullptr, std::string());
            rt = settle(r, lt, l.origin);
        } else if (r.shape == Shape::Fixed) {
            rt = settle(r, nullptr, std::string());
            lt = settle(l, rt, r.origin);
        } else {
            // Comparisons of two open operands get here unchecked, so "1 == 'a'" is refused at
            // this point.
            if (l.shape != r.shape) fail(node.column, symbol, " cannot compare a string with a number");
            // Only literals on both sides: an arithmetic node passes on the type its
            // surroundings give; otherwise the literals take their default together.
            const bool open = isArithmetic(node.op) && context;
            const DatatypeBase* type = open ? context : defaultOf(l.shape, l.anyFraction || r.anyFraction);
            const std::string from = open ? origin : std::string();
            lt = settle(l, type, from);
            rt = settle(r, type, from);
        }
        if (!compatible(lt, rt))
            fail(node.column, symbol,
                 " cannot be applied to different datatypes: " + describe(l, lt) + " and " + describe(r, rt));
        // Support for the operator is asked of the left operand's type only; compatible() has made
        // sure the two types may be used together.
        if (!supports(lt, node.op)) fail(node.column, symbol, " is not available for the datatype " + describe(l, lt));
        // Arithmetic takes the left type, so Integer32 + UnsignedInteger32 is Integer32.
        // Comparisons keep the Boolean from shapeBinary.
        if (isArithmetic(node.op)) node.type = lt;
        return node.type;
    }

    static bool isEmptyString(const Node& node) { return node.kind == Node::String && node.text.empty(); }

    // The dialect has no way to write an empty string (an empty element has no
    // text), but every string compares with "" as its length compares with 0:
    // s < "" never holds, s >= "" always, s == "" and s <= "" when it is empty.
    // So the comparison is rewritten over GetLength(s) and an UnsignedInteger32 0.
    const DatatypeBase* emptyComparison(Node& node) {
        // If both sides were empty the left one would be taken, but that case is refused just
        // below.
        const bool emptyLeft = isEmptyString(*node.left);
        Node& empty = emptyLeft ? *node.left : *node.right;
        NodePtr& otherSlot = emptyLeft ? node.right : node.left;
        Node& other = *otherSlot;
        if (isEmptyString(other)) fail(node.column, quote(info(node.op).symbol), " compares two empty strings");
        // A number literal opposite "" is refused here, before it could be settled as a number.
        if (other.shape == Shape::OpenNumber)
            fail(node.column, quote(info(node.op).symbol), " cannot compare a string with a number");
        const DatatypeBase* type = settle(other, nullptr, std::string());
        if (!m_kinds.isString(type)) fail(empty.column, "a string", " cannot be used with " + of(type, other.origin));
        const DatatypeBase* length = m_kinds.get(m_kinds.uint32);
        const Reflection::Function::FunctionID id =
            type->getMemberFunctionID(Text("GetLength"), Reflection::Function::Signature());
        // Requires a GetLength with no arguments that returns UnsignedInteger32, so the new zero
        // literal and the length share exactly one type.
        if (!length || id == Reflection::Function::InvalidFunctionID ||
            type->getMemberFunctionReturnType(id) != length->getDatatypeID())
            fail(empty.column, "an empty string", " cannot be compared with " + describe(other, type));
        // The rewrite adds the Length level above the other side and keeps the comparison above
        // that, so two levels are checked before the tree is changed.
        if (other.depth + 2 > kMaxDepth) fail(node.column, "expression is nested too deeply");

        // name == "" becomes GetLength(name) == 0, with the operator kept: name < "" becomes
        // length < 0, which never holds for an unsigned length. The empty String node is turned
        // into that 0 in place.
        NodePtr call(new Node(Node::Length));
        call->column = other.column;
        call->type = length;
        call->depth = other.depth + 1;
        call->left = std::move(otherSlot);
        otherSlot = std::move(call);
        empty.kind = Node::Number;
        empty.text = "0";
        empty.type = length;
        // The comparison's depth is worked out again, because one side is now one level deeper.
        node.depth = 1 + std::max(node.left->depth, node.right->depth);
        return node.type;
    }

    const Kinds& m_kinds;
};

// ---- writing XML ----

// Characters that the XML parser or its entity decoding would take another way
// are written as references. '&' is written as a number: the named references
// are decoded first and one after another, so "&amp;lt;" would come out as "<".
// In texts, blanks and control characters are references too: a text made of
// blanks alone would be read as an element without text. Attribute values (the
// datatype names) keep their blanks, since resolvers may compare them as written.
void escape(std::string& out, const std::string& text, bool attribute = false) {
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '&': out += "&#38;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (u <= 0x20 && !attribute) {
                out += "&#" + std::to_string(u) + ";";
            } else {
                out += c;
            }
        }
    }
}

// Appends the XML of a typed tree to `out`. Each node becomes one element whose tag is given by
// its parent: "formula" at the root, then "lhs" and "rhs", "value" and "argument".
class Writer {
public:
    explicit Writer(const Kinds& kinds) : m_kinds(kinds) {}

    void write(const Node& node, const char* tag) {
        switch (node.kind) {
        case Node::Number:
        // Writes the literal text as typing left it: signed, without leading zeros for integers,
        // or the rewritten "0" of an empty-string comparison.
        case Node::String: value(node.type, node.text, tag); break;
        case Node::Boolean: value(node.type, node.truth ? "true" : "false", tag); break;
        case Node::Variable:
            open(tag, node.type, "variable", nullptr);
            out += "<name>";
            escape(out, node.text);
            out += "</name>";
            close(tag);
            break;
        case Node::Not:
            open(tag, node.type, "unaryoperator", "not");
            write(*node.left, "value");
            close(tag);
            break;
        case Node::Negate:
            // A negation is written as a subtraction from a literal 0 of the operand's type: -x
            // becomes sub with lhs 0 and rhs x.
            open(tag, node.type, "binaryoperator", "sub");
            value(node.type, "0", "lhs");
            write(*node.left, "rhs");
            close(tag);
            break;
        case Node::Length:
            open(tag, node.type, "memberfunction", nullptr);
            write(*node.left, "value");
            // The rewrite of an empty-string comparison always calls GetLength with no arguments,
            // and the function name is written directly.
            out += "<functionname>GetLength</functionname><argumentlist/>";
            close(tag);
            break;
        case Node::Call:
            open(tag, node.type, "memberfunction", nullptr);
            write(*node.left, "value");
            out += "<functionname>";
            escape(out, node.function);
            out += "</functionname>";
            // An empty argument list is written as a self-closing element, as for a Member or
            // Function call with no arguments.
            if (node.arguments.empty()) {
                out += "<argumentlist/>";
            } else {
                out += "<argumentlist>";
                for (const NodePtr& argument : node.arguments) write(*argument, "argument");
                out += "</argumentlist>";
            }
            close(tag);
            break;
        case Node::Binary:
            open(tag, node.type, "binaryoperator", info(node.op).dialect);
            write(*node.left, "lhs");
            write(*node.right, "rhs");
            close(tag);
            break;
        }
    }

    // The result; it is only read after write() has returned for the root.
    std::string out;

private:
    // Writes the opening tag with the datatype name and expression type; the operatortype
    // attribute is written only for operators.
    void open(const char* tag, const DatatypeBase* type, const char* kind, const char* op) {
        out += "<";
        out += tag;
        out += " datatype=\"";
        escape(out, m_kinds.name(type), true);
        out += "\" expressiontype=\"";
        out += kind;
        out += "\"";
        if (op) {
            out += " operatortype=\"";
            out += op;
            out += "\"";
        }
        out += ">";
    }
    void close(const char* tag) {
        out += "</";
        out += tag;
        out += ">";
    }
    // A leaf holds its text in a nested value element, with blanks written as references so that
    // the text is never read as missing.
    void value(const DatatypeBase* type, const std::string& text, const char* tag) {
        open(tag, type, "value", nullptr);
        out += "<value>";
        escape(out, text);
        out += "</value>";
        close(tag);
    }

    const Kinds& m_kinds;
};

// Assigning to the Error may throw. Anything thrown is swallowed so that this never throws, and
// the Error may then stay partly filled. Exceptions::Exception is thrown by pointer and deleted
// here.
void store(TextTranslator::Error& error, unsigned int column, const char* message) noexcept {
    try {
        error.column = column;
        error.message = message;
    } catch (Exceptions::Exception* e) {
        delete e;
    } catch (...) {}
}

}  // namespace

bool TextTranslator::translate(const Text& text, const TextVariableTypes& variables, Text& xml, Error& error,
                               const Text& resultDatatype) {
    try {
        const DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
        // Without a datatype manager nothing can be typed, so this is reported at column 0 before
        // any parsing.
        if (!types) {
            store(error, 0, "no datatype manager: the reflection layer is not initialised");
            return false;
        }
        const Kinds kinds(*types);
        // The std::string must live until parsing is done, because the lexer inside the parser
        // keeps a reference to it.
        const std::string source(text.data(), text.size());
        TextParser parser(source, variables, kinds);
        NodePtr root = parser.parseAll();
        Typing typing(kinds);
        // The root is settled without a context, so a text of literals alone, such as "1 + 2",
        // comes out as Integer32.
        const DatatypeBase* type = typing.settle(*root, nullptr, std::string());
        // The required result type is compared by name, and a mismatch is reported at column 1. An
        // empty resultDatatype accepts any type.
        if (!resultDatatype.empty() && (!type || type->getName() != resultDatatype))
            fail(1, "the expression", " is of datatype " + kinds.name(type) + ", not " + resultDatatype.c_str());
        Writer writer(kinds);
        writer.write(*root, "formula");
        // `xml` is assigned only on success; on any failure it keeps its earlier content.
        xml = Text(writer.out.c_str(), writer.out.size());
        return true;
    } catch (const Failure& failure) {
        store(error, failure.column, failure.message.c_str());
    } catch (Exceptions::Exception* e) {
        // Reading the message may throw in turn; that second exception is deleted, and the first
        // one is deleted in every case.
        try {
            store(error, 0, e->getMessage().c_str());
        } catch (Exceptions::Exception* again) {
            delete again;
        }
        delete e;
    } catch (const std::bad_alloc&) {
        store(error, 0, "out of memory");
    }
    // Each caught failure reaches here with `error` filled as far as store managed. Exceptions of
    // other types are not caught and leave translate.
    return false;
}

}}}}  // namespace NURA::Common::Parser::Formula
