#pragma once
// Cheap pseudo-random numbers for game logic, drawn from the runtime generator
// (Platform::crtRand, 0..32767, one sequence per thread). Not for security.
#include <nura/common/export.h>

namespace NURA { namespace Common { namespace Math {

class NURA_API Rand {
public:
    // Seeds the calling thread's generator.
    static void setSeed(unsigned int seed);

    // rand() % (max - min + 1) + min with the remainder of signed division, in
    // 32-bit two's-complement arithmetic; min == max gives min. For the full
    // 32-bit range (max - min + 1 wrapping to 0) the draw is added to min unscaled.
    static int getRandInt32(int min, int max);

    // rand() / 32768: in [0, 1), at most 32767/32768.
    static float getRandFloat();

    // min + (max - min) * (rand() / 32768), rounded to float once at the end.
    static float getRandFloat(float min, float max);

    // True when the draw is odd.
    static bool getRandBool();

    // first draw / 32768 - second draw / 32768: symmetric around 0, in (-1, 1).
    static float getRandClamped();

    // One plain draw (0..32767).
    static unsigned int getRandSecureUIntMax();
};

}}}  // namespace NURA::Common::Math
