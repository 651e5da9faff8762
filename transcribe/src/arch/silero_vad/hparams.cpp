/*
 * Reads the network geometry from GGUF keys, validates it and fills in the derived fields:
 * frequency bins, padded bins, window sizes, the STFT frame count and each convolution's output
 * steps. read_hparams reads the keys and then calls check_hparams, which finishes by calling
 * plan_sizes. So a geometry is accepted only if every derived weight, host array and block scratch
 * buffer fits the byte budget in checked 64-bit arithmetic. legacy_hparams runs the same checks on
 * the defaults plus fixed channels. conv_steps_in and conv_row_width define each layer's input
 * layout for the derived weights and the graph.
 */
#include "arch/silero_vad/hparams.h"

#include <vector>

#include "weights/gguf_kv.h"
#include "debug/log.h"

namespace transcribe::silero_vad {
namespace {

// Fails when the key is absent, is not an int32 array or has a length other than want; out is
// written only on success.
transcribe_status read_i32_array(const gguf_context* ctx, const char* key, size_t want, int32_t* out) {
    std::vector<int32_t> values;
    if (read_int32_array_kv(ctx, key, values) != kv_found || values.size() != want) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: KV \"%s\" missing or not an int32 array of %zu", k_family, key,
                want);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    for (size_t i = 0; i < want; ++i) out[i] = values[i];
    return TRANSCRIBE_STATUS_OK;
}

// a * b into out; false on overflow or a negative factor.
bool mul(int64_t a, int64_t b, int64_t& out) { return a >= 0 && b >= 0 && !__builtin_mul_overflow(a, b, &out); }
// Unlike mul, negative operands are allowed here; only overflow fails.
bool add(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Caps a float count at 1 GiB of bytes, that is 268,435,456 values. Negative counts fail inside
// mul.
bool within_budget(int64_t values) {
    int64_t bytes = 0;
    return mul(values, int64_t(sizeof(float)), bytes) && bytes <= k_max_plan_bytes;
}

} // namespace

// Layer 0 reads STFT frames; each later layer reads the previous layer's output steps.
int32_t conv_steps_in(const HParams& hp, int i) { return i == 0 ? hp.stft_frames : hp.encoder_steps[i - 1]; }

// For i > 0, encoder_channels[i] is the previous layer's output channel count, so rows carry no
// padding after layer 0.
int32_t conv_row_width(const HParams& hp, int i) { return i == 0 ? hp.freq_bins_padded : hp.encoder_channels[i]; }

// With the defaults, the window is 64+512 = 576 samples, padded to 640, giving (640-256)/128+1 = 4
// STFT frames. With strides 1, 2, 2, 1 the steps become 4, 2, 1, 1, so the checks pass.
HParams legacy_hparams() {
    HParams hp;
    hp.encoder_channels = {129, 128, 64, 64, 128};
    hp.encoder_strides = {1, 2, 2, 1};
    const char* reason = check_hparams(hp);
    (void)reason; // the fixed geometry always passes
    return hp;
}

const char* check_hparams(HParams& hp) {
    if (hp.sample_rate != 16000) return "stt.frontend.sample_rate must be 16000";
    if (hp.n_fft < 1 || hp.n_fft > 4096 || hp.n_fft % 2 != 0 || hp.hop_length < 1 || hp.hop_length > hp.n_fft)
        return "n_fft must be even and positive, 0 < hop_length <= n_fft";
    // The unsigned cast turns a negative context into a huge value, so the single comparison also
    // rejects context_samples < 0.
    if (hp.frame_samples < 1 || hp.frame_samples > 16000 ||
        uint32_t(hp.context_samples) > uint32_t(hp.frame_samples))
        return "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples";
    hp.freq_bins = hp.n_fft / 2 + 1;
    // Rounds n_fft/2+1 up to a multiple of 8. For n_fft 256 this gives 136; for n_fft 250, 126
    // becomes 128.
    hp.freq_bins_padded = (hp.n_fft / 2 + 8) & ~7;
    hp.window_samples = hp.context_samples + hp.frame_samples;
    if (hp.reflect_pad < 0 || hp.reflect_pad >= hp.window_samples) return "reflect_pad must be in [0, context + frame)";
    hp.padded_samples = hp.window_samples + hp.reflect_pad;
    if (hp.padded_samples < hp.n_fft) return "padded frame shorter than n_fft";
    if (hp.lstm_hidden < 1 || hp.lstm_hidden > 4096 || hp.lstm_hidden % 8 != 0)
        return "lstm_hidden must be a positive multiple of 8";
    if (hp.encoder_channels[0] != hp.freq_bins) return "encoder_channels[0] must equal n_fft / 2 + 1";
    // Counts the n_fft-wide windows at hop spacing. The earlier padded_samples >= n_fft check
    // guarantees at least one.
    hp.stft_frames = (hp.padded_samples - hp.n_fft) / hp.hop_length + 1;
    for (int i = 0; i < 4; ++i) {
        if (hp.encoder_channels[i + 1] < 1 || hp.encoder_channels[i + 1] > 4096 || hp.encoder_strides[i] <= 0)
            return "encoder channels and strides must be positive";
        // This is ceil(t_in / stride), the output length of a 3-tap convolution padded by one on
        // each side.
        hp.encoder_steps[i] = (conv_steps_in(hp, i) - 1) / hp.encoder_strides[i] + 1;
    }
    if (hp.encoder_steps[3] != 1) return "the encoder must end on a single time step";
    SizePlan plan;
    // Running the size plan here means any geometry that passes check_hparams can later be
    // allocated within budget.
    if (!plan_sizes(hp, plan)) return "derived weights or scoring buffers would exceed 1 GiB";
    return nullptr;
}

// weights sums the STFT matrix, conv matrices, conv biases and gate bias. activations counts
// per-frame graph values: three per padded bin per STFT frame, three per conv output value and two
// per gate. whh_t is bounded on its own.
bool plan_sizes(const HParams& hp, SizePlan& plan) {
    const int64_t h4 = int64_t(hp.lstm_hidden) * 4;
    bool ok = mul(hp.n_fft, 2 * int64_t(hp.freq_bins_padded), plan.stft_matrix);
    int64_t weights = plan.stft_matrix;
    int64_t activations = 0;
    ok = ok && mul(int64_t(hp.stft_frames), 3 * int64_t(hp.freq_bins_padded), activations);
    for (int i = 0; ok && i < 4; ++i) {
        int64_t rows = 0;
        ok = mul(conv_steps_in(hp, i), conv_row_width(hp, i), rows) &&
             mul(hp.encoder_steps[i], hp.encoder_channels[i + 1], plan.conv_bias[i]) &&
             mul(rows, plan.conv_bias[i], plan.conv_matrix[i]) && add(weights, plan.conv_matrix[i], weights) &&
             add(weights, plan.conv_bias[i], weights) && add(activations, 3 * plan.conv_bias[i], activations);
    }
    plan.gate_bias = h4;
    ok = ok && mul(hp.lstm_hidden, h4, plan.whh_t) && add(weights, plan.gate_bias, weights) &&
         add(activations, 2 * h4, activations) && mul(hp.stft_frames, hp.n_fft, plan.window_values);
    plan.frame_activations = activations;
    int64_t block = 0;
    // One block's scratch is k_block_frames times a frame's window values plus activations.
    ok = ok && add(plan.window_values, activations, block) && mul(block, k_block_frames, block);
    return ok && within_budget(weights) && within_budget(plan.whh_t) && within_budget(block);
}

transcribe_status read_hparams(const gguf_context* ctx, HParams& hp) {
    struct U32Key {
        const char* key;
        int32_t* field;
    };
    const U32Key keys[] = {
        {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},
        {"stt.frontend.hop_length", &hp.hop_length},
        {"stt.vad.frame_samples", &hp.frame_samples},
        {"stt.silero_vad.context_samples", &hp.context_samples},
        {"stt.silero_vad.reflect_pad", &hp.reflect_pad},
        {"stt.silero_vad.lstm_hidden", &hp.lstm_hidden},
    };
    for (const U32Key& k : keys) {
        const transcribe_status st = read_required_u32_kv(ctx, k.key, k_family, *k.field);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    transcribe_status st = read_i32_array(ctx, "stt.silero_vad.encoder_channels", 5, hp.encoder_channels.data());
    if (st == TRANSCRIBE_STATUS_OK)
        st = read_i32_array(ctx, "stt.silero_vad.encoder_strides", 4, hp.encoder_strides.data());
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (const char* reason = check_hparams(hp)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: invalid hparams: %s", k_family, reason);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::silero_vad
