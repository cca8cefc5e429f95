#pragma once
// TextTranslator turns a condition or formula written as text, such as
//   hp < 10 and distance > 5.5 or state == 3
// into the XML dialect that Expression::parse reads, so that a person can type
// what a debugger client or a tool then sends as XML.
//
// The text: "or", "and", "not", the comparisons < <= == != >= >, + - * /, unary
// minus, parentheses, decimal numbers (12, 0.5, 1e3), true and false, strings in
// double or single quotes (backslash escapes \\ \" \' \n \t) and variable names
// (a letter or '_', then letters, digits and '_'). After any value: .x, .y or .z
// (a vector's component), [index] (a container's element; the index an
// Integer32 or UnsignedInteger32 expression) and .F(arguments) (the datatype's
// member function F, such as inventory.Size() or position.GetLength()); F(value,
// arguments) is the same call with the value first (Size(inventory)). Only
// member functions that give a value can be called. Binding, from loose to
// tight: or, and, not, comparisons (they do not chain), + and -, * and /, unary
// minus, then components, elements and calls (left to right).
//
// Types: each variable has the datatype the caller names for it. A literal takes
// the datatype of the variable it meets (3 against an UnsignedInteger32 variable is
// an UnsignedInteger32 constant); a whole number that does not fit that type, a
// number with a fraction or exponent for an integer type, a number for a
// non-numeric type and a string for a type other than String or WString are
// refused. An empty string can only be compared: the dialect cannot write "", so
// the comparison is made over the other string's length. Literals that meet no
// variable are Integer32 numbers, Float when one of them has a fraction, and
// String. Everything else follows the dialect: both sides of an operator share
// their datatype (Integer32 and UnsignedInteger32 mix, the left one decides), "and",
// "or" and "not" take Boolean, and the datatype must offer the operation. Unary
// minus on a variable or expression is written as 0 - operand (refused for
// unsigned types, where it would wrap around). A variable named
// like a keyword cannot be used, and the result is at most
// Expression::MaxNestingDepth elements deep.
//
// Components, elements and calls are written as "memberfunction" elements
// (GetComponent, GetElement and the named function); an element beyond the end
// reads as the element type's default value when the formula is evaluated.
//
// Every refusal names the 1-based column (in characters) of the token at fault.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>

namespace NURA { namespace Common { namespace Parser { namespace Formula {

// Tells the translator which variables exist and of which datatype they are.
class NURA_API TextVariableTypes {
public:
    virtual ~TextVariableTypes();
    // The registered datatype name of the variable `name` (for example
    // "Integer32"); false when there is no such variable.
    virtual bool getVariableDatatype(const BasicString<char>& name, BasicString<char>& datatype) const = 0;
};

// A fixed table of variable names and datatype names.
class NURA_API TextVariableTable : public TextVariableTypes {
public:
    TextVariableTable();
    ~TextVariableTable() override;

    // Adds the variable or changes its datatype.
    void addVariable(const BasicString<char>& name, const BasicString<char>& datatype);
    bool getVariableDatatype(const BasicString<char>& name, BasicString<char>& datatype) const override;

private:
    Container::StringLookUp<BasicString<char>> m_types;
};

class NURA_API TextTranslator {
public:
    TextTranslator() = delete;

    // Why a text was refused. `message` names the column itself, for example
    // "unknown variable 'hq' at column 4".
    struct NURA_API Error {
        unsigned int column = 0;  // 1-based, in characters (UTF-8 sequences count once)
        BasicString<char> message;
    };

    // Translates `text` into one expression element (named "formula") of the XML
    // dialect and stores it in `xml`. With a non-empty `resultDatatype` the whole
    // expression must be of that datatype (a breakpoint condition asks for
    // "Boolean"). Needs the reflection layer to be initialised. False with `error`
    // filled on refusal; `xml` is then left as it was.
    static bool translate(const BasicString<char>& text, const TextVariableTypes& variables, BasicString<char>& xml,
                          Error& error, const BasicString<char>& resultDatatype = BasicString<char>());
};

}}}}  // namespace NURA::Common::Parser::Formula
