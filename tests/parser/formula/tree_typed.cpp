// Typed operators: every operator over every fast type, wrap-around, division
// rules, NaN rules, Integer32/UnsignedInteger32 mixing, evaluation order.
#include "tree_support.h"

#include <cmath>
#include <limits>
#include <memory>

namespace formulatest { namespace {

// Builds each operator over two constants of the type under test and evaluates it once.
template <typename T>
class TypedOperatorTest : public TreeTest {
protected:
    // Node is instantiated with the same left and right type; R is the result type, bool for the
    // comparisons.
    template <template <typename, typename> class Node, typename R = T>
    R run(T a, T b) {
        std::unique_ptr<TypedMathValue<R>> node(new (alloc) Node<T, T>(constant<T>(a), constant<T>(b)));
        return eval<R>(node.get());
    }
};

using FastTypes = ::testing::Types<int, unsigned int, long long, float>;
// Runs each typed test once for int, unsigned int, long long and float.
TYPED_TEST_SUITE(TypedOperatorTest, FastTypes);

TYPED_TEST(TypedOperatorTest, ArithmeticAndComparisons) {
    using T = TypeParam;
    EXPECT_EQ(T(12), (this->template run<AdditionMathValue>(T(7), T(5))));
    EXPECT_EQ(T(2), (this->template run<SubstractionMathValue>(T(7), T(5))));
    EXPECT_EQ(T(35), (this->template run<MultiplicationMathValue>(T(7), T(5))));
    // Integers truncate 7/5 to 1; for float the quotient 7.0f/5.0f rounds to the same nearest
    // float as 1.4f, so exact equality holds.
    EXPECT_EQ(std::is_integral<T>::value ? T(1) : T(1.4f), (this->template run<DivisionMathValue>(T(7), T(5))));

    // For unsigned int lowest is 0, so that entry repeats 0; for float lowest is minus max, not
    // the smallest positive value.
    const T values[] = {T(0), T(1), T(5), std::numeric_limits<T>::max(), std::numeric_limits<T>::lowest()};
    for (T a : values) {
        for (T b : values) {
            SCOPED_TRACE(::testing::Message() << a << " vs " << b);
            EXPECT_EQ(a < b, (this->template run<SmallerMathValue, bool>(a, b)));
            EXPECT_EQ(a <= b, (this->template run<SmallerEqualMathValue, bool>(a, b)));
            EXPECT_EQ(a == b, (this->template run<EqualMathValue, bool>(a, b)));
            EXPECT_EQ(a >= b, (this->template run<GreaterEqualMathValue, bool>(a, b)));
            EXPECT_EQ(a > b, (this->template run<GreaterMathValue, bool>(a, b)));
            EXPECT_EQ(a != b, (this->template run<UnequalMathValue, bool>(a, b)));
        }
    }
}

TYPED_TEST(TypedOperatorTest, NodesReportTypesAndCodes) {
    using T = TypeParam;
    // Maps the C++ type to its reflection id; each fast type must have one.
    const DatatypeID id = NURA::Common::Parser::Formula::Detail::datatypeIDOf<T>();
    ASSERT_NE(Reflection::Datatype::InvalidDatatypeID, id);
    std::unique_ptr<MathValue> add(new (this->alloc) AdditionMathValue<T>(this->constant(T(1)), this->constant(T(2))));
    std::unique_ptr<MathValue> cmp(new (this->alloc) GreaterMathValue<T>(this->constant(T(1)), this->constant(T(2))));
    EXPECT_EQ(id, add->getDatatypeID());
    EXPECT_EQ(id, add->getLeftDatatypeID());
    EXPECT_EQ(id, add->getRightDatatypeID());
    // Comparisons report Boolean as their own type but keep the operand type on the left.
    EXPECT_EQ(this->idOf("Boolean"), cmp->getDatatypeID());
    EXPECT_EQ(id, cmp->getLeftDatatypeID());
    EXPECT_EQ(ExpressionBase::Addition, add->getOperationType());
    EXPECT_EQ(ExpressionBase::Greater, cmp->getOperationType());
    std::unique_ptr<MathValue> leaf(this->constant(T(1)));
    EXPECT_EQ(id, leaf->getDatatypeID());
    // A leaf has no operands, so its left id is invalid and its operation is Other.
    EXPECT_EQ(Reflection::Datatype::InvalidDatatypeID, leaf->getLeftDatatypeID());
    EXPECT_EQ(ExpressionBase::Other, leaf->getOperationType());
    // An operator whose operands are both constants reports itself constant.
    EXPECT_TRUE(add->isConstant());
    // The node keeps the allocator it was placed with.
    EXPECT_EQ(&*this->alloc, &*add->getAllocator());
}

TEST_F(TreeTest, IntegerDivisionTruncatesTowardZero) {
    auto div = [&](int a, int b) {
        DivisionMathValue<int> node(constant(a), constant(b));
        return eval<int>(&node);
    };
    EXPECT_EQ(3, div(7, 2));
    // -7/2 is -3.5, which truncates to -3 rather than flooring to -4.
    EXPECT_EQ(-3, div(-7, 2));
    EXPECT_EQ(-3, div(7, -2));
    EXPECT_EQ(3, div(-7, -2));
}

// Division by zero gives 0 and the smallest value divided by -1 gives itself;
// neither may trap (UBSan runs these too).
TEST_F(TreeTest, IntegerDivisionEdgesAreDefined) {
    const int imin = std::numeric_limits<int>::min();
    const long long lmin = std::numeric_limits<long long>::min();
    DivisionMathValue<int> zero(constant(42), constant(0));
    DivisionMathValue<int> minOverMinusOne(constant(imin), constant(-1));
    DivisionMathValue<unsigned int> uzero(constant(42u), constant(0u));
    DivisionMathValue<long long> lzero(constant(42ll), constant(0ll));
    DivisionMathValue<long long> lmin1(constant(lmin), constant(-1ll));
    DivisionMathValue<unsigned int, int> mixedZero(constant(7u), constant(0));
    EXPECT_EQ(0, eval<int>(&zero));
    // imin / -1 would be one past int max; the node gives back imin instead.
    EXPECT_EQ(imin, eval<int>(&minOverMinusOne));
    EXPECT_EQ(0u, eval<unsigned int>(&uzero));
    EXPECT_EQ(0ll, eval<long long>(&lzero));
    EXPECT_EQ(lmin, eval<long long>(&lmin1));
    // Unsigned left over an int zero still gives 0.
    EXPECT_EQ(0u, eval<unsigned int>(&mixedZero));
    DivisionMathValue<int> minusOne(constant(5), constant(-1));
    EXPECT_EQ(-5, eval<int>(&minusOne));

    DivisionMathValue<float> fzero(constant(1.0f), constant(0.0f));
    // Float division by zero follows IEEE rules and gives infinity, not 0.
    EXPECT_TRUE(std::isinf(eval<float>(&fzero)));
}

TEST_F(TreeTest, IntegerArithmeticWrapsAround) {
    const int imax = std::numeric_limits<int>::max(), imin = std::numeric_limits<int>::min();
    const long long lmax = std::numeric_limits<long long>::max(), lmin = std::numeric_limits<long long>::min();
    AdditionMathValue<int> a(constant(imax), constant(1));
    SubstractionMathValue<int> b(constant(imin), constant(1));
    // 65536 * 65536 = 2^32, which wraps to 0 in 32 bits.
    MultiplicationMathValue<int> c(constant(65536), constant(65536));
    MultiplicationMathValue<int> c2(constant(imin), constant(-1));
    // 0xFFFFFFFF + 2 = 2^32 + 1, which wraps to 1.
    AdditionMathValue<unsigned int> d(constant(0xFFFFFFFFu), constant(2u));
    SubstractionMathValue<unsigned int> e(constant(0u), constant(1u));
    AdditionMathValue<long long> f(constant(lmax), constant(1ll));
    // Negating lmin overflows and wraps back to lmin.
    MultiplicationMathValue<long long> g(constant(lmin), constant(-1ll));
    EXPECT_EQ(imin, eval<int>(&a));
    EXPECT_EQ(imax, eval<int>(&b));
    EXPECT_EQ(0, eval<int>(&c));
    EXPECT_EQ(imin, eval<int>(&c2));
    EXPECT_EQ(1u, eval<unsigned int>(&d));
    EXPECT_EQ(0xFFFFFFFFu, eval<unsigned int>(&e));
    EXPECT_EQ(lmin, eval<long long>(&f));
    EXPECT_EQ(lmin, eval<long long>(&g));
}

TEST_F(TreeTest, FloatOperatorsStoreFloat) {
    // 6e38 is above float's maximum of about 3.4e38, so infinity shows that the sum is held in
    // float.
    AdditionMathValue<float> big(constant(3.0e38f), constant(3.0e38f));
    EXPECT_TRUE(std::isinf(eval<float>(&big)));
    DivisionMathValue<float> third(constant(1.0f), constant(3.0f));
    EXPECT_EQ(1.0f / 3.0f, eval<float>(&third));
    // 1e-60 is below the smallest float subnormal, about 1.4e-45, so it becomes 0.
    MultiplicationMathValue<float> tiny(constant(1.0e-30f), constant(1.0e-30f));
    EXPECT_EQ(0.0f, eval<float>(&tiny));
}

TEST_F(TreeTest, NaNComparisonsAreFalseExceptUnequal) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int side = 0; side < 3; ++side) {
        // side 0 is NaN against 1, side 1 is 1 against NaN, side 2 is NaN against NaN.
        const float l = side == 1 ? 1.0f : nan, r = side == 0 ? 1.0f : nan;
        SCOPED_TRACE(side);
        SmallerMathValue<float> s(constant(l), constant(r));
        SmallerEqualMathValue<float> se(constant(l), constant(r));
        EqualMathValue<float> eq(constant(l), constant(r));
        GreaterEqualMathValue<float> ge(constant(l), constant(r));
        GreaterMathValue<float> g(constant(l), constant(r));
        UnequalMathValue<float> ne(constant(l), constant(r));
        EXPECT_FALSE(eval<bool>(&s));
        EXPECT_FALSE(eval<bool>(&se));
        EXPECT_FALSE(eval<bool>(&eq));
        EXPECT_FALSE(eval<bool>(&ge));
        EXPECT_FALSE(eval<bool>(&g));
        EXPECT_TRUE(eval<bool>(&ne));
    }
    AdditionMathValue<float> sum(constant(nan), constant(1.0f));
    EXPECT_TRUE(std::isnan(eval<float>(&sum)));
}

TEST_F(TreeTest, BooleanEquality) {
    for (bool a : {false, true}) {
        for (bool b : {false, true}) {
            EqualMathValue<bool> eq(constant(a), constant(b));
            UnequalMathValue<bool> ne(constant(a), constant(b));
            EXPECT_EQ(a == b, eval<bool>(&eq));
            EXPECT_EQ(a != b, eval<bool>(&ne));
        }
    }
}

// Integer32 and UnsignedInteger32 mix; the node computes in the left type.
TEST_F(TreeTest, SignedAndUnsignedMixInTheLeftType) {
    // 4294967295 is the unsigned maximum, so 0 is smaller.
    SmallerMathValue<unsigned int> unsignedCompare(constant(0u), constant(4294967295u));
    EXPECT_TRUE(eval<bool>(&unsignedCompare));

    // -1 converts to 4294967295 in the unsigned left type, and 0 + 4294967295 stays 4294967295.
    AdditionMathValue<unsigned int, int> u(constant(0u), constant(-1));
    EXPECT_EQ(4294967295u, eval<unsigned int>(&u));
    EXPECT_EQ(idOf("UnsignedInteger32"), u.getDatatypeID());
    EXPECT_EQ(idOf("Integer32"), u.getRightDatatypeID());

    SmallerMathValue<unsigned int, int> uSmaller(constant(0u), constant(-1));
    EXPECT_TRUE(eval<bool>(&uSmaller));  // 0 < 4294967295
    SmallerMathValue<int, unsigned int> sSmaller(constant(0), constant(4294967295u));
    EXPECT_FALSE(eval<bool>(&sSmaller));  // 0 < -1
    GreaterMathValue<int, unsigned int> sGreater(constant(-1), constant(1u));
    // 1u becomes int 1, and -1 > 1 is false.
    EXPECT_FALSE(eval<bool>(&sGreater));
    DivisionMathValue<int, unsigned int> sDiv(constant(-8), constant(2u));
    // 2u becomes int 2, so -8 / 2 = -4.
    EXPECT_EQ(-4, eval<int>(&sDiv));
    DivisionMathValue<unsigned int, int> uDiv(constant(8u), constant(-1));
    EXPECT_EQ(0u, eval<unsigned int>(&uDiv));  // 8 / 4294967295
    EqualMathValue<int, unsigned int> same(constant(-1), constant(0xFFFFFFFFu));
    // 0xFFFFFFFF read as int is -1, so both sides match.
    EXPECT_TRUE(eval<bool>(&same));
}

TEST_F(TreeTest, LeftIsEvaluatedBeforeRightAndLogicDoesNotShortCircuit) {
    std::vector<std::string> log;
    auto probe = [&](const char* name, bool value) { return new (alloc) Probe<bool>(&log, name, value); };
    // The left false already decides And, yet r is still logged.
    AndMathValue a(probe("l", false), probe("r", true));
    EXPECT_FALSE(eval<bool>(&a));
    OrMathValue o(probe("l", true), probe("r", false));
    EXPECT_TRUE(eval<bool>(&o));
    EXPECT_EQ((std::vector<std::string>{"l", "r", "l", "r"}), log);

    log.clear();
    SubstractionMathValue<int> sub(new (alloc) Probe<int>(&log, "a", 10), new (alloc) Probe<int>(&log, "b", 3));
    EXPECT_EQ(7, eval<int>(&sub));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), log);

    for (bool l : {false, true}) {
        for (bool r : {false, true}) {
            AndMathValue andNode(constant(l), constant(r));
            OrMathValue orNode(constant(l), constant(r));
            EXPECT_EQ(l && r, eval<bool>(&andNode));
            EXPECT_EQ(l || r, eval<bool>(&orNode));
        }
    }
    NegatedMathValue notTrue(constant(true));
    EXPECT_FALSE(eval<bool>(&notTrue));
    // not(not false) is false.
    NegatedMathValue notNot(new (alloc) NegatedMathValue(constant(false)));
    EXPECT_FALSE(eval<bool>(&notNot));
}

TEST_F(TreeTest, StringConstantAndEvaluationIntoUntypedStorage) {
    AtomicMathValue<BasicString<char>> text(BasicString<char>("hello"));
    EXPECT_EQ(idOf("String"), text.getDatatypeID());
    BasicString<char> out;
    // The void pointer must point to an object of the node's own type: BasicString here, int
    // below.
    text.evaluateUntyped(&out, nullptr);
    EXPECT_STREQ("hello", out.c_str());

    AdditionMathValue<int> sum(constant(2), constant(3));
    int value = 0;
    sum.evaluateUntyped(&value, nullptr);
    EXPECT_EQ(5, value);
}

TEST_F(TreeTest, NullOperandsAreRefused) {
    AtomicMathValue<int>* one = constant(1);
    try {
        // The constructor throws a heap-allocated exception pointer, which the handler must
        // delete.
        new (alloc) AdditionMathValue<int>(one, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (Exceptions::Exception* e) {
        EXPECT_STREQ("ArgumentNullException", e->getName().c_str());
        delete e;
    }
    delete one;  // still the caller's
    try {
        // A null operand is refused by the unary node as well.
        new (alloc) NegatedMathValue(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

}}  // namespace formulatest
