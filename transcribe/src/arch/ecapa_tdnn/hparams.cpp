/*
 * Reads the family's hyperparameters from GGUF keys and refuses settings the graph or front end
 * cannot run. read_hparams reads every key in table order, stopping at the first missing or
 * mistyped one, then runs check(), which tests the front end, stage geometry, layer widths,
 * numeric ranges and graph size in turn. Each refusal logs a line naming the family and returns
 * GGUF load error. n_labels is not read here; it comes from the label table.
 */
#include "arch/ecapa_tdnn/hparams.h"

#include <cfloat>
#include <cmath>
#include <vector>

#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::ecapa_tdnn {
namespace {

// Every format passed in starts with %s, which takes k_family ahead of the caller's arguments.
transcribe_status refuse(const char* fmt, auto... args) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, fmt, k_family, args...);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Each entry sets one pointer; the first non-null of u32, f32 and str picks the reader, and an
// entry with none of them is read as an int32 array of exactly k_stages values.
transcribe_status read_keys(const gguf_context* ctx, HParams& hp) {
    struct Key {
        const char* key;
        int32_t* u32 = nullptr;
        float* f32 = nullptr;
        std::string* str = nullptr;
        int32_t* list = nullptr;
    };
    // The file's order, which is also the order of the first failure reported.
    const Key keys[] = {
        {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},
        {"stt.frontend.hop_length", &hp.hop_length},
        {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.num_mels", &hp.num_mels},
        {"stt.frontend.window", nullptr, nullptr, &hp.window},
        {"stt.frontend.pad_mode", nullptr, nullptr, &hp.pad_mode},
        {"stt.frontend.log_clamp_min", nullptr, &hp.log_clamp_min},
        {"stt.frontend.top_db", nullptr, &hp.top_db},
        {"stt.frontend.normalize", nullptr, nullptr, &hp.normalize},
        {"stt.ecapa_tdnn.channels", nullptr, nullptr, nullptr, hp.channels.data()},
        {"stt.ecapa_tdnn.kernel_sizes", nullptr, nullptr, nullptr, hp.kernel_sizes.data()},
        {"stt.ecapa_tdnn.dilations", nullptr, nullptr, nullptr, hp.dilations.data()},
        {"stt.ecapa_tdnn.res2net_scale", &hp.res2net_scale},
        {"stt.ecapa_tdnn.se_channels", &hp.se_channels},
        {"stt.ecapa_tdnn.attention_channels", &hp.attention_channels},
        {"stt.ecapa_tdnn.asp_eps", nullptr, &hp.asp_eps},
        {"stt.ecapa_tdnn.embedding_dim", &hp.embedding_dim},
        {"stt.ecapa_tdnn.classifier_hidden", &hp.classifier_hidden},
        {"stt.ecapa_tdnn.classifier_leaky_slope", nullptr, &hp.classifier_leaky_slope},
    };
    for (const Key& k : keys) {
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        if (k.u32)
            st = read_required_u32_kv(ctx, k.key, k_family, *k.u32);
        else if (k.f32)
            st = read_required_f32_kv(ctx, k.key, k_family, *k.f32);
        else if (k.str)
            st = read_required_string_kv(ctx, k.key, k_family, *k.str);
        else
            st = read_required_i32_array_kv(ctx, k.key, k_family, k_stages, k.list);
        // Stops at the first failure, so later fields keep their earlier values.
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Runs after every key is read; sizes derived from these fields are only used once all checks
// pass.
transcribe_status check(const HParams& hp) {
    if (hp.sample_rate != 16000)
        return refuse("%s: stt.frontend.sample_rate is %d; only 16000 is supported", hp.sample_rate);
    if (hp.n_fft <= 0 || hp.hop_length <= 0 || hp.win_length <= 0 || hp.num_mels <= 0)
        return refuse("%s: frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)",
                      hp.n_fft, hp.hop_length, hp.win_length, hp.num_mels);
    if (hp.win_length > hp.n_fft) return refuse("%s: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    // The mel front end is only built for this window, padding and normalization.
    if (hp.window != "hamming_periodic" || hp.pad_mode != "constant" || hp.normalize != "sentence_mean")
        return refuse("%s: unsupported front end (window=%s pad_mode=%s normalize=%s)", hp.window.c_str(),
                      hp.pad_mode.c_str(), hp.normalize.c_str());
    // An odd kernel makes (k − 1)·d even, so the reflect padding (k − 1)·d/2 is whole on each side
    // and a stage keeps T frames.
    for (int s = 0; s < k_stages; ++s) {
        const int32_t k = hp.kernel_sizes[size_t(s)], d = hp.dilations[size_t(s)];
        if (k <= 0 || k % 2 == 0 || d <= 0)
            return refuse("%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)", s, k, d);
    }
    // The aggregation stage is built as plain products, one frame at a time.
    if (hp.kernel_sizes[4] != 1 || hp.dilations[4] != 1)
        return refuse("%s: MFA stage must be k=1 d=1, got k=%d d=%d", hp.kernel_sizes[4], hp.dilations[4]);
    // Blocks 1 to 3 must keep channels[0] wide, since each block adds its input to its output.
    for (int i = 1; i <= k_blocks; ++i)
        if (hp.channels[size_t(i)] != hp.channels[0])
            return refuse("%s: channels[%d] = %d differs from channels[0] = %d", i, hp.channels[size_t(i)],
                          hp.channels[0]);
    // The aggregation layer reads the three block outputs side by side.
    if (int64_t(hp.channels[4]) != 3 * int64_t(hp.channels[0]))
        return refuse("%s: MFA channels %d must equal %d x block channels %d", hp.channels[4], 3, hp.channels[0]);
    // Chunk width is C/8 and must be whole. Example: C 512 gives 64; C 500 is refused.
    if (hp.res2net_scale != k_res2_scale || hp.channels[0] <= 0 || hp.channels[0] % k_res2_scale != 0)
        return refuse("%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", k_res2_scale,
                      hp.res2net_scale, hp.channels[0]);
    // A file may hold zero-width tensors that bind; a layer of no channels cannot run.
    if (hp.se_channels < 1 || hp.attention_channels < 1 || hp.embedding_dim < 1 || hp.classifier_hidden < 1)
        return refuse("%s: se_channels, attention_channels, embedding_dim and classifier_hidden must be positive "
                      "(got %d, %d, %d, %d)",
                      hp.se_channels, hp.attention_channels, hp.embedding_dim, hp.classifier_hidden);
    // The pooling's and the log's floors, the dB range and the slope go into every run's values.
    // The pooling floor keeps a variance that rounding left below zero out of the square root:
    // 0 does that, a negative floor does not.
    transcribe_status st = check_finite_in(hp.asp_eps, 0.0, FLT_MAX, "stt.ecapa_tdnn.asp_eps", k_family);
    // A log floor or dB range of 0 or below means none (the front end then floors the power at
    // 1e-10 itself); a floor of infinity would leave no finite decibel value.
    if (st == TRANSCRIBE_STATUS_OK)
        st = check_number_in(hp.log_clamp_min, -HUGE_VAL, FLT_MAX, "stt.frontend.log_clamp_min", k_family);
    if (st == TRANSCRIBE_STATUS_OK)
        st = check_number_in(hp.top_db, -HUGE_VAL, HUGE_VAL, "stt.frontend.top_db", k_family);
    if (st == TRANSCRIBE_STATUS_OK)
        st = check_finite_in(hp.classifier_leaky_slope, -FLT_MAX, FLT_MAX, "stt.ecapa_tdnn.classifier_leaky_slope",
                             k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Each tap is a few graph nodes; a kernel this wide would overflow the run's graph.
    if (graph_nodes_needed(hp) > k_graph_nodes)
        return refuse("%s: Res2 kernel sizes %d, %d, %d need a graph of %lld nodes (at most %lld)",
                      hp.kernel_sizes[1], hp.kernel_sizes[2], hp.kernel_sizes[3], (long long)graph_nodes_needed(hp),
                      (long long)k_graph_nodes);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Copies into out only after the size check passes, so a failure leaves out untouched.
transcribe_status read_required_i32_array_kv(const gguf_context* ctx, const char* key, const char* family, size_t n,
                                             int32_t* out) {
    std::vector<int32_t> values;
    if (read_int32_array_kv(ctx, key, values) != kv_found) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: required KV \"%s\" missing or not an int32 array", family, key);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (values.size() != n) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: KV \"%s\" has %zu entries, expected %zu", family, key, values.size(),
                n);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    for (size_t i = 0; i < n; ++i) out[i] = values[i];
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status read_hparams(const gguf_context* ctx, HParams& hp) {
    // A null context returns before any key is read.
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const transcribe_status st = read_keys(ctx, hp);
    return st != TRANSCRIBE_STATUS_OK ? st : check(hp);
}

} // namespace transcribe::ecapa_tdnn
