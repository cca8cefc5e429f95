// Function declarations and argument lists.
#include <nura/common/reflection/functionargumentlist.h>
#include <nura/common/reflection/functiondeclarationmanager.h>

#include "reflection_test_util.h"

#include <cstring>

using namespace reflectiontest;
using R::Datatype::DatatypeID;
using R::Datatype::InvalidDatatypeID;
using R::Datatype::VoidDatatypeID;
using R::Function::FunctionArgumentList;
using R::Function::FunctionDeclarationManager;
using R::Function::FunctionID;
using R::Function::InvalidFunctionID;
using R::Function::Signature;

namespace {

// Fixture for the declaration and argument-list tests; it adds only the sig helper to the datatype
// access of ReflectionTest.
class DeclarationTest : public ReflectionTest {
protected:
    // Looks up each name in the datatype manager the fixture installed, in the given order. Used
    // as a full signature, element 0 is the return type and the rest are arguments. The lookups
    // and argument lists use it for argument types only.
    Signature sig(std::initializer_list<const char*> names) {
        Signature s;
        for (const char* n : names) s.push_back(types().getDatatypeID(n));
        return s;
    }
};

// Runs body and returns the exception if it throws a NURA Exception pointer, otherwise nullptr.
// The caller then owns the object and must delete it, as the tests do. Exceptions of any other
// type are not caught here and leave the test.
NURA::Common::Exceptions::Exception* thrownBy(const std::function<void()>& body) {
    try {
        body();
    } catch (NURA::Common::Exceptions::Exception* e) {
        return e;
    }
    return nullptr;
}

}  // namespace

// A declaration is keyed by name plus full signature, return type first. A repeat finds the
// existing id. It may add argument names once, but it never changes names that are already set or
// the classifier.
TEST_F(DeclarationTest, SameNameAndSignatureGiveOneId) {
    FunctionDeclarationManager d("test");
    EXPECT_EQ(d.getName(), Text("test"));
    // Float f(Integer32, String): the first declaration in an empty manager gets id 0 and, given
    // no names, has an empty name list.
    const FunctionID f = d.createFunctionDeclaration("f", sig({"Float", "Integer32", "String"}));
    EXPECT_EQ(f, FunctionID(0));
    EXPECT_TRUE(d.getSignatureNames(f).empty());
    // The second declaration supplies the missing names; a third cannot replace them.
    EXPECT_EQ(d.createFunctionDeclaration("f", sig({"Float", "Integer32", "String"}), "math", "count, label"), f);
    // "count, label" splits at the comma without the space, giving one name per argument and none
    // for the return type.
    EXPECT_EQ(d.getSignatureNames(f), (Vec<Text>{"count", "label"}));
    EXPECT_EQ(d.createFunctionDeclaration("f", sig({"Float", "Integer32", "String"}), "", "x,y"), f);
    EXPECT_EQ(d.getSignatureNames(f), (Vec<Text>{"count", "label"}));
    EXPECT_EQ(d.getClassifier(f), Text());  // the classifier of the first declaration stays
    // A full signature with UnsignedInteger32 where Integer32 was declared is the same.
    EXPECT_EQ(d.createFunctionDeclaration("f", sig({"Float", "UnsignedInteger32", "String"})), f);
    // Another return type is another overload.
    const FunctionID g = d.createFunctionDeclaration("f", sig({"Double", "Integer32", "String"}), "math", "a,b");
    // Only the return type differs (Double instead of Float), yet this is a new declaration with
    // id 1. It keeps the classifier given with it.
    EXPECT_EQ(g, FunctionID(1));
    EXPECT_EQ(d.getClassifier(g), Text("math"));
    EXPECT_EQ(d.getFunctionCount(), 2u);
    // An empty signature has no return type, so the declaration is refused.
    EXPECT_EQ(d.createFunctionDeclaration("empty", Signature()), InvalidFunctionID);
}

// getFunctionID takes argument types only. Integer32 finds the UnsignedInteger32 overload u, and
// Float finds fl. A wider integer, a different arity or an unknown name gives InvalidFunctionID.
TEST_F(DeclarationTest, LookupsMatchInteger32AndUnsignedInteger32) {
    FunctionDeclarationManager d("test");
    const FunctionID u = d.createFunctionDeclaration("scale", sig({"void", "UnsignedInteger32"}));
    const FunctionID fl = d.createFunctionDeclaration("scale", sig({"Float", "Float"}));
    EXPECT_EQ(d.getFunctionID("scale", sig({"Integer32"})), u);
    EXPECT_EQ(d.getFunctionID("scale", sig({"UnsignedInteger32"})), u);
    EXPECT_EQ(d.getFunctionID("scale", sig({"Float"})), fl);
    EXPECT_EQ(d.getFunctionID("scale", sig({"Integer64"})), InvalidFunctionID);
    EXPECT_EQ(d.getFunctionID("scale", sig({"Integer32", "Integer32"})), InvalidFunctionID);
    EXPECT_EQ(d.getFunctionID("other", sig({"Integer32"})), InvalidFunctionID);
    // With the full signature the return type counts too. void(Integer32) finds u, but
    // Integer32(Integer32) does not.
    EXPECT_EQ(d.getFunctionIDWithFullSignature("scale", sig({"void", "Integer32"})), u);
    EXPECT_EQ(d.getFunctionIDWithFullSignature("scale", sig({"Integer32", "Integer32"})), InvalidFunctionID);
    // existsFunctionDeclaration compares full signatures: {Float, Float} matches Float
    // scale(Float), since no two-argument overload exists. Changing the return type to Double
    // fails.
    EXPECT_TRUE(d.existsFunctionDeclaration("scale", sig({"Float", "Float"})));
    EXPECT_FALSE(d.existsFunctionDeclaration("scale", sig({"Double", "Float"})));
    // Integer32 and UnsignedInteger32 stand for each other only with each other.
    EXPECT_FALSE(FunctionDeclarationManager::signaturesMatch(sig({"Integer32"}), sig({"Integer16"})));
    EXPECT_TRUE(FunctionDeclarationManager::signaturesMatch(sig({"UnsignedInteger32"}), sig({"Integer32"})));

    // getFunctionIDs fills ids with every overload of the name in declaration order and returns
    // false for a name with no declaration.
    Vec<FunctionID> ids;
    EXPECT_TRUE(d.getFunctionIDs("scale", ids));
    EXPECT_EQ(ids, (Vec<FunctionID>{u, fl}));
    EXPECT_FALSE(d.getFunctionIDs("nothing", ids));
}

// Queries with an id that was never handed out (7) or InvalidFunctionID answer with
// InvalidDatatypeID, empty text or an empty name list instead of failing.
TEST_F(DeclarationTest, QueriesOfKnownAndUnknownIds) {
    FunctionDeclarationManager d("test");
    const FunctionID f = d.createFunctionDeclaration("f", sig({"String", "Vec2f", "Boolean"}));
    EXPECT_EQ(d.getReturnValueType(f), types().getDatatypeID("String"));
    EXPECT_EQ(d.getReturnValueType(FunctionID(7)), InvalidDatatypeID);
    EXPECT_EQ(d.getReturnValueType(InvalidFunctionID), InvalidDatatypeID);
    // out is preset to Double so the unchanged value proves that an unknown id leaves the output
    // signature untouched.
    Signature out = sig({"Double"});
    d.getArgumentSignature(out, FunctionID(7));
    EXPECT_EQ(out, sig({"Double"}));
    // For a known id the output is replaced, not appended: the argument signature drops the String
    // return type, and getFullSignature puts it back in front.
    d.getArgumentSignature(out, f);
    EXPECT_EQ(out, sig({"Vec2f", "Boolean"}));
    d.getFullSignature(out, f);
    EXPECT_EQ(out, sig({"String", "Vec2f", "Boolean"}));
    EXPECT_EQ(d.getFunctionName(f), Text("f"));
    EXPECT_EQ(d.getFunctionName(FunctionID(7)), Text());
    EXPECT_EQ(d.getClassifier(FunctionID(7)), Text());
    EXPECT_TRUE(d.getSignatureNames(FunctionID(7)).empty());
}

// The iterator visits declarations in id order, both overloads of "a" included. signatureToString
// prints "Return name(args)" with arguments joined by a bare comma.
TEST_F(DeclarationTest, IteratorCopyAndErrorText) {
    FunctionDeclarationManager d("test");
    d.createFunctionDeclaration("a", sig({"void"}));
    d.createFunctionDeclaration("b", sig({"Integer32", "Float"}));
    d.createFunctionDeclaration("a", sig({"Boolean"}));
    std::vector<std::string> seen;
    for (auto it = d.getFunctionIterator(); !it.reachedEnd(); ++it) {
        Signature full;
        it.getFullSignature(full);
        seen.push_back(FunctionDeclarationManager::signatureToString(it.getFunctionName(), full).str());
        // seen.size() - 1 is the index of the entry just added, so the ids must run 0, 1, 2 in
        // visiting order.
        EXPECT_EQ(it.getFunctionID(), FunctionID(static_cast<unsigned int>(seen.size() - 1)));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"void a()", "Integer32 b(Float)", "Boolean a()"}));
    FunctionDeclarationManager empty("empty");
    // A manager with no declarations starts its iterator already at the end.
    EXPECT_TRUE(empty.getFunctionIterator().reachedEnd());

    // The copy is independent: adding "c" to it leaves d at three declarations, keeps the copied
    // ids (b is still 1), and assigning it back brings d to four.
    FunctionDeclarationManager copy(d);
    copy.createFunctionDeclaration("c", sig({"void"}));
    EXPECT_EQ(copy.getFunctionCount(), 4u);
    EXPECT_EQ(d.getFunctionCount(), 3u);
    EXPECT_EQ(copy.getFunctionID("b", sig({"Float"})), FunctionID(1));
    d = copy;
    EXPECT_EQ(d.getFunctionCount(), 4u);

    // The text is the message, then " expected signature: " with the first signature, then "
    // existing signature: " with the second, each on a new line. An empty Signature prints as void
    // with no arguments.
    EXPECT_EQ(FunctionDeclarationManager::createSignatureErrorMsg("wrong call", "f",
                                                                  sig({"Float", "Integer32", "String"}), Signature()),
              Text("wrong call\n expected signature: Float f(Integer32,String)\n existing signature: void f()"));
}

// Double takes bytes 0 to 8 and the first Vec2d bytes 8 to 24. The second Vec2d is reported at
// offset 32, with an overflow size of 16, as the test name says it is moved to the overflow area.
TEST_F(DeclarationTest, ArgumentsStraddlingTheBorderMoveToTheOverflowArea) {
    // Sizes 8, 16 and 16: offsets 0, 8 and 32.
    FunctionArgumentList list(sig({"Double", "Vec2d", "Vec2d"}), NURA::Common::Library::getTempAlloc());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.getValueOffset(0), 0u);
    EXPECT_EQ(list.getValueOffset(1), 8u);
    EXPECT_EQ(list.getValueOffset(2), 32u);
    EXPECT_EQ(list.getOverflowSize(), 16u);
    EXPECT_EQ(list.getDatatypeID(2), types().getDatatypeID("Vec2d"));
    // Index 3 is one past the end of a three-entry list: the type is InvalidDatatypeID, the
    // pointer is null, and setValue below returns false.
    EXPECT_EQ(list.getDatatypeID(3), InvalidDatatypeID);
    EXPECT_EQ(list.getValuePtr(3), nullptr);
    // Unset plain values hold 0xFF bytes, in both areas.
    const unsigned char* overflow = static_cast<const unsigned char*>(list.getValuePtr(2));
    for (unsigned int i = 0; i < 16; ++i) EXPECT_EQ(overflow[i], 0xFF);
    const unsigned char* first = static_cast<const unsigned char*>(list.getValuePtr(0));
    for (unsigned int i = 0; i < 8; ++i) EXPECT_EQ(first[i], 0xFF);
    // setValue copies the pointed-to value into the slot; reading it back through getValuePtr(2)
    // shows the overflow slot holds it.
    const Vec2d v(1.0, 2.0);
    EXPECT_TRUE(list.setValue(&v, 2));
    EXPECT_EQ(*static_cast<Vec2d*>(list.getValuePtr(2)), v);
    EXPECT_FALSE(list.setValue(&v, 3));

    // Values keep their alignment: a Boolean then an Integer32 give offsets 0 and 4.
    FunctionArgumentList small(sig({"Boolean", "Integer32", "Integer08", "Double"}), nullptr);
    // Trace: Boolean at 0, Integer32 aligned up to 4, Integer08 right after it at 8, Double
    // aligned up from 9 to 16. The list ends at 24, so no overflow is needed.
    EXPECT_EQ(small.getValueOffset(1), 4u);
    EXPECT_EQ(small.getValueOffset(2), 8u);
    EXPECT_EQ(small.getValueOffset(3), 16u);
    EXPECT_EQ(small.getOverflowSize(), 0u);
    const int n = -5;
    // The typed form accepts an UnsignedInteger32 source for the Integer32 slot and copies the
    // bits, so -5 reads back unchanged. A Float source is refused with false.
    EXPECT_TRUE(small.setValue(&n, types().getDatatypeID("UnsignedInteger32"), 1));
    EXPECT_EQ(*static_cast<int*>(small.getValuePtr(1)), -5);
    EXPECT_FALSE(small.setValue(&n, types().getDatatypeID("Float"), 1));
}

// Unlike plain slots, a String slot starts as an empty, usable string. String starts at offset 0
// and the container at 32. Copies and assignments must carry the owned contents along.
TEST_F(DeclarationTest, ArgumentListsOwnTheirStringsAndContainers) {
    FunctionArgumentList list(sig({"String", "Container[WString]", "Integer32"}), nullptr);
    EXPECT_EQ(list.getValueOffset(0), 0u);
    EXPECT_EQ(list.getValueOffset(1), 32u);
    EXPECT_TRUE(static_cast<Text*>(list.getValuePtr(0))->empty());
    const Text long1("first value, long enough to need its own buffer");
    const Text long2("second value, long enough to need its own buffer");
    // Setting the slot twice replaces the first long text with the second; only long2 is expected
    // in the copy.
    list.setValue(&long1, 0);
    list.setValue(&long2, 0);
    const Vec<WText> words = Sample<Vec<WText>>::first();
    list.setValue(&words, 1);
    const int seven = 7;
    list.setValue(&seven, 2);

    FunctionArgumentList copy(list);
    EXPECT_EQ(*static_cast<Text*>(copy.getValuePtr(0)), long2);
    EXPECT_EQ(*static_cast<Vec<WText>*>(copy.getValuePtr(1)), words);
    EXPECT_EQ(*static_cast<int*>(copy.getValuePtr(2)), 7);
    FunctionArgumentList other(sig({"Float"}), nullptr);
    // other starts with a one-Float layout; assignment takes over the three-entry layout and its
    // values.
    other = copy;
    EXPECT_EQ(other.size(), 3u);
    EXPECT_EQ(*static_cast<Text*>(other.getValuePtr(0)), long2);
    FunctionArgumentList& alias = other;
    other = alias;  // self-assignment keeps the values
    EXPECT_EQ(*static_cast<Vec<WText>*>(other.getValuePtr(1)), words);
}

// Argument lists hold at most ten entries. Eleven throw ArgumentOutOfRangeException from the
// constructor, and void is refused as an argument type with ArgumentException. Both are thrown as
// pointers and deleted here.
TEST_F(DeclarationTest, ArgumentListRefusals) {
    Signature eleven;
    for (int i = 0; i < 11; ++i) eleven.push_back(types().getDatatypeID("Integer32"));
    auto* e = thrownBy([&] { FunctionArgumentList list(eleven, nullptr); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->getName(), Text("ArgumentOutOfRangeException"));
    delete e;
    eleven.pop_back();
    FunctionArgumentList ten(eleven, nullptr);
    EXPECT_EQ(ten.size(), 10u);
    // Ten Integer32 values pack with no gaps, so the last one sits at 9 * 4 = 36.
    EXPECT_EQ(ten.getValueOffset(9), 36u);
    e = thrownBy([&] { FunctionArgumentList list(sig({"Integer32", "void"}), nullptr); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->getName(), Text("ArgumentException"));
    delete e;
}

TEST_F(DeclarationTest, ArgumentListsSurviveAllocationFailures) {
    // This local named types hides the fixture's types() inside this test.
    const Signature types = sig({"String", "Container[String]", "Vec3d", "Vec3d"});
    const Text text("a text long enough to need memory of its own");
    // Each run of the body under forEachAllocationFailure must either complete with a faithful
    // copy or throw OutOfMemoryException; any other exception type leaves the test.
    nuratest::forEachAllocationFailure(memory(), [&] {
        try {
            FunctionArgumentList list(types, NURA::Common::Library::getTempAlloc());
            list.setValue(&text, 0);
            FunctionArgumentList copy(list);
            EXPECT_EQ(*static_cast<Text*>(copy.getValuePtr(0)), text);
        } catch (NURA::Common::Exceptions::Exception* e) {
            EXPECT_EQ(e->getName(), Text("OutOfMemoryException"));
            delete e;
        }
    });
}
