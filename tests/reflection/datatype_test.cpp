// Datatype registry: ids and names of the standard set, registration rules, the
// process-wide manager, value handling and the operators of the datatype objects.
#include <nura/common/reflection/datatypemanager.h>
#include <nura/common/reflection/functionregistrar.h>
#include <nura/common/reflection/reflectioninterface.h>

#include "reflection_test_util.h"

#include <climits>

using namespace reflectiontest;
using R::Datatype::DatatypeBase;
using R::Datatype::DatatypeID;
using R::Datatype::DatatypeManager;
using R::Datatype::InvalidDatatypeID;
using R::Datatype::VoidDatatypeID;

namespace {

// The standard names in id order: after registerStandardDatatypes on an empty manager, name i must
// have id i. The first 21 are single types, followed by a Container of each in the same order.
const char* const StandardNames[42] = {"Boolean",
                                       "Integer08",
                                       "Integer16",
                                       "Integer32",
                                       "Integer64",
                                       "UnsignedInteger08",
                                       "UnsignedInteger16",
                                       "UnsignedInteger32",
                                       "UnsignedInteger64",
                                       "Float",
                                       "Double",
                                       "Vec2f",
                                       "Vec2d",
                                       "Vec2i32",
                                       "Vec2u32",
                                       "Vec3f",
                                       "Vec3d",
                                       "Vec3i32",
                                       "Vec3u32",
                                       "String",
                                       "WString",
                                       "Container[Boolean]",
                                       "Container[Integer08]",
                                       "Container[Integer16]",
                                       "Container[Integer32]",
                                       "Container[Integer64]",
                                       "Container[UnsignedInteger08]",
                                       "Container[UnsignedInteger16]",
                                       "Container[UnsignedInteger32]",
                                       "Container[UnsignedInteger64]",
                                       "Container[Float]",
                                       "Container[Double]",
                                       "Container[Vec2f]",
                                       "Container[Vec2d]",
                                       "Container[Vec2i32]",
                                       "Container[Vec2u32]",
                                       "Container[Vec3f]",
                                       "Container[Vec3d]",
                                       "Container[Vec3i32]",
                                       "Container[Vec3u32]",
                                       "Container[String]",
                                       "Container[WString]"};

// A type with equality and nothing else: no arithmetic, no text form and no writer. It is used to
// check registration rules and the operators a registered type gets.
struct Host {
    int a = 0;
    bool operator==(const Host& o) const { return a == o.a; }
};

// DatatypeTest has the shared reflection setup and its types() manager. FreshManagerTest starts
// with no global manager, so each test builds its own.
class DatatypeTest : public ReflectionTest {};
class FreshManagerTest : public nuratest::LibraryTest {};

}  // namespace

TEST_F(FreshManagerTest, StandardSetHasTheTableIdsAndNames) {
    // Made with placement new on the debug allocator and freed by the delete at the end of the
    // test.
    DatatypeManager* manager = new (NURA::Common::Library::getDebugAlloc()) DatatypeManager();
    manager->registerStandardDatatypes();
    ASSERT_EQ(manager->getDatatypeCount(), 42u);
    for (unsigned int i = 0; i < 42; ++i) {
        // The name is streamed with any failure, so the message shows which entry went wrong.
        EXPECT_EQ(manager->getDatatypeID(StandardNames[i]), DatatypeID(i)) << StandardNames[i];
        EXPECT_EQ(manager->getDatatypeName(DatatypeID(i)), Text(StandardNames[i]));
        ASSERT_NE(manager->getDatatype(DatatypeID(i)), nullptr);
        EXPECT_EQ(manager->getDatatype(DatatypeID(i))->getDatatypeID(), DatatypeID(i));
        EXPECT_TRUE(manager->getDatatype(DatatypeID(i))->isValid());
    }
    // Native types map to the table: int to Integer32 at 3, Vec<bool> to 21 and Vec<WText> to 41.
    EXPECT_EQ(manager->getDatatypeIDOf<int>(), DatatypeID(3));
    EXPECT_EQ(manager->getDatatypeIDOf<Vec<bool>>(), DatatypeID(21));
    EXPECT_EQ(manager->getDatatypeIDOf<Vec<WText>>(), DatatypeID(41));
    // Aliases of the same representation find the same datatype: long is the
    // 64-bit integer on Linux and the 32-bit one on Windows; int64_t is 64-bit on both.
    EXPECT_EQ(manager->getDatatypeIDOf<long>(), DatatypeID(sizeof(long) == 8 ? 4 : 3));
    // unsigned long follows long: UnsignedInteger64 at 8 where long has 8 bytes, otherwise
    // UnsignedInteger32 at 7.
    EXPECT_EQ(manager->getDatatypeIDOf<unsigned long>(), DatatypeID(sizeof(long) == 8 ? 8 : 7));
    EXPECT_EQ(manager->getDatatypeIDOf<std::int64_t>(), DatatypeID(4));
    EXPECT_EQ(manager->getDatatypeIDOf<std::uint64_t>(), DatatypeID(8));
    // char maps to Integer08.
    EXPECT_EQ(manager->getDatatypeIDOf<char>(), DatatypeID(1));
    // Succeeds because every known name has an object.
    EXPECT_TRUE(manager->finishInitialization());

    // A second registration of the set adds nothing and keeps every object.
    DatatypeBase* vec2f = manager->getDatatype(DatatypeID(11));
    manager->registerStandardDatatypes();
    EXPECT_EQ(manager->getDatatypeCount(), 42u);
    EXPECT_EQ(manager->getDatatype(DatatypeID(11)), vec2f);
    delete manager;
}

TEST_F(FreshManagerTest, VoidAndUnknownIds) {
    DatatypeManager manager;
    // A new manager knows "void", under its own fixed id, before anything is registered. Standard
    // names such as Integer32 are still unknown.
    EXPECT_EQ(manager.getDatatypeID("void"), VoidDatatypeID);
    EXPECT_EQ(VoidDatatypeID.getValue(), 0xFFFFFFFEu);
    EXPECT_EQ(manager.getDatatypeName(VoidDatatypeID), Text("void"));
    EXPECT_EQ(manager.getDatatypeID("Integer32"), InvalidDatatypeID);
    EXPECT_EQ(InvalidDatatypeID.getValue(), 0xFFFFFFFFu);
    EXPECT_EQ(manager.getDatatypeName(InvalidDatatypeID), Text());
    EXPECT_EQ(manager.getDatatypeName(DatatypeID(0)), Text());
    EXPECT_EQ(manager.getDatatype(InvalidDatatypeID), nullptr);
    EXPECT_EQ(manager.getDatatype(VoidDatatypeID), nullptr);
    // "void" has an id but is not reported as an existing datatype.
    EXPECT_FALSE(manager.checkExistance("void", ""));
}

TEST_F(FreshManagerTest, RegistrationRules) {
    DatatypeManager manager;
    LogCapture log;
    // The first registered type gets id 0, and the value passed in becomes its default.
    auto* first = manager.registerDatatype<Host>("Host", Host{5});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getDatatypeID(), DatatypeID(0));
    EXPECT_EQ(first->getTypedDefaultValue().a, 5);
    // The same native type again: the first object, nothing added.
    EXPECT_EQ(manager.registerDatatype<Host>("Other", Host{6}), first);
    EXPECT_EQ(manager.getDatatypeCount(), 1u);
    // The second name was not recorded.
    EXPECT_FALSE(manager.checkExistance("Other", ""));
    // The name of another type is refused with an error entry.
    EXPECT_EQ(manager.registerDatatype<int>("Host", 0), nullptr);
    EXPECT_EQ(manager.getDatatypeCount(), 1u);
    ASSERT_EQ(log.messages.size(), 1u);
    // The error entry names the clashing type name.
    EXPECT_NE(log.messages[0].find("Host"), std::string::npos);

    // A declared name keeps its id until its object arrives.
    const DatatypeID declared = manager.declareDatatype("Later");
    EXPECT_EQ(declared, DatatypeID(1));
    // Declaring the same name again returns the same id.
    EXPECT_EQ(manager.declareDatatype("Later"), declared);
    EXPECT_TRUE(manager.checkExistance("Later", ""));
    EXPECT_EQ(manager.getDatatypeName(declared), Text("Later"));
    // Fails while a declared name still has no object.
    EXPECT_FALSE(manager.finishInitialization());
    // Registering under the declared name fills the reserved id and does not take a new one.
    auto* later = manager.registerDatatype<double>("Later", 1.0);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->getDatatypeID(), declared);
    EXPECT_TRUE(manager.finishInitialization());

    // A host type has no text form and no serializer; its operators are its own.
    EXPECT_EQ(first->createValueFromString("1", nullptr), nullptr);
    EXPECT_TRUE(first->supportsEqual());
    EXPECT_FALSE(first->supportsAdd());
    EXPECT_FALSE(first->supportsSmaller());
    Host h;
    // The error comes as a thrown Exception pointer, which the catcher owns and deletes below.
    auto* e = [&]() -> NURA::Common::Exceptions::Exception* {
        try {
            first->writeValue(nullptr, &h);
        } catch (NURA::Common::Exceptions::Exception* ex) {
            return ex;
        }
        return nullptr;
    }();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->getName(), Text("NotSupportedException"));
    delete e;
}

TEST_F(FreshManagerTest, MemberFunctionsFollowTheirManagersIds) {
    // A host type first shifts every standard id by one; index arguments given as
    // "Integer32" still reach functions declared with "UnsignedInteger32".
    DatatypeManager manager;
    manager.registerDatatype<Host>("Host", Host());
    manager.registerStandardDatatypes();
    const DatatypeID int32 = manager.getDatatypeID("Integer32");
    // Integer32 is standard id 3, plus the one slot that Host took.
    EXPECT_EQ(int32, DatatypeID(4));
    DatatypeBase* type = manager.getDatatype("Container[Integer08]");
    const R::Function::Signature byIndex{int32};
    const auto get = type->getMemberFunctionID("GetElement", byIndex);
    ASSERT_NE(get, R::Function::InvalidFunctionID);
    EXPECT_EQ(type->getMemberFunctionReturnType(get), manager.getDatatypeID("Integer08"));
    // The argument list carries this manager, so the call resolves ids against the shifted
    // numbering.
    R::Function::FunctionArgumentList args(byIndex, nullptr, &manager);
    const int one = 1;
    args.setValue(&one, 0);
    Vec<signed char> values{5, 6};
    signed char out = 0;
    // GetElement with index 1 on {5, 6} writes 6 into out and returns true.
    EXPECT_TRUE(type->callMemberFunction(&out, get, &values, args));
    EXPECT_EQ(out, 6);
}

TEST_F(DatatypeTest, InterfaceCountsItsUsers) {
    DatatypeManager* manager = R::ReflectionInterface::getDatatypeManager();
    ASSERT_NE(manager, nullptr);
    // The shared manager holds exactly the 42 standard types.
    EXPECT_EQ(manager->getDatatypeCount(), 42u);
    R::ReflectionInterface::init();
    // The fixture has already called init once, so the count becomes 2 and the manager stays the
    // same.
    EXPECT_EQ(R::ReflectionInterface::getInitCount(), 2u);
    EXPECT_EQ(R::ReflectionInterface::getDatatypeManager(), manager);
    R::ReflectionInterface::close();
    // close brings the count back to 1, and the manager stays.
    EXPECT_EQ(R::ReflectionInterface::getDatatypeManager(), manager);
    // The interface's allocator is the manager's own allocator.
    EXPECT_EQ(R::ReflectionInterface::getMemoryAllocator().get(), manager->getMemoryAllocator().get());
}

TEST_F(FreshManagerTest, InterfaceTakesTheGivenManagerAndReleasesIt) {
    EXPECT_EQ(R::ReflectionInterface::getDatatypeManager(), nullptr);
    NURA::Common::SharedPtr<DatatypeManager> mine(new (NURA::Common::Library::getDebugAlloc()) DatatypeManager());
    mine->registerDatatype<Host>("Host", Host());
    // Given a manager, init uses that one and does not make a new one.
    R::ReflectionInterface::init(mine);
    EXPECT_EQ(R::ReflectionInterface::getDatatypeManager(), mine.get());
    // The standard set follows the host's own type.
    EXPECT_EQ(mine->getDatatypeID("Boolean"), DatatypeID(1));
    // Host plus the 42 standard types.
    EXPECT_EQ(mine->getDatatypeCount(), 43u);
    R::ReflectionInterface::close();
    R::ReflectionInterface::close();  // one too many: harmless
    // The extra close leaves the count at 0 and does not underflow, and the manager is gone.
    EXPECT_EQ(R::ReflectionInterface::getDatatypeManager(), nullptr);
    EXPECT_EQ(R::ReflectionInterface::getInitCount(), 0u);
}

TEST_F(DatatypeTest, ValuesAreMadeCopiedAndFreed) {
    DatatypeBase* type = types().getDatatype("Container[String]");
    ASSERT_NE(type, nullptr);
    // A container of strings is not a plain value, while Vec3d is.
    EXPECT_FALSE(type->isPlainValue());
    EXPECT_TRUE(types().getDatatype("Vec3d")->isPlainValue());
    EXPECT_EQ(type->getValueSize(), sizeof(Vec<Text>));

    const Vec<Text> sample = Sample<Vec<Text>>::first();
    // createValue copies the sample into new storage, freed later with deleteValue.
    void* made = type->createValue(&sample);
    EXPECT_EQ(*static_cast<Vec<Text>*>(made), sample);
    // Made with the temp allocator, so it is freed through that same allocator below.
    void* empty = type->createDefaultValue(NURA::Common::Library::getTempAlloc());
    EXPECT_TRUE(static_cast<Vec<Text>*>(empty)->empty());
    // The value at the first pointer is copied into the existing value at the second.
    type->assignValue(made, empty);
    EXPECT_EQ(*static_cast<Vec<Text>*>(empty), sample);
    type->deleteValue(empty, NURA::Common::Library::getTempAlloc());
    type->deleteValue(made);

    // In-place construction and destruction in raw storage.
    alignas(16) unsigned char raw[sizeof(Vec<Text>)];
    // copyValue builds a copy in the raw storage. destroyValue must run before the storage is used
    // for the default value.
    type->copyValue(&sample, raw);
    EXPECT_EQ(*reinterpret_cast<Vec<Text>*>(raw), sample);
    type->destroyValue(raw);
    type->copyDefaultValue(raw);
    EXPECT_TRUE(reinterpret_cast<Vec<Text>*>(raw)->empty());
    type->destroyValue(raw);
    type->copyValue(&sample, nullptr);  // nothing

    // The text form of a Vec2f is "(x/y)".
    void* parsed = types().getDatatype("Vec2f")->createValueFromString("(1/2)", nullptr);
    EXPECT_EQ(*static_cast<Vec2f*>(parsed), Vec2f(1.f, 2.f));
    types().getDatatype("Vec2f")->deleteValue(parsed, nullptr);
}

TEST_F(DatatypeTest, ScalarOperatorsWrapAndNeverTrap) {
    DatatypeBase* i8 = types().getDatatype("Integer08");
    signed char a = 127, b = 1, out = 0;
    // 127 + 1 wraps to -128.
    i8->add(&out, &a, &b);
    EXPECT_EQ(out, -128);
    DatatypeBase* i32 = types().getDatatype("Integer32");
    int x = INT_MIN, y = -1, r = 5, zero = 0;
    // INT_MIN / -1 gives INT_MIN and does not trap.
    i32->div(&r, &x, &y);
    EXPECT_EQ(r, INT_MIN);
    // Division by zero writes 0.
    i32->div(&r, &y, &zero);
    EXPECT_EQ(r, 0);
    int big = INT_MAX;
    // INT_MAX * INT_MAX wraps to 1 modulo 2^32.
    i32->mul(&r, &big, &big);
    EXPECT_EQ(r, 1);
    DatatypeBase* u16 = types().getDatatype("UnsignedInteger16");
    unsigned short p = 65535, q = 65535, s = 0;
    // 65535 * 65535 = 4294836225, which modulo 65536 is 1.
    u16->mul(&s, &p, &q);
    EXPECT_EQ(s, 1);
    DatatypeBase* dbl = types().getDatatype("Double");
    double d1 = 1.5, d2 = 2.0, d3 = 0;
    bool flag = false;
    dbl->sub(&d3, &d1, &d2);
    EXPECT_EQ(d3, -0.5);
    // The comparison operators write their result into the bool.
    dbl->smaller(&flag, &d1, &d2);
    EXPECT_TRUE(flag);
    dbl->greaterEqual(&flag, &d1, &d2);
    EXPECT_FALSE(flag);

    // Booleans only compare for (in)equality.
    DatatypeBase* boolean = types().getDatatype("Boolean");
    EXPECT_TRUE(boolean->supportsEqual());
    EXPECT_TRUE(boolean->supportsUnequal());
    EXPECT_FALSE(boolean->supportsAdd());
    EXPECT_FALSE(boolean->supportsSmaller());
    bool t = true, f = false, res = true;
    boolean->equal(&res, &t, &f);
    EXPECT_FALSE(res);
    res = true;
    boolean->add(&res, &t, &f);  // unsupported: writes nothing
    EXPECT_TRUE(res);
}

TEST_F(DatatypeTest, VectorStringAndContainerOperators) {
    DatatypeBase* v2i = types().getDatatype("Vec2i32");
    EXPECT_TRUE(v2i->supportsAdd() && v2i->supportsSub() && v2i->supportsMul() && v2i->supportsDiv());
    EXPECT_TRUE(v2i->supportsEqual() && v2i->supportsUnequal());
    EXPECT_FALSE(v2i->supportsSmaller() || v2i->supportsGreater());
    Vec2i a(7, -9), b(2, 0), out;
    // Division works per component with the same zero rule: 7 / 2 = 3 and -9 / 0 = 0.
    v2i->div(&out, &a, &b);
    EXPECT_EQ(out, Vec2i(3, 0));
    v2i->add(&out, &a, &b);
    EXPECT_EQ(out, Vec2i(9, -9));
    bool eq = true;
    v2i->equal(&eq, &a, &b);
    EXPECT_FALSE(eq);

    DatatypeBase* str = types().getDatatype("String");
    Text s1("abc"), s2("abd"), joined;
    // For strings, add joins the two texts in order.
    str->add(&joined, &s1, &s2);
    EXPECT_EQ(joined, Text("abcabd"));
    bool less = false;
    // Strings compare lexicographically: "abc" comes before "abd".
    str->smaller(&less, &s1, &s2);
    EXPECT_TRUE(less);
    EXPECT_FALSE(str->supportsMul());

    DatatypeBase* container = types().getDatatype("Container[Vec3f]");
    EXPECT_FALSE(container->supportsAdd());
    EXPECT_TRUE(container->supportsEqual());
    Vec<Vec3f> c1 = Sample<Vec<Vec3f>>::first(), c2 = c1;
    // The containers are equal copies, so unequal writes false.
    container->unequal(&eq, &c1, &c2);
    EXPECT_FALSE(eq);
}
