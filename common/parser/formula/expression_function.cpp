// "function" expressions: argument lists, the look-up of the declaration that fits
// the arguments' types, and the call node.
#include "common/parser/formula/expression_internal.h"

#include <nura/common/exceptions/exception.h>
#include <nura/common/library.h>
#include <nura/common/parser/formula/variable.h>
#include <nura/common/parser/xml/xmlnode.h>
#include <nura/common/parser/xml/xmltreereader.h>
#include <nura/common/reflection/functionargumentlist.h>
#include <nura/common/reflection/functiondeclarationmanager.h>
#include <nura/common/reflection/functionregistrar.h>

#include <cstddef>
#include <cstring>
#include <utility>

namespace NURA { namespace Common { namespace Parser { namespace Formula {

using XML::XMLNode;
using XML::XMLNodeElements;
using namespace ParseDetail;
using Text = BasicString<char>;
using Reflection::Function::FunctionArgumentList;
using Reflection::Function::FunctionID;
using Reflection::Function::InvalidFunctionID;
using Reflection::Function::Signature;

namespace ParseDetail {

// Appends one parsed tree to out for each "argument" child of list, in document order. A null list
// yields no arguments and returns true. On a false return or an exception, out is cut back to its
// size on entry, and trees already there before the call stay.
bool parseArguments(OwnedNodes& out, XMLNodeElements* list, VariableResolver* resolver, FunctionEnvironment* functions,
                    const SharedPtr<Memory::Allocator>& allocator, Expression::ErrorMsg& error) {
    const std::size_t first = out.size();
    // Cutting the list back deletes the trees this call added.
    auto dropOwn = [&]() { out.erase(out.begin() + static_cast<std::ptrdiff_t>(first), out.end()); };
    try {
        unsigned int count = 0;
        // A null list makes the loop run zero times, so the call is read as taking no arguments.
        for (XMLNode* child = list ? list->getFirstElement() : nullptr; child; child = child->getNextSibling()) {
            if (std::strcmp(child->getName(), "argument") != 0 || child->getType() == XMLNode::NODE_TEXT) continue;
            // The count rises before the check, so the first element past MaxArguments fails
            // before it is parsed.
            if (++count > FunctionArgumentList::MaxArguments) {
                error.message = "too many arguments: a call takes at most 10";
                dropOwn();
                return false;
            }
            // Each argument element is parsed as the root of its own expression with the same
            // resolver, environment and allocator, so nested calls recurse through here.
            OwnedNode argument(
                Expression::parse(static_cast<XMLNodeElements*>(child), resolver, functions, allocator, error, false));
            // A failed argument also discards the arguments already parsed by this call.
            if (!argument) {
                dropOwn();
                return false;
            }
            out.push_back(std::move(argument));
        }
        return true;
    } catch (...) {
        dropOwn();
        throw;
    }
}

// Returns a call node that owns its arguments, or null. On null, the argument trees held in
// arguments are deleted as it leaves scope.
MathValue* parseFunctionCall(XMLNodeElements* node, VariableResolver* resolver, FunctionEnvironment* functions,
                             const SharedPtr<Memory::Allocator>& allocator, Expression::ErrorMsg& error) {
    const char* name = nullptr;
    // A missing name is reported through the tag error, and error.message is left as it was.
    if (!node->getNextText(name, "functionname")) {
        XML::PrintTagNameError(node, "functionname");
        return nullptr;
    }
    XMLNodeElements* list = nullptr;
    if (!XML::ReadNodeElementsReq(list, node, "argumentlist")) return nullptr;
    OwnedNodes arguments;
    if (!parseArguments(arguments, list, resolver, functions, allocator, error)) return nullptr;

    const Text functionName(name);
    const DatatypeManager* types = datatypesFor(functions);
    FunctionID id = InvalidFunctionID;
    // Overloads are told apart by the arguments' datatype ids. For example, two Integer32
    // arguments give the signature {int32, int32}, which matches only a declaration taking two
    // Integer32 values.
    if (functions && functions->getFunctionDeclarations() && types) {
        Signature signature;
        for (const OwnedNode& argument : arguments) signature.push_back(argument->getDatatypeID());
        id = functions->getFunctionDeclarations()->getFunctionID(functionName, signature);
    }
    if (id == InvalidFunctionID) {
        error.message = Text("unknown function or wrong signature: \"") + functionName + "\"";
        return nullptr;
    }
    // types is non-null here, because id can only be valid when the block above ran.
    const NativeIDs ids(*types);
    // If makeFunctionCall throws, the holders in arguments still own the trees and free them.
    OwnedNode call(
        makeFunctionCall(ids, id, functions->getFunctionDeclarations()->getReturnValueType(id), arguments, allocator));
    // Recorded once the node exists, so that a failed parse requires nothing.
    if (Reflection::Function::FunctionRegistrar* registrar = functions->getFunctionRegistrar())
        registrar->addRequiredFunction(id);
    return call.release();
}

}  // namespace ParseDetail

namespace {

// Uses the environment's allocator when it has one, otherwise the library's temporary allocator.
SharedPtr<Memory::Allocator> allocatorOf(const FunctionEnvironment* functions) {
    if (functions && functions->getAllocator()) return functions->getAllocator();
    return Library::getTempAlloc();
}

// Exceptions here are thrown as pointers, so the message is copied and e is deleted on every path.
// An Exception pointer thrown while copying is deleted too, so nothing escapes the noexcept.
void keepMessage(Expression::ErrorMsg& error, Exceptions::Exception* e) noexcept {
    try {
        error.message = e->getMessage();
    } catch (Exceptions::Exception* again) {
        delete again;
    } catch (...) {}
    delete e;
}

}  // namespace

// Only exceptions thrown as Exception pointers become messages in error, and null is then
// returned.
MathValue* FunctionEnvironment::getMathValue(XMLNodeElements* node, VariableResolver* resolver,
                                             ExpressionBase::ErrorMsg& error) {
    if (!node) return nullptr;
    try {
        // Called before parseFunctionCall, whose child lookups search this node.
        node->initSearch();
        return parseFunctionCall(node, resolver, this, allocatorOf(this), error);
    } catch (Exceptions::Exception* e) {
        keepMessage(error, e);
    }
    return nullptr;
}

// On true, the new trees are appended to out and the caller owns them. On false, out is unchanged.
bool FunctionEnvironment::parseFunctionArgumentList(Container::Vector<MathValue*>& out, XMLNodeElements* argumentList,
                                                    VariableResolver* resolver, FunctionEnvironment* functions,
                                                    ExpressionBase::ErrorMsg& error) {
    try {
        OwnedNodes parsed;
        if (!parseArguments(parsed, argumentList, resolver, functions, allocatorOf(functions), error)) return false;
        // Room first, so that the trees pass to `out` only when all of them fit.
        out.reserve(out.size() + parsed.size());
        for (OwnedNode& argument : parsed) out.push_back(argument.release());
        return true;
    } catch (Exceptions::Exception* e) {
        keepMessage(error, e);
    }
    return false;
}

}}}}  // namespace NURA::Common::Parser::Formula
