// The host links of formulas: resolver and accessor bases, function environment.
#include <nura/common/parser/formula/variable.h>

namespace NURA { namespace Common { namespace Parser { namespace Formula {

// Supplies the out-of-line bodies for the formula parser's variable resolver and accessor bases
// and for the function environment. The environment holds a shared function declaration manager, a
// function registrar pointer and a shared allocator.
VariableResolver::~VariableResolver() = default;

// The base resolver resolves nothing: any unknown name yields nullptr, and the error message is
// left as it came in. A subclass must override this to supply values.
MathValue* VariableResolver::resolveUnknown(XML::XMLNodeElements*, FunctionEnvironment*,
                                            Reflection::Datatype::DatatypeID, ExpressionBase::ErrorMsg&) {
    return nullptr;
}

VariableAccessor::~VariableAccessor() = default;

FunctionEnvironment::FunctionEnvironment(
    const SharedPtr<Reflection::Function::FunctionDeclarationManager>& declarations,
    Reflection::Function::FunctionRegistrar* registrar, const SharedPtr<Memory::Allocator>& allocator)
    : m_declarations(declarations),
      m_registrar(registrar),
      m_allocator(allocator) {}

// Copies share the declaration manager and allocator through their shared pointers, and they copy
// the registrar pointer as is, so every copy refers to the same registrar.
FunctionEnvironment::FunctionEnvironment(const FunctionEnvironment& other) = default;
FunctionEnvironment& FunctionEnvironment::operator=(const FunctionEnvironment& other) = default;
FunctionEnvironment::~FunctionEnvironment() = default;

}}}}  // namespace NURA::Common::Parser::Formula
