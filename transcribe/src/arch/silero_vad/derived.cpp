/*
 * Turns the loaded weights into the forms that the scoring graph and the host recurrence read. The
 * STFT basis is re-laid so its real and imaginary halves each start on a padded block of rows.
 * Each convolution is unrolled into one dense matrix, with its bias repeated for every output
 * step. The two LSTM biases are summed and the recurrent weights transposed. build_derived_weights
 * creates the tensors in a metadata-only context, allocates them together on the primary backend,
 * then fills them from the three pure host-side helpers.
 */
#include "arch/silero_vad/derived.h"

#include <algorithm>
#include <cstring>

#include "arch/silero_vad/silero_model.h"
#include "backend/host_memory.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace transcribe::silero_vad {

// Real row r goes to row r and imaginary row bins+r goes to row padded+r; the rows in between stay
// zero. With n_fft 256, bins is 129 and padded is 136, so the imaginary half starts at row 136.
std::vector<float> make_stft_matrix(const HParams& hp, const std::vector<float>& basis) {
    const size_t n_fft = size_t(hp.n_fft), bins = size_t(hp.freq_bins), padded = size_t(hp.freq_bins_padded);
    std::vector<float> out(n_fft * 2 * padded, 0.0f);
    for (size_t r = 0; r < bins; ++r) {
        std::copy_n(&basis[r * n_fft], n_fft, &out[r * n_fft]);
        std::copy_n(&basis[(bins + r) * n_fft], n_fft, &out[(padded + r) * n_fft]);
    }
    return out;
}

// Output row (t, o) holds the kernel taps at input step u = t*stride + k - 1, a 3-tap kernel
// padded by one on each side, and taps outside [0, t_in) are dropped. For example, with stride 2
// and t 0, tap 0 hits u -1 and is skipped, while taps 1 and 2 land on steps 0 and 1. The input is
// step-major with c_pad values per step, so channels beyond c_in keep zero columns.
void make_conv_matrix(const HParams& hp, int i, const std::vector<float>& weight, const std::vector<float>& bias,
                      std::vector<float>& matrix, std::vector<float>& repeated_bias) {
    const int64_t c_in = hp.encoder_channels[i], c_out = hp.encoder_channels[i + 1];
    const int64_t stride = hp.encoder_strides[i], t_in = conv_steps_in(hp, i), c_pad = conv_row_width(hp, i);
    const int64_t steps = hp.encoder_steps[i];
    const int64_t cols = t_in * c_pad;
    // assign zero-fills, which matters because the caller reuses the same vectors for all four
    // layers.
    matrix.assign(size_t(cols * steps * c_out), 0.0f);
    repeated_bias.assign(size_t(steps * c_out), 0.0f);
    for (int64_t t = 0; t < steps; ++t) {
        for (int64_t o = 0; o < c_out; ++o) {
            float* row = &matrix[size_t((t * c_out + o) * cols)];
            for (int64_t k = 0; k < 3; ++k) {
                const int64_t u = t * stride + k - 1;
                if (u < 0 || u >= t_in) continue;
                for (int64_t c = 0; c < c_in; ++c) row[u * c_pad + c] = weight[size_t(k + 3 * (c + c_in * o))];
            }
            repeated_bias[size_t(t * c_out + o)] = bias[size_t(o)];
        }
    }
}

// After transposing, hidden unit j owns one contiguous row of 4H gate weights, so the host
// recurrence can sweep a tile of gates per unit.
std::vector<float> transpose_recurrent(const HParams& hp, const std::vector<float>& weight_hh) {
    const size_t h = size_t(hp.lstm_hidden), h4 = 4 * h;
    std::vector<float> out(h * h4);
    for (size_t g = 0; g < h4; ++g)
        for (size_t j = 0; j < h; ++j) out[j * h4 + g] = weight_hh[g * h + j];
    return out;
}

namespace {

// Writes from offset 0; the vector must hold exactly the tensor's element count.
void upload(ggml_tensor* t, const std::vector<float>& values) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
}

} // namespace

transcribe_status build_derived_weights(Model& m) {
    const HParams& hp = m.hparams;
    SizePlan plan;
    // Refuses any geometry whose derived sizes overflow or exceed the budget before anything is
    // allocated, and reports it as out of memory.
    if (!plan_sizes(hp, plan)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    // The last field (no_alloc true) keeps this context to tensor metadata; the data live in the
    // backend buffer allocated below.
    ggml_init_params ip{11 * ggml_tensor_overhead(), nullptr, true};
    m.derived_ctx = checked_ggml_init(ip);
    if (m.derived_ctx == nullptr) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_context* ctx = m.derived_ctx;
    m.stft_matrix = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, 2 * int64_t(hp.freq_bins_padded));
    for (int i = 0; i < 4; ++i) {
        const int64_t cols = int64_t(conv_steps_in(hp, i)) * conv_row_width(hp, i);
        // ne0 is the per-frame input width and ne1 is steps*c_out, which matches make_conv_matrix
        // writing each output row as cols contiguous floats.
        m.conv_matrix[i] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cols, plan.conv_bias[i]);
        m.conv_bias[i] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, plan.conv_bias[i]);
    }
    m.gate_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, plan.gate_bias);
    // Without a primary backend there is nowhere to put the weights, so this is treated like a
    // failed allocation.
    m.derived_buffer = m.plan.primary ? ggml_backend_alloc_ctx_tensors(ctx, m.plan.primary) : nullptr;
    if (m.derived_buffer == nullptr) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(m.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    const Weights& w = m.weights;
    upload(m.stft_matrix, make_stft_matrix(hp, tensor_values(w.stft_basis)));
    std::vector<float> matrix, bias;
    for (int i = 0; i < 4; ++i) {
        make_conv_matrix(hp, i, tensor_values(w.conv_weight[i]), tensor_values(w.conv_bias[i]), matrix, bias);
        upload(m.conv_matrix[i], matrix);
        upload(m.conv_bias[i], bias);
    }
    // Pre-summing bias_ih and bias_hh lets the graph add a single vector to the input-side gates.
    std::vector<float> gate = tensor_values(w.lstm_bias_ih);
    const std::vector<float> bias_hh = tensor_values(w.lstm_bias_hh);
    for (size_t g = 0; g < gate.size(); ++g) gate[g] += bias_hh[g];
    upload(m.gate_bias, gate);
    // These three stay on the host because decode_block runs the recurrence and the head there,
    // not in the graph.
    m.whh_t = transpose_recurrent(hp, tensor_values(w.lstm_weight_hh));
    m.head_w = tensor_values(w.head_weight);
    // The head bias is a one-element tensor, so only its first value is kept.
    m.head_b = tensor_values(w.head_bias)[0];
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::silero_vad
