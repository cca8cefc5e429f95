// Variables over fixed host addresses and their resolver.
#include <nura/common/parser/formula/expressionvariables.h>

#include <nura/common/library.h>
#include <nura/common/parser/xml/xmlnode.h>
#include <nura/common/parser/xml/xmltreereader.h>
#include <nura/common/reflection/datatypemanager.h>
#include <nura/common/reflection/reflectioninterface.h>

namespace NURA { namespace Common { namespace Parser { namespace Formula {

using Reflection::Datatype::DatatypeBase;
using Reflection::Datatype::DatatypeManager;
using Text = BasicString<char>;

// The node keeps only the address and reads it at each evaluation, so it reflects whatever the
// host memory holds at that moment. A null datatype or address throws through
// Detail::throwNullArgument after the members are set.
UntypedAddressMathValue::UntypedAddressMathValue(const DatatypeBase* datatype, const void* address, const Text& name)
    : m_datatype(datatype),
      m_address(address),
      m_name(name) {
    if (!datatype) Detail::throwNullArgument("datatype");
    if (!address) Detail::throwNullArgument("address");
}

DatatypeID UntypedAddressMathValue::getDatatypeID() const { return m_datatype->getDatatypeID(); }

// The accessor is ignored because the address is fixed; the datatype's assignValue copies the
// current value at m_address into out.
void UntypedAddressMathValue::evaluateUntyped(void* out, VariableAccessor*) { m_datatype->assignValue(m_address, out); }

// The clone points at the same address and datatype, so both nodes read the same host memory.
MathValue* UntypedAddressMathValue::clone() const {
    return new (getAllocator()) UntypedAddressMathValue(m_datatype, m_address, m_name);
}

// Equality compares the address and datatype pointers but not the name, so one address registered
// under two names yields equal nodes.
bool UntypedAddressMathValue::isEqual(const MathValue* other) const {
    if (!other || other->getClassID() != getClassID()) return false;
    const UntypedAddressMathValue* o = static_cast<const UntypedAddressMathValue*>(other);
    return o->m_address == m_address && o->m_datatype == m_datatype;
}

unsigned int UntypedAddressMathValue::getClassID() const { return mathValueClassID<UntypedAddressMathValue>(); }

// Returns null when there is no datatype manager, the type is not registered, or the address is
// null. bool, int, unsigned int, long long and float get typed AddressMathValue nodes; for
// example, a type equal to getDatatypeIDOf<float>() yields AddressMathValue<float>. Any other
// registered datatype falls through to the untyped node.
MathValue* makeAddressVariable(DatatypeID type, const void* address, const Text& name,
                               const SharedPtr<Memory::Allocator>& allocator) {
    const DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
    const DatatypeBase* datatype = types ? types->getDatatype(type) : nullptr;
    if (!datatype || !address) return nullptr;
    // A null allocator falls back to the library's temporary allocator.
    const SharedPtr<Memory::Allocator>& from = allocator ? allocator : Library::getTempAlloc();
    if (type == types->getDatatypeIDOf<bool>())
        return new (from) AddressMathValue<bool>(static_cast<const bool*>(address), name);
    if (type == types->getDatatypeIDOf<int>())
        return new (from) AddressMathValue<int>(static_cast<const int*>(address), name);
    if (type == types->getDatatypeIDOf<unsigned int>())
        return new (from) AddressMathValue<unsigned int>(static_cast<const unsigned int*>(address), name);
    if (type == types->getDatatypeIDOf<long long>())
        return new (from) AddressMathValue<long long>(static_cast<const long long*>(address), name);
    if (type == types->getDatatypeIDOf<float>())
        return new (from) AddressMathValue<float>(static_cast<const float*>(address), name);
    return new (from) UntypedAddressMathValue(datatype, address, name);
}

AddressVariableResolver::AddressVariableResolver(const SharedPtr<Memory::Allocator>& allocator)
    : m_allocator(allocator) {}

AddressVariableResolver::~AddressVariableResolver() = default;

// Rejects a null address, a missing datatype manager and an unregistered type. Adding an existing
// name replaces its earlier type and address.
bool AddressVariableResolver::addVariable(const Text& name, DatatypeID type, const void* address) {
    const DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
    if (!address || !types || !types->getDatatype(type)) return false;
    m_variables[name] = Variable{type, address};
    return true;
}

// A missing "name" child only prints a tag error and leaves error.message untouched. An optional
// "datatype" attribute must equal the registered datatype's name exactly, or the lookup fails with
// a message naming both types. The node is built with the resolver's allocator.
MathValue* AddressVariableResolver::resolveVariable(XML::XMLNodeElements* element, ExpressionBase::ErrorMsg& error) {
    const char* name = nullptr;
    if (!element->getNextText(name, "name")) {
        XML::PrintTagNameError(element, "name");
        return nullptr;
    }
    const Text key(name);
    auto found = m_variables.find(key);
    if (found == m_variables.end()) {
        error.message = Text("unknown variable: ") + key;
        return nullptr;
    }
    const DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
    const char* declared = element->getAttributeString("datatype");
    // Without a datatype manager, the registered type's name is taken as an empty Text.
    const Text variableType = types ? types->getDatatypeName(found->second.type) : Text();
    if (declared && variableType != declared) {
        error.message =
            Text("variable \"") + key + "\" is of datatype \"" + variableType + "\", not \"" + declared + "\"";
        return nullptr;
    }
    MathValue* node = makeAddressVariable(found->second.type, found->second.address, key, m_allocator);
    // makeAddressVariable can still return null here, for example when the datatype is no longer
    // registered, so the failure is reported as an unknown variable.
    if (!node) error.message = Text("unknown variable: ") + key;
    return node;
}

// The resolver has no constants: every call returns null and sets an error. When the name is
// missing, the message ends right after the prefix.
MathValue* AddressVariableResolver::resolveConstant(XML::XMLNodeElements* element, ExpressionBase::ErrorMsg& error) {
    const char* name = nullptr;
    element->getNextText(name, "name");
    error.message = Text("unknown constant: ") + (name ? name : "");
    return nullptr;
}

}}}}  // namespace NURA::Common::Parser::Formula
