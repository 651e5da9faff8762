// Several utterances in one call: serially on CPU-like back-ends, else encoded one by one and
// decoded together, one token per utterance per step, with a key window that grows by doubling.
#include <algorithm>
#include <cmath>

#include "arch/arch.h"
#include "arch/moonshine/runner.h"
#include "arch/moonshine_streaming/graphs.h"
#include "runtime/batch.h"
#include "debug/debug_dump.h"
#include "api/env.h"
#include "debug/log.h"
#include "runtime/graph_session.h"
#include "runtime/repetition_guard.h"

namespace transcribe::moonshine_streaming {
namespace {

using moonshine::backend_failed;
using moonshine::out_of_memory;

// Each utterance is padded, encoded and adapted on its own. BatchedDecode then projects every
// adapted sequence into one batched cross K/V cache and runs a greedy step graph that takes one
// token per row per step. The calls must come in order: prepare_cache, then cross_kv, then decode,
// because cross_kv sets the masks and the first window that build_step and grow rely on. Utterance
// carries each row's state between steps, and batched turns it into one result set per input, in
// input order.
constexpr size_t k_mib = 1024 * 1024;
constexpr const char* k_label = "moonshine_streaming run_batch";

// Per-utterance state shared by encode_all, BatchedDecode and the result loop. status keeps
// INVALID_ARGUMENT for inputs skipped as null or empty, and done marks a row whose later step
// outputs are ignored.
struct Utterance {
    bool encoded = false;
    transcribe_status status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::vector<float> adapted; // T x D
    int T = 0;
    std::vector<int> tokens;
    bool done = false;
    // Set only when the repetition guard stops the row; it decides OUTPUT_REPETITION over
    // truncation.
    bool repeating = false;
    // Newest token of the row, fed back as its input on the next step.
    int last = 0;
};

ggml_fp16_t f16(float v) { return ggml_fp32_to_fp16(v); }

class BatchedDecode {
public:
    // cap_ bounds both the number of decode positions and the key window: it is the smaller of the
    // model's position table and 2048.
    BatchedDecode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, std::vector<Utterance>& u, int t_max)
        : s_(s), m_(m), hp_(m.hparams), u_(u), n_(int(u.size())), t_max_(t_max),
          cap_(std::min(m.hparams.max_position_embeddings, 2048)) {}

    int cap() const { return cap_; }
    int window() const { return W_; }

    // Readies the batched cache for n_ rows, t_max_ cross frames and cap_ positions. A cache of
    // exactly that layout is zeroed and rewound instead of being reallocated.
    transcribe_status prepare_cache() {
        MoonshineStreamingKvCache& kv = s_.kv;
        if (kv.buf && kv.n_batch == n_ && kv.n_cross == t_max_ && kv.n_ctx == cap_) {
            ggml_backend_buffer_clear(kv.buf, 0);
            kv.head = kv.n_used = 0;
            kv.cross_ready = false;
            return TRANSCRIBE_STATUS_OK;
        }
        // Any layout mismatch, including a cache left with n_batch 1 by a single run, is freed and
        // rebuilt for this batch.
        kv.free();
        if (!moonshine::kv_cache_init_batched(kv, m_.plan.primary, cap_, t_max_, hp_.dec_d_model, hp_.dec_n_layers, n_,
                                              moonshine::kv_element_type(s_.kv_type), k_family))
            return out_of_memory("moonshine_streaming run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
        return TRANSCRIBE_STATUS_OK;
    }

    // Runs the cross K/V projection for all rows at once, then builds the cross mask and the first
    // key window. It must follow prepare_cache and come before decode.
    transcribe_status cross_kv() {
        if (!moonshine::ensure_compute_ctx(s_, 8 * k_mib))
            return out_of_memory("moonshine_streaming run_batch: compute context allocation failed (cross_kv) \xE2\x80\x94 out of "
                       "memory.");
        DecoderGraph g = build_cross_kv_graph_batched(s_.compute_ctx, m_.weights, hp_, s_.kv, t_max_, n_);
        if (!g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!moonshine::alloc_graph(s_, g.graph, "moonshine_streaming cross_kv batched"))
            return out_of_memory("moonshine_streaming run_batch: cross_kv graph allocation failed \xE2\x80\x94 out of memory.");
        // Each row owns a zero-filled slot of dec_d_model x t_max_ floats. Shorter utterances fill
        // only their first T frames, and rows that failed to encode stay all zeros.
        const size_t slot = size_t(hp_.dec_d_model) * size_t(t_max_);
        std::vector<float> host(slot * size_t(n_), 0.0f);
        for (int i = 0; i < n_; ++i)
            if (u_[size_t(i)].encoded)
                std::copy(u_[size_t(i)].adapted.begin(), u_[size_t(i)].adapted.end(),
                          host.begin() + ptrdiff_t(size_t(i) * slot));
        ggml_backend_tensor_set(g.encoder_out, host.data(), 0, host.size() * sizeof(float));
        if (!moonshine::compute_graph(s_, g.graph)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
        s_.kv.cross_ready = true;
        // The cross mask has t_max_ entries per row: 0 for the row's own frames and -inf for the
        // padding.
        cross_mask_.assign(size_t(t_max_) * size_t(n_), f16(-INFINITY));
        for (int i = 0; i < n_; ++i) {
            // A row that was not encoded still gets one open frame, so no mask row is entirely
            // -inf; that row's outputs are never used.
            const int visible = u_[size_t(i)].encoded ? std::min(t_max_, u_[size_t(i)].T) : 1;
            for (int j = 0; j < visible; ++j) cross_mask_[size_t(i) * size_t(t_max_) + size_t(j)] = f16(0.0f);
        }
        // The first window is the largest power of two not above min(64, cap_): 64 when cap_ is
        // 2048, 32 when cap_ is 40, and 1 when cap_ is below 2.
        W_ = 1;
        while (W_ * 2 <= std::min(64, cap_)) W_ *= 2;
        // The self mask starts fully closed; step and grow open positions as they are written.
        self_mask_.assign(size_t(W_) * size_t(n_), f16(-INFINITY));
        return TRANSCRIBE_STATUS_OK;
    }

    // Builds the step graph for the current W_, so it must run again whenever W_ changes. It
    // re-uploads the cross mask into the new graph's mask tensor.
    transcribe_status build_step() {
        if (!moonshine::ensure_compute_ctx(s_, 16 * k_mib))
            return out_of_memory("moonshine_streaming run_batch: compute context allocation failed (step) \xE2\x80\x94 out of "
                       "memory.");
        g_ = build_step_graph_batched(s_.compute_ctx, m_.weights, hp_, s_.kv, W_, t_max_, n_, true);
        if (!g_.graph || !g_.output) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!moonshine::alloc_graph(s_, g_.graph, "moonshine_streaming step batched"))
            return out_of_memory("moonshine_streaming run_batch: step graph allocation failed \xE2\x80\x94 out of memory.");
        ggml_backend_tensor_set(g_.cross_mask, cross_mask_.data(), 0, cross_mask_.size() * sizeof(ggml_fp16_t));
        return TRANSCRIBE_STATUS_OK;
    }

    // Widens the key window once position i would fall outside it, doubling up to cap_. For
    // example, W_ 64 and i 64 give 128, and with cap_ 100 the window stops at 100.
    transcribe_status grow(int i) {
        if (i < W_) return TRANSCRIBE_STATUS_OK;
        while (W_ <= i && W_ < cap_) W_ = std::min(W_ * 2, cap_);
        // The resized mask reopens positions 0..i-1 for every row; step(i) then opens position i
        // itself.
        self_mask_.assign(size_t(W_) * size_t(n_), f16(-INFINITY));
        for (int b = 0; b < n_; ++b)
            for (int j = 0; j < i; ++j) self_mask_[size_t(b) * size_t(W_) + size_t(j)] = f16(0.0f);
        // A new window size needs a new graph.
        return build_step();
    }

    // Runs one decoder step at position i for all rows and reads back one argmax token per row.
    transcribe_status step(int i) {
        std::vector<int32_t> tokens(static_cast<size_t>(n_)), pos(static_cast<size_t>(n_), i), next(static_cast<size_t>(n_));
        // Every row writes its K/V into cache row i, since all rows advance in lock step.
        std::vector<int64_t> rows(size_t(n_), i);
        for (int b = 0; b < n_; ++b) {
            const Utterance& x = u_[size_t(b)];
            // Step 0 feeds the start token. Finished rows keep feeding end-of-stream so the batch
            // stays aligned, and their outputs are discarded below.
            tokens[size_t(b)] = i == 0 ? hp_.decoder_start_token_id : (x.done ? hp_.eos_token_id : x.last);
            self_mask_[size_t(b) * size_t(W_) + size_t(i)] = f16(0.0f);
        }
        ggml_backend_tensor_set(g_.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g_.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g_.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g_.self_mask, self_mask_.data(), 0, self_mask_.size() * sizeof(ggml_fp16_t));
        // A failed step ends the whole batch, and batched returns before adding any result set.
        if (compute_session_step(s_, g_.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_BACKEND_ERROR;
        ggml_backend_tensor_get(g_.output, next.data(), 0, next.size() * sizeof(int32_t));
        for (int b = 0; b < n_; ++b) {
            Utterance& x = u_[size_t(b)];
            if (x.done) continue;
            x.last = next[size_t(b)];
            // End-of-stream finishes the row without adding that token to its transcript.
            if (x.last == hp_.eos_token_id) {
                x.done = true;
                continue;
            }
            x.tokens.push_back(x.last);
            // The guard is skipped on step 0. A stop marks the row done and repeating, and marks
            // the session truncated.
            if (i > 0 && stop_on_repetition(x.tokens, k_label, TRANSCRIBE_LOG_LEVEL_WARN)) {
                s_.truncated = true;
                x.done = true;
                x.repeating = true;
            }
        }
        return TRANSCRIBE_STATUS_OK;
    }

    // Greedy decode over at most cap_ positions. Rows that were not encoded are marked done up
    // front, so they neither hold the loop open nor collect tokens.
    transcribe_status decode() {
        for (auto& x : u_) x.done = !x.encoded;
        transcribe_status st = build_step();
        if (st == TRANSCRIBE_STATUS_OK) st = step(0);
        // Stops early once every row is done. Rows still running after position cap_ - 1 stay not
        // done, and batched reports them as truncated.
        for (int i = 1; st == TRANSCRIBE_STATUS_OK && i < cap_; ++i) {
            // An abort returns at once, so no result sets are added.
            if (s_.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
            if (std::all_of(u_.begin(), u_.end(), [](const Utterance& x) { return x.done; })) break;
            if ((st = grow(i)) != TRANSCRIBE_STATUS_OK) return st;
            st = step(i);
        }
        return st;
    }

private:
    MoonshineStreamingSession& s_;
    const MoonshineStreamingModel& m_;
    const MoonshineStreamingHParams& hp_;
    std::vector<Utterance>& u_;
    int n_;
    int t_max_;
    int cap_;
    int W_ = 1;
    StepGraph g_;
    std::vector<ggml_fp16_t> cross_mask_, self_mask_;
};

// One utterance through the encoder and the adapter; 17 beyond the model's frames.
transcribe_status encode_one(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* samples,
                             int count, int index, Utterance& u) {
    const auto& hp = m.hparams;
    // The frame count below is computed from the padded length that the encoder actually sees.
    const std::vector<float> pcm = right_pad_pcm(samples, count, hp.frame_len);
    const int T = encoder_t_enc(hp, int(pcm.size()));
    // The length check runs before any graph is built, so an overlong utterance costs no compute.
    if (T > hp.max_position_embeddings) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "moonshine_streaming run_batch: utterance %d input too long - %d encoder frames exceed the model's "
                "%d-frame limit. See transcribe_capabilities.max_audio_ms.",
                index, T, hp.max_position_embeddings);
        return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    }
    std::vector<float> frames;
    int got = 0;
    // Encoder dumps stay off in the batched path.
    transcribe_status st = encode_pcm_to_host(s, m, pcm.data(), int(pcm.size()), false, frames, got);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (got <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Adapter positions start at 0 for every utterance.
    if ((st = apply_adapter_window(s, m, frames.data(), got, 0, false, u.adapted)) != TRANSCRIBE_STATUS_OK) return st;
    u.T = got;
    return TRANSCRIBE_STATUS_OK;
}

// Encodes each input in order. An abort stops the loop and is reported through abort_status,
// leaving the later utterances unencoded.
void encode_all(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* const* samples,
                const int* counts, std::vector<Utterance>& u, transcribe_status& abort_status) {
    for (size_t i = 0; i < u.size(); ++i) {
        if (s.abort_requested()) {
            abort_status = TRANSCRIBE_STATUS_ABORTED;
            return;
        }
        // Null or empty inputs keep the default INVALID_ARGUMENT status and are never encoded.
        if (samples[i] == nullptr || counts[i] <= 0) continue;
        // A failure, returned or thrown, leaves the utterance out with its status (7 when memory ran
        // out), as its single run would answer.
        u[i].status = member_stage(k_label, [&] { return encode_one(s, m, samples[i], counts[i], int(i), u[i]); });
        u[i].encoded = u[i].status == TRANSCRIBE_STATUS_OK;
    }
}

// Encodes serially, decodes once as a batch, and appends one result set per input, in input order,
// to the session.
transcribe_status batched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* const* samples,
                          const int* counts, int n) {
    debug::init();
    std::vector<Utterance> u(static_cast<size_t>(n));
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    const int64_t enc_start = ggml_time_us();
    encode_all(s, m, samples, counts, u, st);
    // An abort during encoding returns before any result set is added.
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t enc_us = ggml_time_us() - enc_start;
    // t_max is the longest encoded utterance and sizes the cross cache and mask for every row; for
    // example, T of 50, 80 and 30 gives 80.
    int t_max = 0, n_encoded = 0;
    for (const auto& x : u)
        if (x.encoded) {
            t_max = std::max(t_max, x.T);
            ++n_encoded;
        }
    // With nothing encoded there is no decode. Each input gets a result set carrying only its own
    // status, and the call itself returns OK.
    if (n_encoded == 0) {
        for (const auto& x : u) {
            transcribe_session::ResultSet r;
            r.status = x.status;
            s.result_sets.push_back(std::move(r));
        }
        return TRANSCRIBE_STATUS_OK;
    }
    BatchedDecode d(s, m, u, t_max);
    if ((st = d.prepare_cache()) != TRANSCRIBE_STATUS_OK) return st;
    const int64_t dec_start = ggml_time_us();
    if ((st = d.cross_kv()) != TRANSCRIBE_STATUS_OK) return st;
    if ((st = d.decode()) != TRANSCRIBE_STATUS_OK) return st;
    const int64_t dec_us = ggml_time_us() - dec_start;

    // Encoded rows that are still not done ran out of positions. Their trailing repetition is
    // trimmed and they count as truncated.
    int n_cut = 0;
    for (auto& x : u)
        if (x.encoded && !x.done) {
            trim_repetition_at_budget_stop(x.tokens, k_label, TRANSCRIBE_LOG_LEVEL_WARN);
            ++n_cut;
        }
    if (n_cut > 0) {
        s.truncated = true;
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                "moonshine run_batch: %d of %d utterances truncated \xE2\x80\x94 decode reached the position cap (%d) before "
                "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
                "transcribe_capabilities.max_audio_ms.",
                n_cut, n, d.cap());
    }
    for (const auto& x : u) {
        transcribe_session::ResultSet r;
        // Unencoded inputs get a status-only result set, so result indices still line up with the
        // inputs.
        if (!x.encoded) {
            r.status = x.status;
            s.result_sets.push_back(std::move(r));
            continue;
        }
        moonshine::text_of_tokens(m.tok, x.tokens, r.raw_text, r.text);
        transcribe_session::SegmentEntry seg;
        seg.text = r.text;
        r.segments.push_back(std::move(seg));
        r.has_result = true;
        r.result_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
        // Repetition outranks truncation, which outranks OK.
        r.status = x.repeating ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                   : !x.done   ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED
                               : TRANSCRIBE_STATUS_OK;
        // Batch timings are split evenly over the encoded utterances: 300 ms of encoding across 3
        // gives 100 ms each.
        r.t_encoder_us = enc_us / n_encoded;
        r.t_decoder_us = dec_us / n_encoded;
        s.result_sets.push_back(std::move(r));
    }
    if (env::flag("TRANSCRIBE_PERF_DEBUG"))
        log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
                "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial "
                "x%d)  decode=%.1fms (batched)",
                n, t_max, d.window(), d.cap(), double(enc_us) / 1000.0, n, double(dec_us) / 1000.0);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Validates the batch, then picks either the serial path or the batched decode.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (n <= 0 || counts == nullptr || samples == nullptr || session == nullptr || session->model == nullptr)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<MoonshineStreamingSession&>(*session);
    const auto& m = static_cast<const MoonshineStreamingModel&>(*session->model);
    if (m.plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Read the dump switch before deciding: a batch may be the process's first run.
    debug::init();
    const BackendKind kind = m.plan.kind;
    // The serial path calls run once per utterance. The batched decode is used only for other
    // back-end kinds, with more than one utterance and dumping off.
    if (kind == BackendKind::unknown || kind == BackendKind::cpu || kind == BackendKind::accel || n == 1 ||
        debug::enabled())
        return transcribe::run_batch_serial(session, samples, counts, n, [&](const float* x, int count) {
            return run(session, x, count, params);
        });
    return batched(s, m, samples, counts, n);
}

} // namespace transcribe::moonshine_streaming
