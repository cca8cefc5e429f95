// Operators on datatypes without typed nodes: the datatype object computes.
#include <nura/common/exceptions/exception.h>
#include <nura/common/parser/formula/mathvalue.h>

#include "common/parser/formula/mathvalue_internal.h"

namespace NURA { namespace Common { namespace Parser { namespace Formula {

namespace Detail {

// Both scratch values are created before the operand nodes are taken over; if the second creation
// throws, the first is freed. A throw at any point here leaves left and right owned by the caller.
UntypedOperands::UntypedOperands(const Reflection::Datatype::DatatypeBase* datatype, MathValue* left, MathValue* right,
                                 const SharedPtr<Memory::Allocator>& allocator)
    : m_datatype(datatype),
      m_left(nullptr),
      m_right(nullptr),
      m_leftValue(nullptr),
      m_rightValue(nullptr),
      m_allocator(allocator) {
    if (!datatype) throwNullArgument("datatype");
    if (!left) throwNullArgument("left");
    if (!right) throwNullArgument("right");
    m_leftValue = datatype->createDefaultValue(allocator);
    try {
        m_rightValue = datatype->createDefaultValue(allocator);
    } catch (...) {
        datatype->deleteValue(m_leftValue, allocator);
        throw;
    }
    m_left = left;
    m_right = right;
}

// The operands own both child nodes and both scratch values, and free them with the allocator they
// were created with.
UntypedOperands::~UntypedOperands() {
    delete m_left;
    delete m_right;
    m_datatype->deleteValue(m_leftValue, m_allocator);
    m_datatype->deleteValue(m_rightValue, m_allocator);
}

// Constant only when both operands are constant.
bool UntypedOperands::isConstant() const { return m_left->isConstant() && m_right->isConstant(); }

void UntypedOperands::getContainingVariables(Container::Vector<unsigned int>& out) const {
    m_left->getContainingVariables(out);
    m_right->getContainingVariables(out);
}

void UntypedOperands::replaceVariableAccessID(unsigned int oldID, unsigned int newID) {
    m_left->replaceVariableAccessID(oldID, newID);
    m_right->replaceVariableAccessID(oldID, newID);
}

// Each child is folded in place only if its replacement keeps the same datatype, so the scratch
// values still fit.
void UntypedOperands::mergeChildren() {
    mergeKeepingType(m_left);
    mergeKeepingType(m_right);
}

// Operand order matters: "a + b" and "b + a" are unequal even for commutative operations.
bool UntypedOperands::isEqual(const UntypedOperands& other) const {
    return m_datatype == other.m_datatype && m_left->isEqual(other.m_left) && m_right->isEqual(other.m_right);
}

// The text is left, symbol and right joined without spaces or parentheses; left "x" and right "y"
// give "x", then the symbol, then "y".
BasicString<char> UntypedOperands::convertToString(const char* symbol) const {
    BasicString<char> text = m_left->convertToString();
    text += symbol;
    text += m_right->convertToString();
    return text;
}

// If cloning the right operand throws, the left clone is deleted and left is reset to null before
// rethrowing.
void UntypedOperands::cloneOperands(MathValue*& left, MathValue*& right) const {
    left = m_left->clone();
    try {
        right = m_right->clone();
    } catch (...) {
        delete left;
        left = nullptr;
        throw;
    }
}

}  // namespace Detail

// ---- arithmetic ----

UntypedOperatorMathValue::UntypedOperatorMathValue(const Reflection::Datatype::DatatypeBase* datatype, MathValue* left,
                                                   MathValue* right)
    : m_operands(datatype, left, right, getAllocator()) {}

// The result has the operands' datatype, since the datatype object computes the result in that
// type.
DatatypeID UntypedOperatorMathValue::getDatatypeID() const { return m_operands.datatype()->getDatatypeID(); }
bool UntypedOperatorMathValue::isConstant() const { return m_operands.isConstant(); }
void UntypedOperatorMathValue::getContainingVariables(Container::Vector<unsigned int>& out) const {
    m_operands.getContainingVariables(out);
}
void UntypedOperatorMathValue::replaceVariableAccessID(unsigned int oldID, unsigned int newID) {
    m_operands.replaceVariableAccessID(oldID, newID);
}
// Operand datatypes are read from the child nodes, not from the node's datatype.
DatatypeID UntypedOperatorMathValue::getLeftDatatypeID() const { return m_operands.left()->getDatatypeID(); }
DatatypeID UntypedOperatorMathValue::getRightDatatypeID() const { return m_operands.right()->getDatatypeID(); }

// Folding happens only when both operands are constant and the datatype supports the operation;
// otherwise the children are folded and null is returned. The result goes into a temporary default
// value, evaluated with a null accessor, and is wrapped in a new constant that makes its own value
// from it. The temporary is freed on both the success and the failure path.
MathValue* UntypedOperatorMathValue::merge() {
    if (!isConstant() || !isSupported()) {
        m_operands.mergeChildren();
        return nullptr;
    }
    const Reflection::Datatype::DatatypeBase* datatype = m_operands.datatype();
    void* value = datatype->createDefaultValue(getAllocator());
    try {
        evaluateUntyped(value, nullptr);
        MathValue* folded = new (getAllocator()) UntypedAtomicMathValue(datatype, value);
        datatype->deleteValue(value, getAllocator());
        return folded;
    } catch (...) {
        datatype->deleteValue(value, getAllocator());
        throw;
    }
}

// The operands are evaluated first, so that apply can combine leftValue and rightValue into out
// through the datatype.
void UntypedOperatorMathValue::evaluateUntyped(void* out, VariableAccessor* accessor) {
    m_operands.evaluate(accessor);
    apply(out);
}

// Equal when the class id matches and the datatypes and operands match.
bool UntypedOperatorMathValue::isEqual(const MathValue* other) const {
    if (!other || other->getClassID() != getClassID()) return false;
    return m_operands.isEqual(static_cast<const UntypedOperatorMathValue*>(other)->m_operands);
}

BasicString<char> UntypedOperatorMathValue::convertToString() const { return m_operands.convertToString(getSymbol()); }

// Each operator gets its constructor, clone, class id, apply and support check. For example,
// UntypedAdditionMathValue calls the datatype's add and asks supportsAdd.
#define NURA_FORMULA_UNTYPED_ARITHMETIC_BODY(Name, Op, Supports)                                      \
    Name::Name(const Reflection::Datatype::DatatypeBase* datatype, MathValue* left, MathValue* right) \
        : UntypedOperatorMathValue(datatype, left, right) {}                                          \
    MathValue* Name::clone() const { return cloneOperator<Name>(); }                                  \
    unsigned int Name::getClassID() const { return mathValueClassID<Name>(); }                        \
    void Name::apply(void* out) const {                                                               \
        m_operands.datatype()->Op(out, m_operands.leftValue(), m_operands.rightValue());              \
    }                                                                                                 \
    bool Name::isSupported() const { return m_operands.datatype()->Supports(); }
// Each line binds one operator node to the datatype operation and support query of the same name.
NURA_FORMULA_UNTYPED_ARITHMETIC_BODY(UntypedAdditionMathValue, add, supportsAdd)
NURA_FORMULA_UNTYPED_ARITHMETIC_BODY(UntypedSubstractionMathValue, sub, supportsSub)
NURA_FORMULA_UNTYPED_ARITHMETIC_BODY(UntypedMultiplicationMathValue, mul, supportsMul)
NURA_FORMULA_UNTYPED_ARITHMETIC_BODY(UntypedDivisionMathValue, div, supportsDiv)
#undef NURA_FORMULA_UNTYPED_ARITHMETIC_BODY

// ---- comparisons ----

UntypedComparisionMathValue::UntypedComparisionMathValue(const Reflection::Datatype::DatatypeBase* datatype,
                                                         MathValue* left, MathValue* right)
    : m_operands(datatype, left, right, getAllocator()) {}

// The datatype writes into a local bool, which is then copied into out.
const bool& UntypedComparisionMathValue::evaluate(bool& out, VariableAccessor* accessor) {
    m_operands.evaluate(accessor);
    bool result = false;
    apply(&result);
    out = result;
    return out;
}

bool UntypedComparisionMathValue::isConstant() const { return m_operands.isConstant(); }
void UntypedComparisionMathValue::getContainingVariables(Container::Vector<unsigned int>& out) const {
    m_operands.getContainingVariables(out);
}
void UntypedComparisionMathValue::replaceVariableAccessID(unsigned int oldID, unsigned int newID) {
    m_operands.replaceVariableAccessID(oldID, newID);
}
DatatypeID UntypedComparisionMathValue::getLeftDatatypeID() const { return m_operands.left()->getDatatypeID(); }
DatatypeID UntypedComparisionMathValue::getRightDatatypeID() const { return m_operands.right()->getDatatypeID(); }

// A constant comparison folds into an AtomicMathValue<bool>, evaluated with a null accessor; this
// path has no support check. Otherwise, the children are folded and null is returned.
MathValue* UntypedComparisionMathValue::merge() {
    if (!isConstant()) {
        m_operands.mergeChildren();
        return nullptr;
    }
    bool value = false;
    evaluate(value, nullptr);
    return new (getAllocator()) AtomicMathValue<bool>(value);
}

bool UntypedComparisionMathValue::isEqual(const MathValue* other) const {
    if (!other || other->getClassID() != getClassID()) return false;
    return m_operands.isEqual(static_cast<const UntypedComparisionMathValue*>(other)->m_operands);
}

BasicString<char> UntypedComparisionMathValue::convertToString() const {
    return m_operands.convertToString(getSymbol());
}

// Like the arithmetic macro, but each node also reports its operation code and writes a bool
// result.
#define NURA_FORMULA_UNTYPED_COMPARISON_BODY(Name, Code, Op)                                          \
    Name::Name(const Reflection::Datatype::DatatypeBase* datatype, MathValue* left, MathValue* right) \
        : UntypedComparisionMathValue(datatype, left, right) {}                                       \
    MathValue::Operation Name::getOperationType() const { return ExpressionBase::Code; }              \
    MathValue* Name::clone() const { return cloneOperator<Name>(); }                                  \
    unsigned int Name::getClassID() const { return mathValueClassID<Name>(); }                        \
    void Name::apply(bool* out) const {                                                               \
        m_operands.datatype()->Op(out, m_operands.leftValue(), m_operands.rightValue());              \
    }
// For example, UntypedSmallerMathValue reports Smaller and calls the datatype's smaller on the two
// scratch values.
NURA_FORMULA_UNTYPED_COMPARISON_BODY(UntypedSmallerMathValue, Smaller, smaller)
NURA_FORMULA_UNTYPED_COMPARISON_BODY(UntypedSmallerEqualMathValue, SmallerEqual, smallerEqual)
NURA_FORMULA_UNTYPED_COMPARISON_BODY(UntypedEqualMathValue, Equal, equal)
NURA_FORMULA_UNTYPED_COMPARISON_BODY(UntypedGreaterEqualMathValue, GreaterEqual, greaterEqual)
NURA_FORMULA_UNTYPED_COMPARISON_BODY(UntypedGreaterMathValue, Greater, greater)
NURA_FORMULA_UNTYPED_COMPARISON_BODY(UntypedUnequalMathValue, Unequal, unequal)
#undef NURA_FORMULA_UNTYPED_COMPARISON_BODY

}}}}  // namespace NURA::Common::Parser::Formula
