// Compiled formulas: random trees over every typed operator, operand kind and
// type mix give the same values as the trees themselves; nodes the steps do not
// know are asked exactly as often, and in the same order, as the tree asks them.
#include "tree_support.h"

#include <nura/common/exceptions/exception.h>
#include <nura/common/parser/formula/compiledformula.h>
#include <nura/common/parser/formula/expressionvariables.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

namespace formulatest { namespace {

// The host values the random trees read: one slot per native type and index.
struct Slots {
    // Three slots per native type, so a leaf picks its host value by index 0 to 2; shuffleSlots
    // refills all fifteen before each round.
    bool b[3];
    int i[3];
    unsigned int u[3];
    long long ll[3];
    float f[3];
    // Maps a type to its slot array at compile time; every type other than bool, int, unsigned int
    // and long long falls through to the float array.
    template <typename T>
    T* of() {
        if constexpr (std::is_same<T, bool>::value)
            return b;
        else if constexpr (std::is_same<T, int>::value)
            return i;
        else if constexpr (std::is_same<T, unsigned int>::value)
            return u;
        else if constexpr (std::is_same<T, long long>::value)
            return ll;
        else
            return f;
    }
};

// A variable the compiled form cannot read by itself (it is no AddressMathValue):
// it logs its evaluations.
template <typename T>
class LoggedVariable : public VariableMathValue<T> {
public:
    LoggedVariable(const T* address, std::vector<std::string>* log, std::string name)
        : m_address(address),
          m_log(log),
          m_name(std::move(name)) {}
    // Appends its name to the shared log before copying the host value, so the log records how
    // many times and in what order this node was asked.
    const T& evaluate(T& out, VariableAccessor*) override {
        m_log->push_back(m_name);
        out = *m_address;
        return out;
    }
    // A clone keeps the same host address, log vector and name, so it logs exactly like its
    // source.
    MathValue* clone() const override { return new (this->getAllocator()) LoggedVariable(m_address, m_log, m_name); }
    // Equality is identity only: two loggers over the same slot never count as equal.
    bool isEqual(const MathValue* other) const override { return other == this; }
    unsigned int getClassID() const override { return mathValueClassID<LoggedVariable<T>>(); }

private:
    const T* m_address;
    std::vector<std::string>* m_log;
    std::string m_name;
};

class CompiledFormulaTest : public TreeTest {
protected:
    // Each call consumes a varying number of draws from the one seeded generator, so the random
    // stream, and with it every later tree, depends on the order of calls.
    template <typename T>
    T pickValue() {
        // For unsigned int, T(-1) is the maximum and lowest() is 0; for bool this table is built
        // but never read, since bool returns earlier.
        static const T edges[] = {
            T(0), T(1), T(-1), T(7), std::numeric_limits<T>::max(), std::numeric_limits<T>::lowest()};
        if constexpr (std::is_same<T, bool>::value) return random() % 2 == 0;
        if constexpr (std::is_same<T, float>::value) {
            // One float in eight is a quiet NaN; half of the rest are multiples of one eighth,
            // e.g. (37 - 100) / 8 gives -7.875, within -12.5 to 12.375.
            if (random() % 8 == 0) return std::numeric_limits<float>::quiet_NaN();
            if (random() % 2) return static_cast<float>(static_cast<int>(random() % 200) - 100) / 8.0f;
        }
        // Two times in three a small integer from -10 to 10, otherwise one of the six edges; for
        // unsigned int a negative value wraps, e.g. -3 becomes 4294967293 with a 32-bit unsigned
        // int.
        return random() % 3 ? static_cast<T>(static_cast<int>(random() % 21) - 10) : edges[random() % 6];
    }

    template <typename T>
    TypedMathValue<T>* leaf() {
        // The slot is drawn before the kind, even for a constant that ignores it, which keeps the
        // draw sequence the same for all three kinds.
        const unsigned int slot = random() % 3;
        switch (random() % 3) {
        case 0: return constant(pickValue<T>());
        // A node that reads the slot's address directly, which the compiled form can read by
        // itself.
        case 1: return new (alloc) AddressMathValue<T>(&slots.of<T>()[slot], BasicString<char>("v"));
        default:
            // Loggers over the same type and slot share one name, so the log compares which host
            // values were asked, not which node asked.
            return new (alloc)
                LoggedVariable<T>(&slots.of<T>()[slot], &log, std::string(typeid(T).name()) + std::to_string(slot));
        }
    }

    template <template <typename, typename> class Node, typename L, typename Rt>
    MathValue* binary(int depth) {
        // The left subtree is built in its own statement because the order in which constructor
        // arguments are evaluated is unspecified; this fixes the order of random draws, and with
        // it the trees.
        TypedMathValue<L>* left = tree<L>(depth - 1);
        return new (alloc) Node<L, Rt>(left, tree<Rt>(depth - 1));
    }

    template <typename L, typename Rt>
    TypedMathValue<bool>* comparison(int depth) {
        switch (random() % 6) {
        // Each cast relies on the comparison node being a TypedMathValue<bool>; the six operators
        // are drawn with equal odds.
        case 0: return static_cast<TypedMathValue<bool>*>(binary<SmallerMathValue, L, Rt>(depth));
        case 1: return static_cast<TypedMathValue<bool>*>(binary<SmallerEqualMathValue, L, Rt>(depth));
        case 2: return static_cast<TypedMathValue<bool>*>(binary<EqualMathValue, L, Rt>(depth));
        case 3: return static_cast<TypedMathValue<bool>*>(binary<GreaterEqualMathValue, L, Rt>(depth));
        case 4: return static_cast<TypedMathValue<bool>*>(binary<GreaterMathValue, L, Rt>(depth));
        default: return static_cast<TypedMathValue<bool>*>(binary<UnequalMathValue, L, Rt>(depth));
        }
    }

    template <typename L, typename Rt>
    TypedMathValue<L>* arithmetic(int depth) {
        switch (random() % 4) {
        // The arithmetic node is typed by its left operand L, whatever type the right operand Rt
        // has.
        case 0: return static_cast<TypedMathValue<L>*>(binary<AdditionMathValue, L, Rt>(depth));
        case 1: return static_cast<TypedMathValue<L>*>(binary<SubstractionMathValue, L, Rt>(depth));
        case 2: return static_cast<TypedMathValue<L>*>(binary<MultiplicationMathValue, L, Rt>(depth));
        default: return static_cast<TypedMathValue<L>*>(binary<DivisionMathValue, L, Rt>(depth));
        }
    }

    // A random tree of type T, at most `depth` levels deep.
    template <typename T>
    TypedMathValue<T>* tree(int depth) {
        // A leaf at depth zero, and otherwise one time in four, so most trees stop short of the
        // full depth.
        if (depth <= 0 || random() % 4 == 0) return leaf<T>();
        if constexpr (std::is_same<T, bool>::value) {
            // Case 10 builds "and" again, so "and" is drawn at 2 in 11 against 1 in 11 for each
            // other case.
            switch (random() % 11) {
            case 0: return new (alloc) AndMathValue(tree<bool>(depth - 1), tree<bool>(depth - 1));
            case 1: return new (alloc) OrMathValue(tree<bool>(depth - 1), tree<bool>(depth - 1));
            case 2: return new (alloc) NegatedMathValue(tree<bool>(depth - 1));
            // Comparisons get the current depth, not depth - 1, because binary lowers it for both
            // operands.
            case 3: return comparison<int, int>(depth);
            case 4: return comparison<unsigned int, unsigned int>(depth);
            case 5: return comparison<int, unsigned int>(depth);
            case 6: return comparison<unsigned int, int>(depth);
            case 7: return comparison<long long, long long>(depth);
            case 8: return comparison<float, float>(depth);
            case 9: return static_cast<TypedMathValue<bool>*>(binary<EqualMathValue, bool, bool>(depth));
            default: return new (alloc) AndMathValue(tree<bool>(depth - 1), tree<bool>(depth - 1));
            }
        } else if constexpr (std::is_same<T, int>::value) {
            // Signed and unsigned ints are mixed in both directions; long long and float only
            // combine with their own type.
            return random() % 2 ? arithmetic<int, int>(depth) : arithmetic<int, unsigned int>(depth);
        } else if constexpr (std::is_same<T, unsigned int>::value) {
            return random() % 2 ? arithmetic<unsigned int, unsigned int>(depth) : arithmetic<unsigned int, int>(depth);
        } else {
            return arithmetic<T, T>(depth);
        }
    }

    // Both evaluations read the slots when they run, so refreshing them between rounds tests one
    // compiled form against many host values.
    void shuffleSlots() {
        for (int k = 0; k < 3; ++k) {
            slots.b[k] = pickValue<bool>();
            slots.i[k] = pickValue<int>();
            slots.u[k] = pickValue<unsigned int>();
            slots.ll[k] = pickValue<long long>();
            slots.f[k] = pickValue<float>();
        }
    }

    // Evaluates random trees both ways over changing host values.
    template <typename T>
    void compareRandomTrees(unsigned int trees) {
        for (unsigned int n = 0; n < trees; ++n) {
            // Depth 4 is passed to tree; the root owns the whole tree and deletes it when the
            // iteration ends.
            std::unique_ptr<TypedMathValue<T>> root(tree<T>(4));
            CompiledFormula compiled(root.get());
            // Every random tree must compile into at least one step, so each round exercises the
            // steps rather than a fallback to the tree.
            ASSERT_GT(compiled.getStepCount(), 0u);
            for (int round = 0; round < 8; ++round) {
                shuffleSlots();
                log.clear();
                T expected{};
                // The tree is evaluated first and its log saved, so that the compiled run's log
                // can be compared entry by entry.
                root->evaluate(expected, nullptr);
                const std::vector<std::string> treeLog = log;
                log.clear();
                T actual{};
                compiled.evaluateUntyped(&actual, nullptr);
                SCOPED_TRACE(::testing::Message()
                             << "tree " << n << " round " << round << ": " << root->convertToString().c_str());
                // Bits, so that infinities and signed zeros compare too. Any NaN equals any
                // NaN: its sign and payload follow the order in which the compiler puts the
                // operands of one operation, which the two evaluations need not share.
                bool bothNaN = false;
                if constexpr (std::is_floating_point<T>::value) bothNaN = std::isnan(expected) && std::isnan(actual);
                if (!bothNaN) {
                    EXPECT_EQ(0, std::memcmp(&expected, &actual, sizeof(T)));
                }
                // Equal logs mean the logged nodes were asked equally often and in the same order
                // by both forms.
                EXPECT_EQ(treeLog, log);
                if constexpr (std::is_same<T, bool>::value) {
                    log.clear();
                    // The log is cleared but not compared after test(): only the boolean result is
                    // checked there.
                    EXPECT_EQ(expected, compiled.test(nullptr));
                }
            }
        }
    }

    // The fixed seed makes every run build the same trees; SCOPED_TRACE prints the failing tree's
    // text.
    unsigned int random() { return static_cast<unsigned int>(m_random()); }

    Slots slots{};
    std::vector<std::string> log;

private:
    // One generator is shared by all trees of a fixture instance.
    std::mt19937 m_random{20261209u};
};

TEST_F(CompiledFormulaTest, RandomTreesGiveTheTreesValues) {
    // Bool trees get more runs because their root draws from eleven node kinds, including every
    // comparison; changing any count changes every later tree.
    compareRandomTrees<bool>(400);
    compareRandomTrees<int>(100);
    compareRandomTrees<unsigned int>(100);
    compareRandomTrees<long long>(100);
    compareRandomTrees<float>(100);
}

// "and"/"or" over nodes that may act (calls, host nodes) evaluate both sides,
// left first, as the tree does, whatever the left side gives.
TEST_F(CompiledFormulaTest, LogicalOperatorsStillAskBothSidesThatMayAct) {
    // The left probe reports false, so the result is false, yet the right probe must still appear
    // in the log.
    std::unique_ptr<TypedMathValue<bool>> both(new (alloc) AndMathValue(new (alloc) Probe<bool>(&log, "left", false),
                                                                        new (alloc) Probe<bool>(&log, "right", true)));
    CompiledFormula compiled(both.get());
    EXPECT_FALSE(compiled.test(nullptr));
    EXPECT_EQ((std::vector<std::string>{"left", "right"}), log);

    // A right side made only of constants and host addresses is skipped.
    log.clear();
    // hp < 10 is true here as well, so only the log, not the result, shows that the right side was
    // skipped.
    int hp = 3;
    std::unique_ptr<TypedMathValue<bool>> pure(new (alloc) OrMathValue(
        new (alloc) Probe<bool>(&log, "left", true),
        new (alloc)
            SmallerMathValue<int>(new (alloc) AddressMathValue<int>(&hp, BasicString<char>("hp")), constant(10))));
    CompiledFormula skipping(pure.get());
    EXPECT_TRUE(skipping.test(nullptr));
    EXPECT_EQ((std::vector<std::string>{"left"}), log);
}

// Roots the steps cannot compute keep the tree's own way of writing the output.
TEST_F(CompiledFormulaTest, OtherRootsEvaluateThroughTheTree) {
    Math::Vec2<float> host{1.5f, 2.0f};
    // A Vec2f root: no step type computes it, so the step count is zero.
    std::unique_ptr<MathValue> vec(makeAddressVariable(idOf("Vec2f"), &host, BasicString<char>("v"), alloc));
    ASSERT_TRUE(vec);
    CompiledFormula compiledVec(vec.get());
    EXPECT_EQ(0u, compiledVec.getStepCount());
    Math::Vec2<float> out{0.0f, 0.0f};
    // evaluateUntyped still fills the output through the tree; only x is checked.
    compiledVec.evaluateUntyped(&out, nullptr);
    EXPECT_EQ(1.5f, out.x);
    // test() on a root that is not boolean gives false.
    EXPECT_FALSE(compiledVec.test(nullptr));

    std::unique_ptr<TypedMathValue<int>> variable(new (alloc) IntVariable(2));
    CompiledFormula compiledVariable(variable.get());
    TestAccessor accessor;
    // The variable reads index 2 through the accessor handed to evaluateUntyped, which shows the
    // accessor is passed on to the tree.
    accessor.ints[2] = 41;
    int value = 0;
    compiledVariable.evaluateUntyped(&value, &accessor);
    EXPECT_EQ(41, value);
}

TEST_F(CompiledFormulaTest, RefusedMemoryLeavesNothing) {
    int hp = 3;
    std::unique_ptr<TypedMathValue<bool>> tree(new (alloc) SmallerMathValue<int>(
        new (alloc) AddressMathValue<int>(&hp, BasicString<char>("hp")), constant(10)));
    // The shared pointer takes ownership of the failing allocator.
    nuratest::FailingAllocator* failing = new nuratest::FailingAllocator();
    SharedPtr<Memory::Allocator> refusing(failing);
    // With failAt set, the compiled form's allocation is refused, and the constructor is expected
    // to throw.
    failing->failAt = 1;
    try {
        CompiledFormula compiled(tree.get(), refusing);
        ADD_FAILURE() << "the allocation was refused";
    } catch (Memory::OutOfMemoryException* e) {
        delete e;
    }
    // No live allocations remain, so nothing the constructor took was kept after it threw.
    EXPECT_EQ(0, failing->live);
    try {
        // A null root is refused with an ArgumentNullException rather than yielding an empty
        // formula.
        CompiledFormula none(nullptr);
        ADD_FAILURE() << "a null tree was compiled";
    } catch (Exceptions::ArgumentNullException* e) {
        delete e;
    }
}

}}  // namespace formulatest
