// Every standard datatype written through its datatype object to a binary
// serialize storage and read back.
#include <nura/common/io/memorystream.h>
#include <nura/common/serialize/binaryserializestorage.h>

#include "reflection_test_util.h"

using namespace reflectiontest;
using NURA::Common::Serialize::BinarySerializeStorage;
using NURA::Common::Serialize::SerializeStorage;

namespace {

// Typed fixture: gtest instantiates each TYPED_TEST of this suite once for every entry of
// AllTypes, with TypeParam bound to that entry.
template <typename T>
class SerializerTest : public ReflectionTest {};

using AllTypes = ::testing::Types<bool, signed char, short, int, long long, unsigned char, unsigned short, unsigned int,
                                  unsigned long long, float, double, Vec2f, Vec2d, Vec2i, Vec2u, Vec3f, Vec3d, Vec3i,
                                  Vec3u, Text, WText, Vec<bool>, Vec<signed char>, Vec<short>, Vec<int>, Vec<long long>,
                                  Vec<unsigned char>, Vec<unsigned short>, Vec<unsigned int>, Vec<unsigned long long>,
                                  Vec<float>, Vec<double>, Vec<Vec2f>, Vec<Vec2d>, Vec<Vec2i>, Vec<Vec2u>, Vec<Vec3f>,
                                  Vec<Vec3d>, Vec<Vec3i>, Vec<Vec3u>, Vec<Text>, Vec<WText>>;
// Covers the scalars, the 2D and 3D vectors, both string types and a Vec of each of them; a type
// added here also needs a Sample specialisation to compile and a registered datatype to pass
// RoundTrip's first assertion.
TYPED_TEST_SUITE(SerializerTest, AllTypes);

}  // namespace

// The read targets start as the opposite samples, so a readValue that leaves its target untouched,
// or that yields the two values in swapped order, fails the checks instead of passing by chance.
TYPED_TEST(SerializerTest, RoundTrip) {
    using T = TypeParam;
    // A null datatype means the type id is not registered; the ASSERT stops the test before type
    // is dereferenced.
    R::Datatype::DatatypeBase* type = this->types().getDatatype(this->template idOf<T>());
    ASSERT_NE(type, nullptr);
    NURA::Common::Memory::MemoryStream stream("values", 256);
    stream.open();
    {
        // The writer lives in its own block and is closed before the stream is rewound, because
        // closing writes the name tables that the reader loads when it opens.
        BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT);
        ASSERT_TRUE(writer.open(&stream));
        const T first = Sample<T>::first(), second = Sample<T>::second();
        type->writeValue(&writer, &first);
        type->writeValue(&writer, &second);
        writer.close();
    }
    // Rewinds to where the writer started, since the reader takes its header from the stream's
    // current position.
    stream.seek(0, NURA::Common::IO::Stream::SORIGIN_BEGIN);
    BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
    ASSERT_TRUE(reader.open(&stream));
    T a = Sample<T>::second(), b = Sample<T>::first();
    type->readValue(&reader, &a);
    type->readValue(&reader, &b);
    EXPECT_TRUE(a == Sample<T>::first());
    EXPECT_TRUE(b == Sample<T>::second());
    reader.close();
}

// Walks the raw items with skipItem instead of the datatypes to show what each datatype emits: a
// container writes a count item and then its elements, a Vec3i element writes x, y and z, and
// Integer32 elements and a String are one value item each; no class enter items appear.
TEST_F(ReflectionTest, SerializedItemNames) {
    NURA::Common::Memory::MemoryStream stream("values", 256);
    stream.open();
    {
        BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT);
        ASSERT_TRUE(writer.open(&stream));
        const Vec<Vec3i> points = Sample<Vec<Vec3i>>::second();
        const Vec<int> numbers{4, 5};
        const Text text("t");
        types().getDatatype("Container[Vec3i32]")->writeValue(&writer, &points);
        types().getDatatype("Container[Integer32]")->writeValue(&writer, &numbers);
        types().getDatatype("String")->writeValue(&writer, &text);
        writer.close();
    }
    stream.seek(0, NURA::Common::IO::Stream::SORIGIN_BEGIN);
    BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
    ASSERT_TRUE(reader.open(&stream));
    std::vector<std::string> names;
    std::vector<unsigned int> tags;
    // Eight items: count plus x, y, z for the single element that the expected names show in the
    // second Vec3i sample, count plus two values for numbers, and one value for the text.
    for (int i = 0; i < 8; ++i) {
        const char* name = nullptr;
        unsigned int tag = 0;
        reader.skipItem(name, tag);
        // skipItem may leave name null; it is stored as an empty string so the vectors can be
        // compared.
        names.push_back(name ? name : "");
        tags.push_back(tag);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"count", "x", "y", "z", "count", "value", "value", "value"}));
    // uint32 counts, int32 components and elements, a BString.
    EXPECT_EQ(tags, (std::vector<unsigned int>{6, 7, 7, 7, 6, 7, 7, 12}));
    reader.close();
}
