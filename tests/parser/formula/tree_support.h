/*
 * TreeTest brings up the library and the reflection layer in SetUp and tears them down in reverse
 * order in TearDown. Between the two, nodes a test builds are placed with the debug allocator held
 * in alloc, and datatypes resolve against a live datatype manager. Probe, TestAccessor and the two
 * variable nodes form the host side. A test fills a TestAccessor's ints or vec and passes it as
 * the accessor to eval or evaluateUntyped. IntVariable and VecVariable then read from it by
 * casting, so any non-null accessor they get has to be a TestAccessor.
 */
#pragma once
// Shared pieces of the formula tree tests: a fixture with the library and the
// process-wide datatype manager, a probe node that logs its evaluations, and a
// variable node reading host values through a test accessor.
#include "support/library_fixture.h"

#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/parser/formula/mathvalue.h>
#include <nura/common/reflection/reflection.h>

#include <string>
#include <vector>

namespace formulatest {

using namespace NURA::Common;
using namespace NURA::Common::Parser::Formula;
using Reflection::ReflectionInterface;
using Reflection::Datatype::DatatypeBase;

class TreeTest : public nuratest::LibraryTest {
protected:
    // The library fixture runs first, then reflection is initialised, so the datatype and idOf
    // lookups below have a live manager for the whole test.
    void SetUp() override {
        nuratest::LibraryTest::SetUp();
        ReflectionInterface::init();
        alloc = Library::getDebugAlloc();
    }
    void TearDown() override {
        // Drops this fixture's allocator handle before reflection and the library close, the
        // reverse of SetUp's order.
        alloc.reset();
        ReflectionInterface::close();
        nuratest::LibraryTest::TearDown();
    }

    // Leaves handed to an operator node are not deleted by the tests; a leaf kept on its own is
    // deleted by the test that made it.
    template <typename T>
    AtomicMathValue<T>* constant(const T& value) {
        return new (alloc) AtomicMathValue<T>(value);
    }
    template <typename T>
    T eval(TypedMathValue<T>* node, VariableAccessor* accessor = nullptr) {
        // Starts value-initialised (0, false or empty), so a node that never writes out yields
        // that default; the accessor defaults to null.
        T out{};
        return node->evaluate(out, accessor);
    }
    // Looks up by the reflection datatype manager's names, such as "Boolean", "Vec2f" or
    // "Container[Integer32]".
    const DatatypeBase* datatype(const char* name) {
        return ReflectionInterface::getDatatypeManager()->getDatatype(BasicString<char>(name));
    }
    DatatypeID idOf(const char* name) {
        return ReflectionInterface::getDatatypeManager()->getDatatypeID(BasicString<char>(name));
    }

    // Set on each SetUp and reset on each TearDown.
    SharedPtr<Memory::Allocator> alloc;
};

// A leaf that appends its name to a log each time it is evaluated.
template <typename T>
class Probe : public TypedMathValue<T> {
public:
    Probe(std::vector<std::string>* log, const char* name, T value) : m_log(log), m_name(name), m_value(value) {}
    // Logs before producing its value and once per evaluation, so the log records the order in
    // which a parent visits its operands.
    const T& evaluate(T& out, VariableAccessor*) override {
        m_log->push_back(m_name);
        out = m_value;
        return out;
    }
    // Reports non-constant so it is never treated as a constant leaf.
    bool isConstant() const override { return false; }
    MathValue* clone() const override { return new (this->getAllocator()) Probe(m_log, m_name, m_value); }
    // Two probes are equal only when they are the same object, even with the same name and value.
    bool isEqual(const MathValue* other) const override { return other == this; }
    unsigned int getClassID() const override { return mathValueClassID<Probe<T>>(); }
    BasicString<char> convertToString() const override { return BasicString<char>(m_name); }
    // Public so a test can make the probe report a function kind; defaults to NoFunction.
    MathValue::FunctionType functionType = ExpressionBase::NoFunction;
    MathValue::FunctionType getFunctionType() const override { return functionType; }

private:
    // Not owned, and shared by clones; the vector must outlive every evaluation of the probe and
    // its clones.
    std::vector<std::string>* m_log;
    // The pointer is stored, not the text, so the string must outlive the probe.
    const char* m_name;
    T m_value;
};

// Host values addressed by access id.
class TestAccessor : public VariableAccessor {
public:
    Reflection::Function::FunctionRegistrar* getFunctionRegistrar() const override { return registrar; }
    // Null stands for an accessor with no registered functions.
    Reflection::Function::FunctionRegistrar* registrar = nullptr;
    // Indexed by IntVariable ids, so only ids 0 to 3 have a slot.
    int ints[4] = {0, 0, 0, 0};
    Math::Vec2<float> vec{0.0f, 0.0f};
};

// A variable reading ints[id] of a TestAccessor.
class IntVariable : public VariableMathValue<int> {
public:
    explicit IntVariable(unsigned int id) : m_id(id) {}
    const int& evaluate(int& out, VariableAccessor* accessor) override {
        // A null accessor gives 0 without any read; a non-null one is cast to TestAccessor.
        out = accessor ? static_cast<TestAccessor*>(accessor)->ints[m_id] : 0;
        return out;
    }
    bool isReferenceValue() const override { return true; }
    // Hands out the address of the host slot itself, so a member function works on the host's
    // value; null without an accessor.
    void* getValueReference(VariableAccessor* accessor) override {
        return accessor ? &static_cast<TestAccessor*>(accessor)->ints[m_id] : nullptr;
    }
    // Appends its id without checking whether it is already in the list.
    void getContainingVariables(Container::Vector<unsigned int>& out) const override { out.push_back(m_id); }
    // Only a matching id is renamed; any other id is left as it is.
    void replaceVariableAccessID(unsigned int oldID, unsigned int newID) override {
        if (m_id == oldID) m_id = newID;
    }
    MathValue* clone() const override { return new (getAllocator()) IntVariable(m_id); }
    bool isEqual(const MathValue* other) const override {
        // Equal only when the other node has this class id and reads the same slot.
        return other && other->getClassID() == getClassID() && static_cast<const IntVariable*>(other)->m_id == m_id;
    }
    unsigned int getClassID() const override { return mathValueClassID<IntVariable>(); }
    unsigned int id() const { return m_id; }

private:
    unsigned int m_id;
};

// The host's vector, as a reference value (member functions change it).
class VecVariable : public VariableMathValue<Math::Vec2<float>> {
public:
    const Math::Vec2<float>& evaluate(Math::Vec2<float>& out, VariableAccessor* accessor) override {
        // Without an accessor out keeps its old value, unlike IntVariable, which writes 0.
        if (accessor) out = static_cast<TestAccessor*>(accessor)->vec;
        return out;
    }
    bool isReferenceValue() const override { return true; }
    void* getValueReference(VariableAccessor* accessor) override {
        return accessor ? &static_cast<TestAccessor*>(accessor)->vec : nullptr;
    }
    MathValue* clone() const override { return new (getAllocator()) VecVariable(); }
    // Any two VecVariable nodes are equal, since each reads the one host vector.
    bool isEqual(const MathValue* other) const override { return other && other->getClassID() == getClassID(); }
    unsigned int getClassID() const override { return mathValueClassID<VecVariable>(); }
};

}  // namespace formulatest
