#pragma once
// Expression reads a formula written in XML into a typed tree of MathValue nodes,
// checking every operator against the datatype registry and resolving variables
// and function calls once, at parse time.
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
//
// Types: the operands of a binary operator share their datatype, except that
// Integer32 and UnsignedInteger32 mix (the node computes in the left one's type);
// "and", "or" and "not" take Boolean operands; arithmetic and comparisons need the
// datatype's support. Typed nodes are made for the native types, untyped ones
// (through the datatype object) for the rest, and also for operands that report a
// native datatype without being typed nodes of it (a host's extension node).
//
// Literals are read with the datatype's conversion from text after their entity
// references are decoded: Boolean is true for "1" or "true" in any case; integers
// read as atoi reads them, the unsigned ones bit for bit, so "-1" is 4294967295
// and "3000000000" keeps its value; Float as atof.
//
// Calls take at most 10 arguments. A function is recorded as required by the
// environment's registrar once its call node exists.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/parser/formula/expressionbase.h>
#include <nura/common/parser/formula/variable.h>
#include <nura/common/reflection/reflectionids.h>
#include <nura/common/sharedptr.h>

namespace NURA { namespace Common { namespace Parser {

namespace XML {
class XMLNodeElements;
}

namespace Formula {

class MathValue;

// The operation codes, function kinds, ErrorMsg and the and-chain helpers come
// from ExpressionBase.
class NURA_API Expression : public ExpressionBase {
public:
    Expression() = delete;

    // Elements nested deeper than this are refused ("expression is nested too
    // deeply"): the parser and the tree recurse once per level, and a formula
    // from a client must not be able to exhaust the stack.
    static const unsigned int MaxNestingDepth = 200;

    // Parses the expression element `node` into a tree owned by the caller, with
    // nodes from `allocator`; null after a failure, with `error` set. Failures the
    // document's reader reports itself (a missing attribute or child element)
    // leave the message as it was. Bad documents, a refused allocation or a
    // throwing resolver all end in null; nothing the parse made is left behind.
    // With `topLevel` the finished tree's constant parts are folded
    // (MathValue::merge); nested expressions are parsed with it false.
    static MathValue* parse(XML::XMLNodeElements* node, VariableResolver* resolver, FunctionEnvironment* functions,
                            const SharedPtr<Memory::Allocator>& allocator, ErrorMsg& error, bool topLevel);
    // The same with a discarded message, as a top-level parse.
    static MathValue* parse(XML::XMLNodeElements* node, VariableResolver* resolver, FunctionEnvironment* functions,
                            const SharedPtr<Memory::Allocator>& allocator);
};

}  // namespace Formula
}}}  // namespace NURA::Common::Parser
