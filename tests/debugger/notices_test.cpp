// History records written by the record encoder: the same bytes the message
// builder writes for every value type, and a value it cannot encode ends the
// record's items as an unregistered variable does.
#include "common/debugger/protocol/notices.h"

#include "support/library_fixture.h"
#include "support/wire_client.h"

#include <nura/common/debugger/objectmodel.h>
#include <nura/common/library.h>
#include <nura/common/math/vec.h>
#include <nura/common/network/message/messagebuilder.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace NURA::Common;
namespace Dbg = NURA::Common::Debugger;
using Network::Message::ItemTag;
using Network::Message::MessageBuilder;
using nuratest::Bytes;

namespace {

// This fixture checks that encodeHistoryRecord and a MessageBuilder writing the same fields
// produce identical bytes. Each test builds both from one list of variables.
class RecordEncoderTest : public nuratest::LibraryTest {
protected:
    // One host variable of each kind the test records.
    struct Variable {
        // The wire type tag. The same tag creates the VariableType and drives
        // writeAsStreamForceUseType, so both sides encode the value alike.
        ItemTag code;
        // The address of the host value. It must stay alive until encoded or built returns.
        const void* address;
    };

    // The record the encoder writes for `variables`, 3 of them declared.
    Bytes encoded(const std::vector<Variable>& variables, bool pinned) {
        // types and bound are held in vectors for the whole call, so every instance and its type
        // outlive the record's writing.
        std::vector<std::unique_ptr<Dbg::VariableType>> types;
        std::vector<std::unique_ptr<Dbg::VariableInstance>> bound;
        std::vector<Dbg::Detail::RecordedVariable> recorded;
        for (const Variable& v : variables) {
            types.emplace_back(Dbg::VariableType::create(Library::getDebugAlloc(), v.code, "v", false));
            bound.emplace_back(new (Library::getDebugAlloc())
                                   Dbg::VariableInstance(const_cast<void*>(v.address), types.back().get()));
            // Identifiers start at 10 and rise by one (10, 11, 12, …), matching the i + 10 that
            // built writes.
            recorded.push_back(
                Dbg::Detail::describeRecordedVariable(static_cast<unsigned int>(recorded.size()) + 10, *bound.back()));
        }
        // pinned goes both to the entry's constructor and to the encoder's own pinned argument.
        std::unique_ptr<Dbg::HistoryEntry> entry(new (Library::getDebugAlloc()) Dbg::HistoryEntry(pinned));
        // The header arguments match built's first five writes, in the same order. The declared
        // count 3 stays fixed whether 0, 3 or 24 items follow.
        Dbg::Detail::encodeHistoryRecord(*entry, 0x01020304u, 0xA0B0C0D0u, 7, pinned, 3, recorded.data(),
                                         recorded.size());
        // The record is written into an empty memory stream. streamBytes then takes its contents
        // for byte-wise comparison.
        std::unique_ptr<Memory::MemoryStream> bytes(nuratest::makeStream({}));
        EXPECT_TRUE(entry->writeTo(*bytes));
        return nuratest::streamBytes(*bytes);
    }

    // The record as the message builder writes it.
    static Bytes built(const std::vector<Variable>& variables, bool pinned) {
        return nuratest::buildPayload([&](MessageBuilder& b) {
            b.write(0x01020304u);
            b.write(0xA0B0C0D0u);
            b.write(7u);
            b.write(pinned);
            b.write(3u);
            for (std::size_t i = 0; i < variables.size(); ++i) {
                b.write(static_cast<unsigned int>(i) + 10);
                // Each item is the identifier followed by the value written under the variable's
                // own tag, in list order.
                b.writeAsStreamForceUseType(variables[i].address, variables[i].code, true);
            }
        });
    }
};

// The values are chosen at the edges of each type. They include a 64-bit value below −2^40, an
// unsigned 32-bit value above the signed range, 0xFFFFFFFF in a vector, a code point outside the
// 16-bit range, and an empty string inside an array.
TEST_F(RecordEncoderTest, EveryValueTypeIsWrittenAsTheMessageBuilderWritesIt) {
    using namespace Network::Message;
    bool yes = true, no = false;
    signed char i8 = -5;
    short i16 = -300;
    int i32 = -70000;
    long long i64 = -(1LL << 40) - 3;
    unsigned char u8 = 200;
    unsigned short u16 = 60000;
    unsigned int u32 = 4000000000u;
    unsigned long long u64 = ~0ull - 5;
    float f32 = 1.5e-3f;
    double f64 = -2.25e100;
    Math::Vec2<float> v2f{1.0f, -2.0f};
    Math::Vec2<double> v2d{3.0, -4.5};
    Math::Vec2<int> v2i{-1, 2};
    Math::Vec2<unsigned int> v2u{1u, 0xFFFFFFFFu};
    Math::Vec3<float> v3f{1.0f, 2.0f, 3.0f};
    Math::Vec3<double> v3d{-1.0, 0.5, 1e-300};
    Math::Vec3<int> v3i{-7, 8, -9};
    Math::Vec3<unsigned int> v3u{7u, 8u, 9u};
    BasicString<char> text("walking about");
    // U+1F600 lies above U+FFFF, so its UTF-16 form is a surrogate pair rather than one unit.
    BasicString<wchar_t> wide(L"x\U0001F600y");
    Container::Vector<int> numbers;
    numbers.push_back(1);
    numbers.push_back(-2);
    Container::Vector<BasicString<char>> names;
    names.push_back("a");
    names.push_back("");

    const std::vector<Variable> all = {
        {STREAM_TYPE_BOOL, &yes},
        {STREAM_TYPE_BOOL, &no},
        {STREAM_TYPE_INT08, &i8},
        {STREAM_TYPE_INT16, &i16},
        {STREAM_TYPE_INT32, &i32},
        {STREAM_TYPE_INT64, &i64},
        {STREAM_TYPE_UINT08, &u8},
        {STREAM_TYPE_UINT16, &u16},
        {STREAM_TYPE_UINT32, &u32},
        {STREAM_TYPE_UINT64, &u64},
        {STREAM_TYPE_FLOAT32, &f32},
        {STREAM_TYPE_FLOAT64, &f64},
        {STREAM_TYPE_VEC_2_FLOAT32, &v2f},
        {STREAM_TYPE_VEC_2_FLOAT64, &v2d},
        {STREAM_TYPE_VEC_2_INT32, &v2i},
        {STREAM_TYPE_VEC_2_UINT32, &v2u},
        {STREAM_TYPE_VEC_3_FLOAT32, &v3f},
        {STREAM_TYPE_VEC_3_FLOAT64, &v3d},
        {STREAM_TYPE_VEC_3_INT32, &v3i},
        {STREAM_TYPE_VEC_3_UINT32, &v3u},
        {STREAM_TYPE_BSTRING, &text},
        {STREAM_TYPE_WSTRING, &wide},
        {STREAM_TYPE_ARRAY_INT32, &numbers},
        {STREAM_TYPE_ARRAY_BSTRING, &names},
    };
    EXPECT_EQ(encoded(all, false), built(all, false));
    // With no variables, the record is the header alone, here with pinned set.
    EXPECT_EQ(encoded({}, true), built({}, true));
    // Records longer than an entry holds in itself, and strings between fixed values.
    EXPECT_EQ(
        encoded({{STREAM_TYPE_INT32, &i32}, {STREAM_TYPE_BSTRING, &text}, {STREAM_TYPE_VEC_3_FLOAT64, &v3d}}, true),
        built({{STREAM_TYPE_INT32, &i32}, {STREAM_TYPE_BSTRING, &text}, {STREAM_TYPE_VEC_3_FLOAT64, &v3d}}, true));
}

// The int before the unencodable string is kept. Neither that string nor the float after it
// reaches the record.
TEST_F(RecordEncoderTest, AValueThatCannotBeEncodedEndsTheItemsThere) {
    using namespace Network::Message;
    // The bad value below exists only when wchar_t is wider than 16 bits.
    if (sizeof(wchar_t) == 2)
        GTEST_SKIP() << "a 16-bit wchar_t holds UTF-16 units, all of which the wire takes as they are";
    int hp = 5;
    float speed = 2.0f;
    BasicString<wchar_t> beyond;
    // 0x110000 is one past U+10FFFF, the largest Unicode code point.
    beyond.push_back(static_cast<wchar_t>(0x110000));  // no UTF-16 form
    EXPECT_EQ(encoded({{STREAM_TYPE_INT32, &hp}, {STREAM_TYPE_WSTRING, &beyond}, {STREAM_TYPE_FLOAT32, &speed}}, false),
              built({{STREAM_TYPE_INT32, &hp}}, false));
}

TEST_F(RecordEncoderTest, AValueThatWouldTakeTheRecordPastItsCapEndsTheItemsThere) {
    using namespace Network::Message;
    int hp = 5;
    float speed = 2.0f;
    // A string that fits is kept whole; one that would pass the cap ends the
    // record before it, as the protocol lets a record end early.
    BasicString<char> fits(Dbg::Detail::MaxHistoryRecordBytes - 200, 'a');
    // 8 MiB is far past the cap, so this string cannot fit.
    BasicString<char> huge(8u * 1024u * 1024u, 'b');
    EXPECT_EQ(encoded({{STREAM_TYPE_INT32, &hp}, {STREAM_TYPE_BSTRING, &fits}, {STREAM_TYPE_FLOAT32, &speed}}, false),
              built({{STREAM_TYPE_INT32, &hp}, {STREAM_TYPE_BSTRING, &fits}, {STREAM_TYPE_FLOAT32, &speed}}, false));
    const Bytes ended =
        encoded({{STREAM_TYPE_INT32, &hp}, {STREAM_TYPE_BSTRING, &huge}, {STREAM_TYPE_FLOAT32, &speed}}, false);
    EXPECT_EQ(ended, built({{STREAM_TYPE_INT32, &hp}}, false));
    // Even the record cut short stays within the cap.
    EXPECT_LE(ended.size(), Dbg::Detail::MaxHistoryRecordBytes);
}

}  // namespace
