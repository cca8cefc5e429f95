#pragma once
// Expression reads a formula written in XML into a typed tree of MathValue nodes
// and offers the helpers that take apart and join chains of "and" tests.
// FunctionEnvironment carries what a formula needs to call declared functions:
// the declaration catalogue, the registrar that learns which functions the
// formula requires, and the allocator of the nodes.
//
// The XML dialect: every expression is an element (its name is free) with the
// attributes "datatype" (a registered datatype name) and "expressiontype" (one of
// "variable", "constant", "value", "unaryoperator", "binaryoperator", "function",
// "memberfunction"). Operands and data are child elements read in document order:
//   value           <value>literal</value>
//   unaryoperator   operatortype="not", <value> operand </value>
//   binaryoperator  operatortype="add|sub|mul|div|smaller|smallerequal|equal|
//                   greaterequal|greater|unequal|and|or", <lhs/> then <rhs/>
//   function        <functionname>f</functionname> <argumentlist> <argument/>... </argumentlist>
//   memberfunction  <value> object </value> <functionname/> <argumentlist/>
// "variable" and "constant" elements, and every kind or operator not listed, are
// handed to the caller's VariableResolver.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/reflection/reflectionids.h>
#include <nura/common/sharedptr.h>

namespace NURA { namespace Common {

namespace Reflection { namespace Datatype { class DatatypeManager; } }
namespace Reflection { namespace Function { class FunctionDeclarationManager; class FunctionRegistrar; } }

namespace Parser {

namespace XML { class XMLNodeElements; }

namespace Formula {

class MathValue;
template <typename T> class TypedMathValue;
class VariableResolver;
class FunctionEnvironment;

class NURA_API Expression {
public:
    Expression() = delete;

    // What an operator node computes (MathValue::getOperationType). Leaves, "not"
    // and the untyped arithmetic nodes answer OtherOperation.
    enum Operation : unsigned int {
        Division = 5,
        Multiplication = 6,
        Subtraction = 10,
        Addition = 11,
        Smaller = 20,
        SmallerEqual = 21,
        Equal = 22,
        GreaterEqual = 23,
        Greater = 24,
        Unequal = 25,
        And = 30,
        Or = 31,
        OtherOperation = 100
    };

    // The kind of function a node stands for (MathValue::getFunctionType). The
    // library's own nodes answer NoFunction; hosts number their own kinds from
    // FirstHostFunction on, for extension nodes made by their resolver.
    enum FunctionType : unsigned int {
        NoFunction = 0,
        FirstHostFunction = 1
    };

    // Why a parse failed. Failures the document's reader reports itself (a missing
    // attribute or child element) leave the message as it was.
    struct NURA_API ErrorMsg {
        BasicString<char> message;
        const BasicString<char>& getMessage() const { return message; }
    };

    // Elements nested deeper than this are refused ("expression is nested too
    // deeply"): the parser and the tree recurse once per level, and a formula
    // from a client must not be able to exhaust the stack.
    static const unsigned int MaxNestingDepth = 200;

    // Parses the expression element `node` into a tree owned by the caller, with
    // nodes from `allocator`; null after a failure, with `error` set as described
    // above. Bad documents, a refused allocation or a throwing resolver all end in
    // null; nothing the parse made is left behind. With `topLevel` the finished
    // tree's constant parts are folded (MathValue::merge); nested expressions are
    // parsed with it false.
    static MathValue* parse(XML::XMLNodeElements* node, VariableResolver* resolver, FunctionEnvironment* functions,
                            const SharedPtr<Memory::Allocator>& allocator, ErrorMsg& error, bool topLevel);
    // The same with a discarded message, as a top-level parse.
    static MathValue* parse(XML::XMLNodeElements* node, VariableResolver* resolver, FunctionEnvironment* functions,
                            const SharedPtr<Memory::Allocator>& allocator);

    // Helpers over chains of "and" nodes (implemented with the node classes).
    // Breaks ((a and b) and c) into a, b, c, deleting the and nodes.
    static void splitDisjunction(Container::Vector<TypedMathValue<bool>*>& out, TypedMathValue<bool>* tree);
    // The reverse: ((t0 and t1) and t2)...; a single test is returned as it is.
    static TypedMathValue<bool>* joinTests(Container::Vector<TypedMathValue<bool>*>& tests,
                                           const SharedPtr<Memory::Allocator>& allocator);
    // Whether a leaf of the and chain has this function kind.
    static bool containsFunctionInDisjunction(FunctionType type, MathValue* tree);
    // Moves the operands of the and chain that pass `test` into `taken` and returns
    // what is left (null when nothing is).
    static MathValue* extractFromDisjunction(Container::Vector<MathValue*>& taken, MathValue* tree,
                                             bool (*test)(MathValue*));
};

class NURA_API FunctionEnvironment {
public:
    using DeclarationsPtr = SharedPtr<Reflection::Function::FunctionDeclarationManager>;

    // `registrar` may be null (then required functions are not recorded); a null
    // allocator means the allocator given to the parse.
    FunctionEnvironment(const DeclarationsPtr& declarations, Reflection::Function::FunctionRegistrar* registrar,
                        const SharedPtr<Memory::Allocator>& allocator);
    FunctionEnvironment(const FunctionEnvironment& other);
    FunctionEnvironment& operator=(const FunctionEnvironment& other);
    ~FunctionEnvironment();

    const DeclarationsPtr& getFunctionDeclarations() const { return m_declarations; }
    Reflection::Function::FunctionRegistrar* getFunctionRegistrar() const { return m_registrar; }
    const SharedPtr<Memory::Allocator>& getAllocator() const { return m_allocator; }

    // Builds the call node of a "function" element: its arguments are parsed, the
    // declaration matching their types is looked up and recorded as required.
    // Null after a failure (message as for Expression::parse).
    MathValue* getMathValue(XML::XMLNodeElements* node, VariableResolver* resolver, Expression::ErrorMsg& error);

    // Parses every "argument" child of `argumentList` in order and appends the
    // trees to `out`. On failure (false) `out` is left as it was.
    static bool parseFunctionArgumentList(Container::Vector<MathValue*>& out, XML::XMLNodeElements* argumentList,
                                          VariableResolver* resolver, FunctionEnvironment* functions,
                                          Expression::ErrorMsg& error);

private:
    DeclarationsPtr m_declarations;
    Reflection::Function::FunctionRegistrar* m_registrar;
    SharedPtr<Memory::Allocator> m_allocator;
};

}  // namespace Formula
}  // namespace Parser
}}  // namespace NURA::Common
