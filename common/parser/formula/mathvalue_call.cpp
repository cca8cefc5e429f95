// Function and member function calls.
#include <nura/common/exceptions/exception.h>
#include <nura/common/parser/formula/mathvalue.h>
#include <nura/common/reflection/datatypemanager.h>
#include <nura/common/reflection/functionregistrar.h>

#include "common/parser/formula/mathvalue_internal.h"

namespace NURA { namespace Common { namespace Parser { namespace Formula {

namespace Detail {

using Reflection::Function::FunctionArgumentList;
using Reflection::Function::Signature;

// Builds the call's signature from the argument datatypes in order; for example, int and float
// arguments give {id of int, id of float}. More than MaxArguments arguments, or any null argument,
// throws before anything is taken over.
Signature CallData::signatureOf(const Container::Vector<MathValue*>& arguments) {
    if (arguments.size() > FunctionArgumentList::MaxArguments)
        throw new Exceptions::ArgumentOutOfRangeException("a call takes at most 10 arguments", "arguments");
    Signature signature;
    signature.reserve(arguments.size());
    for (MathValue* argument : arguments) {
        if (!argument) throwNullArgument("arguments");
        signature.push_back(argument->getDatatypeID());
    }
    return signature;
}

// The copy rebuilds its signature from the datatypes stored in the other call's argument list.
Signature CallData::signatureOf(const CallData& other) {
    Signature signature;
    signature.reserve(other.m_count);
    for (unsigned int i = 0; i < other.m_count; ++i) signature.push_back(other.m_list.getDatatypeID(i));
    return signature;
}

// m_list is built in the initialiser from signatureOf, so argument checks run before any node is
// owned. When the object's datatype is not given, it is looked up from the manager, and an
// unregistered datatype throws. m_objectValue is scratch space for objects that cannot supply a
// reference.
CallData::CallData(FunctionID id, const Container::Vector<MathValue*>& arguments, MathValue* object,
                   const Reflection::Datatype::DatatypeBase* objectType, const SharedPtr<Memory::Allocator>& allocator)
    : m_id(id),
      m_list(signatureOf(arguments), allocator),
      m_allocator(allocator) {
    if (object) {
        if (!objectType) {
            const Reflection::Datatype::DatatypeManager* manager =
                Reflection::ReflectionInterface::getDatatypeManager();
            objectType = manager ? manager->getDatatype(object->getDatatypeID()) : nullptr;
            if (!objectType)
                throw new Exceptions::ArgumentException("the object's datatype is not registered", "object");
        }
        m_objectValue = objectType->createDefaultValue(allocator);
        m_objectType = objectType;
        m_object = object;
    }
    // Nothing throws from here on: the nodes are ours.
    m_count = static_cast<unsigned int>(arguments.size());
    // signatureOf has already limited the count to MaxArguments, so the fixed argument array
    // cannot overflow.
    for (unsigned int i = 0; i < m_count; ++i) m_arguments[i] = arguments[i];
}

// The datatype object is shared with the other call, but the scratch object value is new. If
// cloning fails, only the nodes that were already cloned are deleted, before the exception is
// rethrown.
CallData::CallData(const CallData& other, const SharedPtr<Memory::Allocator>& allocator)
    : m_id(other.m_id),
      m_list(signatureOf(other), allocator),
      m_objectType(other.m_objectType),
      m_allocator(allocator) {
    if (m_objectType) m_objectValue = m_objectType->createDefaultValue(allocator);
    try {
        cloneNodes(other);
    } catch (...) {
        for (unsigned int i = 0; i < m_count; ++i) delete m_arguments[i];
        delete m_object;
        if (m_objectValue) m_objectType->deleteValue(m_objectValue, m_allocator);
        throw;
    }
}

// m_count advances only after each clone succeeds. If cloning the third argument throws, m_count
// is 2, and the constructor's handler deletes exactly arguments 0 and 1.
void CallData::cloneNodes(const CallData& other) {
    if (other.m_object) m_object = other.m_object->clone();
    for (unsigned int i = 0; i < other.m_count; ++i) {
        m_arguments[i] = other.m_arguments[i]->clone();
        m_count = i + 1;
    }
}

// The argument and object nodes, and the scratch object value, are owned by the call and freed
// here.
CallData::~CallData() {
    for (unsigned int i = 0; i < m_count; ++i) delete m_arguments[i];
    delete m_object;
    if (m_objectValue) m_objectType->deleteValue(m_objectValue, m_allocator);
}

// For a member call, the object's reference is used when it offers one; otherwise the object is
// evaluated into m_objectValue. Arguments are evaluated into the list slots in order. Member calls
// go through the object's datatype, and free calls go through the accessor's function registrar.
// The result is false when there is no accessor or no registrar.
bool CallData::run(void* result, VariableAccessor* accessor) {
    void* object = nullptr;
    if (m_object) {
        if (m_object->isReferenceValue()) object = m_object->getValueReference(accessor);
        if (!object) {
            m_object->evaluateUntyped(m_objectValue, accessor);
            object = m_objectValue;
        }
    }
    for (unsigned int i = 0; i < m_count; ++i) m_arguments[i]->evaluateUntyped(m_list.getValuePtr(i), accessor);
    if (m_object) return m_objectType->callMemberFunction(result, m_id, object, m_list);
    Reflection::Function::FunctionRegistrar* registrar = accessor ? accessor->getFunctionRegistrar() : nullptr;
    if (!registrar) return false;
    return registrar->callFunction(result, m_id, nullptr, m_list);
}

// The object's variables come first, then each argument's in order.
void CallData::getContainingVariables(Container::Vector<unsigned int>& out) const {
    if (m_object) m_object->getContainingVariables(out);
    for (unsigned int i = 0; i < m_count; ++i) m_arguments[i]->getContainingVariables(out);
}

void CallData::replaceVariableAccessID(unsigned int oldID, unsigned int newID) {
    if (m_object) m_object->replaceVariableAccessID(oldID, newID);
    for (unsigned int i = 0; i < m_count; ++i) m_arguments[i]->replaceVariableAccessID(oldID, newID);
}

// mergeKeepingType is used so that a folded child cannot change the datatype its argument slot or
// scratch value was built for.
void CallData::mergeChildren() {
    if (m_object) mergeKeepingType(m_object);
    for (unsigned int i = 0; i < m_count; ++i) mergeKeepingType(m_arguments[i]);
}

// Calls are equal when they share a function id, argument count, presence of an object, and
// pairwise-equal object and arguments. Return types are compared by the callers.
bool CallData::isEqual(const CallData& other) const {
    if (m_id != other.m_id || m_count != other.m_count) return false;
    if ((m_object == nullptr) != (other.m_object == nullptr)) return false;
    if (m_object && !m_object->isEqual(other.m_object)) return false;
    for (unsigned int i = 0; i < m_count; ++i)
        if (!m_arguments[i]->isEqual(other.m_arguments[i])) return false;
    return true;
}

// This check lets a null object throw inside a member initialiser, before CallData is constructed.
MathValue* requireNode(MathValue* node, const char* name) {
    if (!node) throwNullArgument(name);
    return node;
}

}  // namespace Detail

// ---- UntypedFunctionMathValue ----

UntypedFunctionMathValue::UntypedFunctionMathValue(FunctionID id, DatatypeID returnType,
                                                   const Container::Vector<MathValue*>& arguments)
    : m_returnType(returnType),
      m_call(id, arguments, nullptr, nullptr, getAllocator()) {}

// The int parameter only selects this cloning constructor. The CallData copy clones the argument
// nodes with this node's allocator.
UntypedFunctionMathValue::UntypedFunctionMathValue(const UntypedFunctionMathValue& other, int)
    : MathValue(),
      m_returnType(other.m_returnType),
      m_call(other.m_call, getAllocator()) {}

// A call never counts as constant, so merge does not replace it with a value even when all of its
// arguments are constant; only the children are folded.
bool UntypedFunctionMathValue::isConstant() const { return false; }
MathValue::FunctionType UntypedFunctionMathValue::getFunctionType() const { return ExpressionBase::DeclaredFunction; }
void UntypedFunctionMathValue::getContainingVariables(Container::Vector<unsigned int>& out) const {
    m_call.getContainingVariables(out);
}
void UntypedFunctionMathValue::replaceVariableAccessID(unsigned int oldID, unsigned int newID) {
    m_call.replaceVariableAccessID(oldID, newID);
}
MathValue* UntypedFunctionMathValue::merge() {
    m_call.mergeChildren();
    return nullptr;
}
// The success flag from run is not passed on to the caller.
void UntypedFunctionMathValue::evaluateUntyped(void* out, VariableAccessor* accessor) { m_call.run(out, accessor); }
MathValue* UntypedFunctionMathValue::clone() const { return new (getAllocator()) UntypedFunctionMathValue(*this, 0); }
// Two calls are equal when they have the same return type and equal call data.
bool UntypedFunctionMathValue::isEqual(const MathValue* other) const {
    if (!other || other->getClassID() != getClassID()) return false;
    const UntypedFunctionMathValue* o = static_cast<const UntypedFunctionMathValue*>(other);
    return m_returnType == o->m_returnType && m_call.isEqual(o->m_call);
}
unsigned int UntypedFunctionMathValue::getClassID() const { return mathValueClassID<UntypedFunctionMathValue>(); }
BasicString<char> UntypedFunctionMathValue::convertToString() const { return BasicString<char>("functioncall"); }

// ---- UntypedDatatypeFunctionMathValue ----

UntypedDatatypeFunctionMathValue::UntypedDatatypeFunctionMathValue(MathValue* object, FunctionID memberFunction,
                                                                   DatatypeID returnType,
                                                                   const Container::Vector<MathValue*>& arguments,
                                                                   const Reflection::Datatype::DatatypeBase* objectType)
    : m_returnType(returnType),
      m_call(memberFunction, arguments, Detail::requireNode(object, "object"), objectType, getAllocator()) {}

// As with the free-function node, the int only selects the cloning path, and the object node is
// cloned along with the arguments.
UntypedDatatypeFunctionMathValue::UntypedDatatypeFunctionMathValue(const UntypedDatatypeFunctionMathValue& other, int)
    : MathValue(),
      m_returnType(other.m_returnType),
      m_call(other.m_call, getAllocator()) {}

// A member call is not folded either; merge only folds its object and arguments.
bool UntypedDatatypeFunctionMathValue::isConstant() const { return false; }
MathValue::FunctionType UntypedDatatypeFunctionMathValue::getFunctionType() const {
    return ExpressionBase::MemberFunction;
}
void UntypedDatatypeFunctionMathValue::getContainingVariables(Container::Vector<unsigned int>& out) const {
    m_call.getContainingVariables(out);
}
void UntypedDatatypeFunctionMathValue::replaceVariableAccessID(unsigned int oldID, unsigned int newID) {
    m_call.replaceVariableAccessID(oldID, newID);
}
MathValue* UntypedDatatypeFunctionMathValue::merge() {
    m_call.mergeChildren();
    return nullptr;
}
// Because m_call holds an object, run dispatches through the object's datatype rather than the
// registrar.
void UntypedDatatypeFunctionMathValue::evaluateUntyped(void* out, VariableAccessor* accessor) {
    m_call.run(out, accessor);
}
MathValue* UntypedDatatypeFunctionMathValue::clone() const {
    return new (getAllocator()) UntypedDatatypeFunctionMathValue(*this, 0);
}
// Two member calls are equal when they have the same return type and call data, including an equal
// object node.
bool UntypedDatatypeFunctionMathValue::isEqual(const MathValue* other) const {
    if (!other || other->getClassID() != getClassID()) return false;
    const UntypedDatatypeFunctionMathValue* o = static_cast<const UntypedDatatypeFunctionMathValue*>(other);
    return m_returnType == o->m_returnType && m_call.isEqual(o->m_call);
}
unsigned int UntypedDatatypeFunctionMathValue::getClassID() const {
    return mathValueClassID<UntypedDatatypeFunctionMathValue>();
}
BasicString<char> UntypedDatatypeFunctionMathValue::convertToString() const {
    return BasicString<char>("memberfunction");
}

}}}}  // namespace NURA::Common::Parser::Formula
