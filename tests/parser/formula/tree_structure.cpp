// Tree structure: folding, structural equality, clones, texts, class ids,
// variable ids, and-chain helpers, allocation failures.
#include "tree_support.h"

#include <cmath>
#include <limits>
#include <memory>

namespace formulatest { namespace {

using IntNode = TypedMathValue<int>;
using BoolNode = TypedMathValue<bool>;

// Fixture for node trees built by hand, with every node created by placement new on alloc from the
// base fixture.
class StructureTest : public TreeTest {
protected:
    // (a + b) * c over ints, a variable in place of b when given.
    IntNode* sample(int a, int b, int c, bool variable = false) {
        // When variable is set, b becomes the variable's access id, so sample(1, 2, 3, true) reads
        // variable 2 and evaluates to (1 + v) * 3.
        IntNode* right =
            variable ? static_cast<IntNode*>(new (alloc) IntVariable(static_cast<unsigned int>(b))) : constant(b);
        return new (alloc)
            MultiplicationMathValue<int>(new (alloc) AdditionMathValue<int>(constant(a), right), constant(c));
    }
};

TEST_F(StructureTest, MergeFoldsConstantOperators) {
    // merge returns the folded result, here the constant 5, made on the same allocator as the
    // tree.
    std::unique_ptr<IntNode> sum(new (alloc) AdditionMathValue<int>(constant(2), constant(3)));
    std::unique_ptr<MathValue> folded(sum->merge());
    ASSERT_TRUE(folded);
    auto* atomic = dynamic_cast<AtomicMathValue<int>*>(folded.get());
    ASSERT_NE(nullptr, atomic);
    EXPECT_EQ(5, atomic->getValue());
    EXPECT_EQ(&*alloc, &*folded->getAllocator());

    // Comparisons fold to Boolean constants, not of constants too.
    std::unique_ptr<BoolNode> cmp(
        new (alloc) NegatedMathValue(new (alloc) SmallerMathValue<float>(constant(1.0f), constant(2.0f))));
    // not (1 < 2) folds through both nodes to the constant false.
    std::unique_ptr<MathValue> b(cmp->merge());
    ASSERT_NE(nullptr, dynamic_cast<AtomicMathValue<bool>*>(b.get()));
    EXPECT_FALSE(static_cast<AtomicMathValue<bool>*>(b.get())->getValue());

    // A variable stops folding at its operator; the constant parts fold in place.
    std::unique_ptr<IntNode> mixed(new (alloc) AdditionMathValue<int>(
        new (alloc) MultiplicationMathValue<int>(constant(2), constant(3)), new (alloc) IntVariable(1)));
    // The tree is (2 * 3) + variable 1. merge returns null because the sum cannot become a
    // constant, yet the product is folded to 6 in place.
    EXPECT_FALSE(mixed->isConstant());
    EXPECT_EQ(nullptr, mixed->merge());
    auto* op = static_cast<AdditionMathValue<int>*>(mixed.get());
    ASSERT_NE(nullptr, dynamic_cast<AtomicMathValue<int>*>(op->getLeft()));
    TestAccessor accessor;
    // With variable 1 at 10, the sum is 6 + 10 = 16.
    accessor.ints[1] = 10;
    EXPECT_EQ(16, eval<int>(mixed.get(), &accessor));
    // The folded left side now prints as a constant.
    EXPECT_STREQ("constantValue+variable", mixed->convertToString().c_str());

    // Folding the division edges gives their defined values.
    std::unique_ptr<IntNode> byZero(new (alloc) DivisionMathValue<int>(constant(1), constant(0)));
    // 1 / 0 is expected to fold to 0.
    std::unique_ptr<MathValue> zero(byZero->merge());
    EXPECT_EQ(0, static_cast<AtomicMathValue<int>*>(zero.get())->getValue());
}

TEST_F(StructureTest, CallsAreNotFoldedButTheirArgumentsAre) {
    // The argument 2 + 3 is constant, but the call around it never is.
    Container::Vector<MathValue*> arguments;
    arguments.push_back(new (alloc) AdditionMathValue<int>(constant(2), constant(3)));
    // call lives on the stack; above holds a separate call with the same id and no arguments.
    FunctionMathValue<int> call(FunctionID(0), arguments);
    std::unique_ptr<IntNode> above(new (alloc) AdditionMathValue<int>(
        constant(1), new (alloc) FunctionMathValue<int>(call.getFunctionID(), Container::Vector<MathValue*>())));
    EXPECT_FALSE(above->isConstant());
    EXPECT_EQ(nullptr, above->merge());
    // Merging the call returns null but replaces its argument with the folded constant.
    EXPECT_EQ(nullptr, call.merge());
    ASSERT_NE(nullptr, dynamic_cast<AtomicMathValue<int>*>(call.getArgument(0)));
}

TEST_F(StructureTest, AtomicValueFromANode) {
    std::unique_ptr<IntNode> sum(new (alloc) AdditionMathValue<int>(constant(20), constant(22)));
    // Constructing an atomic value from a constant node evaluates it: 20 + 22 = 42.
    AtomicMathValue<int> fromNode(*sum);
    EXPECT_EQ(42, fromNode.getValue());

    std::unique_ptr<IntNode> variable(new (alloc) IntVariable(0));
    try {
        // A node that reads a variable is refused by throwing a pointer, which the catch block
        // must delete.
        AtomicMathValue<int> refused(*variable);
        ADD_FAILURE() << "no exception";
    } catch (Exceptions::Exception* e) {
        EXPECT_STREQ("cannot init atomic value with non static value", e->getMessage().c_str());
        delete e;
    }
    std::unique_ptr<MathValue> wrongType(constant(1.0f));
    try {
        // A Float node cannot initialize an int atomic value either.
        AtomicMathValue<int> refused(*wrongType);
        ADD_FAILURE() << "no exception";
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

TEST_F(StructureTest, StructuralEqualityAndClones) {
    // a and b are built alike, c differs in one constant, and d has variable 2 where a has the
    // constant 2.
    std::unique_ptr<IntNode> a(sample(1, 2, 3)), b(sample(1, 2, 3)), c(sample(1, 2, 4)), d(sample(1, 2, 3, true));
    EXPECT_TRUE(a->isEqual(b.get()));
    EXPECT_FALSE(a->isEqual(c.get()));
    EXPECT_FALSE(a->isEqual(d.get()));
    EXPECT_FALSE(a->isEqual(nullptr));

    // Same operands, different operator or operand types: different classes.
    std::unique_ptr<IntNode> sum(new (alloc) AdditionMathValue<int>(constant(1), constant(2)));
    // Class ids tell apart both the operator and the operand types, so AdditionMathValue<unsigned
    // int, int> is not AdditionMathValue<unsigned int>.
    std::unique_ptr<IntNode> difference(new (alloc) SubstractionMathValue<int>(constant(1), constant(2)));
    std::unique_ptr<TypedMathValue<unsigned int>> usum(new (alloc)
                                                           AdditionMathValue<unsigned int>(constant(1u), constant(2u)));
    std::unique_ptr<TypedMathValue<unsigned int>> mixed(
        new (alloc) AdditionMathValue<unsigned int, int>(constant(1u), constant(2)));
    EXPECT_FALSE(sum->isEqual(difference.get()));
    EXPECT_FALSE(usum->isEqual(mixed.get()));
    EXPECT_NE(sum->getClassID(), difference->getClassID());
    EXPECT_NE(usum->getClassID(), mixed->getClassID());

    // A NaN constant equals itself structurally; 1 and 1.0f are different.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN != NaN numerically, but two NaN constants still count as the same structure. An int 1
    // and a float 1.0f differ by type.
    std::unique_ptr<MathValue> n1(constant(nan)), n2(constant(nan)), one(constant(1)), onef(constant(1.0f));
    EXPECT_TRUE(n1->isEqual(n2.get()));
    EXPECT_FALSE(one->isEqual(onef.get()));

    // Clones are equal, independent and from the same allocator.
    std::unique_ptr<MathValue> copy(d->clone());
    // The clone of d is structurally equal to it and comes from the same allocator.
    EXPECT_TRUE(copy->isEqual(d.get()));
    EXPECT_EQ(&*alloc, &*copy->getAllocator());
    // Renaming variable 2 to 3 in the copy makes it differ from d.
    copy->replaceVariableAccessID(2, 3);
    EXPECT_FALSE(copy->isEqual(d.get()));
    // d is destroyed before the copy is evaluated, so the copy must not depend on d's nodes: (1 +
    // 5) * 3 = 18.
    d.reset();
    TestAccessor accessor;
    accessor.ints[3] = 5;
    EXPECT_EQ(18, eval<int>(static_cast<IntNode*>(copy.get()), &accessor));

    // Untyped nodes and calls compare and clone too.
    const DatatypeBase* vec2f = datatype("Vec2f");
    Math::Vec2<float> v{1, 2}, w{1, 3};
    // Builds v + r over Vec2f constants. u1 and u2 use the same operands, while u3 differs in its
    // right operand, (1,3) against (1,2).
    auto vecSum = [&](const Math::Vec2<float>& r) {
        return std::unique_ptr<MathValue>(new (alloc) UntypedAdditionMathValue(
            vec2f, new (alloc) UntypedAtomicMathValue(vec2f, &v), new (alloc) UntypedAtomicMathValue(vec2f, &r)));
    };
    std::unique_ptr<MathValue> u1 = vecSum(v), u2 = vecSum(v), u3 = vecSum(w);
    EXPECT_TRUE(u1->isEqual(u2.get()));
    EXPECT_FALSE(u1->isEqual(u3.get()));
    std::unique_ptr<MathValue> uc(u3->clone());
    EXPECT_TRUE(uc->isEqual(u3.get()));
    std::unique_ptr<MathValue> cmp(new (alloc) UntypedEqualMathValue(vec2f, u1->clone(), u3->clone()));
    std::unique_ptr<MathValue> cmpCopy(cmp->clone());
    EXPECT_TRUE(cmp->isEqual(cmpCopy.get()));
    // The untyped comparison prints both sums around ==, again without brackets.
    EXPECT_STREQ("constantValue+constantValue==constantValue+constantValue", cmp->convertToString().c_str());

    Container::Vector<MathValue*> args1, args2;
    args1.push_back(constant(1));
    args2.push_back(constant(2));
    std::unique_ptr<MathValue> f1(new (alloc) FunctionMathValue<int>(FunctionID(4), args1));
    // The two calls share id 4 and differ only in their argument, 1 against 2.
    std::unique_ptr<MathValue> f2(new (alloc) FunctionMathValue<int>(FunctionID(4), args2));
    std::unique_ptr<MathValue> f1c(f1->clone());
    EXPECT_TRUE(f1->isEqual(f1c.get()));
    EXPECT_FALSE(f1->isEqual(f2.get()));
}

TEST_F(StructureTest, EachOperatorsTextNamesWhatItComputes) {
    // The symbol a node prints must be the operation it computes (a swapped pair of comparison
    // nodes would print and compute differently). Checked on operands that tell the
    // operations apart: 7 and 2, 2 and 7, and equal operands.
    const int pairs[][2] = {{7, 2}, {2, 7}, {4, 4}};
    for (const auto& p : pairs) {
        const int a = p[0], b = p[1];
        // Each lambda takes ownership of the node and checks both its printed symbol and its
        // value. For example, 7 / 2 = 3 and 2 / 7 = 0, and only {4, 4} makes <=, == and >= all
        // true.
        auto arithmetic = [&](const char* symbol, IntNode* node, int expected) {
            std::unique_ptr<IntNode> owned(node);
            EXPECT_EQ(std::string("constantValue") + symbol + "constantValue", owned->convertToString().c_str());
            EXPECT_EQ(expected, eval<int>(owned.get())) << a << symbol << b;
        };
        auto comparison = [&](const char* symbol, BoolNode* node, bool expected) {
            std::unique_ptr<BoolNode> owned(node);
            EXPECT_EQ(std::string("constantValue") + symbol + "constantValue", owned->convertToString().c_str());
            EXPECT_EQ(expected, eval<bool>(owned.get())) << a << symbol << b;
        };
        arithmetic("+", new (alloc) AdditionMathValue<int>(constant(a), constant(b)), a + b);
        arithmetic("-", new (alloc) SubstractionMathValue<int>(constant(a), constant(b)), a - b);
        arithmetic("*", new (alloc) MultiplicationMathValue<int>(constant(a), constant(b)), a * b);
        arithmetic("/", new (alloc) DivisionMathValue<int>(constant(a), constant(b)), a / b);
        comparison("<", new (alloc) SmallerMathValue<int>(constant(a), constant(b)), a < b);
        comparison("<=", new (alloc) SmallerEqualMathValue<int>(constant(a), constant(b)), a <= b);
        comparison("==", new (alloc) EqualMathValue<int>(constant(a), constant(b)), a == b);
        comparison(">=", new (alloc) GreaterEqualMathValue<int>(constant(a), constant(b)), a >= b);
        comparison(">", new (alloc) GreaterMathValue<int>(constant(a), constant(b)), a > b);
        comparison("!=", new (alloc) UnequalMathValue<int>(constant(a), constant(b)), a != b);
    }
    // Logical nodes nest without brackets; the text follows the tree in order.
    std::unique_ptr<BoolNode> logic(new (alloc) OrMathValue(
        new (alloc) AndMathValue(new (alloc) NegatedMathValue(constant(true)), constant(false)), constant(true)));
    // The tree is (!true && false) || true, which evaluates to true; its text carries no brackets.
    EXPECT_STREQ("!constantValue&&constantValue||constantValue", logic->convertToString().c_str());
    EXPECT_TRUE(eval<bool>(logic.get()));
}

TEST_F(StructureTest, ClassIDs) {
    // A class id is the same on every request for one type, differs between types, and is never
    // NoID.
    const unsigned int a = mathValueClassID<AndMathValue>();
    EXPECT_EQ(a, mathValueClassID<AndMathValue>());
    EXPECT_NE(a, mathValueClassID<OrMathValue>());
    EXPECT_NE(MathValueTypeIDHolder::NoID, a);
    // Each getNewID call hands out the next number.
    const unsigned int next = MathValueTypeIDHolder::getNewID();
    EXPECT_EQ(next + 1, MathValueTypeIDHolder::getNewID());
    // Nodes made inside the library and here share their class ids (keyed by type name).
    EXPECT_EQ(MathValueTypeIDHolder::getClassID(typeid(AndMathValue).name()), a);
}

TEST_F(StructureTest, ContainingVariablesAndReplacement) {
    Container::Vector<MathValue*> arguments;
    arguments.push_back(new (alloc) IntVariable(2));
    // Variable 1 sits on the left and variable 2 inside a call's arguments.
    std::unique_ptr<IntNode> tree(new (alloc) AdditionMathValue<int>(
        new (alloc) IntVariable(1), new (alloc) FunctionMathValue<int>(FunctionID(0), arguments)));
    Container::Vector<unsigned int> ids;
    // Ids come back in tree order, the left operand before the call's argument.
    tree->getContainingVariables(ids);
    ASSERT_EQ(2u, ids.size());
    EXPECT_EQ(1u, ids[0]);
    EXPECT_EQ(2u, ids[1]);
    // Replacement also reaches into call arguments.
    tree->replaceVariableAccessID(2, 0);
    ids.clear();
    tree->getContainingVariables(ids);
    EXPECT_EQ(0u, ids[1]);
}

// ---- and chains ----

class ChainTest : public StructureTest {
protected:
    // Creates a Probe named `name` with value true, tagged with a function type so
    // containsFunctionInDisjunction can look for it. It prints its name, which the tests compare.
    BoolNode* leaf(const char* name, MathValue::FunctionType type = ExpressionBase::NoFunction) {
        auto* p = new (alloc) Probe<bool>(&log, name, true);
        p->functionType = type;
        return p;
    }
    // Concatenates the printed texts, so "abc" means parts a, b and c in that order.
    static std::string names(const Container::Vector<BoolNode*>& nodes) {
        std::string s;
        for (BoolNode* n : nodes) s += n->convertToString().c_str();
        return s;
    }
    // Deletes the parts and empties the vector so the next split can reuse it.
    static void deleteAll(Container::Vector<BoolNode*>& nodes) {
        for (BoolNode* n : nodes) delete n;
        nodes.clear();
    }
    // Passed to every probe.
    std::vector<std::string> log;
};

TEST_F(ChainTest, JoinAndSplit) {
    Container::Vector<BoolNode*> tests;
    // An empty input gives null, and a single test is returned as it is, with no And around it.
    EXPECT_EQ(nullptr, ExpressionBase::joinTests(tests, alloc));
    tests.push_back(leaf("a"));
    EXPECT_EQ(tests[0], ExpressionBase::joinTests(tests, alloc));
    tests.push_back(leaf("b"));
    tests.push_back(leaf("c"));
    // Three tests join left-leaning: (a && b) && c.
    BoolNode* tree = ExpressionBase::joinTests(tests, alloc);
    auto* top = dynamic_cast<AndMathValue*>(tree);
    ASSERT_NE(nullptr, top);
    EXPECT_EQ(tests[2], top->getRight());
    auto* inner = dynamic_cast<AndMathValue*>(top->getLeft());
    ASSERT_NE(nullptr, inner);
    EXPECT_EQ(tests[0], inner->getLeft());
    EXPECT_EQ(tests[1], inner->getRight());
    EXPECT_EQ("a&&b&&c", std::string(tree->convertToString().c_str()));

    Container::Vector<BoolNode*> parts;
    // Splitting flattens the And chain back into a, b and c.
    ExpressionBase::splitDisjunction(parts, tree);
    EXPECT_EQ("abc", names(parts));
    deleteAll(parts);

    // Right-leaning chains split left to right as well; other nodes stay whole.
    BoolNode* right = new (alloc)
        AndMathValue(leaf("x"), new (alloc) AndMathValue(leaf("y"), new (alloc) OrMathValue(leaf("z"), leaf("w"))));
    // The input is x && (y && (z || w)). The Or is not an And, so it remains one part.
    ExpressionBase::splitDisjunction(parts, right);
    ASSERT_EQ(3u, parts.size());
    EXPECT_EQ("xyz||w", names(parts));
    deleteAll(parts);
    ExpressionBase::splitDisjunction(parts, nullptr);
    EXPECT_TRUE(parts.empty());
}

TEST_F(ChainTest, ContainsFunction) {
    // A host-defined function type past FirstHostFunctionType, placed inside the nested And.
    const auto kind = static_cast<MathValue::FunctionType>(ExpressionBase::FirstHostFunctionType + 1);
    std::unique_ptr<BoolNode> chain(new (alloc) AndMathValue(new (alloc) AndMathValue(leaf("a"), leaf("b", kind)),
                                                             leaf("c", ExpressionBase::DeclaredFunction)));
    EXPECT_TRUE(ExpressionBase::containsFunctionInDisjunction(kind, chain.get()));
    EXPECT_TRUE(ExpressionBase::containsFunctionInDisjunction(ExpressionBase::DeclaredFunction, chain.get()));
    EXPECT_FALSE(ExpressionBase::containsFunctionInDisjunction(ExpressionBase::MemberFunction, chain.get()));
    // Only and chains are walked.
    std::unique_ptr<BoolNode> notChain(new (alloc) OrMathValue(leaf("a"), leaf("b", kind)));
    // The probe carrying the kind sits under an Or, so it is not found.
    EXPECT_FALSE(ExpressionBase::containsFunctionInDisjunction(kind, notChain.get()));
}

// Passes nodes whose text starts with 't'. An And whose left leaf starts with t prints as
// "t...&&..." and so passes as a whole.
bool startsWithT(MathValue* node) { return node->convertToString().c_str()[0] == 't'; }

TEST_F(ChainTest, Extract) {
    Container::Vector<MathValue*> taken;
    // Returns the names of the extracted nodes, then deletes them.
    auto takenNames = [&]() {
        std::string s;
        for (MathValue* n : taken) s += std::string(n->convertToString().c_str()) + ",";
        for (MathValue* n : taken) delete n;
        taken.clear();
        return s;
    };
    // Returns the text of what is left ("null" when everything was extracted), then deletes it.
    auto rest = [](MathValue* node) {
        std::string s = node ? node->convertToString().c_str() : "null";
        delete node;
        return s;
    };

    // A single node that passes / does not pass.
    EXPECT_EQ("null", rest(ExpressionBase::extractFromDisjunction(taken, leaf("t1"), &startsWithT)));
    // A passing single node is taken entirely and leaves nothing behind.
    EXPECT_EQ("t1,", takenNames());
    EXPECT_EQ("a", rest(ExpressionBase::extractFromDisjunction(taken, leaf("a"), &startsWithT)));
    EXPECT_EQ("", takenNames());
    // Both operands pass; one passes.
    EXPECT_EQ("null", rest(ExpressionBase::extractFromDisjunction(
                          taken, new (alloc) AndMathValue(leaf("t1"), leaf("t2")), &startsWithT)));
    // Although "t1&&t2" starts with t, the root And is not taken whole: its operands are tested
    // and taken one by one.
    EXPECT_EQ("t1,t2,", takenNames());
    EXPECT_EQ("a", rest(ExpressionBase::extractFromDisjunction(taken, new (alloc) AndMathValue(leaf("a"), leaf("t2")),
                                                               &startsWithT)));
    EXPECT_EQ("t2,", takenNames());
    // Neither passes: both sides are searched.
    MathValue* tree = new (alloc)
        AndMathValue(new (alloc) AndMathValue(leaf("a"), leaf("t1")), new (alloc) AndMathValue(leaf("b"), leaf("c")));
    // The left operand "a&&t1" fails the test, so it is searched and t1 comes out. What remains
    // rejoins as a&&b&&c.
    EXPECT_EQ("a&&b&&c", rest(ExpressionBase::extractFromDisjunction(taken, tree, &startsWithT)));
    EXPECT_EQ("t1,", takenNames());
    tree = new (alloc)
        AndMathValue(new (alloc) AndMathValue(leaf("t1"), leaf("t2")), new (alloc) AndMathValue(leaf("b"), leaf("t3")));
    EXPECT_EQ("b&&t3", rest(ExpressionBase::extractFromDisjunction(taken, tree, &startsWithT)));
    EXPECT_EQ("t1&&t2,", takenNames());  // the left operand passes whole; the right is not searched
    tree = new (alloc)
        AndMathValue(new (alloc) AndMathValue(leaf("a"), leaf("t2")), new (alloc) AndMathValue(leaf("b"), leaf("t3")));
    // Both operands fail, so both are searched: t2 and t3 come out, and a and b remain.
    EXPECT_EQ("a&&b", rest(ExpressionBase::extractFromDisjunction(taken, tree, &startsWithT)));
    EXPECT_EQ("t2,t3,", takenNames());
    // An operand that passes is taken whole, and chain or not.
    tree = new (alloc) AndMathValue(new (alloc) AndMathValue(leaf("t1"), leaf("a")), leaf("b"));
    // The left operand "t1&&a" passes as a whole even though a inside it would not.
    EXPECT_EQ("b", rest(ExpressionBase::extractFromDisjunction(taken, tree, &startsWithT)));
    EXPECT_EQ("t1&&a,", takenNames());
}

// Cloning and folding under memory exhaustion: either a result or a clean
// exception, never a leak (the fixture counts every byte).
TEST_F(StructureTest, AllocationFailuresAreClean) {
    // Straight from the host, so that every node allocation can be refused.
    alloc = Interface::getGlobalAllocator();
    // The string operands are meant to make untyped nodes whose payload allocates as well.
    const DatatypeBase* text = datatype("String");
    Container::Vector<MathValue*> arguments;
    arguments.push_back(new (alloc) UntypedAdditionMathValue(
        text, constant(BasicString<char>("a long enough text to allocate")), constant(BasicString<char>("b"))));
    // Adds int arithmetic with a variable to the call's arguments.
    arguments.push_back(sample(1, 2, 3, true));
    // The tree mixes an And, a call, untyped string nodes and typed int nodes, so clone and merge
    // allocate for each kind.
    std::unique_ptr<MathValue> tree(new (alloc) AndMathValue(
        new (alloc) FunctionMathValue<bool>(FunctionID(0), arguments),
        new (alloc) UntypedEqualMathValue(text, constant(BasicString<char>("x")), constant(BasicString<char>("y")))));
    unsigned int failures = 0;
    // In every run, clone, comparison and fold either finish or throw an Exceptions::Exception
    // pointer, which is counted and deleted. The unique_ptrs release whatever was built before the
    // throw.
    nuratest::forEachAllocationFailure(memory(), [&]() {
        try {
            std::unique_ptr<MathValue> copy(tree->clone());
            EXPECT_TRUE(copy->isEqual(tree.get()));
            std::unique_ptr<MathValue> folded(copy->merge());
        } catch (Exceptions::Exception* e) {
            ++failures;
            delete e;
        }
    });
    // At least one run must have thrown, which shows the failure path was reached.
    EXPECT_GT(failures, 0u);
}

}}  // namespace formulatest
