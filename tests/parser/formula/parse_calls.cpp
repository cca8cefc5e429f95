// Function and member-function calls, the resolver's fallback, and failures that
// must leave nothing behind (the fixture checks every byte is given back).
#include "parse_support.h"

namespace parsetest { namespace {

using Vec2f = Math::Vec2<float>;

unsigned int g_halfCalls = 0;
// Integer division truncates, so 9 gives 4, 8 gives 4 and 6 gives 3, which are the results the
// tests below expect.
unsigned int half(unsigned int v) {
    ++g_halfCalls;
    return v / 2;
}
Vec2f swapped(Vec2f v) { return Vec2f{v.y, v.x}; }
Text greet(const Text& name) { return Text("hi ") + name; }

TEST_F(ParseTest, FunctionCallsMatchDeclarationsAndAreRequired) {
    ASSERT_NE(registrar->registerFunction(Text("half"), &half), Reflection::Function::InvalidFunctionID);
    registrar->registerFunction(Text("swapped"), &swapped);
    registrar->registerFunction(Text("greet"), &greet);

    // An Integer32 argument finds the UnsignedInteger32 parameter.
    Tree call = parse(parsetest::call("UnsignedInteger32", "half", {value("Integer32", "9")}), true);
    ASSERT_NE(call, nullptr) << error.message.c_str();
    // The parse above used topLevel true and a constant argument, yet the node is still the call
    // node, so half runs when the tree is evaluated, as the counter below shows.
    EXPECT_NE(dynamic_cast<FunctionMathValue<unsigned int>*>(call.get()), nullptr);  // calls are not folded
    EXPECT_EQ(call->getDatatypeID(), idOf("UnsignedInteger32"));
    // Zeroed after parsing, so only the evaluation's calls are counted: 9 / 2 gives 4 from a
    // single call.
    g_halfCalls = 0;
    EXPECT_EQ(eval<unsigned int>(call), 4u);
    EXPECT_EQ(g_halfCalls, 1u);
    // Parsing a call records its function as required; only half has been parsed so far, so only
    // one of the three registered functions is listed.
    const Container::Vector<Reflection::Function::FunctionID> required = registrar->getRequiredFunctions();
    ASSERT_EQ(required.size(), 1u);
    EXPECT_EQ(registrar->getFunctionName(required[0]), Text("half"));
    // Every required function is bound, so the check passes; the unbound "ready" in the next test
    // makes it fail.
    EXPECT_TRUE(registrar->checkRegisteredFunctions());

    Tree vector = parse(parsetest::call("Vec2f", "swapped", {value("Vec2f", "(1,2)")}));
    // A Vec2f return gets the untyped call node, read through evaluateUntyped, while the Text
    // return below gets a typed FunctionMathValue.
    ASSERT_NE(dynamic_cast<UntypedFunctionMathValue*>(vector.get()), nullptr);
    EXPECT_EQ(evalUntyped<Vec2f>(vector).x, 2.0f);
    Tree text = parse(parsetest::call("String", "greet", {value("String", "bob")}));
    ASSERT_NE(dynamic_cast<FunctionMathValue<Text>*>(text.get()), nullptr);
    EXPECT_EQ(eval<Text>(text), Text("hi bob"));

    // A call inside an operator.
    Tree compared =
        parse(binary("Boolean", "equal", parsetest::call("UnsignedInteger32", "half", {value("Integer32", "8")}),
                     value("UnsignedInteger32", "4")));
    // half(8) is 4, equal to the literal 4, so a call works as an operand of a comparison.
    EXPECT_TRUE(eval<bool>(compared));
}

TEST_F(ParseTest, UnknownFunctionsAndSignatures) {
    registrar->registerFunction(Text("half"), &half);
    EXPECT_EQ(failure(call("Integer32", "twice", {value("Integer32", "1")})),
              "unknown function or wrong signature: \"twice\"");
    // A Float argument does not reach the unsigned parameter, unlike the Integer32 one in the test
    // above, and the message matches the one for an unknown name.
    EXPECT_EQ(failure(call("Integer32", "half", {value("Float", "1")})),
              "unknown function or wrong signature: \"half\"");
    EXPECT_EQ(failure(call("Integer32", "half", {})), "unknown function or wrong signature: \"half\"");
    EXPECT_TRUE(registrar->getRequiredFunctions().empty());

    // A declared but unbound function parses; the registrar then reports it missing.
    Reflection::Function::Signature signature;
    // The signature holds only Boolean, which matches the Boolean call with no arguments below.
    signature.push_back(idOf("Boolean"));
    registrar->getFunctionDeclarations()->createFunctionDeclaration(Text("ready"), signature);
    Tree unbound = parse(call("Boolean", "ready", {}));
    ASSERT_NE(unbound, nullptr);
    // "ready" is now required, but no host function is bound to it.
    EXPECT_FALSE(registrar->checkRegisteredFunctions());
    // eval starts from false and ignores evaluate's return, so this only asserts that the unbound
    // call leaves no true in the result.
    EXPECT_FALSE(eval<bool>(unbound));

    // No environment: no function is known.
    XMLNodeElements* root = xml(call("Boolean", "ready", {}));
    // Cleared first so the message checked below is this parse's own.
    error.message = "";
    // A null function environment hides even the declaration of "ready", which gives the same
    // message as an unknown name.
    EXPECT_EQ(Expression::parse(root, resolver.get(), nullptr, alloc, error, false), nullptr);
    EXPECT_EQ(error.message, Text("unknown function or wrong signature: \"ready\""));
}

TEST_F(ParseTest, ArgumentListsThroughTheEnvironment) {
    registrar->registerFunction(Text("half"), &half);
    // Two arguments of different datatypes are accepted, and each keeps its own datatype.
    XMLNodeElements* list = xml("<argumentlist>" + retag(value("Integer32", "1"), "argument") +
                                retag(value("Float", "2"), "argument") + "</argumentlist>");
    Container::Vector<MathValue*> out;
    ASSERT_TRUE(FunctionEnvironment::parseFunctionArgumentList(out, list, resolver.get(), functions.get(), error));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]->getDatatypeID(), idOf("Float"));
    // The caller owns the nodes placed in out and must delete them.
    for (MathValue* node : out) delete node;
    out.clear();

    // The third argument, not applied to Integer32, fails after the first two were built; out must
    // end empty so those two are not left behind.
    XMLNodeElements* broken =
        xml("<argumentlist>" + retag(value("Integer32", "1"), "argument") + retag(value("Float", "1"), "argument") +
            retag(notOf(value("Integer32", "1")), "argument") + "</argumentlist>");
    EXPECT_FALSE(FunctionEnvironment::parseFunctionArgumentList(out, broken, resolver.get(), functions.get(), error));
    EXPECT_TRUE(out.empty());

    std::string eleven = "<argumentlist>";
    // Eleven arguments are refused as a whole, which again leaves out empty.
    for (int i = 0; i < 11; ++i) eleven += retag(value("Integer32", "1"), "argument");
    EXPECT_FALSE(FunctionEnvironment::parseFunctionArgumentList(out, xml(eleven + "</argumentlist>"), resolver.get(),
                                                                functions.get(), error));
    EXPECT_TRUE(out.empty());

    XMLNodeElements* node = xml(call("UnsignedInteger32", "half", {value("Integer32", "6")}));
    // getMathValue parses a whole function element on its own; half(6) gives 3.
    Tree made(functions->getMathValue(node, resolver.get(), error));
    EXPECT_EQ(eval<unsigned int>(made), 3u);
}

TEST_F(ParseTest, MemberFunctionsOfDatatypes) {
    Vec2f offset{3.0f, 4.0f};
    // The resolver keeps the address of offset, so changing offset.x after parsing changes the
    // result: the length of (3,4) is 5, and of (0,4) it is 4.
    resolver->addVariable(Text("offset"), &offset);
    Tree length = parse(member("Float", variable("Vec2f", "offset"), "GetLength", {}));
    ASSERT_NE(length, nullptr) << error.message.c_str();
    EXPECT_NE(dynamic_cast<DatatypeFunctionMathValue<float>*>(length.get()), nullptr);
    EXPECT_FLOAT_EQ(eval<float>(length), 5.0f);
    offset.x = 0.0f;
    EXPECT_FLOAT_EQ(eval<float>(length), 4.0f);

    // A member function called on a literal container: Size of [1;2;3] is 3, read through untyped
    // evaluation.
    Tree size = parse(member("UnsignedInteger32", value("Container[Integer32]", "[1;2;3]"), "Size", {}));
    ASSERT_NE(size, nullptr) << error.message.c_str();
    EXPECT_EQ(evalUntyped<unsigned int>(size), 3u);

    // An unknown member name and a known one given an extra argument produce the same message.
    EXPECT_EQ(failure(member("Float", variable("Vec2f", "offset"), "GetWidth", {})),
              "\"Vec2f\" does not provide an memberfunction: \"GetWidth\" with this signature");
    EXPECT_EQ(failure(member("Float", variable("Vec2f", "offset"), "GetLength", {value("Integer32", "1")})),
              "\"Vec2f\" does not provide an memberfunction: \"GetLength\" with this signature");
}

// Resolves "random" expressions and the operator "xor"; counts the elements it saw.
class ExtendingResolver : public AddressVariableResolver {
public:
    using AddressVariableResolver::AddressVariableResolver;
    // Called for expression kinds and operators the parser does not handle itself. It records the
    // declared datatype and the function environment it was handed, answers "random" with a
    // constant node, and refuses everything else with its own message.
    MathValue* resolveUnknown(XMLNodeElements* element, FunctionEnvironment* functions,
                              Reflection::Datatype::DatatypeID declared, ExpressionBase::ErrorMsg& error) override {
        ++calls;
        lastDeclared = declared;
        lastFunctions = functions;
        const char* kind = element->getAttributeString("expressiontype");
        if (Text(kind) == Text("random")) return new (Library::getDebugAlloc()) AtomicMathValue<int>(4);
        error.message = "no such extension";
        return nullptr;
    }
    // Expected to reach 3: the random kind, the xor operator and the neg operator.
    unsigned int calls = 0;
    Reflection::Datatype::DatatypeID lastDeclared;
    FunctionEnvironment* lastFunctions = nullptr;
};

TEST_F(ParseTest, UnknownKindsAndOperatorsGoToTheResolver) {
    ExtendingResolver extending(alloc);
    // The fixture's resolver is dropped so nothing in the first part can go through it; it is
    // recreated before failure() is used.
    resolver.reset();
    // The parser has no "random" kind, so this element is handed to resolveUnknown, which also
    // receives the declared datatype and the same environment pointer passed to parse.
    XMLNodeElements* random = xml("<e datatype=\"Integer32\" expressiontype=\"random\"><seed>1</seed></e>");
    Tree made(Expression::parse(random, &extending, functions.get(), alloc, error, false));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(eval<int>(made), 4);
    EXPECT_EQ(extending.lastDeclared, idOf("Integer32"));
    EXPECT_EQ(extending.lastFunctions, functions.get());

    // A known kind with an unknown operator also goes to the resolver, for binary and unary
    // operators alike, and the resolver's message is passed on unchanged.
    const std::string unknownBinary =
        "<e datatype=\"Boolean\" expressiontype=\"binaryoperator\" operatortype=\"xor\">" +
        retag(value("Boolean", "1"), "lhs") + retag(value("Boolean", "0"), "rhs") + "</e>";
    const std::string unknownUnary =
        "<e datatype=\"Integer32\" expressiontype=\"unaryoperator\" operatortype=\"neg\"><value/></e>";
    for (const std::string& text : {unknownBinary, unknownUnary}) {
        error.message = "";
        EXPECT_EQ(Expression::parse(xml(text), &extending, functions.get(), alloc, error, false), nullptr);
        EXPECT_EQ(error.message, Text("no such extension"));
    }
    EXPECT_EQ(extending.calls, 3u);

    // The plain resolver refuses without a word; the parser names what it was.
    resolver.reset(new AddressVariableResolver(alloc));
    EXPECT_EQ(failure(unknownBinary), "unsupported expression: \"binaryoperator\" \"xor\"");
    EXPECT_EQ(failure("<e datatype=\"Integer32\" expressiontype=\"random\"><seed>1</seed></e>"),
              "unsupported expression: \"random\"");
    // The constant kind is handled, and an unknown name gets its own message.
    EXPECT_EQ(failure("<e datatype=\"Integer32\" expressiontype=\"constant\"><name>pi</name></e>"),
              "unknown constant: pi");
}

// A resolver that throws: the parse still answers null and keeps nothing.
class ThrowingResolver : public AddressVariableResolver {
public:
    using AddressVariableResolver::AddressVariableResolver;
    MathValue* resolveVariable(XMLNodeElements*, ExpressionBase::ErrorMsg&) override {
        throw new Exceptions::InvalidStateException("resolver gave up");
    }
};

TEST_F(ParseTest, FailuresAfterOperandsDeleteThem) {
    int hp = 1;
    resolver->addVariable(Text("hp"), &hp);
    // Each fails after its left operand (and sometimes the right) was built.
    failure(binary("Integer32", "add", variable("Integer32", "hp"), value("Float", "1")));
    failure(binary("Boolean", "and", variable("Integer32", "hp"), variable("Integer32", "hp")));
    // The right operand names an unknown variable, and the left one was already built.
    failure(binary("Integer32", "add", variable("Integer32", "hp"), variable("Integer32", "mana")));
    failure(notOf(binary("Integer32", "add", variable("Integer32", "hp"), value("Integer32", "1"))));
    // Both arguments are built before the unknown function is found, and the object and its
    // argument are built before the missing member is found.
    failure(call("Integer32", "nothing", {variable("Integer32", "hp"), value("Integer32", "1")}));
    failure(member("Float", value("Vec2f", "1 1"), "Nope", {variable("Integer32", "hp")}));

    ThrowingResolver throwing(alloc);
    // The literal on the left is built before the right variable makes the resolver throw.
    XMLNodeElements* root = xml(binary("Integer32", "add", value("Integer32", "1"), variable("Integer32", "x")));
    // The exception's text ends up in error, and parse answers null instead of letting the
    // exception escape, also in the short form below.
    EXPECT_EQ(Expression::parse(root, &throwing, functions.get(), alloc, error, true), nullptr);
    EXPECT_EQ(error.message, Text("resolver gave up"));
    EXPECT_EQ(Expression::parse(root, &throwing, functions.get(), alloc), nullptr);
}

TEST_F(ParseTest, EveryRefusedAllocationEndsInACleanNull) {
    int hp = 3, state = 3;
    float distance = 9.0f;
    Vec2f offset{3.0f, 4.0f};
    resolver->addVariable(Text("hp"), &hp);
    resolver->addVariable(Text("state"), &state);
    resolver->addVariable(Text("distance"), &distance);
    resolver->addVariable(Text("offset"), &offset);
    registrar->registerFunction(Text("half"), &half);
    // Evaluates to true: 3 < 10 holds, and |(3,4)+(1,1)| = |(4,5)| ≈ 6.4 > 5.5, so the left side
    // is true, while half(3) = 1 is not 1 + 2 * 3 = 7. The formula mixes variables, literals, a
    // member function, a call and nested operators, so the parse makes many allocations.
    const std::string formula = binary(
        "Boolean", "or",
        binary("Boolean", "and", binary("Boolean", "smaller", variable("Integer32", "hp"), value("Integer32", "10")),
               binary("Boolean", "greater",
                      member("Float", binary("Vec2f", "add", variable("Vec2f", "offset"), value("Vec2f", "1 1")),
                             "GetLength", {}),
                      value("Float", "5.5"))),
        binary("Boolean", "equal", call("UnsignedInteger32", "half", {variable("Integer32", "state")}),
               binary("UnsignedInteger32", "add", value("UnsignedInteger32", "1"),
                      binary("UnsignedInteger32", "mul", value("UnsignedInteger32", "2"),
                             value("UnsignedInteger32", "3")))));
    XMLNodeElements* root = xml(formula);
    ASSERT_NE(root, nullptr);
    // Nodes from the global allocator, which asks the host for every block, so
    // that each allocation of the parse meets the refusal once.
    const SharedPtr<Memory::Allocator> host = Interface::getGlobalAllocator();
    unsigned int failures = 0, successes = 0;
    // forEachAllocationFailure runs the body again and again; the assertions below expect exactly
    // one run to produce a tree and every other run to answer null.
    const unsigned int runs = nuratest::forEachAllocationFailure(memory(), [&]() {
        Expression::ErrorMsg message;
        MathValue* tree = nullptr;
        try {
            // topLevel is true, so the folding of the constant 1 + 2 * 3 also runs under the same
            // refusals.
            tree = Expression::parse(root, resolver.get(), functions.get(), host, message, true);
        } catch (...) {
            ADD_FAILURE() << "parse threw";
            return;
        }
        if (tree) {
            ++successes;
            bool out = false;
            TypedMathValue<bool>* condition = dynamic_cast<TypedMathValue<bool>*>(tree);
            ASSERT_NE(condition, nullptr);
            EXPECT_TRUE(condition->evaluate(out, accessor.get()));
            delete tree;
        } else {
            ++failures;
        }
    });
    EXPECT_GT(runs, 20u);
    EXPECT_EQ(successes, 1u);
    EXPECT_EQ(failures + 1, runs);
}

}}  // namespace parsetest
