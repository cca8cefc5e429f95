// Scaled draws from the runtime generator (see math/rand.h).
#include <nura/common/math/rand.h>
#include "common/platform/system.h"

namespace NURA { namespace Common { namespace Math {

namespace {
// 1/32768, not 1/32767: the largest draw stays below 1.
constexpr double kScale = 3.0517578125e-05;
}  // namespace

void Rand::setSeed(unsigned int seed) { Platform::crtSrand(seed); }

int Rand::getRandInt32(int min, int max) {
    // Unsigned arithmetic gives the wrap-around the formula was written for without
    // signed overflow; a range of 2^32 would divide by zero, so the draw is used
    // unscaled there (the remainder modulo 2^32 of a 15-bit draw is the draw).
    const int draw = Platform::crtRand();
    const unsigned int range = static_cast<unsigned int>(max) - static_cast<unsigned int>(min) + 1u;
    const int offset = range != 0 ? draw % static_cast<int>(range) : draw;
    return static_cast<int>(static_cast<unsigned int>(offset) + static_cast<unsigned int>(min));
}

float Rand::getRandFloat() { return static_cast<float>(Platform::crtRand() * kScale); }

float Rand::getRandFloat(float min, float max) {
    const double unit = Platform::crtRand() * kScale;
    return static_cast<float>(min + (max - min) * unit);
}

bool Rand::getRandBool() { return (Platform::crtRand() & 1) != 0; }

float Rand::getRandClamped() {
    // Two separate statements fix the order of the draws: the first is the minuend.
    const double first = Platform::crtRand() * kScale;
    const double second = Platform::crtRand() * kScale;
    return static_cast<float>(first - second);
}

unsigned int Rand::getRandSecureUIntMax() { return static_cast<unsigned int>(Platform::crtRand()); }

}}}  // namespace NURA::Common::Math
