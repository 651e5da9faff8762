#pragma once
// The single-precision exponential the recurrence uses for its sigmoid and tanh, so that
// the probabilities do not depend on which libm the library is linked with.
#include <bit>
#include <cmath>
#include <cstdint>

namespace transcribe::silero_vad {

inline float cephes_exp(float y) {
    y = y < -87.0f ? -87.0f : y;
    y = y > 88.0f ? 88.0f : y;
    // Adding and taking away 1.5 * 2^23 rounds to the nearest integer, ties to even, exactly as
    // nearbyint does for these magnitudes, and unlike it the loop around it still vectorises.
    constexpr float k_round = 12582912.0f;
    const float shifted = y * 1.44269502f + k_round;
    const float n = shifted - k_round;
    // The integer n sits in the low mantissa bits of `shifted` (|n| <= 127 keeps it in one
    // binade), so 2^n is built from those bits without converting a float to an integer: a NaN
    // argument, which the clamps above let through, then gives NaN instead of undefined
    // behaviour.
    const int32_t ni = std::bit_cast<int32_t>(shifted) - std::bit_cast<int32_t>(k_round);
    float r = std::fma(n, -0.693359375f, y);
    r = std::fma(n, 2.12194442e-4f, r);
    float p = 1.98756912e-4f;
    p = std::fma(p, r, 1.39819994e-3f);
    p = std::fma(p, r, 8.33345205e-3f);
    p = std::fma(p, r, 4.16657962e-2f);
    p = std::fma(p, r, 1.66666657e-1f);
    p = std::fma(p, r, 0.5f);
    const float e = std::fma(p * r, r, r) + 1.0f;
    return e * std::bit_cast<float>(int32_t(uint32_t(ni + 127) << 23));
}

inline float cephes_sigmoid(float x) { return 1.0f / (1.0f + cephes_exp(-x)); }

inline float cephes_tanh(float x) {
    const float e = cephes_exp(-2.0f * std::fabs(x));
    // At x = 0 the quotient is already 0, so copying the sign is the same as sign(x) times it.
    return std::copysign((1.0f - e) / (1.0f + e), x);
}

} // namespace transcribe::silero_vad
