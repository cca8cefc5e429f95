// The runtime generator's sequence and the scaled draws built on it.
#include <nura/common/math/rand.h>
#include "common/platform/system.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <vector>

using namespace NURA::Common;

namespace {

// The generator's state after a seed is seed * 214013 + 2531011; these invert it
// so that a test can make the next draws whatever it needs.
unsigned int inverseOf(unsigned int a) {
    unsigned int x = a;  // Newton iteration for the inverse modulo 2^32 (a is odd)
    for (int i = 0; i < 5; ++i) x *= 2u - a * x;
    return x;
}

unsigned int seedForState(unsigned int state) { return (state - 2531011u) * inverseOf(214013u); }

int drawOf(unsigned int state) { return static_cast<int>((state >> 16) & 0x7FFFu); }

// A seed whose next two draws are `first` and `second`.
unsigned int seedForDraws(int first, int second) {
    for (unsigned int high = 0; high < 2; ++high)
        for (unsigned int low = 0; low < 0x10000u; ++low) {
            const unsigned int state = (high << 31) | (static_cast<unsigned int>(first) << 16) | low;
            if (drawOf(state * 214013u + 2531011u) == second) return seedForState(state);
        }
    ADD_FAILURE() << "no seed for draws " << first << ", " << second;
    return 0;
}

}  // namespace

TEST(PlatformRand, SequenceFromSeedOneAndPerThreadState) {
    Platform::crtSrand(1);
    const int expected[] = {41, 18467, 6334, 26500, 19169};
    for (int value : expected) EXPECT_EQ(Platform::crtRand(), value);

    // A new thread starts at state 1 regardless of other threads' seeds.
    Platform::crtSrand(12345);
    std::vector<int> fromThread;
    std::thread([&] {
        for (int i = 0; i < 5; ++i) fromThread.push_back(Platform::crtRand());
    }).join();
    EXPECT_EQ(fromThread, std::vector<int>(std::begin(expected), std::end(expected)));
    Platform::crtSrand(12345);
    const int first = Platform::crtRand();
    Platform::crtSrand(12345);
    EXPECT_EQ(Platform::crtRand(), first);
}

TEST(PlatformRand, IntegerDrawsFollowTheRemainderRule) {
    Math::Rand::setSeed(1);
    const int expected[] = {41, 67, 34, 0, 69};  // the sequence modulo 100
    for (int value : expected) EXPECT_EQ(Math::Rand::getRandInt32(0, 99), value);

    Math::Rand::setSeed(1);
    EXPECT_EQ(Math::Rand::getRandInt32(-10, -1), 41 % 10 - 10);

    Math::Rand::setSeed(7);
    bool seen[7] = {};
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(Math::Rand::getRandInt32(5, 5), 5);
        const int v = Math::Rand::getRandInt32(-3, 3);
        ASSERT_GE(v, -3);
        ASSERT_LE(v, 3);
        seen[v + 3] = true;
    }
    for (bool s : seen) EXPECT_TRUE(s);
}

TEST(PlatformRand, FullIntegerRangeDoesNotDivideByZero) {
    Math::Rand::setSeed(1);
    EXPECT_EQ(Math::Rand::getRandInt32(INT_MIN, INT_MAX), INT_MIN + 41);
    // A range that wraps to a negative divisor keeps the signed remainder rule.
    Math::Rand::setSeed(1);
    EXPECT_EQ(Math::Rand::getRandInt32(-2000000000, 2000000000), -2000000000 + 41);
}

TEST(PlatformRand, FloatDrawsStayBelowOne) {
    Math::Rand::setSeed(seedForDraws(32767, 0));
    const float largest = Math::Rand::getRandFloat();
    EXPECT_EQ(largest, 32767.0f / 32768.0f);
    EXPECT_LT(largest, 1.0f);

    Math::Rand::setSeed(seedForDraws(0, 1));
    EXPECT_EQ(Math::Rand::getRandFloat(), 0.0f);

    Math::Rand::setSeed(3);
    for (int i = 0; i < 5000; ++i) {
        const float v = Math::Rand::getRandFloat(-2.0f, 3.0f);
        ASSERT_GE(v, -2.0f);
        ASSERT_LT(v, 3.0f);
    }
    Math::Rand::setSeed(1);
    EXPECT_FLOAT_EQ(Math::Rand::getRandFloat(10.0f, 20.0f), 10.0f + 10.0f * (41.0f / 32768.0f));
}

TEST(PlatformRand, ClampedIsFirstMinusSecondAndNeverReachesOne) {
    Math::Rand::setSeed(seedForDraws(32767, 0));
    EXPECT_EQ(Math::Rand::getRandClamped(), 32767.0f / 32768.0f);
    Math::Rand::setSeed(seedForDraws(0, 32767));
    EXPECT_EQ(Math::Rand::getRandClamped(), -32767.0f / 32768.0f);

    Math::Rand::setSeed(11);
    double sum = 0;
    for (int i = 0; i < 20000; ++i) {
        const float v = Math::Rand::getRandClamped();
        ASSERT_GT(v, -1.0f);
        ASSERT_LT(v, 1.0f);
        sum += v;
    }
    EXPECT_NEAR(sum / 20000, 0.0, 0.02);
}

TEST(PlatformRand, BoolAndPlainDrawsUseTheRawSequence) {
    Math::Rand::setSeed(1);
    EXPECT_TRUE(Math::Rand::getRandBool());   // 41
    EXPECT_TRUE(Math::Rand::getRandBool());   // 18467
    EXPECT_FALSE(Math::Rand::getRandBool());  // 6334
    EXPECT_EQ(Math::Rand::getRandSecureUIntMax(), 26500u);
    EXPECT_EQ(Math::Rand::getRandSecureUIntMax(), 19169u);
}
