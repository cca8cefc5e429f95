#pragma once
// ExpressionBase: the vocabulary shared by formula trees and the formula parser:
// operation codes, function kinds, the parser's error message, and the helpers
// that split and join chains of "and" nodes (a breakpoint condition is such a
// chain of tests).
//
// The parser's class Expression (expression.h) derives from ExpressionBase, so
// all of this is reached as Expression::Operation, Expression::ErrorMsg,
// Expression::splitDisjunction and so on.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>

namespace NURA { namespace Common { namespace Parser { namespace Formula {

class MathValue;
template <typename T>
class TypedMathValue;

class NURA_API ExpressionBase {
public:
    // Codes returned by MathValue::getOperationType. The untyped comparisons report
    // the codes of their typed counterparts; leaves, "not" and the untyped
    // arithmetic nodes report Other.
    enum Operation : unsigned int {
        Division = 5,
        Multiplication = 6,
        Substraction = 10,
        Addition = 11,
        Smaller = 20,
        SmallerEqual = 21,
        Equal = 22,
        GreaterEqual = 23,
        Greater = 24,
        Unequal = 25,
        And = 30,
        Or = 31,
        Other = 100
    };

    // Kinds returned by MathValue::getFunctionType. Hosts that make their own
    // leaf nodes (through a VariableResolver) may use values from
    // FirstHostFunctionType on, and look for them with
    // containsFunctionInDisjunction.
    enum FunctionType : unsigned int {
        NoFunction = 0,
        DeclaredFunction = 1,  // FunctionMathValue, UntypedFunctionMathValue
        MemberFunction = 2,    // DatatypeFunctionMathValue, UntypedDatatypeFunctionMathValue
        FirstHostFunctionType = 100
    };

    // The message of a failed parse (empty while nothing failed).
    struct NURA_API ErrorMsg {
        BasicString<char> message;

        const BasicString<char>& getMessage() const { return message; }
        void setMessage(const BasicString<char>& text) { message = text; }
        bool hasMessage() const { return !message.empty(); }
        void clear() { message.clear(); }
    };

    // Breaks a chain of and nodes into its operands, left to right, appending them
    // to `out` and deleting the and nodes; any other node is appended unchanged.
    // A null tree appends nothing.
    static void splitDisjunction(Container::Vector<TypedMathValue<bool>*>& out, TypedMathValue<bool>* tree);

    // The reverse of splitDisjunction: ((t0 and t1) and t2) ... made from
    // `allocator`; a single test is returned as it is, no test gives null. The
    // tests become owned by the result (`tests` itself is left as it was). When an
    // and node cannot be made the tests stay with the caller and the exception
    // passes on.
    static TypedMathValue<bool>* joinTests(Container::Vector<TypedMathValue<bool>*>& tests,
                                           const SharedPtr<Memory::Allocator>& allocator);

    // Walks a chain of and nodes and answers whether one of its other nodes
    // reports the function kind `type`.
    static bool containsFunctionInDisjunction(FunctionType type, MathValue* tree);

    // Moves every operand of the and chain `tree` that passes `test` into `taken`
    // (an operand that passes is taken whole, even when it is an and chain
    // itself) and returns what is left of the chain, null when nothing is left.
    // And nodes that lose an operand are deleted.
    static MathValue* extractFromDisjunction(Container::Vector<MathValue*>& taken, MathValue* tree,
                                             bool (*test)(MathValue*));
};

}}}}  // namespace NURA::Common::Parser::Formula
