#pragma once
// The compiler-specific parts of the library in one place: builtins, intrinsics and
// attributes behind macros and inline functions, spelt for GCC and clang (Linux,
// MinGW-w64) and for MSVC. clang-cl takes the GCC spellings it understands
// (it defines __clang__ but not __GNUC__). Nothing else in the library names a
// builtin or an attribute; a new one belongs here, with its MSVC spelling.
#include <cstdint>

#if defined(__GNUC__) || defined(__clang__)
#define NURA_GNU_SPELLINGS 1
#else
#define NURA_GNU_SPELLINGS 0
#endif

#if !NURA_GNU_SPELLINGS && defined(_MSC_VER)
#include <intrin.h>
#endif
#if NURA_GNU_SPELLINGS && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#endif

// ---- attributes -----------------------------------------------------------------

#if NURA_GNU_SPELLINGS
// Branch hints for conditions that almost always / almost never hold.
#define NURA_LIKELY(x) __builtin_expect(!!(x), 1)
#define NURA_UNLIKELY(x) __builtin_expect(!!(x), 0)
// Inlined at every call, also where the optimiser would not (includes `inline`).
#define NURA_FORCE_INLINE inline __attribute__((always_inline))
// Never inlined: keeps a slow path out of its callers' code.
#define NURA_NOINLINE __attribute__((noinline))
// Rarely run and never inlined: laid out away from the hot code.
#define NURA_COLD __attribute__((cold, noinline))
// printf-style checking of the arguments: `fmt` is the format's position, `first`
// the first argument's (counting `this` as 1 in member functions).
#define NURA_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define NURA_LIKELY(x) (x)
#define NURA_UNLIKELY(x) (x)
#define NURA_FORCE_INLINE __forceinline
#define NURA_NOINLINE __declspec(noinline)
#define NURA_COLD __declspec(noinline)
#define NURA_PRINTF_FORMAT(fmt, first)
#endif

#if NURA_GNU_SPELLINGS && !defined(_WIN32)
// A member of an exported class that stays inside the shared library: calls from
// the library bind to it directly. Windows exports only what is marked, and a DLL
// binds its own calls anyway, so there it is nothing.
#define NURA_HIDDEN __attribute__((visibility("hidden")))
// A thread-local variable of the shared library reached relative to the thread
// pointer (one load, no call to look up the library's thread-local block). It
// takes a little of the static thread-local reserve. Windows' thread-local
// variables have their own model.
#define NURA_TLS_INITIAL_EXEC __attribute__((tls_model("initial-exec")))
#else
#define NURA_HIDDEN
#define NURA_TLS_INITIAL_EXEC
#endif

// Clang's thread safety analysis (see threadsafety.h); other compilers see nothing.
#if defined(__clang__)
#define NURA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NURA_THREAD_ANNOTATION(x)
#endif

// The byte order of the system, for the preprocessor and for constant expressions.
// Every Windows system is little endian.
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
#define NURA_LITTLE_ENDIAN (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
#elif defined(_WIN32)
#define NURA_LITTLE_ENDIAN 1
#else
#error "unknown byte order"
#endif

// Whether the processor is x86 (for the time stamp counter and cpuid).
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#define NURA_X86 1
#else
#define NURA_X86 0
#endif

// The processor's time stamp counter (x86 only), as a std::uint64_t. A macro rather
// than a function: an inline wrapper changes how clang schedules the loads around
// it in the wall clock's hot path.
#if NURA_X86 && NURA_GNU_SPELLINGS
#define NURA_READ_TIME_STAMP_COUNTER() static_cast<std::uint64_t>(__builtin_ia32_rdtsc())
#elif NURA_X86
#define NURA_READ_TIME_STAMP_COUNTER() static_cast<std::uint64_t>(__rdtsc())
#endif

namespace NURA { namespace Common { namespace Compiler {

// ---- bits -----------------------------------------------------------------------

// The index of the lowest / highest set bit counted from the low / high end, and the
// number of set bits. `value` must not be 0 for the first two.
NURA_FORCE_INLINE unsigned int countTrailingZeros(std::uint64_t value) {
#if NURA_GNU_SPELLINGS
    return static_cast<unsigned int>(__builtin_ctzll(value));
#else
    unsigned long index = 0;
    _BitScanForward64(&index, value);
    return static_cast<unsigned int>(index);
#endif
}

NURA_FORCE_INLINE unsigned int countLeadingZeros(std::uint64_t value) {
#if NURA_GNU_SPELLINGS
    return static_cast<unsigned int>(__builtin_clzll(value));
#else
    unsigned long index = 0;
    _BitScanReverse64(&index, value);
    return 63u - static_cast<unsigned int>(index);
#endif
}

NURA_FORCE_INLINE unsigned int popCount(std::uint64_t value) {
#if NURA_GNU_SPELLINGS
    return static_cast<unsigned int>(__builtin_popcountll(value));
#else
    // Without a processor check for the popcnt instruction.
    value = value - ((value >> 1) & 0x5555555555555555ull);
    value = (value & 0x3333333333333333ull) + ((value >> 2) & 0x3333333333333333ull);
    value = (value + (value >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<unsigned int>((value * 0x0101010101010101ull) >> 56);
#endif
}

// Byte order reversed; usable in constant expressions. MSVC's _byteswap_* are not
// constexpr, and it turns the shifts into the one instruction.
constexpr std::uint16_t byteSwap16(std::uint16_t v) {
#if NURA_GNU_SPELLINGS
    return __builtin_bswap16(v);
#else
    return static_cast<std::uint16_t>((v >> 8) | (v << 8));
#endif
}

constexpr std::uint32_t byteSwap32(std::uint32_t v) {
#if NURA_GNU_SPELLINGS
    return __builtin_bswap32(v);
#else
    return (v >> 24) | ((v >> 8) & 0x0000ff00u) | ((v << 8) & 0x00ff0000u) | (v << 24);
#endif
}

constexpr std::uint64_t byteSwap64(std::uint64_t v) {
#if NURA_GNU_SPELLINGS
    return __builtin_bswap64(v);
#else
    return (static_cast<std::uint64_t>(byteSwap32(static_cast<std::uint32_t>(v))) << 32) |
           byteSwap32(static_cast<std::uint32_t>(v >> 32));
#endif
}

// The low 64 bits of a * b / divisor, the product taken in 128 bits. `divisor`
// must not be 0.
inline std::uint64_t mulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t divisor) {
#if defined(__SIZEOF_INT128__) && !defined(_MSC_VER)
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b / divisor);
#else
    std::uint64_t high = 0;
    std::uint64_t low = 0;
#if defined(_M_X64) && !defined(__clang__)
    low = _umul128(a, b, &high);
    // _udiv128 faults on a quotient above 64 bits; dividing the high half first
    // leaves the low 64 bits of the quotient, as a 128-bit division would.
    std::uint64_t remainder = 0;
    return _udiv128(high % divisor, low, divisor, &remainder);
#else
    // Four 32-bit products, then long division one bit at a time.
    const std::uint64_t aLow = a & 0xffffffffu, aHigh = a >> 32, bLow = b & 0xffffffffu, bHigh = b >> 32;
    const std::uint64_t lowLow = aLow * bLow, highLow = aHigh * bLow, lowHigh = aLow * bHigh;
    const std::uint64_t middle = (lowLow >> 32) + (highLow & 0xffffffffu) + (lowHigh & 0xffffffffu);
    low = (middle << 32) | (lowLow & 0xffffffffu);
    high = aHigh * bHigh + (highLow >> 32) + (lowHigh >> 32) + (middle >> 32);
    std::uint64_t remainder = high % divisor, quotient = 0;
    for (int bit = 63; bit >= 0; --bit) {
        const bool carry = (remainder >> 63) != 0;
        remainder = (remainder << 1) | ((low >> bit) & 1u);
        quotient <<= 1;
        if (carry || remainder >= divisor) {
            remainder -= divisor;
            quotient |= 1u;
        }
    }
    return quotient;
#endif
#endif
}

// ---- processor ------------------------------------------------------------------

// One turn of a busy wait: tells the processor that this is a spin loop (it saves
// power and frees the pipeline for a sibling hyper-thread).
NURA_FORCE_INLINE void spinPause() {
#if NURA_GNU_SPELLINGS && (defined(__x86_64__) || defined(__i386__))
    __builtin_ia32_pause();
#elif NURA_GNU_SPELLINGS && defined(__aarch64__)
    __asm__ __volatile__("yield");
#elif defined(_M_X64) || defined(_M_IX86)
    _mm_pause();
#elif defined(_M_ARM64)
    __yield();
#endif
}

// Asks for the cache line at `address` to be brought in for writing. Only a hint:
// any address may be given.
NURA_FORCE_INLINE void prefetchForWrite(const void* address) {
#if NURA_GNU_SPELLINGS
    __builtin_prefetch(address, 1);
#elif defined(_M_X64) || defined(_M_IX86)
    _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
    (void)address;
#endif
}

#if NURA_X86
// The processor identification leaf `leaf` into eax, ebx, ecx, edx; false when the
// processor does not have that leaf.
inline bool cpuid(unsigned int leaf, unsigned int (&registers)[4]) {
#if NURA_GNU_SPELLINGS
    return __get_cpuid(leaf, &registers[0], &registers[1], &registers[2], &registers[3]) != 0;
#else
    int values[4] = {};
    __cpuid(values, static_cast<int>(leaf & 0x80000000u));
    if (static_cast<unsigned int>(values[0]) < leaf) return false;
    __cpuid(values, static_cast<int>(leaf));
    for (int i = 0; i < 4; ++i) registers[i] = static_cast<unsigned int>(values[i]);
    return true;
#endif
}
#endif

}}}  // namespace NURA::Common::Compiler
