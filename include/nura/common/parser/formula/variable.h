#pragma once
// The links between formulas and the host: a VariableResolver turns the host's
// variable and constant expressions into nodes while a formula is parsed; a
// VariableAccessor is handed to every evaluation and gives the registrar through
// which function calls run; a FunctionEnvironment tells the parser which functions
// exist and collects the ones a formula requires.
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/parser/formula/expressionbase.h>
#include <nura/common/reflection/functiondeclarationmanager.h>
#include <nura/common/reflection/functionregistrar.h>
#include <nura/common/reflection/reflectionids.h>

namespace NURA { namespace Common { namespace Parser {

namespace XML {
class XMLNodeElements;
}

namespace Formula {

class MathValue;
class FunctionEnvironment;

// Implemented by the host (the debugger has its own): resolves the expression
// kinds whose meaning only the host knows.
class NURA_API VariableResolver {
public:
    virtual ~VariableResolver();

    // A node for an expression of kind "variable" (the element carries whatever the
    // host's dialect puts there), or null after filling `error`.
    virtual MathValue* resolveVariable(XML::XMLNodeElements* element, ExpressionBase::ErrorMsg& error) = 0;
    // The same for kind "constant" (named constants of the host).
    virtual MathValue* resolveConstant(XML::XMLNodeElements* element, ExpressionBase::ErrorMsg& error) = 0;
    // Expression kinds and operators the parser does not know; `declaredType` is
    // the id of the element's "datatype". The default knows none: it answers null
    // with a message naming nothing more than that.
    virtual MathValue* resolveUnknown(XML::XMLNodeElements* element, FunctionEnvironment* functions,
                                      Reflection::Datatype::DatatypeID declaredType, ExpressionBase::ErrorMsg& error);
};

// Handed to every evaluation. Variable nodes know how to read their values
// through their own accessor classes (the debugger's reads host variables of an
// object instance); function calls ask it for the registrar. Evaluation without an
// accessor (null) is allowed: calls then do not run (see the function nodes).
class NURA_API VariableAccessor {
public:
    virtual ~VariableAccessor();
    virtual Reflection::Function::FunctionRegistrar* getFunctionRegistrar() const = 0;
};

// What the parser needs to build function calls: the declarations to look calls
// up in, the registrar that records which functions a formula requires, and the
// allocator of the nodes. Copies share the declarations and the registrar.
class NURA_API FunctionEnvironment {
public:
    FunctionEnvironment(const SharedPtr<Reflection::Function::FunctionDeclarationManager>& declarations,
                        Reflection::Function::FunctionRegistrar* registrar,
                        const SharedPtr<Memory::Allocator>& allocator);
    FunctionEnvironment(const FunctionEnvironment& other);
    FunctionEnvironment& operator=(const FunctionEnvironment& other);
    ~FunctionEnvironment();

    const SharedPtr<Reflection::Function::FunctionDeclarationManager>& getFunctionDeclarations() const {
        return m_declarations;
    }
    Reflection::Function::FunctionRegistrar* getFunctionRegistrar() const { return m_registrar; }
    const SharedPtr<Memory::Allocator>& getAllocator() const { return m_allocator; }

    // Parsing of "function" expressions; these two are defined with the
    // expression parser (expression*.cpp).
    //
    // A call node for the "function" element `node` (its "functionname" and
    // "argumentlist" children), or null with `error` set.
    MathValue* getMathValue(XML::XMLNodeElements* node, VariableResolver* resolver, ExpressionBase::ErrorMsg& error);
    // Parses the "argument" children of `argumentList`, in order, appending the
    // nodes to `out`. False after a failure (`error` set, the nodes parsed by this
    // call deleted and removed from `out`).
    static bool parseFunctionArgumentList(Container::Vector<MathValue*>& out, XML::XMLNodeElements* argumentList,
                                          VariableResolver* resolver, FunctionEnvironment* functions,
                                          ExpressionBase::ErrorMsg& error);

private:
    SharedPtr<Reflection::Function::FunctionDeclarationManager> m_declarations;
    Reflection::Function::FunctionRegistrar* m_registrar;
    SharedPtr<Memory::Allocator> m_allocator;
};

}  // namespace Formula
}}}  // namespace NURA::Common::Parser
