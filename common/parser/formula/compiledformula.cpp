// Compilation of formula trees into steps. Each step's function is instantiated
// for its operator, its operand types and the kind of each operand, so reading a
// constant or a host address is inlined into the operator, a typed node is asked
// directly, and only operands that are operators themselves cost a call.
#include <nura/common/library.h>
#include <nura/common/parser/formula/compiledformula.h>
#include <nura/common/parser/formula/expressionvariables.h>

#include <new>
#include <type_traits>

namespace NURA { namespace Common { namespace Parser { namespace Formula {

using Detail::CompiledOperand;
using Detail::CompiledStep;

namespace {

// Node: a typed node the steps do not know (such as a variable of an object that
// the accessor names), asked for its value in place.
enum Kind : unsigned int { Constant, Address, Step, Node };

template <typename T>
T constantOf(const CompiledOperand& o) {
    if constexpr (std::is_same<T, bool>::value)
        return o.b;
    else if constexpr (std::is_same<T, int>::value)
        return o.i;
    else if constexpr (std::is_same<T, unsigned int>::value)
        return o.u;
    else if constexpr (std::is_same<T, long long>::value)
        return o.ll;
    else
        return o.f;
}

template <typename T>
void setConstant(CompiledOperand& o, T value) {
    if constexpr (std::is_same<T, bool>::value)
        o.b = value;
    else if constexpr (std::is_same<T, int>::value)
        o.i = value;
    else if constexpr (std::is_same<T, unsigned int>::value)
        o.u = value;
    else if constexpr (std::is_same<T, long long>::value)
        o.ll = value;
    else
        o.f = value;
}

template <typename T, Kind K>
inline T read(const CompiledOperand& o, VariableAccessor* accessor) {
    if constexpr (K == Constant)
        return constantOf<T>(o);
    else if constexpr (K == Address)
        return *static_cast<const T*>(o.address);
    else if constexpr (K == Node) {
        T out{};
        return static_cast<TypedMathValue<T>*>(o.node)->evaluate(out, accessor);
    } else
        return o.step->run<T>(accessor);
}

template <typename F>
CompiledStep::Function erase(F* function) {
    return reinterpret_cast<CompiledStep::Function>(function);
}

// The operators, with the tree's arithmetic and comparison rules.
#define NURA_FORMULA_STEP_OPERATOR(Name, Result, Expression) \
    struct Name {                                            \
        template <typename L>                                \
        static Result apply(L left, L right) {               \
            return (Expression);                             \
        }                                                    \
    };
NURA_FORMULA_STEP_OPERATOR(Add, L, Detail::Arithmetic<L>::add(left, right))
NURA_FORMULA_STEP_OPERATOR(Sub, L, Detail::Arithmetic<L>::sub(left, right))
NURA_FORMULA_STEP_OPERATOR(Mul, L, Detail::Arithmetic<L>::mul(left, right))
NURA_FORMULA_STEP_OPERATOR(Div, L, Detail::Arithmetic<L>::div(left, right))
NURA_FORMULA_STEP_OPERATOR(Smaller, bool, right > left)
NURA_FORMULA_STEP_OPERATOR(SmallerEqual, bool, right >= left)
NURA_FORMULA_STEP_OPERATOR(Equal, bool, left == right)
NURA_FORMULA_STEP_OPERATOR(GreaterEqual, bool, left >= right)
NURA_FORMULA_STEP_OPERATOR(Greater, bool, left > right)
NURA_FORMULA_STEP_OPERATOR(Unequal, bool, left != right)
#undef NURA_FORMULA_STEP_OPERATOR

// The step functions. The left operand is read before the right one.
template <typename Op, typename R, typename L, typename Rt, Kind KL, Kind KR>
R binary(const CompiledStep& s, VariableAccessor* accessor) {
    const L left = read<L, KL>(s.left, accessor);
    const L right = static_cast<L>(read<Rt, KR>(s.right, accessor));
    return Op::template apply<L>(left, right);
}

// `Skip`: the right operand cannot be observed, so it is read only when it decides.
template <bool IsAnd, bool Skip, Kind KL, Kind KR>
bool logical(const CompiledStep& s, VariableAccessor* accessor) {
    const bool left = read<bool, KL>(s.left, accessor);
    if constexpr (Skip) {
        if (left != IsAnd) return left;
    }
    const bool right = read<bool, KR>(s.right, accessor);
    return IsAnd ? (left && right) : (left || right);
}

template <Kind K>
bool negate(const CompiledStep& s, VariableAccessor* accessor) {
    return !read<bool, K>(s.left, accessor);
}

template <typename T, Kind K>
T load(const CompiledStep& s, VariableAccessor* accessor) {
    return read<T, K>(s.left, accessor);
}

// Untyped nodes the steps do not know evaluate themselves; as inside the tree,
// their output starts value-initialised.
template <typename T>
T untypedNode(const CompiledStep& s, VariableAccessor* accessor) {
    T out{};
    s.left.node->evaluateUntyped(&out, accessor);
    return out;
}

// Picks the instantiation of a step function for run-time operand kinds.
template <typename Op, typename R, typename L, typename Rt>
struct BinaryFunctions {
    template <Kind KL, Kind KR>
    static CompiledStep::Function at() {
        return erase(&binary<Op, R, L, Rt, KL, KR>);
    }
};
template <bool IsAnd, bool Skip>
struct LogicalFunctions {
    template <Kind KL, Kind KR>
    static CompiledStep::Function at() {
        return erase(&logical<IsAnd, Skip, KL, KR>);
    }
};

template <typename Table, Kind KL>
CompiledStep::Function pickRight(Kind right) {
    switch (right) {
    case Constant: return Table::template at<KL, Constant>();
    case Address: return Table::template at<KL, Address>();
    case Node: return Table::template at<KL, Node>();
    default: return Table::template at<KL, Step>();
    }
}
template <typename Table>
CompiledStep::Function pick(Kind left, Kind right) {
    switch (left) {
    case Constant: return pickRight<Table, Constant>(right);
    case Address: return pickRight<Table, Address>(right);
    case Node: return pickRight<Table, Node>(right);
    default: return pickRight<Table, Step>(right);
    }
}

template <typename T>
CompiledStep::Function pickLoad(Kind kind) {
    switch (kind) {
    case Constant: return erase(&load<T, Constant>);
    case Address: return erase(&load<T, Address>);
    case Node: return erase(&load<T, Node>);
    default: return erase(&load<T, Step>);
    }
}

CompiledStep::Function pickNegate(Kind kind) {
    switch (kind) {
    case Constant: return erase(&negate<Constant>);
    case Address: return erase(&negate<Address>);
    case Node: return erase(&negate<Node>);
    default: return erase(&negate<Step>);
    }
}

template <typename C>
bool isA(const MathValue* node) {
    return node->getClassID() == mathValueClassID<C>();
}

}  // namespace

// Walks a tree and fills steps. Run once without steps to count them, then over
// an array of that many.
class CompiledFormula::Compiler {
public:
    explicit Compiler(CompiledStep* steps) : m_steps(steps) {}

    unsigned int stepCount() const { return m_used; }

    // The root step of `tree` (of native type T); `isNode`: the step only asks
    // the tree.
    template <typename T>
    CompiledStep* root(MathValue* tree, bool& isNode) {
        CompiledOperand operand{};
        const unsigned int opaqueBefore = m_opaque;
        const Kind kind = compileOperand<T>(tree, operand);
        isNode = kind == Node || (kind == Step && m_used == 1 && m_opaque == opaqueBefore + 1);
        if (kind == Step) return m_steps ? const_cast<CompiledStep*>(operand.step) : nullptr;
        CompiledStep& step = newStep();
        step.left = operand;
        step.function = pickLoad<T>(kind);
        return &step;
    }

private:
    CompiledStep& newStep() {
        if (!m_steps) {
            ++m_used;
            return m_scratch;
        }
        return *new (&m_steps[m_used++]) CompiledStep{};
    }

    template <typename T>
    Kind compileOperand(MathValue* node, CompiledOperand& out) {
        if (isA<AtomicMathValue<T>>(node)) {
            setConstant<T>(out, static_cast<AtomicMathValue<T>*>(node)->getValue());
            return Constant;
        }
        if (isA<AddressMathValue<T>>(node)) {
            out.address = static_cast<AddressMathValue<T>*>(node)->getAddress();
            return Address;
        }
        // An operator's step is taken once its operands have theirs: a typed node
        // needs none, and the count of steps must be the same in both passes.
        CompiledStep compiled{};
        if (compileOperator<T>(node, compiled)) {
            CompiledStep& step = newStep();
            step = compiled;
            out.step = &step;
            return Step;
        }
        ++m_opaque;
        // A typed node is asked in place; the cast is checked because a node made
        // by the host may report a native datatype without being typed.
        if (TypedMathValue<T>* typed = dynamic_cast<TypedMathValue<T>*>(node)) {
            out.node = typed;
            return Node;
        }
        CompiledStep& step = newStep();
        step.left.node = node;
        step.function = erase(&untypedNode<T>);
        out.step = &step;
        return Step;
    }

    template <template <typename, typename> class Node, typename Op, typename R, typename L, typename Rt>
    bool binaryNode(MathValue* node, CompiledStep& step) {
        if (!isA<Node<L, Rt>>(node)) return false;
        Node<L, Rt>* typed = static_cast<Node<L, Rt>*>(node);
        const Kind left = compileOperand<L>(typed->getLeft(), step.left);
        const Kind right = compileOperand<Rt>(typed->getRight(), step.right);
        step.function = pick<BinaryFunctions<Op, R, L, Rt>>(left, right);
        return true;
    }

    template <typename L, typename Rt>
    bool arithmeticNode(MathValue* node, CompiledStep& step) {
        return binaryNode<AdditionMathValue, Add, L, L, Rt>(node, step) ||
               binaryNode<SubstractionMathValue, Sub, L, L, Rt>(node, step) ||
               binaryNode<MultiplicationMathValue, Mul, L, L, Rt>(node, step) ||
               binaryNode<DivisionMathValue, Div, L, L, Rt>(node, step);
    }

    template <typename L, typename Rt>
    bool comparisonNode(MathValue* node, CompiledStep& step) {
        return binaryNode<SmallerMathValue, Smaller, bool, L, Rt>(node, step) ||
               binaryNode<SmallerEqualMathValue, SmallerEqual, bool, L, Rt>(node, step) ||
               binaryNode<EqualMathValue, Equal, bool, L, Rt>(node, step) ||
               binaryNode<GreaterEqualMathValue, GreaterEqual, bool, L, Rt>(node, step) ||
               binaryNode<GreaterMathValue, Greater, bool, L, Rt>(node, step) ||
               binaryNode<UnequalMathValue, Unequal, bool, L, Rt>(node, step);
    }

    template <bool IsAnd>
    void logicalNode(OperatorMathValue<bool, bool, bool>* node, CompiledStep& step) {
        const Kind left = compileOperand<bool>(node->getLeft(), step.left);
        const unsigned int opaqueBefore = m_opaque;
        const Kind right = compileOperand<bool>(node->getRight(), step.right);
        step.function = m_opaque == opaqueBefore ? pick<LogicalFunctions<IsAnd, true>>(left, right)
                                                 : pick<LogicalFunctions<IsAnd, false>>(left, right);
    }

    // Fills `step` for a typed operator with a value of type T; false for any
    // other node.
    template <typename T>
    bool compileOperator(MathValue* node, CompiledStep& step) {
        if constexpr (std::is_same<T, bool>::value) {
            if (isA<AndMathValue>(node)) {
                logicalNode<true>(static_cast<AndMathValue*>(node), step);
                return true;
            }
            if (isA<OrMathValue>(node)) {
                logicalNode<false>(static_cast<OrMathValue*>(node), step);
                return true;
            }
            if (isA<NegatedMathValue>(node)) {
                step.function =
                    pickNegate(compileOperand<bool>(static_cast<NegatedMathValue*>(node)->getOperand(), step.left));
                return true;
            }
            return comparisonNode<int, int>(node, step) || comparisonNode<float, float>(node, step) ||
                   comparisonNode<unsigned int, unsigned int>(node, step) ||
                   comparisonNode<long long, long long>(node, step) || comparisonNode<int, unsigned int>(node, step) ||
                   comparisonNode<unsigned int, int>(node, step) ||
                   binaryNode<EqualMathValue, Equal, bool, bool, bool>(node, step) ||
                   binaryNode<UnequalMathValue, Unequal, bool, bool, bool>(node, step);
        } else if constexpr (std::is_same<T, int>::value) {
            return arithmeticNode<int, int>(node, step) || arithmeticNode<int, unsigned int>(node, step);
        } else if constexpr (std::is_same<T, unsigned int>::value) {
            return arithmeticNode<unsigned int, unsigned int>(node, step) ||
                   arithmeticNode<unsigned int, int>(node, step);
        } else {
            return arithmeticNode<T, T>(node, step);
        }
    }

    CompiledStep* m_steps;
    CompiledStep m_scratch{};
    unsigned int m_used = 0;
    unsigned int m_opaque = 0;  // steps that ask a node
};

CompiledFormula::CompiledFormula(MathValue* tree, const SharedPtr<Memory::Allocator>& allocator) : m_tree(tree) {
    if (!tree) Detail::throwNullArgument("tree");
    m_allocator = allocator ? allocator : tree->getAllocator() ? tree->getAllocator() : Library::getTempAlloc();
    const Reflection::Datatype::DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
    if (!types) return;
    const DatatypeID type = tree->getDatatypeID();
    // Counts the steps, allocates them, and compiles again into them.
    auto build = [&](auto native) {
        using T = decltype(native);
        Compiler counter(nullptr);
        bool isNode = false;
        counter.root<T>(tree, isNode);
        m_stepCount = counter.stepCount();
        m_steps = static_cast<CompiledStep*>(
            Memory::Detail::allocateOwned(m_stepCount * sizeof(CompiledStep), m_allocator.get()));
        Compiler compiler(m_steps);
        m_root = compiler.root<T>(tree, m_rootIsNode);
    };
    if (type == types->getDatatypeIDOf<bool>()) {
        build(bool());
        m_result = Result::Boolean;
    } else if (type == types->getDatatypeIDOf<int>()) {
        build(int());
        m_result = Result::Integer32;
    } else if (type == types->getDatatypeIDOf<unsigned int>()) {
        build(0u);
        m_result = Result::UnsignedInteger32;
    } else if (type == types->getDatatypeIDOf<long long>()) {
        build(0ll);
        m_result = Result::Integer64;
    } else if (type == types->getDatatypeIDOf<float>()) {
        build(0.0f);
        m_result = Result::Float;
    }
}

CompiledFormula::~CompiledFormula() {
    if (m_steps) Memory::Detail::freeOwned(m_steps);
}

void CompiledFormula::evaluateUntyped(void* out, VariableAccessor* accessor) const {
    // A root the steps do not know writes the output itself (and may leave it).
    if (m_result == Result::Tree || m_rootIsNode) {
        m_tree->evaluateUntyped(out, accessor);
        return;
    }
    switch (m_result) {
    case Result::Boolean: *static_cast<bool*>(out) = m_root->run<bool>(accessor); break;
    case Result::Integer32: *static_cast<int*>(out) = m_root->run<int>(accessor); break;
    case Result::UnsignedInteger32: *static_cast<unsigned int*>(out) = m_root->run<unsigned int>(accessor); break;
    case Result::Integer64: *static_cast<long long*>(out) = m_root->run<long long>(accessor); break;
    case Result::Float: *static_cast<float*>(out) = m_root->run<float>(accessor); break;
    case Result::Tree: break;
    }
}

}}}}  // namespace NURA::Common::Parser::Formula
