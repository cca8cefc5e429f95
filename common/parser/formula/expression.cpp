// Expression::parse: reads the XML dialect of formulas into typed node trees.
//
// Every parse call catches what its own work throws (a refused allocation, a
// resolver or datatype conversion that throws) and turns it into a null result
// with a message; partly built trees are held by OwnedNode/OwnedNodes so they are
// deleted on every way out.
#include "common/parser/formula/expression_internal.h"

#include <nura/common/exceptions/exception.h>
#include <nura/common/parser/formula/variable.h>
#include <nura/common/parser/xml/xmlnode.h>
#include <nura/common/parser/xml/xmlparser.h>
#include <nura/common/parser/xml/xmltreereader.h>
#include <nura/common/reflection/functiondeclarationmanager.h>
#include <nura/common/reflection/functionregistrar.h>
#include <nura/common/reflection/reflectioninterface.h>

#include <cstring>
#include <exception>
#include <new>

namespace NURA { namespace Common { namespace Parser { namespace Formula {

using XML::XMLNodeElements;
using namespace ParseDetail;
using Text = BasicString<char>;

namespace {

// Nesting depth of the parse calls running on this thread. Nested expressions
// reach parse again through the resolver and the function environment, so the
// count has to live outside the call's arguments.
thread_local unsigned int t_depth = 0;

// Increments on construction and decrements on every way out of the scope that holds it, early
// returns and exceptions included. It is not copyable, so each guard changes the count exactly
// once in each direction.
struct DepthGuard {
    DepthGuard() { ++t_depth; }
    ~DepthGuard() { --t_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

// Setting a message must not throw: it runs while a failure is handled.
void setMessage(Expression::ErrorMsg& error, const Text& text) noexcept {
    // Assigning the message may allocate and throw. The library throws its exceptions as heap
    // pointers, so they are deleted here, and anything else is swallowed; otherwise an exception
    // leaving this noexcept function would end the program.
    try {
        error.message = text;
    } catch (Exceptions::Exception* e) {
        delete e;
    } catch (...) {}
}

// Takes the C string directly, so no Text is built outside the try.
void setMessage(Expression::ErrorMsg& error, const char* text) noexcept {
    try {
        error.message = text;
    } catch (Exceptions::Exception* e) {
        delete e;
    } catch (...) {}
}

// Both pointers must be non-null; each caller checks the attribute it compares before calling
// this.
bool equals(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Wraps the text in double quotes for messages; for example, add becomes "add".
Text quoted(const Text& text) { return Text("\"") + text + "\""; }

// The operator names of "binaryoperator" with their codes.
struct BinaryOperator {
    const char* name;
    unsigned int code;
};
// Searched linearly, so the first matching name wins. The unary "not" is not listed;
// `Parse::unary` handles it.
const BinaryOperator kBinaryOperators[] = {
    {"add", Expression::Addition},
    {"sub", Expression::Substraction},
    {"mul", Expression::Multiplication},
    {"div", Expression::Division},
    {"smaller", Expression::Smaller},
    {"smallerequal", Expression::SmallerEqual},
    {"equal", Expression::Equal},
    {"greaterequal", Expression::GreaterEqual},
    {"greater", Expression::Greater},
    {"unequal", Expression::Unequal},
    {"and", Expression::And},
    {"or", Expression::Or},
};

// Returns null for an unknown name, which `Parse::binary` then hands to `extension`, so a resolver
// can supply operators of its own.
const BinaryOperator* findBinaryOperator(const char* name) {
    for (const BinaryOperator& op : kBinaryOperators)
        if (equals(op.name, name)) return &op;
    return nullptr;
}

// Whether the datatype offers the operation, and the text that refuses it.
bool supports(const DatatypeBase* type, unsigned int code) {
    // A null type counts as unsupported, so `binary` reports a refusal instead of dereferencing
    // it. And/Or reach the default and return false; `binary` checks them separately.
    if (!type) return false;
    switch (code) {
    case Expression::Addition: return type->supportsAdd();
    case Expression::Substraction: return type->supportsSub();
    case Expression::Multiplication: return type->supportsMul();
    case Expression::Division: return type->supportsDiv();
    case Expression::Smaller: return type->supportsSmaller();
    case Expression::SmallerEqual: return type->supportsSmallerEqual();
    case Expression::Equal: return type->supportsEqual();
    case Expression::GreaterEqual: return type->supportsGreaterEqual();
    case Expression::Greater: return type->supportsGreater();
    case Expression::Unequal: return type->supportsUnequal();
    default: return false;
    }
}

// Each text starts with the closing quote of the `datatype: "<name>` prefix that `binary` builds,
// giving `datatype: "<name>" does not support addition`. Any code not listed gets the Or text.
const char* refusal(unsigned int code) {
    switch (code) {
    case Expression::Addition: return "\" does not support addition";
    case Expression::Substraction: return "\" does not support subtraction";
    case Expression::Multiplication: return "\" does not support multiplication";
    case Expression::Division: return "\" does not support division";
    case Expression::Smaller: return "\" does not support smaller";
    case Expression::SmallerEqual: return "\" does not support SmallerEqual";
    case Expression::Equal: return "\" does not support Equal";
    case Expression::GreaterEqual: return "\" does not support GreaterEqual";
    case Expression::Greater: return "\" does not support Greater";
    case Expression::Unequal: return "\" does not support Unequal";
    case Expression::And: return "\" does not support And";
    default: return "\" does not support Or";
    }
}

// What one parse call works with.
struct Parse {
    // The allocator and error members are references to the caller's arguments, so a Parse must
    // not outlive the parse call that made it.
    VariableResolver* resolver;
    FunctionEnvironment* functions;
    const SharedPtr<Memory::Allocator>& allocator;
    Expression::ErrorMsg& error;
    const DatatypeManager& types;
    // Built once per call from `types` and used for every native-type comparison.
    NativeIDs ids;

    Parse(VariableResolver* r, FunctionEnvironment* f, const SharedPtr<Memory::Allocator>& a, Expression::ErrorMsg& e,
          const DatatypeManager& t)
        : resolver(r),
          functions(f),
          allocator(a),
          error(e),
          types(t),
          ids(t) {}

    // Overwrites any earlier message. If the assignment throws, the catch in `Expression::parse`
    // handles it.
    MathValue* fail(const Text& message) {
        error.message = message;
        return nullptr;
    }

    MathValue* element(XMLNodeElements* node);
    MathValue* value(XMLNodeElements* node, DatatypeID declared);
    MathValue* unary(XMLNodeElements* node, DatatypeID declared);
    MathValue* binary(XMLNodeElements* node, DatatypeID declared);
    MathValue* memberCall(XMLNodeElements* node);
    MathValue* extension(XMLNodeElements* node, DatatypeID declared, const char* kind);
    // Re-enters `Expression::parse` with topLevel false, so only the whole tree is merged. It
    // raises the thread's depth count and writes into the same error.
    MathValue* nested(XMLNodeElements* node) {
        return Expression::parse(node, resolver, functions, allocator, error, false);
    }
};

// The datatype is read and decoded before anything else, so an unknown datatype fails before
// expressiontype is looked at. A missing attribute is reported through the XML helper and returns
// null without setting the message.
MathValue* Parse::element(XMLNodeElements* node) {
    node->initSearch();
    const char* typeName = node->getAttributeString("datatype");
    if (!typeName) {
        XML::PrintAttribNameError(node, "datatype");
        return nullptr;
    }
    // Entity references are decoded before the lookup, so a name written with entities matches the
    // registered name.
    Text decoded(typeName);
    XML::XMLParser::convertSpecialCharacters(decoded);
    const DatatypeID declared = types.getDatatypeID(decoded);
    if (declared == Reflection::Datatype::InvalidDatatypeID)
        return fail(Text("expression is of unknown datatype: ") + decoded);

    const char* kind = node->getAttributeString("expressiontype");
    if (!kind) {
        XML::PrintAttribNameError(node, "expressiontype");
        return nullptr;
    }
    // Variables and constants are left entirely to the resolver, which writes its own error. The
    // declared datatype is not compared with what it returns.
    if (equals(kind, "variable")) {
        if (!resolver) return fail("variable expression without a variable resolver");
        return resolver->resolveVariable(node, error);
    }
    if (equals(kind, "constant")) {
        if (!resolver) return fail("constant expression without a variable resolver");
        return resolver->resolveConstant(node, error);
    }
    if (equals(kind, "value")) return value(node, declared);
    if (equals(kind, "unaryoperator")) return unary(node, declared);
    if (equals(kind, "binaryoperator")) return binary(node, declared);
    // Function calls go to the shared helper with the call's raw context rather than through this
    // Parse.
    if (equals(kind, "function")) return parseFunctionCall(node, resolver, functions, allocator, error);
    if (equals(kind, "memberfunction")) return memberCall(node);
    // Any other kind is offered to the resolver.
    return extension(node, declared, kind);
}

// Kinds and operators the parser does not know go to the resolver. A resolver
// that refuses without saying why leaves a message naming what was refused, so
// that the caller learns more than an empty text.
MathValue* Parse::extension(XMLNodeElements* node, DatatypeID declared, const char* kind) {
    // For kind "foo" with operatortype "bar", this is: unsupported expression: "foo" "bar".
    // Without an operatortype, only the kind is named.
    const Text what =
        Text("unsupported expression: ") + quoted(kind) +
        (node->getAttributeString("operatortype") ? Text(" ") + quoted(node->getAttributeString("operatortype"))
                                                  : Text());
    if (!resolver) return fail(what);
    // A copy of the message, used to detect whether the resolver wrote its own.
    const Text before = error.message;
    MathValue* result = resolver->resolveUnknown(node, functions, declared, error);
    // A resolver that returns null but changed the message keeps its own text.
    if (!result && error.message == before) error.message = what;
    return result;
}

MathValue* Parse::value(XMLNodeElements* node, DatatypeID declared) {
    const char* literal = nullptr;
    // A missing value tag is reported through the XML helper and yields null.
    if (!node->getNextText(literal, "value")) {
        XML::PrintTagNameError(node, "value");
        return nullptr;
    }
    const DatatypeBase* type = types.getDatatype(declared);
    // The declared id was valid when looked up in `element`, but it may have no datatype object.
    if (!type) return fail(Text("expression is of unknown datatype: ") + types.getDatatypeName(declared));
    // Entity references stay raw in the document; the literal means the decoded text.
    Text text(literal);
    XML::XMLParser::convertSpecialCharacters(text);
    // The datatype's own conversion reads every type, the native ones included
    // (Boolean: "1" or "true" in any case; integers as atoi reads them, the
    // unsigned ones bit for bit; Float as atof in the "C" notation).
    void* converted = type->createValueFromString(text, allocator);
    if (!converted) return fail(Text("datatype: ") + quoted(type->getName()) + " cannot be read from text");
    struct Release {
        const DatatypeBase* type;
        void* value;
        const SharedPtr<Memory::Allocator>& allocator;
        ~Release() { type->deleteValue(value, allocator); }
    } release{type, converted, allocator};
    return makeConstant(ids, *type, converted, allocator);
}

MathValue* Parse::unary(XMLNodeElements* node, DatatypeID declared) {
    const char* op = node->getAttributeString("operatortype");
    if (!op) {
        XML::PrintAttribNameError(node, "operatortype");
        return nullptr;
    }
    // Only "not" is built in; any other unary operator goes to the resolver as kind
    // "unaryoperator".
    if (!equals(op, "not")) return extension(node, declared, "unaryoperator");
    XMLNodeElements* child = node->getNextElements("value");
    if (!child) return fail("not operator does not contain a value");
    // Held so that the operand is deleted if the type check below fails.
    OwnedNode operand(nested(child));
    if (!operand) return nullptr;
    const DatatypeBase* boolean = types.getDatatype(ids.boolean);
    // The operand's own datatype decides, not the declared one.
    if (operand->getDatatypeID() != ids.boolean || !boolean)
        return fail("cannot apply not operator on other types than bool");
    return makeNot(ids, *boolean, operand, allocator);
}

MathValue* Parse::binary(XMLNodeElements* node, DatatypeID declared) {
    const char* op = node->getAttributeString("operatortype");
    if (!op) {
        XML::PrintAttribNameError(node, "operatortype");
        return nullptr;
    }
    const BinaryOperator* known = findBinaryOperator(op);
    if (!known) return extension(node, declared, "binaryoperator");

    XMLNodeElements* lhs = node->getNextElements("lhs");
    if (!lhs) return fail(Text("binary operator does not contain a left hand side operand: ") + op);
    // If the right side is missing or fails, `OwnedNode` deletes the already parsed left side.
    OwnedNode left(nested(lhs));
    if (!left) return nullptr;
    XMLNodeElements* rhs = node->getNextElements("rhs");
    if (!rhs) return fail(Text("binary operator does not contain a right hand side operand: ") + op);
    OwnedNode right(nested(rhs));
    if (!right) return nullptr;

    const DatatypeID leftType = left->getDatatypeID();
    const DatatypeID rightType = right->getDatatypeID();
    // The only mismatch accepted is int with unsigned int, in either order. The operator then
    // takes the left side's datatype; for example, int on the left with unsigned int on the right
    // is checked and built as int.
    const bool mixedIntegers =
        (leftType == ids.int32 && rightType == ids.uint32) || (leftType == ids.uint32 && rightType == ids.int32);
    if (leftType != rightType && !mixedIntegers)
        return fail(Text("binary operator cannot be applied on different datatypes: \"") + op +
                    "\". Datatype left: \"" + types.getDatatypeName(leftType) + "\". Datatype right: \"" +
                    types.getDatatypeName(rightType) + "\".");

    const DatatypeBase* type = types.getDatatype(leftType);
    const unsigned int code = known->code;
    // And/Or need bool on the left. Mixed integers are the only accepted mismatch, so both sides
    // are bool here.
    if (code == Expression::And || code == Expression::Or) {
        if (leftType != ids.boolean || !type)
            return fail(Text("datatype: \"") + types.getDatatypeName(leftType) + refusal(code));
    } else if (!supports(type, code)) {
        return fail(Text("datatype: \"") + types.getDatatypeName(leftType) + refusal(code));
    }
    // The datatype passed is always the left side's.
    return makeBinary(ids, code, *type, left, right, allocator);
}

MathValue* Parse::memberCall(XMLNodeElements* node) {
    // The object expression is parsed before functionname and argumentlist are read, so a later
    // failure deletes it through `OwnedNode`.
    XMLNodeElements* objectElement = node->getNextElements("value");
    if (!objectElement) {
        XML::PrintTagNameError(node, "value");
        return nullptr;
    }
    OwnedNode object(nested(objectElement));
    if (!object) return nullptr;
    const char* name = nullptr;
    if (!node->getNextText(name, "functionname")) {
        XML::PrintTagNameError(node, "functionname");
        return nullptr;
    }
    XMLNodeElements* list = nullptr;
    if (!XML::ReadNodeElementsReq(list, node, "argumentlist")) return nullptr;
    OwnedNodes arguments;
    if (!parseArguments(arguments, list, resolver, functions, allocator, error)) return nullptr;

    const DatatypeID objectTypeID = object->getDatatypeID();
    const DatatypeBase* objectType = types.getDatatype(objectTypeID);
    Reflection::Function::FunctionID id = Reflection::Function::InvalidFunctionID;
    // An unknown object type or more than `MaxArguments` arguments leaves the id invalid, which
    // ends in the same "does not provide" message as a missing overload.
    if (objectType && arguments.size() <= Reflection::Function::FunctionArgumentList::MaxArguments) {
        Reflection::Function::Signature signature;
        // The signature is the arguments' datatype ids, in order.
        for (const OwnedNode& argument : arguments) signature.push_back(argument->getDatatypeID());
        id = objectType->getMemberFunctionID(Text(name), signature);
    }
    if (id == Reflection::Function::InvalidFunctionID)
        return fail(Text("\"") + types.getDatatypeName(objectTypeID) + "\" does not provide an memberfunction: \"" +
                    name + "\" with this signature");
    return makeMemberCall(ids, *objectType, id, objectType->getMemberFunctionReturnType(id), object, arguments,
                          allocator);
}

}  // namespace

namespace ParseDetail {

// Looks up each native type's id once per parse call.
NativeIDs::NativeIDs(const DatatypeManager& types)
    : boolean(types.getDatatypeIDOf<bool>()),
      int32(types.getDatatypeIDOf<int>()),
      uint32(types.getDatatypeIDOf<unsigned int>()),
      int64(types.getDatatypeIDOf<long long>()),
      float32(types.getDatatypeIDOf<float>()),
      string(types.getDatatypeIDOf<BasicString<char>>()) {}

// The environment argument is ignored; every call uses the process-wide manager.
const DatatypeManager* datatypesFor(FunctionEnvironment*) {
    // The nodes take their datatype ids from the process-wide manager, so the
    // parser checks types against the same one.
    return Reflection::ReflectionInterface::getDatatypeManager();
}

}  // namespace ParseDetail

MathValue* Expression::parse(XMLNodeElements* node, VariableResolver* resolver, FunctionEnvironment* functions,
                             const SharedPtr<Memory::Allocator>& allocator, ErrorMsg& error, bool topLevel) {
    // Checked before the depth guard, so a null node does not count toward the nesting depth.
    if (!node) {
        setMessage(error, "no expression element");
        return nullptr;
    }
    // The guard raises the count before the check, so the outermost call sees 1. At most
    // `MaxNestingDepth` nested calls run on one thread; the next one fails, and its guard still
    // decrements on return.
    DepthGuard depth;
    if (t_depth > MaxNestingDepth) {
        setMessage(error, "expression is nested too deeply");
        return nullptr;
    }
    try {
        const DatatypeManager* types = datatypesFor(functions);
        if (!types) {
            setMessage(error, "no datatype manager: the reflection layer is not initialised");
            return nullptr;
        }
        Parse parse(resolver, functions, allocator, error, *types);
        OwnedNode tree(parse.element(node));
        // Only the top-level tree is merged. A non-null result from `merge` becomes the held tree.
        if (tree && topLevel) {
            if (MathValue* folded = tree->merge()) tree.reset(folded);
        }
        // Hands ownership to the caller; on failure `tree` is null and null is returned.
        return tree.release();
    } catch (Exceptions::Exception* e) {
        try {
            setMessage(error, e->getMessage());
        } catch (Exceptions::Exception* again) {
            delete again;
        }
        delete e;
    } catch (const std::bad_alloc&) {
        setMessage(error, "out of memory");
    } catch (const std::exception& e) {
        setMessage(error, e.what());
    }
    return nullptr;
}

MathValue* Expression::parse(XMLNodeElements* node, VariableResolver* resolver, FunctionEnvironment* functions,
                             const SharedPtr<Memory::Allocator>& allocator) {
    // Parses as a top-level expression and drops the message. Making the `ErrorMsg` or its text
    // may throw a library exception, which is deleted and yields null.
    try {
        ErrorMsg discarded;
        return parse(node, resolver, functions, allocator, discarded, true);
    } catch (Exceptions::Exception* e) {  // the message's own string could not be made
        delete e;
        return nullptr;
    }
}

}}}}  // namespace NURA::Common::Parser::Formula
