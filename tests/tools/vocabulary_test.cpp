// The client library that `nura dbg` and `nura dap` share writes the protocol from its
// reference, not from the library's code: its item tags, their names and datatypes,
// the parts of arrays and vectors, and its values' bytes are checked here against the
// library's own, so that the two cannot drift apart. (Message identifiers and answer
// codes the client takes from the library's headers.)
#include "support/library_fixture.h"
#include "support/wire_client.h"

#include "client/client.h"
#include "client/native.h"

#include <nura/common/network/message/streamids.h>
#include <nura/common/reflection/datatypemanager.h>
#include <nura/common/reflection/reflectioninterface.h>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

using namespace NURA::Common;
using namespace NURA::Common::Network::Message;

namespace {

class ClientVocabularyTest : public nuratest::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        Reflection::ReflectionInterface::init();
    }
    void TearDown() override {
        Reflection::ReflectionInterface::close();
        LibraryTest::TearDown();
    }
};

// A value of each native type whose bytes show sign, order and width.
template <typename T>
T sample() {
    if constexpr (std::is_same<T, bool>::value) {
        return true;
    } else if constexpr (std::is_arithmetic<T>::value) {
        return static_cast<T>(-3.25);
    } else if constexpr (std::is_same<T, BasicString<char>>::value) {
        return T("caf\xC3\xA9");
    } else if constexpr (std::is_same<T, BasicString<wchar_t>>::value) {
        return T(L"caf\u00E9 \U0001F600");  // U+1F600: a surrogate pair on the wire
    } else {
        T v;
        v.x = static_cast<decltype(v.x)>(-1.5);
        v.y = static_cast<decltype(v.x)>(1000000.5);
        if constexpr (std::is_same<T, Math::Vec3<decltype(v.x)>>::value) v.z = static_cast<decltype(v.x)>(7);
        return v;
    }
}

}  // namespace

TEST_F(ClientVocabularyTest, TagsTheirNamesDatatypesAndPartsAreTheLibrarys) {
    const Reflection::Datatype::DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
    int named = 0;
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        const auto tag = static_cast<std::uint8_t>(code);
        ASSERT_EQ(NuraClient::isValueTag(tag), isValidStreamID(code));
        if (!isValidStreamID(code)) continue;
        ++named;
        EXPECT_EQ("STREAM_TYPE_" + NuraClient::tagName(tag), getStreamIDName(code).c_str());
        EXPECT_EQ(NuraClient::isArrayTag(tag), code >= STREAM_TYPE_ARRAY);

        // The datatype a condition names values of this tag by: an array is the
        // container of its element's datatype.
        const std::string element = NuraClient::datatypeOfTag(tag);
        const std::string datatype = NuraClient::isArrayTag(tag) ? "Container[" + element + "]" : element;
        const Reflection::Datatype::DatatypeBase* registered = types->getDatatype(datatype.c_str());
        ASSERT_NE(registered, nullptr) << datatype;
        ItemTag fromLibrary = STREAM_TYPE_BOOL;
        ASSERT_TRUE(getStreamIDFromDatatypeID(fromLibrary, registered->getDatatypeID())) << datatype;
        EXPECT_EQ(fromLibrary, code) << datatype;
        std::uint8_t back = 0xFF;
        EXPECT_TRUE(NuraClient::tagOfDatatype(element, back));
        EXPECT_EQ(back, NuraClient::elementTag(tag));
        // A condition can name a variable of every tag, by that datatype.
        NuraClient::TypeInfo holder;
        holder.variables.push_back({1, "v", tag, false});
        std::string xml, refusal;
        EXPECT_TRUE(NuraClient::translateCondition(holder, "v == v", xml, refusal)) << refusal;
        EXPECT_NE(xml.find("datatype=\"" + datatype + "\" expressiontype=\"variable\""), std::string::npos) << xml;

        // The native type of a scalar or vector tag, and the tag of its parts.
        if (NuraClient::isArrayTag(tag)) {
            EXPECT_EQ(NuraClient::partTag(tag), code - STREAM_TYPE_ARRAY);
            continue;
        }
        EXPECT_TRUE(NuraClient::withNativeType(tag, [&](auto native) {
            using T = decltype(native);
            EXPECT_EQ(getStreamID<T>(), code);
            if constexpr (std::is_class<T>::value && !std::is_same<T, BasicString<char>>::value &&
                          !std::is_same<T, BasicString<wchar_t>>::value) {
                EXPECT_TRUE(NuraClient::isVectorTag(tag));
                EXPECT_EQ(NuraClient::partTag(tag), getStreamID<decltype(native.x)>());
            } else {
                EXPECT_FALSE(NuraClient::isVectorTag(tag));
                EXPECT_EQ(NuraClient::partTag(tag), code);
            }
            return true;
        }));
    }
    EXPECT_EQ(named, 42);
}

TEST_F(ClientVocabularyTest, ConditionsReachIntoVectorsAndArrays) {
    NuraClient::TypeInfo type;
    type.variables.push_back({1, "position", NuraClient::Tag::Vec3Float32, false});
    type.variables.push_back({2, "inventory", NuraClient::Tag::Array | NuraClient::Tag::Int32, false});
    std::string xml, refusal;
    EXPECT_TRUE(NuraClient::translateCondition(type, "position.x > 1 and inventory[2] == 5 and inventory.Size() > 2",
                                               xml, refusal))
        << refusal;
    EXPECT_NE(xml.find("<functionname>GetElement</functionname>"), std::string::npos) << xml;
    EXPECT_FALSE(NuraClient::translateCondition(type, "position.w > 1", xml, refusal));
    EXPECT_EQ(refusal, "unknown member 'w' of Vec3f at column 10");
}

TEST_F(ClientVocabularyTest, NativeValuesTravelAsTheLibraryWritesAndReadsThem) {
    for (std::uint8_t tag = 0; tag < NuraClient::Tag::Array; ++tag) {
        NuraClient::withNativeType(tag, [&](auto native) {
            using T = decltype(native);
            SCOPED_TRACE(getStreamIDName(tag).c_str());
            const T value = sample<T>();
            const nuratest::Bytes library = nuratest::buildPayload([&](MessageBuilder& b) { b.write(value); });

            NuraClient::Value client;
            EXPECT_TRUE(NuraClient::fromNative(value, client));
            nuratest::Bytes written;
            NuraClient::writeItem(written, client);
            EXPECT_EQ(written, library);

            // What the library writes, the client reads as the same value, and back.
            NuraClient::Value read;
            std::size_t used = 0;
            EXPECT_TRUE(NuraClient::readItem(library.data(), library.size(), read, used));
            T decoded{};
            EXPECT_TRUE(NuraClient::toNative(read, decoded));
            NuraClient::Value again;
            EXPECT_TRUE(NuraClient::fromNative(decoded, again));
            EXPECT_EQ(again.bytes, read.bytes);

            nuratest::PayloadReader reader(written);
            T fromClient{};
            EXPECT_TRUE(reader.reader().read(fromClient));
            EXPECT_TRUE(reader.reader().isFinished());
            EXPECT_EQ(nuratest::buildPayload([&](MessageBuilder& b) { b.write(fromClient); }), library);
            return true;
        });
    }
    // The wide string holds one character per element on Linux (UTF-32), U+1F600
    // included; on Windows (UTF-16) U+1F600 is two units, its surrogate pair.
    NuraClient::Value wide;
    ASSERT_TRUE(NuraClient::fromNative(sample<BasicString<wchar_t>>(), wide));
    BasicString<wchar_t> text;
    ASSERT_TRUE(NuraClient::toNative(wide, text));
#if defined(_WIN32)
    ASSERT_EQ(text.size(), 7u);
    EXPECT_EQ(static_cast<std::uint32_t>(text[5]), 0xD83Du);
    EXPECT_EQ(static_cast<std::uint32_t>(text[6]), 0xDE00u);
#else
    ASSERT_EQ(text.size(), 6u);
    EXPECT_EQ(static_cast<std::uint32_t>(text[5]), 0x1F600u);
#endif
    // A value of another tag, or with bytes left over, is no value of the type.
    int number = 7;
    EXPECT_FALSE(NuraClient::toNative(wide, number));
    NuraClient::Value longer;
    ASSERT_TRUE(NuraClient::fromNative(5, longer));
    longer.bytes.push_back(0);
    EXPECT_FALSE(NuraClient::toNative(longer, number));
    EXPECT_EQ(number, 7);
}
