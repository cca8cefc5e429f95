/*
 * Test support for the reflection tests. ReflectionTest starts the reflection interface after the
 * library fixture and closes it before, so types() and idOf are usable only between SetUp and
 * TearDown. Sample<T> gives two different values per type: the element types are written out
 * through a temporary macro, and a container's samples are built from its element's. LogCapture
 * collects warnings and errors for exactly as long as the object lives.
 */
#pragma once
// Helpers of the reflection tests: a fixture that runs each test with the
// process-wide datatype manager installed, sample values of every standard type,
// and a log dispatcher that keeps error entries.
#include <nura/common/debug/log.h>
#include <nura/common/library.h>
#include <nura/common/math/vec.h>
#include <nura/common/reflection/functionregistrar.h>
#include <nura/common/reflection/reflectioninterface.h>

#include "support/library_fixture.h"

#include <string>
#include <vector>

namespace reflectiontest {

namespace R = NURA::Common::Reflection;
using NURA::Common::BasicString;
using Text = BasicString<char>;
using WText = BasicString<wchar_t>;
template <typename X>
using Vec = NURA::Common::Container::Vector<X>;
using Vec2f = NURA::Common::Math::Vec2<float>;
using Vec2d = NURA::Common::Math::Vec2<double>;
using Vec2i = NURA::Common::Math::Vec2<int>;
using Vec2u = NURA::Common::Math::Vec2<unsigned int>;
using Vec3f = NURA::Common::Math::Vec3<float>;
using Vec3d = NURA::Common::Math::Vec3<double>;
using Vec3i = NURA::Common::Math::Vec3<int>;
using Vec3u = NURA::Common::Math::Vec3<unsigned int>;

class ReflectionTest : public nuratest::LibraryTest {
protected:
    // Set-up and tear-down run in mirrored order, so the reflection interface is always closed
    // before the library fixture tears down.
    void SetUp() override {
        LibraryTest::SetUp();
        R::ReflectionInterface::init();
    }
    void TearDown() override {
        R::ReflectionInterface::close();
        LibraryTest::TearDown();
    }
    // Dereferences the manager of the running reflection interface; valid only between SetUp and
    // TearDown.
    R::Datatype::DatatypeManager& types() { return *R::ReflectionInterface::getDatatypeManager(); }
    template <typename T>
    R::Datatype::DatatypeID idOf() {
        return types().getDatatypeIDOf<T>();
    }
};

// A non-default value of each standard type (two variants).
template <typename T>
struct Sample;
// Writes a full specialisation with first() and second(). The macro is undefined after its last
// use so it does not reach files that include this header.
#define REFLECTION_SAMPLE(Type, A, B)      \
    template <>                            \
    struct Sample<Type> {                  \
        static Type first() { return A; }  \
        static Type second() { return B; } \
    };
// Several values lie outside the range of a narrower or differently signed type: 4000000000u is
// above the largest int, and -5000000000LL needs more than 32 bits. Passing them through a wrong
// width or sign would change them. The Text and WText firsts are long, and the WText one holds a
// character outside the basic plane.
REFLECTION_SAMPLE(bool, true, false)
REFLECTION_SAMPLE(signed char, static_cast<signed char>(-12), static_cast<signed char>(100))
REFLECTION_SAMPLE(short, static_cast<short>(-3000), static_cast<short>(31000))
REFLECTION_SAMPLE(int, -123456, 987654)
REFLECTION_SAMPLE(long long, -5000000000LL, 7000000000LL)
REFLECTION_SAMPLE(unsigned char, static_cast<unsigned char>(200), static_cast<unsigned char>(7))
REFLECTION_SAMPLE(unsigned short, static_cast<unsigned short>(60000), static_cast<unsigned short>(3))
REFLECTION_SAMPLE(unsigned int, 4000000000u, 17u)
REFLECTION_SAMPLE(unsigned long long, 18000000000000000000ull, 5ull)
REFLECTION_SAMPLE(float, 1.5f, -2.25f)
REFLECTION_SAMPLE(double, 3.125, -1e100)
REFLECTION_SAMPLE(Vec2f, Vec2f(1.5f, -2.f), Vec2f(0.25f, 8.f))
REFLECTION_SAMPLE(Vec2d, Vec2d(1e10, -0.5), Vec2d(2.0, 4.0))
REFLECTION_SAMPLE(Vec2i, Vec2i(-7, 9), Vec2i(3, 0))
REFLECTION_SAMPLE(Vec2u, Vec2u(4000000000u, 9u), Vec2u(1u, 2u))
REFLECTION_SAMPLE(Vec3f, Vec3f(1.f, 2.f, 3.f), Vec3f(-1.f, 0.5f, 9.f))
REFLECTION_SAMPLE(Vec3d, Vec3d(0.125, -8.0, 1e-3), Vec3d(7.0, 7.0, 7.0))
REFLECTION_SAMPLE(Vec3i, Vec3i(-1, -2, -3), Vec3i(10, 20, 30))
REFLECTION_SAMPLE(Vec3u, Vec3u(1u, 2u, 4000000000u), Vec3u(5u, 6u, 7u))
REFLECTION_SAMPLE(Text, Text("a string longer than the small buffer"), Text("x"))
REFLECTION_SAMPLE(WText, WText(L"wide \u00e9\U0001F600 text, long enough to allocate"), WText(L"w"))
#undef REFLECTION_SAMPLE
template <typename X>
struct Sample<Vec<X>> {
    // Three elements, first, second, first, so that element order and repeated values both show in
    // a comparison.
    static Vec<X> first() {
        Vec<X> v;
        v.push_back(Sample<X>::first());
        v.push_back(Sample<X>::second());
        v.push_back(Sample<X>::first());
        return v;
    }
    // One element holding the second sample, so the two samples also differ in size.
    static Vec<X> second() { return Vec<X>(1, Sample<X>::second()); }
};

// Log entries of type Error and Warning.
class LogCapture : public NURA::Common::Debug::LogDispatcher {
public:
    // Registers for warnings and errors on construction; an object therefore sees only entries
    // logged while it exists.
    LogCapture() {
        NURA::Common::Library::getLogManager()->registerLogDispatcher(
            NURA::Common::Debug::Warning | NURA::Common::Debug::Error, this, false);
    }
    // Removes itself only if a log manager is still present, so destroying the capture after
    // library shutdown makes no call through a null manager.
    ~LogCapture() override {
        if (NURA::Common::Library::getLogManager())
            NURA::Common::Library::getLogManager()->removeLogDispatcher(
                NURA::Common::Debug::Warning | NURA::Common::Debug::Error, this);
    }
    // Both vectors grow in step, so index i of messages and functions describes the same entry.
    void dispatchLog(const NURA::Common::Debug::LogEntry& entry) override {
        messages.push_back(entry.message.str());
        functions.push_back(entry.function.str());
    }
    std::vector<std::string> messages;
    std::vector<std::string> functions;
};

}  // namespace reflectiontest
