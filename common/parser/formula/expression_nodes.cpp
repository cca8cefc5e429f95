// The node factories of the formula parser: typed nodes where both operands are
// typed nodes of the native types, untyped nodes (working through the datatype
// object) for every other datatype.
//
// An operand whose datatype is a native one but which is not a typed node of
// that type (a host's extension node may report "Integer32" without being a
// TypedMathValue<int>) cannot be read by a typed operator; such operands get the
// untyped operator, which reads every node through its untyped evaluation.
#include "common/parser/formula/expression_internal.h"

#include <type_traits>

namespace NURA { namespace Common { namespace Parser { namespace Formula { namespace ParseDetail {

namespace {

using Alloc = SharedPtr<Memory::Allocator>;

template <typename T>
MathValue* atomic(const void* value, const Alloc& allocator) {
    return new (allocator) AtomicMathValue<T>(*static_cast<const T*>(value));
}

// A comparison whose right operand is a constant of the same type (the usual
// shape of a breakpoint test, "hp < 10"): it reads the constant directly instead
// of evaluating it, one virtual call less per test. It stays a node of its
// comparison class (same class id, clones to the plain node), so nothing that
// inspects trees can tell the difference.
template <template <typename, typename> class Node, typename T>
class ConstantRight final : public Node<T, T> {
public:
    ConstantRight(TypedMathValue<T>* left, AtomicMathValue<T>* right) : Node<T, T>(left, right), m_constant(right) {}
    const bool& evaluate(bool& out, VariableAccessor* accessor) override {
        T left{};
        this->m_left->evaluate(left, accessor);
        out = compare(left, m_constant->getValue());
        return out;
    }
    unsigned int getClassID() const override { return mathValueClassID<Node<T, T>>(); }

private:
    // The comparisons exactly as the plain nodes compute them.
    static bool compare(const T& left, const T& right) {
        if constexpr (std::is_same<Node<T, T>, SmallerMathValue<T, T>>::value)
            return right > left;
        else if constexpr (std::is_same<Node<T, T>, SmallerEqualMathValue<T, T>>::value)
            return right >= left;
        else if constexpr (std::is_same<Node<T, T>, EqualMathValue<T, T>>::value)
            return left == right;
        else if constexpr (std::is_same<Node<T, T>, GreaterEqualMathValue<T, T>>::value)
            return left >= right;
        else if constexpr (std::is_same<Node<T, T>, GreaterMathValue<T, T>>::value)
            return left > right;
        else
            return left != right;
    }
    // Owned by the node as its right operand; a merge of the node never replaces it.
    const AtomicMathValue<T>* m_constant;
};

template <template <typename, typename> class Node, typename L, typename R>
constexpr bool isComparison() {
    return std::is_same<Node<L, R>, SmallerMathValue<L, R>>::value ||
           std::is_same<Node<L, R>, SmallerEqualMathValue<L, R>>::value ||
           std::is_same<Node<L, R>, EqualMathValue<L, R>>::value ||
           std::is_same<Node<L, R>, GreaterEqualMathValue<L, R>>::value ||
           std::is_same<Node<L, R>, GreaterMathValue<L, R>>::value ||
           std::is_same<Node<L, R>, UnequalMathValue<L, R>>::value;
}

// Builds Node<L, R> when both operands are typed nodes of L and R; null
// otherwise (the operands then stay with the caller).
template <template <typename, typename> class Node, typename L, typename R>
MathValue* typedNode(OwnedNode& left, OwnedNode& right, const Alloc& allocator) {
    TypedMathValue<L>* l = dynamic_cast<TypedMathValue<L>*>(left.get());
    TypedMathValue<R>* r = dynamic_cast<TypedMathValue<R>*>(right.get());
    if (!l || !r) return nullptr;
    MathValue* node = nullptr;
    if constexpr (std::is_same<L, R>::value && isComparison<Node, L, R>()) {
        AtomicMathValue<L>* constant = dynamic_cast<AtomicMathValue<L>*>(r);
        if (constant && !l->isConstant()) node = new (allocator) ConstantRight<Node, L>(l, constant);
    }
    if (!node) node = new (allocator) Node<L, R>(l, r);
    left.release();
    right.release();
    return node;
}

// Arithmetic and comparisons over the native operand types L and R.
template <typename L, typename R>
MathValue* typedOperator(unsigned int code, OwnedNode& left, OwnedNode& right, const Alloc& allocator) {
    switch (code) {
    case Expression::Addition: return typedNode<AdditionMathValue, L, R>(left, right, allocator);
    case Expression::Substraction: return typedNode<SubstractionMathValue, L, R>(left, right, allocator);
    case Expression::Multiplication: return typedNode<MultiplicationMathValue, L, R>(left, right, allocator);
    case Expression::Division: return typedNode<DivisionMathValue, L, R>(left, right, allocator);
    case Expression::Smaller: return typedNode<SmallerMathValue, L, R>(left, right, allocator);
    case Expression::SmallerEqual: return typedNode<SmallerEqualMathValue, L, R>(left, right, allocator);
    case Expression::Equal: return typedNode<EqualMathValue, L, R>(left, right, allocator);
    case Expression::GreaterEqual: return typedNode<GreaterEqualMathValue, L, R>(left, right, allocator);
    case Expression::Greater: return typedNode<GreaterMathValue, L, R>(left, right, allocator);
    case Expression::Unequal: return typedNode<UnequalMathValue, L, R>(left, right, allocator);
    default: return nullptr;
    }
}

template <typename Node>
MathValue* untypedNode(const DatatypeBase& type, OwnedNode& left, OwnedNode& right, const Alloc& allocator) {
    MathValue* node = new (allocator) Node(&type, left.get(), right.get());
    left.release();
    right.release();
    return node;
}

MathValue* untypedOperator(unsigned int code, const DatatypeBase& type, OwnedNode& left, OwnedNode& right,
                           const Alloc& allocator) {
    switch (code) {
    case Expression::Addition: return untypedNode<UntypedAdditionMathValue>(type, left, right, allocator);
    case Expression::Substraction: return untypedNode<UntypedSubstractionMathValue>(type, left, right, allocator);
    case Expression::Multiplication: return untypedNode<UntypedMultiplicationMathValue>(type, left, right, allocator);
    case Expression::Division: return untypedNode<UntypedDivisionMathValue>(type, left, right, allocator);
    case Expression::Smaller: return untypedNode<UntypedSmallerMathValue>(type, left, right, allocator);
    case Expression::SmallerEqual: return untypedNode<UntypedSmallerEqualMathValue>(type, left, right, allocator);
    case Expression::Equal: return untypedNode<UntypedEqualMathValue>(type, left, right, allocator);
    case Expression::GreaterEqual: return untypedNode<UntypedGreaterEqualMathValue>(type, left, right, allocator);
    case Expression::Greater: return untypedNode<UntypedGreaterMathValue>(type, left, right, allocator);
    case Expression::Unequal: return untypedNode<UntypedUnequalMathValue>(type, left, right, allocator);
    default: return nullptr;
    }
}

// A Boolean operand as a typed node: itself, or (operand == true) through the
// Boolean datatype object when it is some other node reporting "Boolean".
TypedMathValue<bool>* asBoolean(OwnedNode& operand, const DatatypeBase& booleanType, const Alloc& allocator) {
    if (TypedMathValue<bool>* typed = dynamic_cast<TypedMathValue<bool>*>(operand.get())) {
        operand.release();
        return typed;
    }
    OwnedNode truth(new (allocator) AtomicMathValue<bool>(true));
    TypedMathValue<bool>* node = new (allocator) UntypedEqualMathValue(&booleanType, operand.get(), truth.get());
    operand.release();
    truth.release();
    return node;
}

}  // namespace

MathValue* makeConstant(const NativeIDs& ids, const DatatypeBase& type, const void* value, const Alloc& allocator) {
    const DatatypeID id = type.getDatatypeID();
    if (id == ids.boolean) return atomic<bool>(value, allocator);
    if (id == ids.int32) return atomic<int>(value, allocator);
    if (id == ids.uint32) return atomic<unsigned int>(value, allocator);
    if (id == ids.int64) return atomic<long long>(value, allocator);
    if (id == ids.float32) return atomic<float>(value, allocator);
    return new (allocator) UntypedAtomicMathValue(&type, value);
}

MathValue* makeNot(const NativeIDs&, const DatatypeBase& booleanType, OwnedNode& operand, const Alloc& allocator) {
    OwnedNode typed(asBoolean(operand, booleanType, allocator));
    MathValue* node = new (allocator) NegatedMathValue(static_cast<TypedMathValue<bool>*>(typed.get()));
    typed.release();
    return node;
}

MathValue* makeBinary(const NativeIDs& ids, unsigned int code, const DatatypeBase& type, OwnedNode& left,
                      OwnedNode& right, const Alloc& allocator) {
    if (code == Expression::And || code == Expression::Or) {
        OwnedNode l(asBoolean(left, type, allocator));
        OwnedNode r(asBoolean(right, type, allocator));
        TypedMathValue<bool>* lb = static_cast<TypedMathValue<bool>*>(l.get());
        TypedMathValue<bool>* rb = static_cast<TypedMathValue<bool>*>(r.get());
        MathValue* node = code == Expression::And ? static_cast<MathValue*>(new (allocator) AndMathValue(lb, rb))
                                                  : static_cast<MathValue*>(new (allocator) OrMathValue(lb, rb));
        l.release();
        r.release();
        return node;
    }
    const DatatypeID leftType = left->getDatatypeID();
    const DatatypeID rightType = right->getDatatypeID();
    MathValue* node = nullptr;
    if (leftType == ids.int32 && rightType == ids.int32)
        node = typedOperator<int, int>(code, left, right, allocator);
    else if (leftType == ids.uint32 && rightType == ids.uint32)
        node = typedOperator<unsigned int, unsigned int>(code, left, right, allocator);
    else if (leftType == ids.int32 && rightType == ids.uint32)
        node = typedOperator<int, unsigned int>(code, left, right, allocator);
    else if (leftType == ids.uint32 && rightType == ids.int32)
        node = typedOperator<unsigned int, int>(code, left, right, allocator);
    else if (leftType == ids.int64 && rightType == ids.int64)
        node = typedOperator<long long, long long>(code, left, right, allocator);
    else if (leftType == ids.float32 && rightType == ids.float32)
        node = typedOperator<float, float>(code, left, right, allocator);
    else if (leftType == ids.boolean && rightType == ids.boolean) {
        if (code == Expression::Equal)
            node = typedNode<EqualMathValue, bool, bool>(left, right, allocator);
        else if (code == Expression::Unequal)
            node = typedNode<UnequalMathValue, bool, bool>(left, right, allocator);
    }
    return node ? node : untypedOperator(code, type, left, right, allocator);
}

namespace {

// The call nodes take their arguments as plain pointers; the holders keep them
// until the node exists.
Container::Vector<MathValue*> lend(const OwnedNodes& arguments) {
    Container::Vector<MathValue*> list;
    list.reserve(arguments.size());
    for (const OwnedNode& argument : arguments) list.push_back(argument.get());
    return list;
}

// The call node owns the argument trees now.
void handOver(OwnedNodes& arguments) {
    for (OwnedNode& argument : arguments) argument.release();
    arguments.clear();
}

}  // namespace

MathValue* makeFunctionCall(const NativeIDs& ids, FunctionID id, DatatypeID returnType, OwnedNodes& arguments,
                            const Alloc& allocator) {
    const Container::Vector<MathValue*> list = lend(arguments);
    MathValue* node;
    if (returnType == ids.boolean)
        node = new (allocator) FunctionMathValue<bool>(id, list);
    else if (returnType == ids.int32)
        node = new (allocator) FunctionMathValue<int>(id, list);
    else if (returnType == ids.int64)
        node = new (allocator) FunctionMathValue<long long>(id, list);
    else if (returnType == ids.uint32)
        node = new (allocator) FunctionMathValue<unsigned int>(id, list);
    else if (returnType == ids.float32)
        node = new (allocator) FunctionMathValue<float>(id, list);
    else if (returnType == ids.string)
        node = new (allocator) FunctionMathValue<BasicString<char>>(id, list);
    else
        node = new (allocator) UntypedFunctionMathValue(id, returnType, list);
    handOver(arguments);
    return node;
}

MathValue* makeMemberCall(const NativeIDs& ids, const DatatypeBase& objectType, FunctionID id, DatatypeID returnType,
                          OwnedNode& object, OwnedNodes& arguments, const Alloc& allocator) {
    const Container::Vector<MathValue*> list = lend(arguments);
    MathValue* o = object.get();
    MathValue* node;
    if (returnType == ids.boolean)
        node = new (allocator) DatatypeFunctionMathValue<bool>(o, id, list, &objectType);
    else if (returnType == ids.uint32)
        node = new (allocator) DatatypeFunctionMathValue<unsigned int>(o, id, list, &objectType);
    else if (returnType == ids.int32)
        node = new (allocator) DatatypeFunctionMathValue<int>(o, id, list, &objectType);
    else if (returnType == ids.int64)
        node = new (allocator) DatatypeFunctionMathValue<long long>(o, id, list, &objectType);
    else if (returnType == ids.float32)
        node = new (allocator) DatatypeFunctionMathValue<float>(o, id, list, &objectType);
    else
        node = new (allocator) UntypedDatatypeFunctionMathValue(o, id, returnType, list, &objectType);
    object.release();
    handOver(arguments);
    return node;
}

}}}}}  // namespace NURA::Common::Parser::Formula::ParseDetail
