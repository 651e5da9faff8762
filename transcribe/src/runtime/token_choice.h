#pragma once
// Choosing the next token from one row of logits (about 50k values for the largest vocabularies):
// the greedy choice with its log-probability, temperature sampling, and the softmax figures both
// need. Each is one or two vectorised passes. Non-finite values never count towards a
// normalisation; NaN is never chosen over a number (except at index 0, where the first-maximum
// scan starts).
#include <cstdint>
#include <random>
#include <vector>

namespace transcribe {

// The vector passes used: the widest this CPU has, up to `most` (tests run the narrower ones).
enum class TokenChoiceIsa { plain, avx2, avx512 };
void limit_token_choice_isa(TokenChoiceIsa most);

// The first index holding the largest value; 0 when no value exceeds values[0] (all -inf, or a
// NaN at index 0).
int32_t first_max_index(const float* values, int32_t n);

// c = the largest finite value of values * scale and sum = Σ exp(v * scale - c) over the finite
// ones; false when no value is finite.
bool log_sum_exp(const float* values, int32_t n, float scale, float& c, double& sum);

// The greedy token and its log-probability (-inf when no logit is finite).
int32_t greedy_token(const float* logits, int32_t n, float& logprob);

// A token drawn from softmax(logits / temperature) over the finite logits with two 32-bit draws
// of `gen`; the greedy token when nothing has weight; 0 when no logit is finite. `scratch` holds
// the weights between calls.
int32_t sample_token(const float* logits, int32_t n, float temperature, std::mt19937& gen, std::vector<float>& scratch);

// softmax(logits)[token] over the finite logits; 0 when no logit or the token's is not finite.
float token_probability(const float* logits, int32_t n, int32_t token);

} // namespace transcribe
