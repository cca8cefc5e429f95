// Condition variables: the accessor over an instance's registered variables, the
// variable nodes and the resolver that makes them.
#include <nura/common/debugger/variables.h>

#include "common/debugger/model/objectmodelaccess.h"

#include <nura/common/library.h>
#include <nura/common/parser/xml/xmlnode.h>
#include <nura/common/parser/xml/xmltreereader.h>
#include <nura/common/reflection/datatypemanager.h>
#include <nura/common/reflection/reflectioninterface.h>

namespace NURA { namespace Common { namespace Debugger {

using Parser::Formula::MathValue;
using Reflection::Datatype::DatatypeID;
using Reflection::Datatype::DatatypeManager;

// The accessor owns its registrar and deletes it with itself.
DebuggerVariableAccessor::~DebuggerVariableAccessor() { delete m_registrar; }

// Takes ownership of `registrar`. Passing the current one again is a no-op, which keeps it from
// deleting the registrar it keeps. Passing null frees the current one.
void DebuggerVariableAccessor::setFunctionRegistrar(Reflection::Function::FunctionRegistrar* registrar) {
    if (registrar == m_registrar) return;
    delete m_registrar;
    m_registrar = registrar;
}

void* DebuggerVariableAccessor::getAddress(const BasicString<char>& name) const {
    unsigned int id = NoElementID;
    // A name the instance's type does not know gives nullptr without consulting the instance.
    return m_instance->getType()->getVarID(id, name) ? Detail::ObjectModelAccess::findAddress(*m_instance, id)
                                                     : nullptr;
}

UntypedReferencedDebuggerMathValue::UntypedReferencedDebuggerMathValue(
    const BasicString<char>& name, unsigned int variableID, const Reflection::Datatype::DatatypeBase* datatype)
    : m_name(name),
      m_variableID(variableID),
      m_datatype(datatype) {}

DatatypeID UntypedReferencedDebuggerMathValue::getDatatypeID() const { return m_datatype->getDatatypeID(); }

void UntypedReferencedDebuggerMathValue::evaluateUntyped(void* out, Parser::Formula::VariableAccessor* accessor) {
    // `accessor` must be a DebuggerVariableAccessor, since it is cast without a check. A null
    // accessor leaves `out` untouched, the same as an unregistered variable.
    const void* address =
        accessor ? static_cast<DebuggerVariableAccessor*>(accessor)->getAddress(m_variableID) : nullptr;
    // An unregistered variable leaves the result as it was (default made).
    if (address) m_datatype->assignValue(address, out);
}

MathValue* UntypedReferencedDebuggerMathValue::clone() const {
    // Made from this value's allocator, with the same name, variable identifier and datatype.
    return new (getAllocator()) UntypedReferencedDebuggerMathValue(m_name, m_variableID, m_datatype);
}

bool UntypedReferencedDebuggerMathValue::isEqual(const MathValue* other) const {
    // The class ID check makes the cast valid. Only the variable identifier is then compared, so
    // two values of the same identifier are equal whatever their names.
    return other && other->getClassID() == getClassID() &&
           static_cast<const UntypedReferencedDebuggerMathValue*>(other)->m_variableID == m_variableID;
}

unsigned int UntypedReferencedDebuggerMathValue::getClassID() const {
    return Parser::Formula::mathValueClassID<UntypedReferencedDebuggerMathValue>();
}

DebuggerVariableResolver::~DebuggerVariableResolver() = default;

MathValue* DebuggerVariableResolver::resolveVariable(Parser::XML::XMLNodeElements* element,
                                                     Parser::Formula::ExpressionBase::ErrorMsg& error) {
    const char* text = nullptr;
    // A missing <name> prints a tag error and returns null without setting error.message.
    if (!element->getNextText(text, "name")) {
        Parser::XML::PrintTagNameError(element, "name");
        return nullptr;
    }
    const BasicString<char> name(text);
    unsigned int id = NoElementID;
    // An undeclared name, or a datatype the manager does not know, both give "unknown variable".
    VariableType* variable = m_type->getVarID(id, name) ? m_type->getVariableType(id) : nullptr;
    if (!variable) {
        error.message = BasicString<char>("unknown variable: ") + name;
        return nullptr;
    }
    const DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
    const DatatypeID datatype = variable->getDatatypeID();
    const Reflection::Datatype::DatatypeBase* base = types ? types->getDatatype(datatype) : nullptr;
    if (!base) {
        error.message = BasicString<char>("unknown variable: ") + name;
        return nullptr;
    }
    // The datatype attribute is optional. When present, it must equal the datatype's name exactly:
    // an int variable declared "float" fails with a message naming both.
    const char* declared = element->getAttributeString("datatype");
    const BasicString<char> variableType = types->getDatatypeName(datatype);
    if (declared && variableType != declared) {
        error.message = BasicString<char>("variable \"") + name + "\" is of datatype \"" + variableType + "\", not \"" +
                        declared + "\"";
        return nullptr;
    }
    // Nodes come from the resolver's allocator when it has one, otherwise from the library's
    // temporary allocator.
    const SharedPtr<Memory::Allocator>& from = m_allocator ? m_allocator : Library::getTempAlloc();
    // The formula's operators compute natively over these; other value types are
    // copied through their datatype.
    if (datatype == types->getDatatypeIDOf<bool>()) return new (from) ReferencedDebuggerMathValue<bool>(name, id);
    if (datatype == types->getDatatypeIDOf<int>()) return new (from) ReferencedDebuggerMathValue<int>(name, id);
    if (datatype == types->getDatatypeIDOf<unsigned int>())
        return new (from) ReferencedDebuggerMathValue<unsigned int>(name, id);
    if (datatype == types->getDatatypeIDOf<long long>())
        return new (from) ReferencedDebuggerMathValue<long long>(name, id);
    if (datatype == types->getDatatypeIDOf<float>()) return new (from) ReferencedDebuggerMathValue<float>(name, id);
    // Any datatype other than the five above is read through its datatype object by the untyped
    // node.
    return new (from) UntypedReferencedDebuggerMathValue(name, id, base);
}

// No constants are known, so every constant fails. The message carries the <name> text, or nothing
// when the tag is missing.
MathValue* DebuggerVariableResolver::resolveConstant(Parser::XML::XMLNodeElements* element,
                                                     Parser::Formula::ExpressionBase::ErrorMsg& error) {
    const char* name = nullptr;
    element->getNextText(name, "name");
    error.message = BasicString<char>("unknown constant: ") + (name ? name : "");
    return nullptr;
}

}}}  // namespace NURA::Common::Debugger
