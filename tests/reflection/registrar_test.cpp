// Bindings and calls through the function registrar: free and member functions
// with every standard type, re-binding, required functions and the member
// functions of the standard datatypes.
#include <nura/common/reflection/functionregistrar.h>

#include "reflection_test_util.h"

#include <atomic>
#include <cmath>
#include <thread>

using namespace reflectiontest;
using R::Datatype::DatatypeBase;
using R::Datatype::InvalidDatatypeID;
using R::Function::FunctionArgumentList;
using R::Function::FunctionID;
using R::Function::FunctionRegistrar;
using R::Function::InvalidFunctionID;
using R::Function::Signature;

namespace {

// Adds to the reflection fixture a signature builder by type names and the library's temporary
// allocator used for all argument lists here.
class RegistrarTest : public ReflectionTest {
protected:
    Signature sig(std::initializer_list<const char*> names) {
        Signature s;
        for (const char* n : names) s.push_back(types().getDatatypeID(n));
        return s;
    }
    const NURA::Common::SharedPtr<NURA::Common::Memory::Allocator>& alloc() {
        return NURA::Common::Library::getTempAlloc();
    }
};

// ---- every standard type as argument and result ----

template <typename T>
T echo(T value) {
    return value;
}
// echo takes its argument by value and pick mixes a const reference with a by-value parameter, so
// registration must handle both forms for each tested type.
template <typename T>
T pick(const T& a, T b, bool takeFirst) {
    return takeFirst ? a : b;
}

// exchange is a non-const member taking a const reference and get is a const member. calls counts
// exchanges, so a call with a null result storage can still be seen to run.
template <typename T>
struct Holder {
    T stored = T();
    int calls = 0;
    // Keeps the new value and returns the one before.
    T exchange(const T& value) {
        T old = stored;
        stored = value;
        ++calls;
        return old;
    }
    T get() const { return stored; }
};

// The suite runs over 42 types: the 21 element types, then a Vec of each in the same order.
template <typename T>
class EveryTypeTest : public RegistrarTest {};
using AllTypes = ::testing::Types<bool, signed char, short, int, long long, unsigned char, unsigned short, unsigned int,
                                  unsigned long long, float, double, Vec2f, Vec2d, Vec2i, Vec2u, Vec3f, Vec3d, Vec3i,
                                  Vec3u, Text, WText, Vec<bool>, Vec<signed char>, Vec<short>, Vec<int>, Vec<long long>,
                                  Vec<unsigned char>, Vec<unsigned short>, Vec<unsigned int>, Vec<unsigned long long>,
                                  Vec<float>, Vec<double>, Vec<Vec2f>, Vec<Vec2d>, Vec<Vec2i>, Vec<Vec2u>, Vec<Vec3f>,
                                  Vec<Vec3d>, Vec<Vec3i>, Vec<Vec3u>, Vec<Text>, Vec<WText>>;
TYPED_TEST_SUITE(EveryTypeTest, AllTypes);

// ---- helpers for the other tests ----

int calls = 0;
int addOne(int v) { return ++calls, v + 1; }
int addTwo(int v) { return v + 2; }
void noResult() { ++calls; }
// Ten parameters of ten different types, the most an argument list accepts. Every value is
// converted and summed as float.
float mix(bool a, signed char b, short c, int d, long long e, unsigned char f, unsigned short g, unsigned int h,
          float i, double j) {
    return float(a) + b + c + d + float(e) + f + g + float(h) + i + float(j);
}
// A pointer parameter; registering this function is refused in RefusedRegistrations.
int takesPointer(int* p) { return *p; }

// add changes the object and get is const noexcept; both are bound to different objects to show
// which object a call uses.
struct Counter {
    int value = 0;
    int add(int by) { return value += by; }
    int get() const noexcept { return value; }
};

}  // namespace

// Checks both call forms for type T. The short form (id, result, args) uses the bound object, if
// any. The long form (result, id, object, args) takes the object explicitly; for a free function
// the object is nullptr.
TYPED_TEST(EveryTypeTest, FreeAndMemberFunctionsPassAndReturnTheType) {
    using T = TypeParam;
    const auto id = this->template idOf<T>();
    ASSERT_NE(id, InvalidDatatypeID);
    FunctionRegistrar registrar(this->alloc());

    const FunctionID e = registrar.registerFunction("echo", &echo<T>);
    ASSERT_NE(e, InvalidFunctionID);
    Signature full;
    registrar.getFullSignature(full, e);
    // The registered full signature is return type then argument, here {T, T}.
    EXPECT_EQ(full, (Signature{id, id}));
    FunctionArgumentList one(Signature{id}, this->alloc());
    const T first = Sample<T>::first();
    one.setValue(&first, 0);
    T result = Sample<T>::second();
    EXPECT_TRUE(registrar.callFunction(e, &result, one));
    EXPECT_TRUE(result == first);
    result = Sample<T>::second();
    EXPECT_TRUE(registrar.callFunction(&result, e, nullptr, one));
    EXPECT_TRUE(result == first);

    const FunctionID p = registrar.registerFunction("pick", &pick<T>);
    FunctionArgumentList three(Signature{id, id, this->template idOf<bool>()}, this->alloc());
    const T second = Sample<T>::second();
    const bool no = false;
    three.setValue(&first, 0);
    three.setValue(&second, 1);
    three.setValue(&no, 2);
    EXPECT_TRUE(registrar.callFunction(p, &result, three));
    EXPECT_TRUE(result == second);

    Holder<T> holder;
    // exchange is bound to holder, while get is registered with no object at all.
    const FunctionID x = registrar.registerMemberFunction("exchange", &Holder<T>::exchange, &holder);
    const FunctionID g = registrar.registerMemberFunction("get", &Holder<T>::get);
    EXPECT_TRUE(registrar.callFunction(x, &result, one));  // on the bound object
    // The first exchange returns the default-constructed stored value and keeps first.
    EXPECT_TRUE(result == T());
    EXPECT_TRUE(holder.stored == first);
    FunctionArgumentList none(Signature(), this->alloc());
    result = Sample<T>::second();
    EXPECT_FALSE(registrar.callFunction(g, &result, none));  // no object to call on
    EXPECT_TRUE(result == second);
    EXPECT_TRUE(registrar.callFunction(&result, g, &holder, none));
    EXPECT_TRUE(result == first);
    // A null result storage discards the value.
    EXPECT_TRUE(registrar.callFunction(x, nullptr, one));
    // Two exchanges ran: the one above and the one whose result was discarded.
    EXPECT_EQ(holder.calls, 2);
}

// A call runs only when the argument types match the declaration, with Integer32 and
// UnsignedInteger32 treated alike. Refused calls neither invoke the function nor touch the result,
// which the counter and the preset -1 show.
TEST_F(RegistrarTest, CallsCheckTheArgumentsAndTheBinding) {
    FunctionRegistrar registrar(alloc());
    calls = 0;
    const FunctionID f = registrar.registerFunction("inc", &addOne, "math", "value");
    EXPECT_EQ(registrar.getFunctionDeclarations()->getSignatureNames(f), (Vec<Text>{"value"}));
    // A registrar built from an allocator alone creates its own declaration catalogue named
    // "default".
    EXPECT_EQ(registrar.getFunctionDeclarations()->getName(), Text("default"));
    FunctionArgumentList ints(sig({"Integer32"}), alloc());
    FunctionArgumentList uints(sig({"UnsignedInteger32"}), alloc());
    FunctionArgumentList floats(sig({"Float"}), alloc());
    FunctionArgumentList two(sig({"Integer32", "Integer32"}), alloc());
    const int forty = 40;
    ints.setValue(&forty, 0);
    uints.setValue(&forty, 0);
    int result = 0;
    EXPECT_TRUE(registrar.callFunction(f, &result, ints));
    EXPECT_EQ(result, 41);
    result = 0;
    // The UnsignedInteger32 argument is accepted for the Integer32 parameter: 40 gives 41.
    EXPECT_TRUE(registrar.callFunction(f, &result, uints));  // the two 32-bit types mix
    EXPECT_EQ(result, 41);
    result = -1;
    EXPECT_FALSE(registrar.callFunction(f, &result, floats));
    EXPECT_FALSE(registrar.callFunction(f, &result, two));
    EXPECT_EQ(result, -1);
    // Only the two accepted calls reached addOne.
    EXPECT_EQ(calls, 2);
    // Unbound and unknown ids leave the result alone.
    const FunctionID declared = registrar.addRequiredFunction("later", sig({"Integer32", "Integer32"}));
    EXPECT_FALSE(registrar.callFunction(declared, &result, ints));
    EXPECT_FALSE(registrar.callFunction(&result, InvalidFunctionID, nullptr, ints));
    EXPECT_EQ(result, -1);

    const FunctionID v = registrar.registerFunction("tick", &noResult);
    EXPECT_EQ(registrar.getReturnValueType(v), R::Datatype::VoidDatatypeID);
    FunctionArgumentList none(Signature(), alloc());
    // A void function returns true and leaves the result storage unchanged.
    EXPECT_TRUE(registrar.callFunction(v, &result, none));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(result, -1);
}

// Registering the same name and signature again returns the existing id and replaces the callable:
// 10 now gives 12 through addTwo. Unregistering removes the binding but keeps the declaration.
TEST_F(RegistrarTest, RebindingReplacesTheCallable) {
    FunctionRegistrar registrar(alloc());
    const FunctionID first = registrar.registerFunction("step", &addOne);
    const FunctionID second = registrar.registerFunction("step", &addTwo);
    EXPECT_EQ(first, second);
    FunctionArgumentList args(sig({"Integer32"}), alloc());
    const int ten = 10;
    args.setValue(&ten, 0);
    int result = 0;
    registrar.callFunction(second, &result, args);
    EXPECT_EQ(result, 12);
    EXPECT_TRUE(registrar.unregisterFunction(second));
    EXPECT_FALSE(registrar.isRegistered(second));
    EXPECT_FALSE(registrar.unregisterFunction(second));
    // With true, a declared but unbound function counts as existing; with false, only a bound one
    // does.
    EXPECT_TRUE(registrar.existsFunction("step", sig({"Integer32"}), true));
    EXPECT_FALSE(registrar.existsFunction("step", sig({"Integer32"}), false));
}

// A null function pointer is refused without creating a declaration. A function with a pointer
// parameter is refused as well, with exactly one logged warning or error whose text contains
// "pointer".
TEST_F(RegistrarTest, RefusedRegistrations) {
    FunctionRegistrar registrar(alloc());
    LogCapture log;
    int (*nothing)(int) = nullptr;
    EXPECT_EQ(registrar.registerFunction("null", nothing), InvalidFunctionID);
    EXPECT_EQ(registrar.getFunctionDeclarations()->getFunctionCount(), 0u);
    EXPECT_EQ(registrar.registerFunction("pointer", &takesPointer), InvalidFunctionID);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_NE(log.messages[0].find("pointer"), std::string::npos);
    EXPECT_EQ(registrar.getFunctionDeclarations()->getFunctionCount(), 0u);
    EXPECT_FALSE(registrar.isRegistered(InvalidFunctionID));
    EXPECT_FALSE(registrar.isRegistered(FunctionID(100)));
}

// A null object in the long form falls back to the bound object: add runs on bound twice and on
// other once, giving 10 and 5. get, bound to other, reads 5 unless bound is passed explicitly.
TEST_F(RegistrarTest, MemberFunctionsUseTheGivenOrBoundObject) {
    FunctionRegistrar registrar(alloc());
    Counter bound, other;
    const FunctionID add = registrar.registerMemberFunction("add", &Counter::add, &bound);
    const FunctionID get = registrar.registerMemberFunction("get", &Counter::get, &other);
    FunctionArgumentList by(sig({"Integer32"}), alloc());
    const int five = 5;
    by.setValue(&five, 0);
    int result = 0;
    registrar.callFunction(add, &result, by);
    registrar.callFunction(&result, add, &other, by);
    registrar.callFunction(&result, add, nullptr, by);
    EXPECT_EQ(bound.value, 10);
    EXPECT_EQ(other.value, 5);
    FunctionArgumentList none(Signature(), alloc());
    registrar.callFunction(get, &result, none);
    EXPECT_EQ(result, 5);
    registrar.callFunction(&result, get, &bound, none);
    EXPECT_EQ(result, 10);
}

// The argument list is built from the registered argument signature, so its ten types follow mix's
// parameters. The sum with true as 1 is 51.75.
TEST_F(RegistrarTest, TenArguments) {
    FunctionRegistrar registrar(alloc());
    const FunctionID f = registrar.registerFunction("mix", &mix);
    Signature argsig;
    registrar.getArgumentSignature(argsig, f);
    ASSERT_EQ(argsig.size(), 10u);
    FunctionArgumentList args(argsig, alloc());
    const bool a = true;
    const signed char b = -2;
    const short c = 3;
    const int d = 4;
    const long long e = 5;
    const unsigned char ff = 6;
    const unsigned short g = 7;
    const unsigned int h = 8;
    const float i = 9.5f;
    const double j = 10.25;
    const void* values[10] = {&a, &b, &c, &d, &e, &ff, &g, &h, &i, &j};
    for (unsigned int k = 0; k < 10; ++k) ASSERT_TRUE(args.setValue(values[k], k));
    float result = 0;
    EXPECT_TRUE(registrar.callFunction(f, &result, args));
    EXPECT_FLOAT_EQ(result, 1 - 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9.5f + 10.25f);
}

// A required function is declared without a binding. Adding the same id again or InvalidFunctionID
// leaves the list at one entry, and checkRegisteredFunctions stays false until a binding exists.
TEST_F(RegistrarTest, RequiredFunctionsAndCopies) {
    FunctionRegistrar registrar(alloc());
    const FunctionID need = registrar.addRequiredFunction("inc", sig({"Integer32", "UnsignedInteger32"}));
    registrar.addRequiredFunction(need);
    registrar.addRequiredFunction(InvalidFunctionID);
    EXPECT_EQ(registrar.getRequiredFunctions(), (Vec<FunctionID>{need}));
    EXPECT_FALSE(registrar.checkRegisteredFunctions());
    EXPECT_TRUE(registrar.existsFunction("inc", sig({"Integer32"}), true));
    EXPECT_FALSE(registrar.existsFunction("inc", sig({"Integer32"}), false));
    // int(int) lands on the required Integer32(UnsignedInteger32) declaration because the two
    // 32-bit types match.
    EXPECT_EQ(registrar.registerFunction("inc", &addOne), need);  // int(int) matches the declaration
    EXPECT_TRUE(registrar.checkRegisteredFunctions());
    EXPECT_TRUE(registrar.existsFunction("inc", sig({"Integer32"}), false));
    EXPECT_FALSE(registrar.existsFunction("dec", sig({"Integer32"}), true));

    // A registrar sharing the catalogue sees the declaration but not the binding.
    FunctionRegistrar sharing(registrar.getFunctionDeclarations(), alloc());
    EXPECT_EQ(sharing.getFunctionID("inc", sig({"Integer32"})), need);
    EXPECT_FALSE(sharing.isRegistered(need));

    // The copy keeps the addOne binding it had when copied, so rebinding the original to addTwo
    // does not affect it (1 gives 2). After assignment it calls addTwo (1 gives 3).
    FunctionRegistrar copy(registrar);
    registrar.registerFunction("inc", &addTwo);
    FunctionArgumentList args(sig({"Integer32"}), alloc());
    const int one = 1;
    args.setValue(&one, 0);
    int result = 0;
    copy.callFunction(need, &result, args);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(copy.getRequiredFunctions(), (Vec<FunctionID>{need}));
    copy = registrar;
    copy.callFunction(need, &result, args);
    EXPECT_EQ(result, 3);
}

// One thread calls while the main thread rebinds 2000 times. Every result must be 1 (addOne) or 2
// (addTwo). Because result starts at 0, a failed call also counts as wrong.
TEST_F(RegistrarTest, RebindingWhileAnotherThreadCalls) {
    FunctionRegistrar registrar(alloc());
    const FunctionID f = registrar.registerFunction("step", &addTwo);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread caller([&] {
        FunctionArgumentList args(sig({"Integer32"}), alloc());
        const int zero = 0;
        args.setValue(&zero, 0);
        while (!stop) {
            int result = 0;
            registrar.callFunction(f, &result, args);
            if (result != 1 && result != 2) ++wrong;
        }
    });
    // Even i binds addTwo and odd i binds addOne, so the last binding (i = 1999) is addOne.
    for (int i = 0; i < 2000; ++i) registrar.registerFunction("step", (i & 1) ? &addOne : &addTwo);
    stop = true;
    caller.join();
    EXPECT_EQ(wrong, 0);
}

// Member functions of Vec3f are looked up by name and argument types. GetComponent takes an
// Integer32 index and SetComponent an UnsignedInteger32 one, and a Float index finds nothing. The
// Vec2i32 type reports a Double length.
TEST_F(RegistrarTest, MemberFunctionsOfTheStandardVectors) {
    DatatypeBase* type = types().getDatatype("Vec3f");
    const FunctionID get = type->getMemberFunctionID("GetComponent", sig({"Integer32"}));
    const FunctionID set = type->getMemberFunctionID("SetComponent", sig({"UnsignedInteger32", "Float"}));
    const FunctionID length = type->getMemberFunctionID("GetLength", Signature());
    const FunctionID distance = type->getMemberFunctionID("GetDistance", sig({"Vec3f"}));
    ASSERT_NE(get, InvalidFunctionID);
    ASSERT_NE(set, InvalidFunctionID);
    ASSERT_NE(length, InvalidFunctionID);
    ASSERT_NE(distance, InvalidFunctionID);
    EXPECT_EQ(type->getMemberFunctionID("GetComponent", sig({"Float"})), InvalidFunctionID);
    EXPECT_EQ(type->getMemberFunctionReturnType(get), types().getDatatypeID("Float"));
    EXPECT_EQ(type->getMemberFunctionReturnType(length), types().getDatatypeID("Float"));
    Signature setSig;
    type->getMemberFunctionSignature(setSig, set);
    EXPECT_EQ(setSig, sig({"UnsignedInteger32", "Float"}));
    EXPECT_EQ(types().getDatatype("Vec2i32")->getMemberFunctionReturnType(
                  types().getDatatype("Vec2i32")->getMemberFunctionID("GetLength", Signature())),
              types().getDatatypeID("Double"));

    Vec3f v(3.f, 0.f, 4.f);
    FunctionArgumentList index(sig({"Integer32"}), alloc());
    const int two = 2, nine = 9;
    index.setValue(&two, 0);
    float out = 0;
    EXPECT_TRUE(type->callMemberFunction(&out, get, &v, index));
    // Index 2 of (3, 0, 4) is 4. Index 9 is out of range, yet the call succeeds and yields 0.
    EXPECT_EQ(out, 4.f);
    index.setValue(&nine, 0);
    EXPECT_TRUE(type->callMemberFunction(&out, get, &v, index));
    EXPECT_EQ(out, 0.f);
    FunctionArgumentList none(Signature(), alloc());
    EXPECT_TRUE(type->callMemberFunction(&out, length, &v, none));
    // The length of (3, 0, 4) is sqrt(9 + 16) = 5.
    EXPECT_FLOAT_EQ(out, 5.f);
    // Without a value the one-pointer form has nothing to call on.
    EXPECT_FALSE(type->callMemberFunction(length, &out, none));

    FunctionArgumentList setArgs(sig({"UnsignedInteger32", "Float"}), alloc());
    const unsigned int y = 1, beyond = 3;
    const float half = 0.5f;
    setArgs.setValue(&y, 0);
    setArgs.setValue(&half, 1);
    // Setting component 1 to 0.5 changes v. Index 3 is beyond the three components; the call still
    // returns true and v is left as it was.
    EXPECT_TRUE(type->callMemberFunction(nullptr, set, &v, setArgs));
    setArgs.setValue(&beyond, 0);
    EXPECT_TRUE(type->callMemberFunction(nullptr, set, &v, setArgs));
    EXPECT_EQ(v, Vec3f(3.f, 0.5f, 4.f));
    FunctionArgumentList other(sig({"Vec3f"}), alloc());
    const Vec3f origin(3.f, 0.5f, 0.f);
    other.setValue(&origin, 0);
    // The two points differ only in z (4 and 0), so the distance is 4.
    EXPECT_TRUE(type->callMemberFunction(&out, distance, &v, other));
    EXPECT_FLOAT_EQ(out, 4.f);
}

// WString GetLength counts wchar_t units and returns UnsignedInteger32. Container[String] is then
// driven through its member functions, with out-of-range indexes giving an empty value or no
// change while the call still succeeds.
TEST_F(RegistrarTest, MemberFunctionsOfStringsAndContainers) {
    DatatypeBase* wide = types().getDatatype("WString");
    const FunctionID wlen = wide->getMemberFunctionID("GetLength", Signature());
    EXPECT_EQ(wide->getMemberFunctionReturnType(wlen), types().getDatatypeID("UnsignedInteger32"));
    WText w(L"abc\U0001F600");
    unsigned int n = 0;
    FunctionArgumentList none(Signature(), alloc());
    EXPECT_TRUE(wide->callMemberFunction(&n, wlen, &w, none));
    EXPECT_EQ(n, sizeof(wchar_t) == 2 ? 5u : 4u);  // wchar_t units: U+1F600 is a pair on Windows

    DatatypeBase* type = types().getDatatype("Container[String]");
    // Finds a member function of Container[String] by name and argument type names.
    auto id = [&](const char* name, std::initializer_list<const char*> args) {
        return type->getMemberFunctionID(name, sig(args));
    };
    Vec<Text> c;
    FunctionArgumentList value(sig({"String"}), alloc());
    const Text a("alpha"), b("beta");
    value.setValue(&a, 0);
    EXPECT_TRUE(type->callMemberFunction(nullptr, id("PushBack", {"String"}), &c, value));
    value.setValue(&b, 0);
    EXPECT_TRUE(type->callMemberFunction(nullptr, id("PushBack", {"String"}), &c, value));
    EXPECT_TRUE(type->callMemberFunction(&n, id("Size", {}), &c, none));
    EXPECT_EQ(n, 2u);
    FunctionArgumentList index(sig({"Integer32"}), alloc());
    const int one = 1, five = 5;
    index.setValue(&one, 0);
    Text got;
    EXPECT_TRUE(type->callMemberFunction(&got, id("GetElement", {"Integer32"}), &c, index));
    EXPECT_EQ(got, b);
    // SetElement is found with an UnsignedInteger32 index, while the loop below finds it with
    // Integer32; both match.
    FunctionArgumentList setArgs(sig({"UnsignedInteger32", "String"}), alloc());
    setArgs.setValue(&one, 0);
    setArgs.setValue(&a, 1);
    EXPECT_TRUE(type->callMemberFunction(nullptr, id("SetElement", {"UnsignedInteger32", "String"}), &c, setArgs));
    EXPECT_EQ(c, (Vec<Text>{a, a}));
    index.setValue(&five, 0);
    EXPECT_TRUE(type->callMemberFunction(&got, id("GetElement", {"Integer32"}), &c, index));
    // Index 5 is past the two elements: GetElement gives an empty Text, and RemoveElement below
    // leaves the size at 2.
    EXPECT_EQ(got, Text());
    EXPECT_TRUE(type->callMemberFunction(nullptr, id("RemoveElement", {"Integer32"}), &c, index));
    EXPECT_EQ(c.size(), 2u);
    index.setValue(&one, 0);
    EXPECT_TRUE(type->callMemberFunction(nullptr, id("RemoveElement", {"Integer32"}), &c, index));
    EXPECT_EQ(c, (Vec<Text>{a}));
    EXPECT_TRUE(type->callMemberFunction(nullptr, id("Clear", {}), &c, none));
    EXPECT_TRUE(c.empty());

    // Every container type has the six functions, every vector the four.
    for (unsigned int t = 21; t < 42; ++t) {
        // Container ids run from 21 to 41, each paired with element id t - 21, so containers
        // follow the element types in the same order.
        DatatypeBase* container = types().getDatatype(R::Datatype::DatatypeID(t));
        const auto element = types().getDatatypeName(R::Datatype::DatatypeID(t - 21));
        EXPECT_NE(container->getMemberFunctionID("Clear", Signature()), InvalidFunctionID);
        EXPECT_NE(container->getMemberFunctionID("Size", Signature()), InvalidFunctionID);
        EXPECT_NE(container->getMemberFunctionID("PushBack", sig({element.c_str()})), InvalidFunctionID);
        EXPECT_NE(container->getMemberFunctionID("GetElement", sig({"Integer32"})), InvalidFunctionID);
        EXPECT_NE(container->getMemberFunctionID("SetElement", sig({"Integer32", element.c_str()})), InvalidFunctionID);
        EXPECT_NE(container->getMemberFunctionID("RemoveElement", sig({"Integer32"})), InvalidFunctionID);
    }
    // For each id from 11 to 18, the catalogue behind getMemberFunctions() must hold exactly four
    // declarations.
    for (unsigned int t = 11; t < 19; ++t)
        EXPECT_EQ(types()
                      .getDatatype(R::Datatype::DatatypeID(t))
                      ->getMemberFunctions()
                      .getFunctionDeclarations()
                      ->getFunctionCount(),
                  4u);
}
