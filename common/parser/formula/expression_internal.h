#pragma once
// Pieces shared by the formula parser's files: ownership of half-built trees,
// the ids of the datatypes that have typed nodes, and the node factories.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/memory/ownedptr.h>
#include <nura/common/parser/formula/expression.h>
#include <nura/common/parser/formula/mathvalue.h>
#include <nura/common/reflection/datatypemanager.h>
#include <nura/common/reflection/reflectionids.h>

namespace NURA { namespace Common { namespace Parser { namespace Formula { namespace ParseDetail {

using Reflection::Datatype::DatatypeBase;
using Reflection::Datatype::DatatypeID;
using Reflection::Datatype::DatatypeManager;

// A node held until it is handed on; a failure that unwinds deletes it.
using OwnedNode = Memory::OwnedPtr<MathValue>;
// The argument trees of a call, held until the call node takes them.
using OwnedNodes = Container::Vector<OwnedNode>;

// The datatypes that have nodes computing directly on the native value.
struct NativeIDs {
    DatatypeID boolean, int32, uint32, int64, float32, string;
    explicit NativeIDs(const DatatypeManager& types);
    bool isArithmetic(DatatypeID id) const { return id == int32 || id == uint32 || id == int64 || id == float32; }
};

// The datatype manager a parse checks types with: the process-wide one, whose ids
// the nodes report (null while the reflection layer is not initialised).
const DatatypeManager* datatypesFor(FunctionEnvironment* functions);

// Node factories. Each takes the operand holders and releases them only once the
// new node owns the operands; an exception leaves them with the caller.
MathValue* makeConstant(const NativeIDs& ids, const DatatypeBase& type, const void* value,
                        const SharedPtr<Memory::Allocator>& allocator);
MathValue* makeNot(const NativeIDs& ids, const DatatypeBase& booleanType, OwnedNode& operand,
                   const SharedPtr<Memory::Allocator>& allocator);
// `code` is an Expression::Operation; `type` is the left operand's datatype.
MathValue* makeBinary(const NativeIDs& ids, unsigned int code, const DatatypeBase& type, OwnedNode& left,
                      OwnedNode& right, const SharedPtr<Memory::Allocator>& allocator);
MathValue* makeFunctionCall(const NativeIDs& ids, FunctionID id, DatatypeID returnType, OwnedNodes& arguments,
                            const SharedPtr<Memory::Allocator>& allocator);
MathValue* makeMemberCall(const NativeIDs& ids, const DatatypeBase& objectType, FunctionID id, DatatypeID returnType,
                          OwnedNode& object, OwnedNodes& arguments, const SharedPtr<Memory::Allocator>& allocator);

// Shared by Expression::parse and FunctionEnvironment: argument lists (nodes from
// `allocator`; at most 10; on failure `out` is as it was) and call nodes.
bool parseArguments(OwnedNodes& out, XML::XMLNodeElements* list, VariableResolver* resolver,
                    FunctionEnvironment* functions, const SharedPtr<Memory::Allocator>& allocator,
                    Expression::ErrorMsg& error);
MathValue* parseFunctionCall(XML::XMLNodeElements* node, VariableResolver* resolver, FunctionEnvironment* functions,
                             const SharedPtr<Memory::Allocator>& allocator, Expression::ErrorMsg& error);

}}}}}  // namespace NURA::Common::Parser::Formula::ParseDetail
