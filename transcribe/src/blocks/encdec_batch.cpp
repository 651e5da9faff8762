// The joint decode of a batch on an encoder-decoder: features in parallel, encodings one by
// one, one batched cross-K/V projection and all utterances decoded in lockstep by one batched
// step graph.
#include <algorithm>
#include <cmath>

#include "api/env.h"
#include "backend/scheduler.h"
#include "blocks/encdec_run.h"
#include "debug/log.h"
#include "runtime/batch.h"

namespace transcribe::encdec {
namespace {

// Scratch sizes passed to new_scratch: 8 MiB for the one cross-K/V graph and 16 MiB for each step
// graph built at a new view length.
constexpr size_t k_cross_scratch = size_t(8) << 20;
constexpr size_t k_step_scratch = size_t(16) << 20;
// Caps the threads used for mel features, whatever s_.n_threads is.
constexpr int k_max_feature_threads = 8;
// Call sites named in the scheduler's buffer lines.
enum Site : int { site_cross = 10, site_step };

// Per-utterance state: encoded is true once features exist and stays true only if the encoder also
// succeeded.
struct Utterance {
    bool too_long = false; // refused from its sample count: no features are computed
    bool encoded = false;
    std::vector<float> features;
    int frames = 0;
    // Left as INVALID_ARGUMENT for an utterance with null samples or a non-positive count, since
    // features() skips it without touching status.
    transcribe_status status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Filled by hooks_.encode; project_cross copies it into a zero-padded block of T_max_ rows.
    std::vector<float> enc; // decoder width x T
    int32_t T = 0;
};

// One-shot state for a batch. run calls refuse_long, features, encode_all, prepare_cache,
// project_cross and then the step loop, in that order. Each step reads what the one before it set:
// too_long, then features and frames, then enc, T and T_max_.
class JointDecode {
public:
    // One default Utterance per input index, so u_[i] always matches samples[i] and counts[i].
    JointDecode(EncDecSession& s, const Decoder& d, const BatchTexts& texts, const BatchHooks& hooks, int n)
        : s_(s), d_(d), texts_(texts), hooks_(hooks), u_(size_t(n)) {}

    transcribe_status run(const MelFrontend& mel, const EncoderLimit& limit, const float* const* samples,
                          const int* counts, const std::vector<int32_t>& prompt, int32_t n_ctx);

private:
    void refuse_long(const MelFrontend& mel, const EncoderLimit& limit, const int* counts);
    void features(const MelFrontend& mel, const float* const* samples, const int* counts);
    transcribe_status encode_all(const EncoderLimit& limit);
    void too_long(size_t i, int32_t predicted, const EncoderLimit& limit);
    transcribe_status prepare_cache(int32_t kv_cap);
    transcribe_status project_cross();
    std::vector<ggml_fp16_t> cross_mask() const;
    void append_results(const std::vector<std::vector<int>>& tokens, const std::vector<uint8_t>& stops,
                        int64_t decoder_us);

    EncDecSession& s_;
    const Decoder& d_;
    const BatchTexts& texts_;
    const BatchHooks& hooks_;
    std::vector<Utterance> u_;
    // Longest encoder output of the batch; every cross block, mask row and cache stream is sized
    // to it.
    int32_t T_max_ = 0;
    // Summed over the whole batch; append_results splits them evenly.
    int64_t frontend_us_ = 0, encoder_us_ = 0;
};

// Marks utterance i refused with AUDIO_TOO_LONG and clears encoded, so it gets no cross rows or
// decode steps.
void JointDecode::too_long(size_t i, int32_t predicted, const EncoderLimit& limit) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, texts_.too_long, int(i), predicted, limit.max_frames,
            double(limit.max_audio_ms) / 1000.0);
    u_[i].status = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    u_[i].encoded = false;
}

// Utterances the limit rules out are refused from their frame counts before any feature is made.
void JointDecode::refuse_long(const MelFrontend& mel, const EncoderLimit& limit, const int* counts) {
    // A non-positive max_frames means no limit.
    if (limit.max_frames <= 0) return;
    for (size_t i = 0; i < u_.size(); ++i) {
        // A negative count is treated as zero samples here.
        const int32_t predicted = predict_t_enc(int64_t(mel.frames(size_t(std::max(counts[i], 0)))), limit.subsampling);
        // The unsigned comparison also refuses a negative prediction, because it converts to a
        // value above any positive limit.
        if (uint32_t(predicted) <= uint32_t(limit.max_frames)) continue;
        too_long(i, predicted, limit);
        u_[i].too_long = true;
    }
}

void JointDecode::features(const MelFrontend& mel, const float* const* samples, const int* counts) {
    const int64_t t0 = ggml_time_us();
    // Utterances are independent, so each lambda writes only its own u_[i].
    parallel_for_all(int(u_.size()), bounded_threads(s_.n_threads, k_max_feature_threads),
                     [&](int i) {
                         Utterance& x = u_[size_t(i)];
                         // Skipped utterances keep their status: AUDIO_TOO_LONG from refuse_long,
                         // or the default INVALID_ARGUMENT.
                         if (x.too_long || samples[i] == nullptr || counts[i] <= 0) return true;
                         // A frontend failure or zero frames becomes INVALID_ARGUMENT for this
                         // utterance only.
                         x.status = member_stage(texts_.label, [&] {
                             int rows = 0;
                             if (mel.compute(samples[i], size_t(counts[i]), x.features, rows, x.frames, 1, 0) != 0 ||
                                 x.frames < 1)
                                 return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
                             return TRANSCRIBE_STATUS_OK;
                         });
                         // Features present; encode_all clears this again if encoding fails or the
                         // limit is exceeded.
                         x.encoded = x.status == TRANSCRIBE_STATUS_OK;
                         return true;
                     });
    // Wall time of the parallel pass, not a per-utterance sum.
    frontend_us_ = ggml_time_us() - t0;
}

// Encodes every utterance with features; the too long ones are marked 17, one whose encoder
// failed answers the encoder's status (7 when memory ran out).
transcribe_status JointDecode::encode_all(const EncoderLimit& limit) {
    for (size_t i = 0; i < u_.size(); ++i) {
        // Abort is checked between utterances. Returning here skips every later stage, so no
        // result sets are appended.
        if (s_.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        Utterance& x = u_[i];
        if (!x.encoded) continue;
        // Checked again from the frame count the frontend actually produced, not only from the
        // sample count.
        const int32_t predicted = predict_t_enc(x.frames, limit.subsampling);
        if (limit.max_frames > 0 && uint32_t(predicted) > uint32_t(limit.max_frames)) {
            too_long(i, predicted, limit);
            continue;
        }
        x.status = member_stage(texts_.label,
                                [&] { return hooks_.encode(x.features.data(), x.frames, x.enc, x.T, encoder_us_); });
        // A failed encoder leaves that utterance's status as the encoder returned it and drops it
        // from decoding; the batch goes on.
        if (x.status != TRANSCRIBE_STATUS_OK)
            x.encoded = false;
        else
            T_max_ = std::max(T_max_, x.T);
    }
    // Per-utterance failures never fail the batch; only an abort does.
    return TRANSCRIBE_STATUS_OK;
}

// The cache holds n streams of kv_cap self rows and T_max_ cross rows per layer.
transcribe_status JointDecode::prepare_cache(int32_t kv_cap) {
    KvCache& c = s_.cache;
    const int n = int(u_.size());
    // Reused only when the batch size, T_max_ and kv_cap all match. In that case the buffer is
    // zeroed and the counters reset instead of reallocating.
    if (c.allocated() && c.n_batch == n && c.t_enc == T_max_ && c.n_ctx == kv_cap) {
        ggml_backend_buffer_clear(c.buffer, 0);
        c.n_past = c.n_past_mirror = 0;
        c.cross_ready = false;
        return TRANSCRIBE_STATUS_OK;
    }
    // Any older cache of another shape is released before the new allocation.
    c.free();
    if (!kv_cache_init_batched(c, d_.cache_backend, kv_cap, T_max_, d_.shape.hidden, d_.n_layers, n, d_.cache_type,
                               d_.shape.family)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, texts_.cache_failed, kv_cap, T_max_, d_.shape.hidden, d_.n_layers, n);
        // A cache that cannot be allocated fails the whole batch.
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Runs one graph that fills k_cross and v_cross for every stream from the padded encoder outputs;
// it must run before any step graph reads them.
transcribe_status JointDecode::project_cross() {
    const int n = int(u_.size());
    if (!new_scratch(s_, k_cross_scratch)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", texts_.cross_no_context);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    const DecoderBuild b = build_cross_kv_graph_batched(s_.compute_ctx, d_.weights, d_.shape, s_.cache, T_max_, n);
    // A null graph means the cross weights or shape could not be used.
    if (b.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s_.sched);
    if (!alloc_sched_graph(s_.sched, b.graph, d_.shape.family, site_cross, T_max_)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", texts_.cross_alloc_failed);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Each utterance gets T_max_ x hidden floats at offset i*block. For example, with T_max_ 100
    // and hidden 512 the block is 51200 floats and utterance 2 starts at 102400. Shorter encodings
    // leave zeros at the tail, and unencoded ones stay all zero.
    const size_t block = size_t(T_max_) * size_t(d_.shape.hidden);
    std::vector<float> input(block * size_t(n), 0.0f);
    for (size_t i = 0; i < u_.size(); ++i)
        if (u_[i].encoded) std::copy(u_[i].enc.begin(), u_[i].enc.end(), input.begin() + ptrdiff_t(i * block));
    ggml_backend_tensor_set(b.encoder_out, input.data(), 0, input.size() * sizeof(float));
    configure_sched_n_threads(s_.sched, s_.n_threads);
    if (compute_sched_graph(s_.sched, b.graph) != GGML_STATUS_SUCCESS)
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    // Set only after the graph has computed.
    s_.cache.cross_ready = true;
    return TRANSCRIBE_STATUS_OK;
}

// n rows of T_max: each opens its own frames (an unencoded one its first, so no row is empty).
std::vector<ggml_fp16_t> JointDecode::cross_mask() const {
    // Every position starts at -inf. Example: with T_max_ 100 and T 60, row i opens positions 0 to
    // 59 and keeps 60 to 99 masked.
    std::vector<ggml_fp16_t> mask(u_.size() * size_t(T_max_), ggml_fp32_to_fp16(-INFINITY));
    for (size_t i = 0; i < u_.size(); ++i) {
        const int32_t open = u_[i].encoded ? std::min(u_[i].T, T_max_) : 1;
        std::fill_n(mask.begin() + ptrdiff_t(i * size_t(T_max_)), open, ggml_fp32_to_fp16(0.0f));
    }
    return mask;
}

// Builds one result set per utterance in input order; only encoded utterances get text, a segment
// and has_result.
void JointDecode::append_results(const std::vector<std::vector<int>>& tokens, const std::vector<uint8_t>& stops,
                                 int64_t decoder_us) {
    int64_t count = 0;
    for (const Utterance& x : u_) count += x.encoded ? 1 : 0;
    // Times are split over encoded utterances, with at least 1 to avoid dividing by zero. For
    // example, 900 us over 3 encoded gives 300 each.
    count = std::max<int64_t>(count, 1);
    for (size_t i = 0; i < u_.size(); ++i) {
        transcribe_session::ResultSet rs;
        rs.status = u_[i].status;
        if (u_[i].encoded) {
            hooks_.transcript(tokens[i], rs.text, rs.raw_text);
            transcribe_session::SegmentEntry seg;
            seg.text = rs.text;
            rs.segments.push_back(std::move(seg));
            rs.has_result = true;
            // A repetition stop maps to OUTPUT_REPETITION, a budget stop to OUTPUT_TRUNCATED, and
            // anything else to OK.
            rs.status = stops[i] == stop_repetition ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                        : stops[i] == stop_budget   ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED
                                                    : TRANSCRIBE_STATUS_OK;
            // Any stop other than the end token flags the session as truncated.
            if (stops[i] != stop_end_token) s_.truncated = true;
        }
        rs.t_frontend_us = frontend_us_ / count;
        rs.t_encoder_us = encoder_us_ / count;
        rs.t_decoder_us = decoder_us / count;
        s_.result_sets.push_back(std::move(rs));
    }
}

// Decodes the batch and appends one result set per utterance to s_.result_sets. A non-OK return
// means a batch-wide failure.
transcribe_status JointDecode::run(const MelFrontend& mel, const EncoderLimit& limit, const float* const* samples,
                                   const int* counts, const std::vector<int32_t>& prompt, int32_t n_ctx) {
    const int n = int(u_.size());
    const int32_t n_prompt = int32_t(prompt.size());
    refuse_long(mel, limit, counts);
    features(mel, samples, counts);
    transcribe_status st = encode_all(limit);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // No utterance was encoded: each one gets a status-only result, and no cache or decoder work
    // runs.
    if (T_max_ <= 0) {
        for (const Utterance& x : u_) {
            transcribe_session::ResultSet rs;
            rs.status = x.status;
            s_.result_sets.push_back(std::move(rs));
        }
        return TRANSCRIBE_STATUS_OK;
    }
    // The token budget comes from the hook and is clamped to zero or more.
    const int32_t max_new = std::max(hooks_.budget(T_max_, n_ctx), 0);
    // The cache holds the prompt plus the budget, rounded up by step_view_length and capped at
    // n_ctx. For example, a 1400-token budget plus a 100-token prompt with n_ctx 4096 gives 2048.
    const int32_t kv_cap = step_view_length(int64_t(max_new) + n_prompt, n_ctx);
    st = prepare_cache(kv_cap);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Decoder time includes the cross projection.
    const int64_t t_dec = ggml_time_us();
    st = project_cross();
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Built once and uploaded into every step graph the loop builds.
    const std::vector<ggml_fp16_t> cmask = cross_mask();
    // Called by the step loop for each view length it needs; a new scratch context and graph are
    // built and all step inputs handed back through io.
    const StepBuildFn build = [&](int view, EncDecStepIO& io) -> transcribe_status {
        if (!new_scratch(s_, k_step_scratch)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        const BatchedStepBuild b = build_step_graph_batched(s_.compute_ctx, d_.weights, d_.shape, s_.cache, view,
                                                            T_max_, n, s_.flash_decoder);
        if (b.graph == nullptr || b.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        // The cross mask is uploaded once per graph, not per step: kept as an output, its memory
        // is never handed to a later node of the same graph.
        ggml_set_output(b.cross_mask);
        // The scheduler is reset before each new graph is allocated.
        ggml_backend_sched_reset(s_.sched);
        if (!alloc_sched_graph(s_.sched, b.graph, d_.shape.family, site_step, view))
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(b.cross_mask, cmask.data(), 0, cmask.size() * sizeof(ggml_fp16_t));
        io.token_ids = b.token_ids;
        io.pos_ids = b.pos_ids;
        io.kv_idx = b.kv_idx;
        io.self_mask = b.self_mask;
        io.argmax = b.argmax;
        io.graph = b.graph;
        return TRANSCRIBE_STATUS_OK;
    };
    // Only encoded utterances take part in decoding; the others still occupy a stream slot but are
    // inactive.
    std::vector<uint8_t> active(u_.size());
    for (size_t i = 0; i < u_.size(); ++i) active[i] = u_[i].encoded ? 1 : 0;
    std::vector<std::vector<int>> tokens(u_.size());
    std::vector<uint8_t> stops;
    const std::vector<int> prompt_ids(prompt.begin(), prompt.end());
    configure_sched_n_threads(s_.sched, s_.n_threads);
    // The loop starts at a small view (64 rows when kv_cap allows) and fills tokens and stops per
    // utterance.
    st = run_batched_encdec_step_loop(&s_, s_.sched, build, prompt_ids, n_prompt, initial_batched_view(kv_cap),
                                      max_new, kv_cap, d_.eos, n, active, tokens, nullptr, &stops);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t decoder_us = ggml_time_us() - t_dec;
    append_results(tokens, stops, decoder_us);
    if (env::flag("TRANSCRIBE_PERF_DEBUG"))
        log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
                "%s: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  "
                "decode=%.1fms (batched)",
                texts_.label, n, T_max_, kv_cap, n_prompt, double(frontend_us_) / 1000.0,
                double(encoder_us_) / 1000.0, n, double(decoder_us) / 1000.0);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

transcribe_status decode_joint(EncDecSession& s, const Decoder& d, const BatchTexts& texts, const BatchHooks& hooks,
                               const MelFrontend& mel, const EncoderLimit& limit, const float* const* samples,
                               const int* counts, int n, const std::vector<int32_t>& prompt, int32_t n_ctx) {
    // A new JointDecode per call, so no per-batch state outlives the call except what it leaves in
    // the session.
    return JointDecode(s, d, texts, hooks, n).run(mel, limit, samples, counts, prompt, n_ctx);
}

} // namespace transcribe::encdec
