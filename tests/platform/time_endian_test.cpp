// Clocks and byte order helpers.
#include <nura/common/platform/endian.h>
#include <nura/common/platform/time.h>
#include "common/platform/thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

using namespace NURA::Common;
using Platform::Endian;

TEST(PlatformTime, LocalTimeIsMillisecondsSince1970) {
    const auto expected =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // getLocalTime counts milliseconds since 1970, so it must agree with system_clock within one
    // second.
    const unsigned long long local = Platform::Time::getLocalTime().value;
    EXPECT_NEAR(static_cast<double>(local), static_cast<double>(expected), 1000.0);
    const unsigned long long fileTime = Platform::Time::getSystemFileTime();
    // The file time becomes milliseconds on the local time's scale by taking off the fixed offset
    // and dividing by 10000.
    EXPECT_NEAR(static_cast<double>((fileTime - 116444736000000000ull) / 10000ull), static_cast<double>(local), 1000.0);
    // getGMTTime is expected to report 0.
    EXPECT_EQ(Platform::Time::getGMTTime().value, 0u);
}

TEST(PlatformTime, StartStampIsTakenOnceAndWallTimeCountsFromIt) {
    Platform::Time::takeStartStamp();
    const unsigned long long stamp = Platform::Time::getStartStamp();
    // Once the stamp has been taken, it must not be all ones.
    EXPECT_NE(stamp, ~0ull);
    Platform::Thread::sleep(3);
    // A second call after time has passed keeps the first stamp, so the stamp is taken only once.
    Platform::Time::takeStartStamp();
    EXPECT_EQ(Platform::Time::getStartStamp(), stamp);

    const unsigned int start = Platform::Time::getWallTime().value;
    // Wall time counts from the start stamp, so shortly after taking it the value is under ten
    // minutes.
    EXPECT_LT(start, 600000u);
    unsigned int previous = start;
    for (int i = 0; i < 1000; ++i) {
        const unsigned int now = Platform::Time::getWallTime().value;
        ASSERT_GE(now, previous);
        previous = now;
    }
    Platform::Thread::sleep(20);
    // 19 and not 20 allows for millisecond rounding at each end of the 20 ms sleep.
    EXPECT_GE(Platform::Time::getWallTime().value, start + 19);
}

// The wall time is served from a cache between millisecond boundaries: on every
// thread and past the clock's calibration it must agree with the system clock read
// just before and just after it.
TEST(PlatformTime, WallTimeKeepsToTheSystemClock) {
    Platform::Time::takeStartStamp();
    const unsigned int start = static_cast<unsigned int>(Platform::Time::getStartStamp());
    // Uses the same 32-bit truncation of milliseconds since 1970 as the start stamp, so both sides
    // wrap alike.
    const auto systemWallTime = [start] {
        const auto since1970 =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
        return static_cast<unsigned int>(static_cast<unsigned long long>(since1970.count())) - start;
    };
    const auto check = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
        unsigned int mismatches = 0;
        while (std::chrono::steady_clock::now() < until) {
            const unsigned int before = systemWallTime();
            const unsigned int wall = Platform::Time::getWallTime().value;
            const unsigned int after = systemWallTime();
            // Unsigned subtraction makes this a single test for before <= wall <= after, even
            // across a wrap. For example, before 10, after 12 and wall 9 give 4294967295 > 2,
            // which counts as a mismatch.
            if (wall - before > after - before) ++mismatches;
        }
        return mismatches;
    };
    // Both threads check at the same time, so the cache is exercised while two threads use it at
    // once.
    std::thread other([&] { EXPECT_EQ(check(), 0u); });
    EXPECT_EQ(check(), 0u);
    other.join();
}

TEST(PlatformTime, PerformanceCountIsMonotonicMicroseconds) {
    // The frequency is 1000000000 per second, while getPerformanceCount is in microseconds.
    EXPECT_EQ(Platform::Time::getPerformanceFrequency(), 1000000000ull);
    const Platform::MicroSeconds first = Platform::Time::getPerformanceCount();
    Platform::MicroSeconds previous = first;
    for (int i = 0; i < 1000; ++i) {
        const Platform::MicroSeconds now = Platform::Time::getPerformanceCount();
        ASSERT_GE(now, previous);
        previous = now;
    }
    Platform::Thread::sleep(10);
    // A 10 ms sleep must add at least 10000 microseconds.
    EXPECT_GE((Platform::Time::getPerformanceCount() - first).value, 10000u);
    const unsigned long long counter = Platform::Time::getPerformanceCounter();
    // Dividing the raw counter by 1000 must come within 0.1 s of getPerformanceCount.
    EXPECT_NEAR(static_cast<double>(Platform::Time::getPerformanceCount().value), counter / 1000.0, 100000.0);
}

TEST(PlatformTime, MilliSecondValuesWrapInTheirOwnWidth) {
    const Platform::BasicMilliSeconds<unsigned int> late(5u), early(0xFFFFFFF0u);
    // The subtraction wraps in 32 bits: 5 - 0xFFFFFFF0 = 5 + 16 = 21.
    EXPECT_EQ((late - early).value, 21u);
    const Platform::MilliSeconds a = 1000ull, b{250ull};
    EXPECT_EQ((a + b).value, 1250ull);
    EXPECT_LT(b, a);
}

TEST(PlatformEndian, SystemEncodingAndSwaps) {
    // The checks below assume a little-endian machine, for which getSystemEncoding reports 1.
    EXPECT_EQ(Endian::getSystemEncoding(), 1);
    EXPECT_TRUE(Endian::isLittleEndianSystem());
    EXPECT_EQ(Endian::swap16(0x1234), 0x3412);
    EXPECT_EQ(Endian::swap32(0x12345678u), 0x78563412u);
    EXPECT_EQ(Endian::swap64(0x0102030405060708ull), 0x0807060504030201ull);
    // -2 is 0xFFFE in 16 bits, so swapping gives 0xFEFF. A one-byte type is left as it is.
    EXPECT_EQ(Endian::swap<std::int16_t>(-2), static_cast<std::int16_t>(0xFEFF));
    EXPECT_EQ(Endian::swap<std::uint8_t>(0xAB), 0xAB);
    EXPECT_EQ(Endian::convert(0x1234u, Endian::SystemOrder), 0x1234u);
    EXPECT_EQ(Endian::convert<std::uint16_t>(0x1234, Endian::ReversedOrder), 0x3412);

    const float f = -1234.5f;
    EXPECT_EQ(Endian::swapFloat(Endian::swapFloat(f)), f);
    // Swapping a float twice, or going through its swapped bits and back, must restore the exact
    // value.
    EXPECT_EQ(Endian::floatFromSwappedBits(Endian::floatToSwappedBits(f)), f);
    const double d = 3.25e-300;
    EXPECT_EQ(Endian::swapDouble(Endian::swapDouble(d)), d);
    EXPECT_EQ(Endian::doubleFromSwappedBits(Endian::doubleToSwappedBits(d)), d);
    // The bits of 1.0f are 0x3F800000, so the swapped form is 0x0000803F.
    EXPECT_EQ(Endian::floatToSwappedBits(1.0f), 0x0000803Fu);
}

TEST(PlatformEndian, ReadAndWriteInAChosenOrderAtUnalignedAddresses) {
    unsigned char buffer[16] = {};
    // buffer + 1 is unaligned, so write and read must work at any address.
    Endian::write<std::uint32_t>(buffer + 1, 0x01020304u, Endian::bigEndian());
    const unsigned char big[] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(buffer + 1, big, 4), 0);
    EXPECT_EQ(Endian::read<std::uint32_t>(buffer + 1, Endian::bigEndian()), 0x01020304u);
    // Reading the big-endian bytes as little-endian reverses their order.
    EXPECT_EQ(Endian::read<std::uint32_t>(buffer + 1, Endian::littleEndian()), 0x04030201u);

    Endian::write<double>(buffer + 3, 1.0, Endian::bigEndian());
    // The IEEE 754 double 1.0 is 0x3FF0000000000000, written here most significant byte first.
    const unsigned char one[] = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(buffer + 3, one, 8), 0);
    EXPECT_EQ(Endian::read<double>(buffer + 3, Endian::bigEndian()), 1.0);
    EXPECT_EQ(Endian::toBigEndian<std::uint16_t>(0x0102), 0x0201);
    // On a little-endian machine fromLittleEndian changes nothing, while toBigEndian swaps.
    EXPECT_EQ(Endian::fromLittleEndian<std::uint16_t>(0x0102), 0x0102);

    unsigned char odd[] = {1, 2, 3, 4, 5};
    // With an odd length the middle byte stays where it is. A length of 0 changes nothing.
    Endian::swapBytes(odd, 5);
    const unsigned char reversed[] = {5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(odd, reversed, 5), 0);
    Endian::swapBytes(odd, 0);
}
