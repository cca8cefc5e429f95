// GetVariable and SetVariable over the wire: every value type's exact bytes, the
// result codes with their texts, read-only variables, mismatched values, and
// strings and arrays that are written only while the host is stopped.
#include "object_test_util.h"

#include <nura/common/math/vec.h>

using namespace debuggertest;
using namespace NURA::Common;
using Network::Message::ItemTag;

namespace {

template <typename T>
using Vec = Container::Vector<T>;

// One host value of every value type, scalars and arrays.
struct AllValues {
    bool b = true;
    signed char i8 = -7;
    short i16 = -300;
    int i32 = -70000;
    // -5000000000 lies outside the 32-bit range, so a byte-exact answer shows that all 64 bits
    // travel over the wire.
    long long i64 = -5000000000LL;
    unsigned char u8 = 200;
    unsigned short u16 = 60000;
    // 4000000000 needs the top bit of an unsigned 32-bit value, so a signed reading of these bytes
    // would not match.
    unsigned int u32 = 4000000000u;
    // 18000000000000000000 is above the signed 64-bit maximum, so only an unsigned reading gives
    // these bytes back.
    unsigned long long u64 = 18000000000000000000ull;
    float f32 = 2.5f;
    double f64 = -1.25;
    BasicString<char> bs = "orc";
    // The second character is outside ASCII, so the wide string's encoding is tested beyond
    // single-byte values.
    BasicString<wchar_t> ws = L"w\u00e9";
    Math::Vec2<float> v2f{1.5f, 2.5f};
    Math::Vec2<double> v2d{-1.0, 3.0};
    Math::Vec2<int> v2i{-1, 2};
    Math::Vec2<unsigned int> v2u{1, 2};
    Math::Vec3<float> v3f{1, 2, 3};
    Math::Vec3<double> v3d{4, 5, 6};
    Math::Vec3<int> v3i{-7, 8, -9};
    Math::Vec3<unsigned int> v3u{7, 8, 9};
    Vec<bool> ab{true, false};
    Vec<signed char> ai8{-1, 2};
    // Every array holds at least one element, which changed() needs because it pops the last one;
    // one-element arrays such as this become empty.
    Vec<short> ai16{-3};
    Vec<int> ai32{4, -5, 6};
    Vec<long long> ai64{-7};
    Vec<unsigned char> au8{8, 9};
    Vec<unsigned short> au16{10};
    Vec<unsigned int> au32{11, 12};
    Vec<unsigned long long> au64{13};
    Vec<float> af32{1.5f};
    Vec<double> af64{2.5, 3.5};
    Vec<BasicString<char>> abs{"a", "bc"};
    Vec<BasicString<wchar_t>> aws{L"x"};
    Vec<Math::Vec2<float>> av2f{{1, 2}};
    Vec<Math::Vec2<double>> av2d{{3, 4}};
    Vec<Math::Vec2<int>> av2i{{-5, 6}};
    Vec<Math::Vec2<unsigned int>> av2u{{7, 8}};
    Vec<Math::Vec3<float>> av3f{{1, 2, 3}};
    Vec<Math::Vec3<double>> av3d{{4, 5, 6}};
    Vec<Math::Vec3<int>> av3i{{-7, 8, 9}};
    Vec<Math::Vec3<unsigned int>> av3u{{1, 1, 1}, {2, 2, 2}};
};

// Calls f(name, stream type, address) for every member.
template <typename F>
void forEachValue(AllValues& v, F f) {
// Each use passes the member's name as text, the stream type code taken from its declared type,
// its address and a reference to it. SetUp and the tests all walk this same list, so the
// registrations and the checks follow one order.
#define NURA_EACH(member) f(#member, Network::Message::getStreamID<decltype(v.member)>(), &v.member, v.member)
    NURA_EACH(b);
    NURA_EACH(i8);
    NURA_EACH(i16);
    NURA_EACH(i32);
    NURA_EACH(i64);
    NURA_EACH(u8);
    NURA_EACH(u16);
    NURA_EACH(u32);
    NURA_EACH(u64);
    NURA_EACH(f32);
    NURA_EACH(f64);
    NURA_EACH(bs);
    NURA_EACH(ws);
    NURA_EACH(v2f);
    NURA_EACH(v2d);
    NURA_EACH(v2i);
    NURA_EACH(v2u);
    NURA_EACH(v3f);
    NURA_EACH(v3d);
    NURA_EACH(v3i);
    NURA_EACH(v3u);
    NURA_EACH(ab);
    NURA_EACH(ai8);
    NURA_EACH(ai16);
    NURA_EACH(ai32);
    NURA_EACH(ai64);
    NURA_EACH(au8);
    NURA_EACH(au16);
    NURA_EACH(au32);
    NURA_EACH(au64);
    NURA_EACH(af32);
    NURA_EACH(af64);
    NURA_EACH(abs);
    NURA_EACH(aws);
    NURA_EACH(av2f);
    NURA_EACH(av2d);
    NURA_EACH(av2i);
    NURA_EACH(av2u);
    NURA_EACH(av3f);
    NURA_EACH(av3d);
    NURA_EACH(av3i);
    NURA_EACH(av3u);
#undef NURA_EACH
}

// A value different from `value` of the same type.
template <typename T>
T changed(const T& value) {
    // Each branch is chosen at compile time from T, so only the matching return is built for a
    // given member type.
    if constexpr (std::is_same<T, bool>::value) {
        return !value;
    } else if constexpr (std::is_arithmetic<T>::value) {
        // The cast brings promoted small integers back to T, e.g. u8 200 becomes int 201 and is
        // stored as unsigned char 201. None of the sample values sits at its type's maximum, so +1
        // never wraps.
        return static_cast<T>(value + 1);
    } else if constexpr (std::is_same<T, BasicString<char>>::value) {
        return value + "!";
    } else if constexpr (std::is_same<T, BasicString<wchar_t>>::value) {
        return value + L"!";
    } else if constexpr (std::is_same<T, Math::Vec2<float>>::value || std::is_same<T, Math::Vec2<double>>::value ||
                         std::is_same<T, Math::Vec2<int>>::value || std::is_same<T, Math::Vec2<unsigned int>>::value) {
        // Only x moves for two-component vectors, e.g. v2i {-1, 2} becomes {0, 2}.
        return T{value.x + 1, value.y};
    } else if constexpr (std::is_same<T, Math::Vec3<float>>::value || std::is_same<T, Math::Vec3<double>>::value ||
                         std::is_same<T, Math::Vec3<int>>::value || std::is_same<T, Math::Vec3<unsigned int>>::value) {
        // Only z moves for three-component vectors, e.g. v3u {7, 8, 9} becomes {7, 8, 10}.
        return T{value.x, value.y, value.z + 1};
    } else {
        // Every type left is an array member. Dropping its last element gives a different value,
        // e.g. ai32 {4, -5, 6} becomes {4, -5}.
        T out = value;
        out.pop_back();
        return out;
    }
}

// Declares one object type "all" with a variable type for every AllValues member plus "locked",
// "loose" and "motto". It registers their host addresses on instance "one", attaches everything
// and attaches a wire client, so each test starts with a client that can read and write.
class VariablesTest : public ObjectModelTest {
protected:
    void SetUp() override {
        ObjectModelTest::SetUp();
        type = module->createObjectGroup("g")->createObjectType("all");
        forEachValue(values, [&](const char* name, ItemTag code, void*, auto&) {
            // The false flag declares these members writable; the first test checks that scalars
            // are stored and read back.
            ASSERT_TRUE(type->registerVariableType(code, name, false)) << name;
        });
        // "locked" and "motto" are declared with true, and SetVariable on either is refused with
        // ValueMismatch in the failure test. "loose" is the writable int used there.
        ASSERT_TRUE(type->registerVariableType(Network::Message::STREAM_TYPE_INT32, "locked", true));
        ASSERT_TRUE(type->registerVariableType(Network::Message::STREAM_TYPE_INT32, "loose", false));
        ASSERT_TRUE(type->registerVariableType(Network::Message::STREAM_TYPE_BSTRING, "motto", true));
        instance = type->createObjectInstance("one");
        // The addresses point into the fixture's own members, so a write over the wire shows up
        // directly in values.
        forEachValue(values, [&](const char* name, ItemTag, void* address, auto&) {
            ASSERT_TRUE(instance->registerVariable(name, address));
        });
        ASSERT_TRUE(instance->registerVariable("locked", &locked));
        ASSERT_TRUE(instance->registerVariable("motto", &motto));
        ASSERT_TRUE(instance->registerVariable("loose", &loose));
        instance->attach();
        ASSERT_TRUE(instance->isAttached());
        type->attach();
        module->attach();
        ASSERT_TRUE(attachClient(client, "pc", "ann"));
        Bytes announce;
        // Attaching sends one announce frame for the group and one for the instance. Reading both
        // here leaves only answers for request() to read.
        ASSERT_EQ(client.receiveFrame(announce), WireClient::Receive::Frame);  // group
        ASSERT_EQ(client.receiveFrame(announce), WireClient::Receive::Frame);  // instance
        m = module->getModuleID();
        id = instance->getID();
    }

    // Looks up a variable ID by name in the type; out keeps 0xFFFFFFFF unless getVarID writes it.
    unsigned int var(const char* name) {
        unsigned int out = 0xFFFFFFFF;
        type->getVarID(out, name);
        return out;
    }

    // Sends one frame and reads exactly one answer. EXPECT rather than ASSERT lets a failed send
    // or read still return a default answer, so the caller's checks report the problem.
    VariableAnswer request(const Bytes& payload) {
        VariableAnswer a;
        EXPECT_TRUE(client.sendFrame(payload));
        EXPECT_TRUE(readVariableAnswer(client, a));
        return a;
    }

    AllValues values;
    // 5 and 6 are checked after refused writes to prove that nothing was stored.
    int locked = 5, loose = 6;
    BasicString<char> motto = "fixed";
    Dbg::ObjectType* type = nullptr;
    Dbg::ObjectInstance* instance = nullptr;
    WireClient client;
    unsigned int m = 0, id = 0;
};

}  // namespace

TEST_F(VariablesTest, EveryValueTypeReadsAsItsTypedItemAndScalarsAreWrittenAtOnce) {
    forEachValue(values, [&](const char* name, ItemTag code, void*, auto& value) {
        SCOPED_TRACE(name);
        // For each member the test reads the value, checks every field of the answer and its exact
        // bytes, then writes a changed value and checks how the write is handled.
        const unsigned int v = var(name);
        VariableAnswer a = request(getVariable(m, id, v));
        EXPECT_TRUE(a.complete);
        EXPECT_EQ(a.id, static_cast<unsigned int>(Dbg::MessageIDs::GetVariableAnswer));
        EXPECT_EQ(a.moduleID, m);
        EXPECT_EQ(a.instanceID, id);
        EXPECT_EQ(a.variableID, v);
        EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::Ok));
        EXPECT_EQ(a.text, "");
        EXPECT_EQ(a.value, item(value));
        // The first byte of the value item is its stream type code, the same code the variable
        // type was registered with.
        EXPECT_EQ(a.value.at(0), code);

        using T = std::remove_reference_t<decltype(value)>;
        const T before = value;
        const T next = changed(value);
        a = request(setVariable(m, id, v, item(next)));
        EXPECT_TRUE(a.complete);
        EXPECT_EQ(a.id, static_cast<unsigned int>(Dbg::MessageIDs::SetVariableAnswer));
        // These codes pick out the string and array members, whose writes are deferred while the
        // host runs.
        if (code >= 128 || code == 11 || code == 12) {
            // Strings and arrays wait for a stopped host, but a value of another
            // type is refused as such first: it could never be written.
            EXPECT_EQ(request(setVariable(m, id, v, item(true))).text,
                      "Client (pc, ann) tried to getVariableData from module (id: world, version: 1) within "
                      "ObjectType: all that doesn't match the variable");
            EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::ValueMismatch));
            EXPECT_EQ(a.text,
                      "Client (pc, ann) tried to getVariableData from module (id: world, version: 1) within "
                      "ObjectType: all but strings and arrays can only be changed while the host is stopped "
                      "at a breakpoint");
            // Nothing was stored, so the host member still equals its value from before the
            // request.
            EXPECT_TRUE(value == before);
        } else {
            EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::Ok));
            EXPECT_EQ(a.text, "");
            // The member changed in place through its registered address, and a fresh GetVariable
            // returns the new bytes.
            EXPECT_TRUE(value == next);
            EXPECT_EQ(request(getVariable(m, id, v)).value, item(next));
        }
    });
}

TEST_F(VariablesTest, FailuresAnswerTheirCodeAndTextAndWriteNothing) {
    const std::string who = "Client (pc, ann) tried to getVariableData from ";
    // Each refusal echoes the IDs from the request, here the unknown module m + 9, so a client can
    // match answers to requests.
    VariableAnswer a = request(getVariable(m + 9, id, 0));
    EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::UnknownModule));
    EXPECT_EQ(a.text, who + "unknown module: " + std::to_string(m + 9));
    EXPECT_EQ(a.moduleID, m + 9);
    a = request(getVariable(m, 77, 0));
    EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::UnknownElement));
    EXPECT_EQ(a.text, who + "module (id: world, version: 1) that doesn't know the bjectInstance: 77");
    // A failed get names the ObjectInstance with its ID, while a failed set, below, names the
    // ObjectType "all".
    a = request(getVariable(m, id, 999));
    EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::UnknownVariable));
    EXPECT_EQ(a.text, who + "module (id: world, version: 1) within ObjectInstance: " + std::to_string(id) +
                          " that doesn't know the Variable: 999");
    EXPECT_TRUE(a.complete);  // no value after a failure

    a = request(setVariable(m + 9, id, var("loose"), item(1)));
    EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::UnknownModule));
    a = request(setVariable(m, 77, var("loose"), item(1)));
    EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::UnknownElement));
    EXPECT_EQ(a.text, who + "module (id: world, version: 1) that doesn't know the ObjectInstance: 77");
    a = request(setVariable(m, id, 999, item(1)));
    EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::UnknownVariable));
    EXPECT_EQ(a.text,
              who + "module (id: world, version: 1) within ObjectType: all that doesn't know the Variable: 999");

    const std::string mismatch =
        who + "module (id: world, version: 1) within ObjectType: all that doesn't match the variable";
    // locked is registered read-only, and its refusal uses the same code and text as a value of
    // the wrong type.
    a = request(setVariable(m, id, var("locked"), item(1)));
    EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::ValueMismatch));
    EXPECT_EQ(a.text, mismatch);
    EXPECT_EQ(locked, 5);
    a = request(setVariable(m, id, var("motto"), item(BasicString<char>("new"))));  // read-only, host running
    EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::ValueMismatch));
    EXPECT_EQ(a.text, mismatch);
    EXPECT_EQ(motto.str(), "fixed");
    a = request(setVariable(m, id, var("loose"), item(1.0f)));  // a float for an int
    EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::ValueMismatch));
    EXPECT_EQ(a.text, mismatch);
    // Two bytes cannot hold a whole int item, and a value too short to read is refused the same
    // way.
    a = request(setVariable(m, id, var("loose"), Bytes{0x03, 0x01}));  // cut short
    EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::ValueMismatch));
    EXPECT_EQ(loose, 6);
    // A well-formed int after the refusals is written, which shows that the earlier failures left
    // the variable writable.
    a = request(setVariable(m, id, var("loose"), item(-2)));
    EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::Ok));
    EXPECT_EQ(loose, -2);

    // A SetVariable without a value gets no answer; the next request is answered as usual.
    ASSERT_TRUE(client.sendFrame(ids(Dbg::MessageIDs::SetVariable, m, id)));
    // A read of a declared but unregistered variable is refused like an unknown one
    // instead of leaving the client waiting for an answer.
    ASSERT_TRUE(instance->unregisterVariable(var("locked")));
    // The type still declares "locked", so var() still finds its ID, but the instance no longer
    // holds an address for it.
    a = request(getVariable(m, id, var("locked")));
    EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::UnknownVariable));
    EXPECT_EQ(a.text, who + "module (id: world, version: 1) within ObjectInstance: " + std::to_string(id) +
                          " that doesn't know the Variable: " + std::to_string(var("locked")));
    EXPECT_TRUE(a.complete);
    // This answer belongs to loose, which shows that the earlier SetVariable without a value left
    // no answer queued ahead of it.
    a = request(getVariable(m, id, var("loose")));
    EXPECT_EQ(a.variableID, var("loose"));
    EXPECT_EQ(a.value, item(-2));

    // A value with no wire form is refused with a reason, not left unanswered.
    if (sizeof(wchar_t) == 4) {
        // 0x110000 is one past U+10FFFF, the last Unicode code point, so it has no encoding. Only
        // a four-byte wchar_t can hold it.
        values.ws = std::wstring(1, static_cast<wchar_t>(0x110000));
        a = request(getVariable(m, id, var("ws")));
        EXPECT_TRUE(a.complete);
        EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::Unencodable));
        EXPECT_NE(a.text.find("the value of ws cannot be sent"), std::string::npos) << a.text;
    }
}

// A second client that is connected and identified but never attached to the module is refused
// both the write and the read with NotAttached, and loose keeps 6.
TEST_F(VariablesTest, AClientThatIsNotAttachedGetsCodeTwo) {
    WireClient other;
    ASSERT_TRUE(connect(other) && identify(other, "pc2", "eve"));
    ASSERT_TRUE(other.sendFrame(setVariable(m, id, var("loose"), item(3))));
    VariableAnswer a;
    ASSERT_TRUE(readVariableAnswer(other, a));
    EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::NotAttached));
    EXPECT_EQ(a.text,
              "Client (pc2, eve) tried to getVariableData from module (id: world, version: 1) that he isn't "
              "connected to");
    EXPECT_EQ(loose, 6);
    ASSERT_TRUE(other.sendFrame(getVariable(m, id, var("loose"))));
    ASSERT_TRUE(readVariableAnswer(other, a));
    EXPECT_EQ(a.code, wireCode(Dbg::AnswerCode::NotAttached));
}
