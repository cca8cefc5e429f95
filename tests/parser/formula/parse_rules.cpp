// The formula dialect: literals, operators, type checks and their messages.
#include "parse_support.h"

#include <cstdint>
#include <limits>

namespace parsetest { namespace {

using Vec2f = Math::Vec2<float>;
using Vec3f = Math::Vec3<float>;

TEST_F(ParseTest, LiteralsOfTheNativeTypes) {
    // A Boolean literal is true for "1" or "true" in any letter case; "yes", "0" and "truely",
    // which only starts with "true", give false.
    EXPECT_TRUE(eval<bool>(parse(value("Boolean", "TRUE"))));
    EXPECT_TRUE(eval<bool>(parse(value("Boolean", "1"))));
    EXPECT_TRUE(eval<bool>(parse(value("Boolean", "tRuE"))));
    EXPECT_FALSE(eval<bool>(parse(value("Boolean", "yes"))));
    EXPECT_FALSE(eval<bool>(parse(value("Boolean", "truely"))));
    EXPECT_FALSE(eval<bool>(parse(value("Boolean", "0"))));
    // Leading space is skipped and the text after the digits is ignored, so " 42abc" reads as 42.
    EXPECT_EQ(eval<int>(parse(value("Integer32", " 42abc"))), 42);
    EXPECT_EQ(eval<int>(parse(value("Integer32", "-17"))), -17);
    // Text with no digits gives 0 rather than a failure.
    EXPECT_EQ(eval<int>(parse(value("Integer32", "junk"))), 0);
    // A value past the 32-bit signed range is clamped to 2147483647.
    EXPECT_EQ(eval<int>(parse(value("Integer32", "99999999999"))), 2147483647);
    // "-1" read as UnsignedInteger32 wraps to 4294967295.
    EXPECT_EQ(eval<unsigned int>(parse(value("UnsignedInteger32", "-1"))), 4294967295u);
    // Values above the signed range keep their value (no clamp to 2147483647).
    EXPECT_EQ(eval<unsigned int>(parse(value("UnsignedInteger32", "3000000000"))), 3000000000u);
    // Integer64 holds a value beyond 32 bits.
    EXPECT_EQ(eval<long long>(parse(value("Integer64", "-9000000000"))), -9000000000LL);
    EXPECT_FLOAT_EQ(eval<float>(parse(value("Float", "5.5"))), 5.5f);
    // The exponent is read and the trailing x ignored, so 1e3 gives 1000.
    EXPECT_FLOAT_EQ(eval<float>(parse(value("Float", "1e3x"))), 1000.0f);

    Tree typed = parse(value("Integer32", "7"));
    // A native literal becomes a typed AtomicMathValue that carries the datatype id.
    EXPECT_NE(dynamic_cast<AtomicMathValue<int>*>(typed.get()), nullptr);
    EXPECT_EQ(typed->getDatatypeID(), idOf("Integer32"));
}

TEST_F(ParseTest, LiteralsOfOtherTypesUseTheDatatypeConversion) {
    // Vec3f is not native, so the literal goes through the datatype's own text conversion into an
    // UntypedAtomicMathValue.
    Tree vector = parse(value("Vec3f", "(1,2.5,-3)"));
    ASSERT_NE(dynamic_cast<UntypedAtomicMathValue*>(vector.get()), nullptr);
    EXPECT_EQ(vector->getDatatypeID(), idOf("Vec3f"));
    const Vec3f v = evalUntyped<Vec3f>(vector);
    EXPECT_EQ(v.x, 1.0f);
    EXPECT_EQ(v.y, 2.5f);
    EXPECT_EQ(v.z, -3.0f);

    // Entity references in the literal and in the type name are decoded.
    Tree text = parse(value("String", "a&lt;b &amp; c"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(evalUntyped<Text>(text), Text("a<b & c"));
    Tree list = parse(value("Container&#91;Integer32&#93;", "[3;5;8]"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->getDatatypeID(), idOf("Container[Integer32]"));
    // The untyped result is written straight into a Container::Vector<int>; [3;5;8] gives three
    // items with 8 last.
    Container::Vector<int> items = evalUntyped<Container::Vector<int>>(list);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2], 8);
}

TEST_F(ParseTest, UnknownDatatypeFailsBeforeTheKindIsRead) {
    // This element has no expressiontype at all, yet the message is about the datatype, so the
    // datatype is checked first.
    EXPECT_EQ(failure("<e datatype=\"Quaternion\"><value>1</value></e>"),
              "expression is of unknown datatype: Quaternion");
    // Datatype names are matched with their letter case: integer32 is not Integer32.
    EXPECT_EQ(failure(value("integer32", "1")), "expression is of unknown datatype: integer32");
}

TEST_F(ParseTest, MissingAttributesAndElementsLeaveTheMessageAlone) {
    // Each case lacks one required piece: the datatype, the expressiontype, the value element, the
    // operatortype of a unary or binary node, the functionname, or the argumentlist.
    const char* cases[] = {
        "<e expressiontype=\"value\"><value>1</value></e>",
        "<e datatype=\"Integer32\"><value>1</value></e>",
        "<e datatype=\"Integer32\" expressiontype=\"value\"><other>1</other></e>",
        "<e datatype=\"Boolean\" expressiontype=\"unaryoperator\"><value/></e>",
        "<e datatype=\"Boolean\" expressiontype=\"binaryoperator\"><lhs/><rhs/></e>",
        "<e datatype=\"Integer32\" expressiontype=\"function\"><argumentlist/></e>",
        "<e datatype=\"Integer32\" expressiontype=\"function\"><functionname>f</functionname></e>",
    };
    for (const char* text : cases) {
        // Set in advance so the check below can see whether the parser wrote anything; each case
        // must return null and leave this text as it was.
        error.message = "earlier";
        Tree tree = parse(text);
        EXPECT_EQ(tree, nullptr) << text;
        EXPECT_EQ(error.message, Text("earlier")) << text;
    }
}

TEST_F(ParseTest, BinaryOperandsMustShareTheirDatatype) {
    // Operand datatypes must match exactly, even Integer64 against Integer32, and the message
    // names the operator and both datatypes.
    EXPECT_EQ(failure(binary("Integer32", "add", value("Integer32", "1"), value("Float", "2"))),
              "binary operator cannot be applied on different datatypes: \"add\". Datatype left: \"Integer32\". "
              "Datatype right: \"Float\".");
    EXPECT_EQ(failure(binary("Boolean", "equal", value("Integer64", "1"), value("Integer32", "1"))),
              "binary operator cannot be applied on different datatypes: \"equal\". Datatype left: \"Integer64\". "
              "Datatype right: \"Integer32\".");
    // Boolean "and" also refuses a non-Boolean operand through the same check.
    EXPECT_EQ(failure(binary("Boolean", "and", value("Boolean", "1"), value("Integer32", "1"))),
              "binary operator cannot be applied on different datatypes: \"and\". Datatype left: \"Boolean\". "
              "Datatype right: \"Integer32\".");
}

TEST_F(ParseTest, SignedAndUnsignedMixAndComputeInTheLeftType) {
    unsigned int big = 4294967295u;
    int minusOne = -1;
    ASSERT_TRUE(resolver->addVariable(Text("big"), &big));
    ASSERT_TRUE(resolver->addVariable(Text("minusOne"), &minusOne));

    // Unlike Integer64 with Integer32, UnsignedInteger32 with Integer32 is accepted; the node is
    // AdditionMathValue<unsigned int, int> and takes the left datatype, so 4294967295 + 2 wraps to
    // 1.
    Tree sum = parse(binary("UnsignedInteger32", "add", variable("UnsignedInteger32", "big"), value("Integer32", "2")));
    ASSERT_NE(sum, nullptr) << error.message.c_str();
    EXPECT_NE((dynamic_cast<AdditionMathValue<unsigned int, int>*>(sum.get())), nullptr);
    EXPECT_EQ(sum->getDatatypeID(), idOf("UnsignedInteger32"));
    EXPECT_EQ(eval<unsigned int>(sum), 1u);  // wraps in 32 bits

    // 0 < 4294967295 compared unsigned; the same bits as a signed left operand are -1.
    Tree unsignedLess =
        parse(binary("Boolean", "smaller", value("UnsignedInteger32", "0"), variable("Integer32", "minusOne")));
    EXPECT_TRUE(eval<bool>(unsignedLess));
    Tree signedLess =
        parse(binary("Boolean", "smaller", value("Integer32", "0"), variable("UnsignedInteger32", "big")));
    EXPECT_FALSE(eval<bool>(signedLess));
}

TEST_F(ParseTest, TypedNodesForNativeTypesUntypedForTheRest) {
    // Float, Integer64 and Boolean get typed node templates, while Vec3f, String and Double get
    // untyped nodes, although Double is a number type.
    EXPECT_NE(dynamic_cast<AdditionMathValue<float>*>(
                  parse(binary("Float", "add", value("Float", "1"), value("Float", "2"))).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<DivisionMathValue<long long>*>(
                  parse(binary("Integer64", "div", value("Integer64", "1"), value("Integer64", "2"))).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<EqualMathValue<bool>*>(
                  parse(binary("Boolean", "equal", value("Boolean", "1"), value("Boolean", "0"))).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<UntypedAdditionMathValue*>(
                  parse(binary("Vec3f", "add", value("Vec3f", "1 2 3"), value("Vec3f", "1 1 1"))).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<UntypedEqualMathValue*>(
                  parse(binary("Boolean", "equal", value("String", "a"), value("String", "a"))).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<UntypedSmallerMathValue*>(
                  parse(binary("Boolean", "smaller", value("Double", "1"), value("Double", "2"))).get()),
              nullptr);

    // Untyped subtraction works per component: (5,5) - (1,2) = (4,3).
    Tree vectorSum = parse(binary("Vec2f", "sub", value("Vec2f", "(5,5)"), value("Vec2f", "(1,2)")));
    ASSERT_NE(vectorSum, nullptr);
    EXPECT_EQ(vectorSum->getDatatypeID(), idOf("Vec2f"));
    const Vec2f d = evalUntyped<Vec2f>(vectorSum);
    EXPECT_EQ(d.x, 4.0f);
    EXPECT_EQ(d.y, 3.0f);
    // Strings are ordered so that "b" is greater than "a".
    Tree words = parse(binary("Boolean", "greater", value("String", "b"), value("String", "a")));
    EXPECT_TRUE(eval<bool>(words));
    // Integer division truncates toward zero, so -7 / 2 gives -3.
    EXPECT_EQ(eval<int>(parse(binary("Integer32", "div", value("Integer32", "-7"), value("Integer32", "2")))), -3);
}

TEST_F(ParseTest, OperatorsTheDatatypeDoesNotSupport) {
    struct Case {
        const char* type;
        const char* op;
        const char* literal;
        const char* message;
    };
    // Each operator is applied to two equal literals of one datatype, and the message wording,
    // including its capitals, is compared in full.
    const Case cases[] = {
        {"Boolean", "add", "1", "datatype: \"Boolean\" does not support addition"},
        {"Boolean", "smaller", "1", "datatype: \"Boolean\" does not support smaller"},
        {"Boolean", "smallerequal", "1", "datatype: \"Boolean\" does not support SmallerEqual"},
        {"Boolean", "greaterequal", "1", "datatype: \"Boolean\" does not support GreaterEqual"},
        {"Boolean", "greater", "1", "datatype: \"Boolean\" does not support Greater"},
        {"Integer32", "and", "1", "datatype: \"Integer32\" does not support And"},
        {"Float", "or", "1", "datatype: \"Float\" does not support Or"},
        {"Vec2f", "greater", "1 1", "datatype: \"Vec2f\" does not support Greater"},
        {"Container[Integer32]", "add", "[1]", "datatype: \"Container[Integer32]\" does not support addition"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure(binary(c.type, c.op, value(c.type, c.literal), value(c.type, c.literal))), c.message)
            << c.type << " " << c.op;
    // For String subtraction, multiplication and division, only the start of the message is
    // checked, through rfind at position 0.
    for (const char* op : {"sub", "mul", "div"}) {
        const std::string message = failure(binary("String", op, value("String", "a"), value("String", "b")));
        EXPECT_EQ(message.rfind("datatype: \"String\"", 0), 0u) << message;
    }
}

TEST_F(ParseTest, OperandsAreFoundInOrder) {
    const std::string lhs = retag(value("Integer32", "1"), "lhs");
    const std::string rhs = retag(value("Integer32", "2"), "rhs");
    const std::string head = "<e datatype=\"Integer32\" expressiontype=\"binaryoperator\" operatortype=\"sub\">";
    // With rhs written before lhs, the left operand is not found, although an lhs element is
    // present.
    EXPECT_EQ(failure(head + rhs + lhs + "</e>"), "binary operator does not contain a left hand side operand: sub");
    // Without rhs, the message names the right side.
    EXPECT_EQ(failure(head + lhs + "</e>"), "binary operator does not contain a right hand side operand: sub");
    // In the right order, 1 - 2 gives -1.
    EXPECT_EQ(eval<int>(parse(head + lhs + rhs + "</e>")), -1);
}

TEST_F(ParseTest, NotOperator) {
    EXPECT_FALSE(eval<bool>(parse(notOf(value("Boolean", "true")))));
    Tree twice = parse(notOf(notOf(value("Boolean", "true"))));
    // Parsed without topLevel, the double negation is still a NegatedMathValue node.
    EXPECT_NE(dynamic_cast<NegatedMathValue*>(twice.get()), nullptr);
    EXPECT_TRUE(eval<bool>(twice));
    // not accepts only a Boolean operand.
    EXPECT_EQ(failure(notOf(value("Integer32", "1"))), "cannot apply not operator on other types than bool");
    // A not element without a value child gets its own message, unlike a missing operatortype,
    // which leaves the message alone.
    EXPECT_EQ(failure("<e datatype=\"Boolean\" expressiontype=\"unaryoperator\" operatortype=\"not\"></e>"),
              "not operator does not contain a value");
}

TEST_F(ParseTest, BreakpointConditionOverHostVariables) {
    int hp = 5, state = 0;
    float distance = 7.0f;
    resolver->addVariable(Text("hp"), &hp);
    resolver->addVariable(Text("state"), &state);
    resolver->addVariable(Text("distance"), &distance);
    // (hp < 10 and distance > 5.5) or state == 3: 5 < 10 and 7 > 5.5 make it true; with hp at 10
    // the left side fails and state 0 is not 3, so it is false; state 3 makes it true again.
    Tree condition = parse(binary(
        "Boolean", "or",
        binary("Boolean", "and", binary("Boolean", "smaller", variable("Integer32", "hp"), value("Integer32", "10")),
               binary("Boolean", "greater", variable("Float", "distance"), value("Float", "5.5"))),
        binary("Boolean", "equal", variable("Integer32", "state"), value("Integer32", "3"))));
    ASSERT_NE(condition, nullptr) << error.message.c_str();
    EXPECT_NE(dynamic_cast<OrMathValue*>(condition.get()), nullptr);
    EXPECT_TRUE(eval<bool>(condition));
    hp = 10;
    EXPECT_FALSE(eval<bool>(condition));
    state = 3;
    EXPECT_TRUE(eval<bool>(condition));

    // An unknown variable name and a known variable under the wrong datatype produce separate
    // messages.
    EXPECT_EQ(failure(variable("Integer32", "mana")), "unknown variable: mana");
    EXPECT_EQ(failure(variable("Float", "hp")), "variable \"hp\" is of datatype \"Integer32\", not \"Float\"");
}

// Comparisons with a constant right operand are evaluated without evaluating the
// constant; they must keep every rule of the plain comparison nodes.
TEST_F(ParseTest, ComparisonsWithAConstantKeepTheirRules) {
    float x = 0.0f;
    resolver->addVariable(Text("x"), &x);
    // Every comparison is checked with a variable as the left operand and the constant 2.5 on the
    // right.
    const char* ops[] = {"smaller", "smallerequal", "equal", "greaterequal", "greater", "unequal"};
    // The samples fall below, at and above 2.5, plus NaN, for which every comparison except
    // unequal is false.
    const float samples[] = {-1.0f, 2.0f, 2.5f, 3.0f, std::numeric_limits<float>::quiet_NaN()};
    for (const char* op : ops) {
        Tree withConstant = parse(binary("Boolean", op, variable("Float", "x"), value("Float", "2.5")));
        ASSERT_NE(withConstant, nullptr);
        // The constant form must report the same operation type as a plain comparison of two
        // literals.
        EXPECT_EQ(withConstant->getOperationType(),
                  parse(binary("Boolean", op, value("Float", "1"), value("Float", "2")))->getOperationType());
        // A clone must compare equal both ways, print the same text, and give the same results as
        // the original.
        Tree copy(withConstant->clone());
        EXPECT_TRUE(copy->isEqual(withConstant.get()));
        EXPECT_TRUE(withConstant->isEqual(copy.get()));
        EXPECT_EQ(withConstant->convertToString(), copy->convertToString());
        for (float sample : samples) {
            x = sample;
            const float c = 2.5f;
            bool expected = false;
            // The expected value is computed in C++ from the reported operation type; Smaller is
            // written as c > x, the same test as x < c, and the default covers unequal.
            switch (withConstant->getOperationType()) {
            case Expression::Smaller: expected = c > x; break;
            case Expression::SmallerEqual: expected = c >= x; break;
            case Expression::Equal: expected = x == c; break;
            case Expression::GreaterEqual: expected = x >= c; break;
            case Expression::Greater: expected = x > c; break;
            default: expected = x != c; break;
            }
            EXPECT_EQ(eval<bool>(withConstant), expected) << op << " " << sample;
            EXPECT_EQ(eval<bool>(copy), expected) << op << " " << sample;
        }
    }
    // The constant form of smaller with a Float variable still casts to SmallerMathValue<float>.
    EXPECT_NE((dynamic_cast<SmallerMathValue<float>*>(
                  parse(binary("Boolean", "smaller", variable("Float", "x"), value("Float", "1"))).get())),
              nullptr);
}

TEST_F(ParseTest, TopLevelParseFoldsConstants) {
    const std::string sum = binary("Integer32", "add", value("Integer32", "2"), value("Integer32", "3"));
    // With topLevel, the constant 2 + 3 is replaced by a literal 5; without it, the addition node
    // stays.
    Tree folded = parse(sum, true);
    AtomicMathValue<int>* constant = dynamic_cast<AtomicMathValue<int>*>(folded.get());
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->getValue(), 5);
    EXPECT_NE((dynamic_cast<AdditionMathValue<int>*>(parse(sum, false).get())), nullptr);

    int hp = 1;
    resolver->addVariable(Text("hp"), &hp);
    // Only the constant subtree folds: the product keeps hp on the left and a literal 5 on the
    // right, so hp = 4 gives 20.
    Tree partly = parse(binary("Integer32", "mul", variable("Integer32", "hp"), sum), true);
    MultiplicationMathValue<int>* product = dynamic_cast<MultiplicationMathValue<int>*>(partly.get());
    ASSERT_NE(product, nullptr);
    EXPECT_NE(dynamic_cast<AtomicMathValue<int>*>(product->getRight()), nullptr);
    hp = 4;
    EXPECT_EQ(eval<int>(partly), 20);

    // The short form folds too and keeps no message.
    XMLNodeElements* root = xml(sum);
    Tree shortForm(Expression::parse(root, resolver.get(), functions.get(), alloc));
    EXPECT_NE(dynamic_cast<AtomicMathValue<int>*>(shortForm.get()), nullptr);
}

TEST_F(ParseTest, DeepNestingIsRefusedNotOverflowed) {
    std::string deep = value("Boolean", "1");
    // MaxNestingDepth + 50 nested nots are refused with a message instead of overflowing the
    // stack.
    for (unsigned int i = 0; i < Expression::MaxNestingDepth + 50; ++i) deep = notOf(deep);
    EXPECT_EQ(failure(deep), "expression is nested too deeply");
    std::string fits = value("Boolean", "1");
    // The literal plus MaxNestingDepth - 1 nots makes MaxNestingDepth levels, which still parses.
    for (unsigned int i = 1; i < Expression::MaxNestingDepth; ++i) fits = notOf(fits);
    Tree tree = parse(fits);
    ASSERT_NE(tree, nullptr) << error.message.c_str();
    // MaxNestingDepth - 1 negations of true give true when that count is even, that is, when
    // MaxNestingDepth is odd.
    EXPECT_EQ(eval<bool>(tree), Expression::MaxNestingDepth % 2 == 1);
}

}}  // namespace parsetest
