// The portability header's functions give the same answers with every compiler:
// the 128-bit multiply-divide of the clocks, byte swaps in constant expressions,
// the bit scans and the byte order.
#include <nura/common/compiler.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace Compiler = NURA::Common::Compiler;

namespace {

// Byte swaps are constant expressions on every compiler.
static_assert(Compiler::byteSwap16(0x1234u) == 0x3412u, "byteSwap16");
static_assert(Compiler::byteSwap32(0x12345678u) == 0x78563412u, "byteSwap32");
static_assert(Compiler::byteSwap64(0x0123456789abcdefull) == 0xefcdab8967452301ull, "byteSwap64");

TEST(Compiler, MulDivKeepsTheProductsHighBits) {
    // Products above 64 bits, as the clocks' scaling meets them (a counter of
    // 3 GHz over days, scaled to microseconds or to a millisecond's ticks).
    EXPECT_EQ(Compiler::mulDiv(1ull << 40, 1ull << 40, 1ull << 30), 1ull << 50);
    EXPECT_EQ(Compiler::mulDiv(~0ull, ~0ull, ~0ull), ~0ull);
    EXPECT_EQ(Compiler::mulDiv(1000000000000000000ull, 1000000ull, 3000000000ull), 333333333333333ull);
    EXPECT_EQ(Compiler::mulDiv(999999ull, 3000000ull, 1000000ull), 2999997ull);
    // The quotient's low 64 bits when it does not fit, as a 128-bit division gives.
    EXPECT_EQ(Compiler::mulDiv(1ull << 63, 6ull, 2ull), 1ull << 63);
    EXPECT_EQ(Compiler::mulDiv(0, ~0ull, 7), 0u);
}

TEST(Compiler, BitScansAndByteOrder) {
    EXPECT_EQ(Compiler::countTrailingZeros(1), 0u);
    EXPECT_EQ(Compiler::countTrailingZeros(0x8000000000000000ull), 63u);
    EXPECT_EQ(Compiler::countTrailingZeros(0x0000008000800000ull), 23u);
    EXPECT_EQ(Compiler::countLeadingZeros(1), 63u);
    EXPECT_EQ(Compiler::countLeadingZeros(0x8000000000000000ull), 0u);
    EXPECT_EQ(Compiler::countLeadingZeros(0x0000008000800000ull), 24u);
    EXPECT_EQ(Compiler::popCount(0), 0u);
    EXPECT_EQ(Compiler::popCount(~0ull), 64u);
    EXPECT_EQ(Compiler::popCount(0x8000000100000001ull), 3u);

    const std::uint32_t value = 0x01020304u;
    unsigned char bytes[4];
    std::memcpy(bytes, &value, 4);
    EXPECT_EQ(bytes[0], NURA_LITTLE_ENDIAN ? 0x04 : 0x01);
    // A value swapped twice is itself again, also taken apart in memory.
    const std::uint64_t swapped = Compiler::byteSwap64(0x0102030405060708ull);
    unsigned char swappedBytes[8];
    std::memcpy(swappedBytes, &swapped, 8);
    EXPECT_EQ(swappedBytes[0], NURA_LITTLE_ENDIAN ? 0x01 : 0x08);
    EXPECT_EQ(Compiler::byteSwap64(swapped), 0x0102030405060708ull);
}

#if NURA_X86
TEST(Compiler, CpuidAndTimeStampCounter) {
    // Leaf 0 exists on every x86 processor; a leaf far above the highest is refused.
    unsigned int registers[4] = {};
    ASSERT_TRUE(Compiler::cpuid(0, registers));
    EXPECT_GE(registers[0], 1u);
    EXPECT_FALSE(Compiler::cpuid(0x7fffffffu, registers));
    // The counter runs forwards.
    const std::uint64_t first = NURA_READ_TIME_STAMP_COUNTER();
    std::uint64_t later = first;
    for (int i = 0; i < 1000000 && later == first; ++i) later = NURA_READ_TIME_STAMP_COUNTER();
    EXPECT_GT(later, first);
}
#endif

}  // namespace
