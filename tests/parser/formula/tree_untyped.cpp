// Untyped operators on vectors, strings and containers; constants of other
// datatypes; function and member function calls.
#include "tree_support.h"

#include <memory>

namespace formulatest { namespace {

using Vec2f = Math::Vec2<float>;
using Vec3i = Math::Vec3<int>;
using IntContainer = Container::Vector<int>;

class UntypedTest : public TreeTest {
protected:
    // The node takes the value's address with the named datatype and copies it, so a temporary
    // argument is enough.
    template <typename T>
    UntypedAtomicMathValue* value(const char* type, const T& v) {
        return new (alloc) UntypedAtomicMathValue(datatype(type), &v);
    }
    template <typename T>
    T evalUntyped(MathValue* node, VariableAccessor* accessor = nullptr) {
        T out{};
        node->evaluateUntyped(&out, accessor);
        return out;
    }
};

TEST_F(UntypedTest, VectorArithmeticUsesTheDatatype) {
    const DatatypeBase* vec2f = datatype("Vec2f");
    // Arithmetic goes through the Vec2f datatype component by component: {1,2} + {10,20} =
    // {11,22}.
    UntypedAdditionMathValue add(vec2f, value("Vec2f", Vec2f{1, 2}), value("Vec2f", Vec2f{10, 20}));
    UntypedSubstractionMathValue sub(vec2f, value("Vec2f", Vec2f{1, 2}), value("Vec2f", Vec2f{10, 20}));
    UntypedMultiplicationMathValue mul(vec2f, value("Vec2f", Vec2f{2, 3}), value("Vec2f", Vec2f{4, 5}));
    UntypedDivisionMathValue div(vec2f, value("Vec2f", Vec2f{8, 9}), value("Vec2f", Vec2f{2, 3}));
    Vec2f r = evalUntyped<Vec2f>(&add);
    EXPECT_EQ(11.0f, r.x);
    EXPECT_EQ(22.0f, r.y);
    r = evalUntyped<Vec2f>(&sub);
    EXPECT_EQ(-9.0f, r.x);
    EXPECT_EQ(-18.0f, r.y);
    r = evalUntyped<Vec2f>(&mul);
    EXPECT_EQ(8.0f, r.x);
    EXPECT_EQ(15.0f, r.y);
    r = evalUntyped<Vec2f>(&div);
    EXPECT_EQ(4.0f, r.x);
    EXPECT_EQ(3.0f, r.y);
    EXPECT_EQ(idOf("Vec2f"), add.getDatatypeID());
    // Untyped arithmetic reports Other; the untyped comparisons below report their own kind.
    EXPECT_EQ(ExpressionBase::Other, add.getOperationType());

    // Integer vectors divide by zero without trapping.
    UntypedDivisionMathValue idiv(datatype("Vec3i32"), value("Vec3i32", Vec3i{6, 7, 8}),
                                  value("Vec3i32", Vec3i{0, -1, 2}));
    // 6/0 gives 0, 7/-1 gives -7 and 8/2 gives 4.
    Vec3i q = evalUntyped<Vec3i>(&idiv);
    EXPECT_EQ(0, q.x);
    EXPECT_EQ(-7, q.y);
    EXPECT_EQ(4, q.z);
}

TEST_F(UntypedTest, ComparisonsOnVectorsStringsAndContainers) {
    const DatatypeBase* vec2f = datatype("Vec2f");
    UntypedEqualMathValue eq(vec2f, value("Vec2f", Vec2f{1, 2}), value("Vec2f", Vec2f{1, 2}));
    UntypedUnequalMathValue ne(vec2f, value("Vec2f", Vec2f{1, 2}), value("Vec2f", Vec2f{1, 3}));
    EXPECT_TRUE(eval<bool>(&eq));
    EXPECT_TRUE(eval<bool>(&ne));
    EXPECT_EQ(ExpressionBase::Equal, eq.getOperationType());
    EXPECT_EQ(ExpressionBase::Unequal, ne.getOperationType());
    EXPECT_EQ(idOf("Boolean"), eq.getDatatypeID());
    EXPECT_EQ(idOf("Vec2f"), eq.getLeftDatatypeID());

    // Vectors do not order: an unsupported comparison gives false.
    UntypedSmallerMathValue unordered(vec2f, value("Vec2f", Vec2f{0, 0}), value("Vec2f", Vec2f{1, 1}));
    EXPECT_FALSE(eval<bool>(&unordered));

    const DatatypeBase* text = datatype("String");
    using S = BasicString<char>;
    struct Case {
        const char* l;
        const char* r;
    } cases[] = {{"abc", "abd"}, {"abd", "abc"}, {"abc", "abc"}, {"", "a"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.l) + " vs " + c.r);
        const std::string l = c.l, r = c.r;
        UntypedSmallerMathValue s(text, constant(S(c.l)), constant(S(c.r)));
        UntypedSmallerEqualMathValue se(text, constant(S(c.l)), constant(S(c.r)));
        UntypedGreaterEqualMathValue ge(text, constant(S(c.l)), constant(S(c.r)));
        UntypedGreaterMathValue g(text, constant(S(c.l)), constant(S(c.r)));
        // Each case is checked against std::string ordering of the same text.
        EXPECT_EQ(l < r, eval<bool>(&s));
        EXPECT_EQ(l <= r, eval<bool>(&se));
        EXPECT_EQ(l >= r, eval<bool>(&ge));
        EXPECT_EQ(l > r, eval<bool>(&g));
        EXPECT_EQ(ExpressionBase::Smaller, s.getOperationType());
        EXPECT_EQ(ExpressionBase::SmallerEqual, se.getOperationType());
        EXPECT_EQ(ExpressionBase::GreaterEqual, ge.getOperationType());
        EXPECT_EQ(ExpressionBase::Greater, g.getOperationType());
    }
    UntypedAdditionMathValue concat(text, constant(S("ab")), constant(S("cd")));
    // Addition on String concatenates: "ab" + "cd" = "abcd".
    EXPECT_STREQ("abcd", evalUntyped<S>(&concat).c_str());

    IntContainer a, b;
    a.push_back(1);
    a.push_back(2);
    b = a;
    // This container datatype has equality but no addition.
    const DatatypeBase* ints = datatype("Container[Integer32]");
    UntypedEqualMathValue same(ints, value("Container[Integer32]", a), value("Container[Integer32]", b));
    EXPECT_TRUE(eval<bool>(&same));
    b.push_back(3);
    UntypedUnequalMathValue differ(ints, value("Container[Integer32]", a), value("Container[Integer32]", b));
    EXPECT_TRUE(eval<bool>(&differ));
    // Containers do not add: the output is left as it was.
    UntypedAdditionMathValue noAdd(ints, value("Container[Integer32]", a), value("Container[Integer32]", b));
    IntContainer out;
    // out is preset to {99} so that a skipped write can be seen.
    out.push_back(99);
    noAdd.evaluateUntyped(&out, nullptr);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(99, out[0]);
}

TEST_F(UntypedTest, UntypedOperatorsFold) {
    const DatatypeBase* vec2f = datatype("Vec2f");
    std::unique_ptr<MathValue> sum(
        new (alloc) UntypedAdditionMathValue(vec2f, value("Vec2f", Vec2f{1, 2}), value("Vec2f", Vec2f{3, 4})));
    // merge on an all-constant node returns a new folded node owned by the caller: {1,2} + {3,4}
    // folds to {4,6}.
    std::unique_ptr<MathValue> folded(sum->merge());
    auto* atomic = dynamic_cast<UntypedAtomicMathValue*>(folded.get());
    ASSERT_NE(nullptr, atomic);
    EXPECT_EQ(idOf("Vec2f"), atomic->getDatatypeID());
    EXPECT_EQ(4.0f, static_cast<const Vec2f*>(atomic->getValue())->x);
    EXPECT_EQ(6.0f, static_cast<const Vec2f*>(atomic->getValue())->y);

    // sum stays owned by its unique_ptr, so a clone is handed over; {1,2} == {4,6} folds to false.
    std::unique_ptr<MathValue> cmp(new (alloc) UntypedEqualMathValue(vec2f, value("Vec2f", Vec2f{1, 2}), sum->clone()));
    std::unique_ptr<MathValue> b(cmp->merge());
    // A comparison folds to a typed Boolean constant, not an untyped one.
    ASSERT_NE(nullptr, dynamic_cast<AtomicMathValue<bool>*>(b.get()));
    EXPECT_FALSE(static_cast<AtomicMathValue<bool>*>(b.get())->getValue());

    // An operation the datatype lacks is not folded (it would invent a value).
    IntContainer c;
    const DatatypeBase* ints = datatype("Container[Integer32]");
    std::unique_ptr<MathValue> noAdd(
        new (alloc) UntypedAdditionMathValue(ints, value("Container[Integer32]", c), value("Container[Integer32]", c)));
    // A null result means there is nothing to replace the node with.
    EXPECT_EQ(nullptr, noAdd->merge());

    // Inside a non-constant operator the constant operand folds in place.
    TestAccessor accessor;
    accessor.vec = Vec2f{10, 10};
    UntypedSubstractionMathValue partly(vec2f, new (alloc) VecVariable(), sum->clone());
    // The VecVariable is not constant, so merge returns null, but the right operand is swapped for
    // its folded {4,6}; {10,10} - {4,6} = {6,4}.
    EXPECT_EQ(nullptr, partly.merge());
    EXPECT_NE(nullptr, dynamic_cast<UntypedAtomicMathValue*>(partly.getRight()));
    Vec2f r = evalUntyped<Vec2f>(&partly, &accessor);
    EXPECT_EQ(6.0f, r.x);
    EXPECT_EQ(4.0f, r.y);
}

TEST_F(UntypedTest, UntypedConstantCopiesItsValue) {
    IntContainer source;
    source.push_back(5);
    UntypedAtomicMathValue constantNode(datatype("Container[Integer32]"), &source);
    // Added after construction, so the constant still holds only 5.
    source.push_back(6);
    IntContainer out;
    constantNode.evaluateUntyped(&out, nullptr);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(5, out[0]);
    EXPECT_TRUE(constantNode.isConstant());
    // The string form is a fixed label, not the value.
    EXPECT_STREQ("constantValue", constantNode.convertToString().c_str());

    // A null value pointer leaves a zero Vec2f, which overwrites the preset {7,7}.
    UntypedAtomicMathValue defaulted(datatype("Vec2f"), nullptr);
    Vec2f v{7, 7};
    defaulted.evaluateUntyped(&v, nullptr);
    EXPECT_EQ(0.0f, v.x);
    try {
        // A null datatype is refused with an exception.
        UntypedAtomicMathValue broken(nullptr, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

// Counts calls to scaled so that a test can tell whether a call actually ran.
int g_calls = 0;
int scaled(int value, unsigned int factor) {
    ++g_calls;
    // factor is cast to int before multiplying: 14 * 3 = 42.
    return value * static_cast<int>(factor);
}
BasicString<char> greet(const BasicString<char>& name) { return BasicString<char>("hi ") + name; }
Vec2f half(Vec2f v) { return Vec2f{v.x / 2, v.y / 2}; }
bool isPositive(float value) { return value > 0; }

class CallTest : public UntypedTest {
protected:
    // Registers the four free functions and gives the registrar to the accessor; the returned ids
    // are what the call nodes use. g_calls is global, so it is reset for each test.
    void SetUp() override {
        UntypedTest::SetUp();
        registrar = new (alloc) Reflection::Function::FunctionRegistrar(alloc);
        scaledID = registrar->registerFunction("scaled", &scaled);
        greetID = registrar->registerFunction("greet", &greet);
        halfID = registrar->registerFunction("half", &half);
        positiveID = registrar->registerFunction("isPositive", &isPositive);
        accessor.registrar = registrar;
        g_calls = 0;
    }
    void TearDown() override {
        // Deleted before the base TearDown closes reflection and resets alloc.
        delete registrar;
        UntypedTest::TearDown();
    }
    // Copies the node pointers into the library's vector type, which the call nodes take.
    Container::Vector<MathValue*> args(std::initializer_list<MathValue*> nodes) {
        Container::Vector<MathValue*> list;
        for (MathValue* node : nodes) list.push_back(node);
        return list;
    }

    Reflection::Function::FunctionRegistrar* registrar = nullptr;
    FunctionID scaledID, greetID, halfID, positiveID;
    TestAccessor accessor;
};

TEST_F(CallTest, FunctionCallsRunThroughTheAccessorsRegistrar) {
    // An Integer32 argument for an UnsignedInteger32 parameter.
    FunctionMathValue<int> call(scaledID, args({new (alloc) IntVariable(0), constant(3)}));
    accessor.ints[0] = 14;
    // IntVariable reads ints[0] = 14, then 14 * 3 = 42.
    EXPECT_EQ(42, eval<int>(&call, &accessor));
    EXPECT_EQ(1, g_calls);
    EXPECT_FALSE(call.isConstant());
    EXPECT_EQ(ExpressionBase::DeclaredFunction, call.getFunctionType());
    EXPECT_STREQ("functioncall", call.convertToString().c_str());
    EXPECT_EQ(2u, call.getArgumentCount());

    // Without an accessor, or with a function that is not bound, the call does
    // not run and the value is the default.
    EXPECT_EQ(0, eval<int>(&call, nullptr));
    TestAccessor noRegistrar;
    EXPECT_EQ(0, eval<int>(&call, &noRegistrar));
    // Neither call reached scaled, so the count stays at 1.
    EXPECT_EQ(1, g_calls);
    registrar->unregisterFunction(scaledID);
    int out = 77;
    // The result is 0 even though out held 77 beforehand.
    EXPECT_EQ(0, call.evaluate(out, &accessor));

    FunctionMathValue<BasicString<char>> text(greetID, args({constant(BasicString<char>("bob"))}));
    EXPECT_STREQ("hi bob", eval<BasicString<char>>(&text, &accessor).c_str());

    FunctionMathValue<bool> positive(positiveID,
                                     args({new (alloc) AdditionMathValue<float>(constant(1.0f), constant(-3.0f))}));
    // 1 + -3 = -2 is computed first, and isPositive(-2) is false.
    EXPECT_FALSE(eval<bool>(&positive, &accessor));

    // The untyped call carries its return datatype id; half({4,6}) = {2,3}.
    UntypedFunctionMathValue untyped(halfID, idOf("Vec2f"), args({value("Vec2f", Vec2f{4, 6})}));
    Vec2f v = evalUntyped<Vec2f>(&untyped, &accessor);
    EXPECT_EQ(2.0f, v.x);
    EXPECT_EQ(3.0f, v.y);
    EXPECT_EQ(idOf("Vec2f"), untyped.getDatatypeID());
    // Not run: the output keeps its value.
    Vec2f kept{9, 9};
    untyped.evaluateUntyped(&kept, nullptr);
    EXPECT_EQ(9.0f, kept.x);
}

TEST_F(CallTest, ArgumentsAreEvaluatedInOrderEachTime) {
    std::vector<std::string> log;
    FunctionMathValue<int> call(scaledID,
                                args({new (alloc) Probe<int>(&log, "a", 2), new (alloc) Probe<int>(&log, "b", 5)}));
    // Arguments are evaluated again on each call, not cached, so two calls log a and b twice.
    EXPECT_EQ(10, eval<int>(&call, &accessor));
    EXPECT_EQ(10, eval<int>(&call, &accessor));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "a", "b"}), log);
}

TEST_F(CallTest, TooManyArgumentsAreRefusedAndStayWithTheCaller) {
    Container::Vector<MathValue*> many;
    // Eleven arguments are more than the node accepts.
    for (int i = 0; i < 11; ++i) many.push_back(constant(i));
    try {
        new (alloc) FunctionMathValue<int>(scaledID, many);
        ADD_FAILURE() << "no exception";
    } catch (Exceptions::Exception* e) {
        EXPECT_STREQ("ArgumentOutOfRangeException", e->getName().c_str());
        delete e;
    }
    // After the throw the nodes are still the caller's, so they are deleted here.
    for (MathValue* node : many) delete node;
}

TEST_F(CallTest, MemberFunctionsOfDatatypes) {
    const DatatypeBase* vec2f = datatype("Vec2f");
    // Member functions are looked up by name and parameter signature: empty for GetLength,
    // UnsignedInteger32 for GetComponent, and UnsignedInteger32 then Float for SetComponent.
    Reflection::Function::Signature none, indexOnly, indexValue;
    indexOnly.push_back(idOf("UnsignedInteger32"));
    indexValue.push_back(idOf("UnsignedInteger32"));
    indexValue.push_back(idOf("Float"));
    const FunctionID getLength = vec2f->getMemberFunctionID("GetLength", none);
    const FunctionID getComponent = vec2f->getMemberFunctionID("GetComponent", indexOnly);
    const FunctionID setComponent = vec2f->getMemberFunctionID("SetComponent", indexValue);
    ASSERT_NE(Reflection::Function::InvalidFunctionID, getLength);
    ASSERT_NE(Reflection::Function::InvalidFunctionID, setComponent);

    DatatypeFunctionMathValue<float> length(value("Vec2f", Vec2f{3, 4}), getLength, args({}));
    // The length of {3,4} is 5.
    EXPECT_EQ(5.0f, eval<float>(&length));  // needs no accessor
    EXPECT_EQ(ExpressionBase::MemberFunction, length.getFunctionType());
    EXPECT_STREQ("memberfunction", length.convertToString().c_str());

    // On a reference value the member function works on the host's value itself.
    accessor.vec = Vec2f{1, 2};
    UntypedDatatypeFunctionMathValue set(new (alloc) VecVariable(), setComponent,
                                         vec2f->getMemberFunctionReturnType(setComponent),
                                         args({constant(1u), constant(8.5f)}));
    // With a null output the call runs only for its effect on the host vector; index 1 is y.
    set.evaluateUntyped(nullptr, &accessor);
    EXPECT_EQ(8.5f, accessor.vec.y);
    // The index is an Integer32 constant against an UnsignedInteger32 parameter, and it still
    // reads y.
    DatatypeFunctionMathValue<float> get(new (alloc) VecVariable(), getComponent, args({constant(1)}));
    EXPECT_EQ(8.5f, eval<float>(&get, &accessor));

    // On a constant it works on a copy: the constant does not change.
    UntypedAtomicMathValue* object = value("Vec2f", Vec2f{1, 2});
    UntypedDatatypeFunctionMathValue setCopy(object, setComponent, vec2f->getMemberFunctionReturnType(setComponent),
                                             args({constant(0u), constant(5.0f)}));
    setCopy.evaluateUntyped(nullptr, &accessor);
    // x stays 1 because the copy changed, not the constant.
    EXPECT_EQ(1.0f, static_cast<const Vec2f*>(object->getValue())->x);

    // A member id the datatype does not bind: default value.
    DatatypeFunctionMathValue<float> unknown(value("Vec2f", Vec2f{3, 4}), FunctionID(12345), args({}));
    EXPECT_EQ(0.0f, eval<float>(&unknown));

    // Containers: Size through the datatype.
    const DatatypeBase* ints = datatype("Container[Integer32]");
    IntContainer c;
    c.push_back(4);
    c.push_back(5);
    DatatypeFunctionMathValue<unsigned int> size(value("Container[Integer32]", c),
                                                 ints->getMemberFunctionID("Size", none), args({}));
    // A two-element container reports size 2.
    EXPECT_EQ(2u, eval<unsigned int>(&size));

    try {
        // A null object node is refused with an exception.
        new (alloc) DatatypeFunctionMathValue<float>(nullptr, getLength, args({}));
        ADD_FAILURE() << "no exception";
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

}}  // namespace formulatest
