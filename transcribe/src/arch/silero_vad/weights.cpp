/*
 * Binds and checks the voice-activity model's file tensors. bind_weights looks each tensor up by
 * name, requiring F32 and the exact shape the hyperparameters give, and stops at the first one
 * that is missing or mismatched. check_weights_finite then reads every bound tensor back to the
 * host and refuses the first non-finite value, so it may only run after bind_weights succeeded,
 * since it reads all fifteen slots.
 */
#include <cmath>
#include <cstdio>

#include "arch/silero_vad/silero_model.h"
#include "debug/log.h"

namespace transcribe::silero_vad {

transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
    // Four stacked gate blocks; a hidden size of 64 gives 256.
    const int64_t h4 = int64_t(hp.lstm_hidden) * 4;
    // Writes the lookup into slot even when it fails, leaving nullptr there.
    auto find = [&](const char* name, std::initializer_list<int64_t> ne, ggml_tensor*& slot) {
        slot = weights::find_tensor(ctx, name, {GGML_TYPE_F32}, ne, k_family);
        return slot != nullptr;
    };
    if (!find(tensor_name::stft_basis, {hp.n_fft, 2 * int64_t(hp.freq_bins)}, w.stft_basis))
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    for (int i = 0; i < 4; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "enc.%d.conv.weight", i);
        // Kernel width 3, from stage i's width to stage i+1's, so encoder_channels needs five
        // entries for four stages.
        if (!find(name, {3, hp.encoder_channels[i], hp.encoder_channels[i + 1]}, w.conv_weight[i]))
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        std::snprintf(name, sizeof name, "enc.%d.conv.bias", i);
        if (!find(name, {hp.encoder_channels[i + 1]}, w.conv_bias[i])) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The LSTM input width is the last encoder stage's output width; && stops at the first tensor
    // not found.
    const bool ok = find(tensor_name::lstm_weight_ih, {hp.encoder_channels[4], h4}, w.lstm_weight_ih) &&
                    find(tensor_name::lstm_weight_hh, {hp.lstm_hidden, h4}, w.lstm_weight_hh) &&
                    find(tensor_name::lstm_bias_ih, {h4}, w.lstm_bias_ih) &&
                    find(tensor_name::lstm_bias_hh, {h4}, w.lstm_bias_hh) &&
                    find(tensor_name::head_weight, {hp.lstm_hidden}, w.head_weight) &&
                    find(tensor_name::head_bias, {1}, w.head_bias);
    return ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status check_weights_finite(const Weights& w) {
    const ggml_tensor* all[] = {w.stft_basis,     w.conv_weight[0], w.conv_bias[0],  w.conv_weight[1],
                                w.conv_bias[1],   w.conv_weight[2], w.conv_bias[2],  w.conv_weight[3],
                                w.conv_bias[3],   w.lstm_weight_ih, w.lstm_weight_hh, w.lstm_bias_ih,
                                w.lstm_bias_hh,   w.head_weight,    w.head_bias};
    for (const ggml_tensor* t : all) {
        // Copies the whole tensor to the host for each check.
        for (float v : tensor_values(t)) {
            if (!std::isfinite(v)) {
                // Names the tensor holding the first bad value found and stops there.
                log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: tensor \"%s\" holds a non-finite value", k_family, t->name);
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            }
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::silero_vad
