#pragma once
// The bridge between breakpoint conditions and host variables: while a condition
// is parsed, DebuggerVariableResolver turns each variable it names into a node
// that knows the variable's identifier in the object type; while it is evaluated
// for a passage, the node reads the value at the address the passing instance
// registered, through that instance's DebuggerVariableAccessor. No name is looked
// up and nothing is allocated per evaluation.
#include <nura/common/basicstring.h>
#include <nura/common/debugger/objectmodel.h>
#include <nura/common/export.h>
#include <nura/common/parser/formula/mathvalue.h>
#include <nura/common/parser/formula/variable.h>

namespace NURA { namespace Common { namespace Debugger {

// Reads the variables of one object instance for formula evaluation.
class NURA_API DebuggerVariableAccessor : public Parser::Formula::VariableAccessor {
public:
    explicit DebuggerVariableAccessor(ObjectInstance* instance) : m_instance(instance) {}
    ~DebuggerVariableAccessor() override;

    // Owned from now on (null: calls in conditions do not run).
    void setFunctionRegistrar(Reflection::Function::FunctionRegistrar* registrar);
    Reflection::Function::FunctionRegistrar* getFunctionRegistrar() const override { return m_registrar; }
    ObjectInstance* getInstance() const { return m_instance; }

    // The registered address of a variable, null when the instance has none.
    // Variables change under the instance's record lock and the module's lock; a
    // passage evaluates its condition under the first, the server thread under the
    // second.
    void* getAddress(unsigned int variableID) const { return m_instance->findAddress(variableID); }
    void* getAddress(const BasicString<char>& name) const;

private:
    ObjectInstance* m_instance;
    Reflection::Function::FunctionRegistrar* m_registrar = nullptr;
};

// A variable of a native type T read through a DebuggerVariableAccessor; an
// unregistered variable (or evaluation without an accessor) reads as T().
template <typename T>
class ReferencedDebuggerMathValue : public Parser::Formula::VariableMathValue<T> {
public:
    ReferencedDebuggerMathValue(const BasicString<char>& name, unsigned int variableID)
        : m_name(name),
          m_variableID(variableID) {}

    const T& evaluate(T& out, Parser::Formula::VariableAccessor* accessor) override {
        const void* address =
            accessor ? static_cast<DebuggerVariableAccessor*>(accessor)->getAddress(m_variableID) : nullptr;
        out = address ? *static_cast<const T*>(address) : T();
        return out;
    }
    Parser::Formula::MathValue* clone() const override {
        return new (this->getAllocator()) ReferencedDebuggerMathValue<T>(m_name, m_variableID);
    }
    bool isEqual(const Parser::Formula::MathValue* other) const override {
        return other && other->getClassID() == getClassID() &&
               static_cast<const ReferencedDebuggerMathValue<T>*>(other)->m_variableID == m_variableID;
    }
    unsigned int getClassID() const override {
        return Parser::Formula::mathValueClassID<ReferencedDebuggerMathValue<T>>();
    }
    BasicString<char> convertToString() const override { return m_name; }
    const BasicString<char>& getName() const { return m_name; }

private:
    BasicString<char> m_name;
    unsigned int m_variableID;
};

// A variable of the other value types, copied with its datatype.
class NURA_API UntypedReferencedDebuggerMathValue : public Parser::Formula::MathValue {
public:
    UntypedReferencedDebuggerMathValue(const BasicString<char>& name, unsigned int variableID,
                                       const Reflection::Datatype::DatatypeBase* datatype);
    Reflection::Datatype::DatatypeID getDatatypeID() const override;
    bool isConstant() const override { return false; }
    void evaluateUntyped(void* out, Parser::Formula::VariableAccessor* accessor) override;
    Parser::Formula::MathValue* clone() const override;
    bool isEqual(const Parser::Formula::MathValue* other) const override;
    unsigned int getClassID() const override;
    BasicString<char> convertToString() const override { return m_name; }

private:
    BasicString<char> m_name;
    unsigned int m_variableID;
    const Reflection::Datatype::DatatypeBase* m_datatype;
};

// Resolves the variables a condition names against the declared variables of
// one object type.
class NURA_API DebuggerVariableResolver : public Parser::Formula::VariableResolver {
public:
    DebuggerVariableResolver(ObjectType* type, const SharedPtr<Memory::Allocator>& allocator)
        : m_type(type),
          m_allocator(allocator) {}
    ~DebuggerVariableResolver() override;

    Parser::Formula::MathValue* resolveVariable(Parser::XML::XMLNodeElements* element,
                                                Parser::Formula::ExpressionBase::ErrorMsg& error) override;
    Parser::Formula::MathValue* resolveConstant(Parser::XML::XMLNodeElements* element,
                                                Parser::Formula::ExpressionBase::ErrorMsg& error) override;

private:
    ObjectType* m_type;
    SharedPtr<Memory::Allocator> m_allocator;
};

}}}  // namespace NURA::Common::Debugger
