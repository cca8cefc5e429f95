#pragma once
// Formula variables over fixed host addresses, for hosts that evaluate formulas
// outside the debugger: AddressMathValue<T> reads the value at an address each
// time it is evaluated, and AddressVariableResolver resolves "variable"
// expressions (<name>hp</name>) against a table of named, typed addresses.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/parser/formula/mathvalue.h>
#include <nura/common/parser/formula/variable.h>
#include <nura/common/reflection/reflectionids.h>

namespace NURA { namespace Common { namespace Parser { namespace Formula {

// A typed variable reading *address (which must outlive the node).
template <typename T>
class NURA_TEMPLATE_API AddressMathValue : public VariableMathValue<T> {
public:
    AddressMathValue(const T* address, const BasicString<char>& name) : m_address(address), m_name(name) {
        if (!address) Detail::throwNullArgument("address");
    }

    const T* getAddress() const { return m_address; }
    const BasicString<char>& getName() const { return m_name; }

    const T& evaluate(T& out, VariableAccessor*) override {
        out = *m_address;
        return out;
    }
    bool isReferenceValue() const override { return true; }
    void* getValueReference(VariableAccessor*) override { return const_cast<T*>(m_address); }
    MathValue* clone() const override { return new (this->getAllocator()) AddressMathValue<T>(m_address, m_name); }
    bool isEqual(const MathValue* other) const override {
        return other && other->getClassID() == getClassID() &&
               static_cast<const AddressMathValue<T>*>(other)->m_address == m_address;
    }
    unsigned int getClassID() const override { return mathValueClassID<AddressMathValue<T>>(); }
    BasicString<char> convertToString() const override { return m_name; }

private:
    const T* m_address;
    BasicString<char> m_name;
};

// A variable of any registered datatype at `address`, copied with the datatype
// object.
class NURA_API UntypedAddressMathValue : public MathValue {
public:
    UntypedAddressMathValue(const Reflection::Datatype::DatatypeBase* datatype, const void* address,
                            const BasicString<char>& name);

    DatatypeID getDatatypeID() const override;
    bool isConstant() const override { return false; }
    bool isReferenceValue() const override { return true; }
    void* getValueReference(VariableAccessor*) override { return const_cast<void*>(m_address); }
    void evaluateUntyped(void* out, VariableAccessor* accessor) override;
    MathValue* clone() const override;
    bool isEqual(const MathValue* other) const override;
    unsigned int getClassID() const override;
    BasicString<char> convertToString() const override { return m_name; }

private:
    const Reflection::Datatype::DatatypeBase* m_datatype;
    const void* m_address;
    BasicString<char> m_name;
};

// A variable node for the value of datatype `type` at `address`: typed for
// Boolean, Integer32, UnsignedInteger32, Integer64 and Float (so operators over it
// compute natively), untyped otherwise. Null for a datatype that is not
// registered. The node comes from `allocator`.
NURA_API MathValue* makeAddressVariable(Reflection::Datatype::DatatypeID type, const void* address,
                                        const BasicString<char>& name, const SharedPtr<Memory::Allocator>& allocator);

// Resolves "variable" expressions by the text of their child "name". The
// element's "datatype" must be the variable's. "constant" expressions and unknown
// kinds are refused.
class NURA_API AddressVariableResolver : public VariableResolver {
public:
    // Nodes come from `allocator` (null: the library's temporary allocator).
    explicit AddressVariableResolver(const SharedPtr<Memory::Allocator>& allocator = SharedPtr<Memory::Allocator>());
    ~AddressVariableResolver() override;

    // Adds or replaces a variable; false for an unregistered datatype or a null
    // address.
    bool addVariable(const BasicString<char>& name, Reflection::Datatype::DatatypeID type, const void* address);
    template <typename T>
    bool addVariable(const BasicString<char>& name, const T* address) {
        return addVariable(name, Detail::datatypeIDOf<T>(), address);
    }

    MathValue* resolveVariable(XML::XMLNodeElements* element, ExpressionBase::ErrorMsg& error) override;
    MathValue* resolveConstant(XML::XMLNodeElements* element, ExpressionBase::ErrorMsg& error) override;

private:
    struct Variable {
        Reflection::Datatype::DatatypeID type;
        const void* address;
    };
    SharedPtr<Memory::Allocator> m_allocator;
    Container::StringLookUp<Variable> m_variables;
};

}}}}  // namespace NURA::Common::Parser::Formula
