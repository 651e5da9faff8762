// The single run of an encoder-decoder once the encoder output is on the host: the decoder's
// K/V cache, the cross K/V projection, the prompt prefill, greedy steps (a graph per step on
// CPU-class back-ends, one reusable step graph on GPU kinds) and the session's result.
#include "blocks/encdec_run.h"
#include "backend/host_memory.h"

#include <algorithm>
#include <cmath>

#include "backend/scheduler.h"
#include "blocks/flash_attention_env.h"
#include "debug/log.h"
#include "runtime/repetition_guard.h"

namespace transcribe::encdec {
namespace {

// Both scratch sizes are byte counts for the context new_scratch creates with no_alloc set, so
// they bound tensor and graph metadata, not tensor data: 4 MiB for the cross, prompt and per-step
// graphs, 8 MiB for the reusable step graph.
constexpr size_t k_graph_scratch = size_t(4) << 20;
constexpr size_t k_step_scratch = size_t(8) << 20;
// Call sites named in the scheduler's buffer lines.
enum Site : int { site_cross = 2, site_prompt, site_step, site_step_graph };

// Index of the first largest value; ties keep the earlier index, and n must be at least 1 since
// row[0] is read. Example: {1, 3, 3} gives 1.
int32_t host_argmax(const float* row, int64_t n) {
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i)
        if (row[i] > row[best]) best = i;
    return int32_t(best);
}

// One greedy decode over the session. run calls prepare_cache, project_cross and prefill in that
// order, then one of the two decode loops, then finish. last_ carries the token to feed the next
// step, and tokens_ collects the output.
class SingleDecode {
public:
    SingleDecode(EncDecSession& s, const Decoder& d, const RunTexts& texts, const RunHooks& hooks, int32_t T)
        : s_(s), d_(d), texts_(texts), hooks_(hooks), T_(T) {}

    transcribe_status run(const std::vector<int32_t>& prompt, int32_t n_ctx, bool dumps);

private:
    transcribe_status fail(transcribe_status st, const char* msg) const;
    transcribe_status compute_failed(const char* msg, ggml_status cs, int32_t at) const;
    bool alloc(ggml_cgraph* graph, int site);
    ggml_status compute(ggml_cgraph* graph);
    transcribe_status prepare_cache(int32_t n_ctx);
    transcribe_status project_cross();
    transcribe_status prefill(const std::vector<int32_t>& prompt, bool dumps);
    transcribe_status decode_full_graph();
    transcribe_status decode_step_graph();
    // After a computed step at `pos`: the chosen token is read and kept unless it ends the
    // output; false when decoding ends here (end token, or a repetition the guard stopped).
    bool take(ggml_tensor* argmax, int32_t pos);
    void finish(transcribe_status st);

    EncDecSession& s_;
    const Decoder& d_;
    const RunTexts& texts_;
    const RunHooks& hooks_;
    const int32_t T_;
    // Set by run before anything else; later steps count positions from it.
    int32_t n_prompt_ = 0;
    // Token budget from hooks_.budget; it may be zero or negative.
    int32_t max_new_ = 0;
    std::vector<int32_t> tokens_;
    // Stays -1 until prefill reads the first chosen token.
    int32_t last_ = -1;
};

transcribe_status SingleDecode::fail(transcribe_status st, const char* msg) const {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", msg);
    return st;
}

// The message receives a code and a position. The code is the transcribe status when the family
// asks for status codes, otherwise the back-end's ggml_status.
transcribe_status SingleDecode::compute_failed(const char* msg, ggml_status cs, int32_t at) const {
    const int code = texts_.status_codes ? int(TRANSCRIBE_STATUS_BACKEND_ERROR) : int(cs);
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, msg, code, at);
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
}

// The scheduler is reset before each allocation, so any graph allocated before this one no longer
// holds buffers.
bool SingleDecode::alloc(ggml_cgraph* graph, int site) {
    ggml_backend_sched_reset(s_.sched);
    return alloc_sched_graph(s_.sched, graph, d_.shape.family, site, -1);
}

// The thread count is set again on every compute, from the session's current value.
ggml_status SingleDecode::compute(ggml_cgraph* graph) {
    configure_sched_n_threads(s_.sched, s_.n_threads);
    return compute_sched_graph(s_.sched, graph);
}

// The session's cache, rebuilt when the encoder length differs or when a cache a batched run
// left is shorter than the prompt; otherwise reused with its counters reset.
transcribe_status SingleDecode::prepare_cache(int32_t n_ctx) {
    // A kept cache keeps its own n_ctx, which can differ from the argument. Example: a cache from
    // a run with T=100 is freed and rebuilt when this run has T_=120.
    KvCache& c = s_.cache;
    // cross_ready is cleared because project_cross overwrites the cross part next.
    if (c.allocated() && (c.t_enc != T_ || c.n_ctx < n_prompt_)) c.free();
    if (c.allocated()) {
        c.n_past = c.n_past_mirror = 0;
        c.cross_ready = false;
        return TRANSCRIBE_STATUS_OK;
    }
    if (!kv_cache_init(c, d_.cache_backend, n_ctx, T_, d_.shape.hidden, d_.n_layers, d_.cache_type, d_.shape.family)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, texts_.cache_failed, n_ctx, T_, d_.shape.hidden, d_.n_layers);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status SingleDecode::project_cross() {
    // A new scratch frees the previous context, so tensors from any earlier build are no longer
    // valid.
    if (!new_scratch(s_, k_graph_scratch)) return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, texts_.cross_no_context);
    const DecoderBuild b = build_cross_kv_graph(s_.compute_ctx, d_.weights, d_.shape, s_.cache, T_);
    if (b.graph == nullptr) return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, texts_.cross_build_failed);
    if (!alloc(b.graph, site_cross)) return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, texts_.cross_alloc_failed);
    // The whole of encoder_out is copied from enc_host, which must hold at least Hd*T floats.
    ggml_backend_tensor_set(b.encoder_out, s_.enc_host.data(), 0, ggml_nbytes(b.encoder_out));
    const ggml_status cs = compute(b.graph);
    if (cs != GGML_STATUS_SUCCESS) return compute_failed(texts_.cross_compute_failed, cs, 0);
    s_.cache.cross_ready = true;
    return TRANSCRIBE_STATUS_OK;
}

// The prompt in one pass; the token after it becomes the first of the output.
transcribe_status SingleDecode::prefill(const std::vector<int32_t>& prompt, bool dumps) {
    // With dumps the graph keeps full logits (argmax_only is !dumps), and the token is chosen on
    // the host instead.
    const int n = n_prompt_;
    if (!new_scratch(s_, k_graph_scratch)) return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, texts_.prompt_no_context);
    const DecoderBuild b = build_decoder_graph_kv(s_.compute_ctx, d_.weights, d_.shape, s_.cache, n, 0, T_, !dumps,
                                                  s_.flash_decoder);
    if (b.graph == nullptr || b.logits == nullptr) return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, texts_.prompt_build_failed);
    if (!alloc(b.graph, site_prompt)) return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, texts_.prompt_alloc_failed);
    std::vector<int32_t> pos(static_cast<size_t>(n));
    // Prompt positions start at 0, matching n_past 0 in the build.
    for (int i = 0; i < n; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(b.token_ids, prompt.data(), 0, size_t(n) * sizeof(int32_t));
    ggml_backend_tensor_set(b.pos_ids, pos.data(), 0, size_t(n) * sizeof(int32_t));
    // The mask tensor only exists for prompts of two or more tokens.
    if (b.causal_mask) {
        std::vector<float> mask;
        fill_causal_mask(mask, n);
        ggml_backend_tensor_set(b.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    const ggml_status cs = compute(b.graph);
    if (cs != GGML_STATUS_SUCCESS) return compute_failed(texts_.prompt_compute_failed, cs, 0);
    // Both counters now mark the n prompt rows of self K/V as written.
    s_.cache.n_past = s_.cache.n_past_mirror = n;
    if (dumps && hooks_.dump_prompt) hooks_.dump_prompt(b);
    if (b.argmax) {
        ggml_backend_tensor_get(b.argmax, &last_, 0, sizeof last_);
    } else {
        std::vector<float> logits(size_t(ggml_nelements(b.logits)));
        ggml_backend_tensor_get(b.logits, logits.data(), 0, logits.size() * sizeof(float));
        const int64_t V = b.logits->ne[0];
        // The last prompt token's row sits at offset (n-1)*V; for n=4 and V=1000 that is 3000. A
        // log-softmax keeps the order of the values, so the argmax is the same with or without it.
        last_ = host_argmax(logits.data() + (n - 1) * V, V);
    }
    return TRANSCRIBE_STATUS_OK;
}

// The counters advance before the token is read, so they cover the row just written even when
// decoding stops here.
bool SingleDecode::take(ggml_tensor* argmax, int32_t pos) {
    s_.cache.n_past = s_.cache.n_past_mirror = pos + 1;
    ggml_backend_tensor_get(argmax, &last_, 0, sizeof last_);
    if (last_ == d_.eos) return false;
    tokens_.push_back(last_);
    if (!stop_on_repetition(tokens_, texts_.label, TRANSCRIBE_LOG_LEVEL_WARN)) return true;
    s_.truncated = s_.repetition_stopped = true;
    return false;
}

// CPU-class back-ends: a one-token graph per step, the scheduler reserved once for the largest.
transcribe_status SingleDecode::decode_full_graph() {
    // The graph at n_past = n_ctx-1 attends over all n_ctx rows, so it is the largest step. If its
    // scratch or build fails, the loop still runs.
    const int32_t n_ctx = s_.cache.n_ctx;
    if (new_scratch(s_, k_graph_scratch)) {
        const DecoderBuild r = build_decoder_graph_kv(s_.compute_ctx, d_.weights, d_.shape, s_.cache, 1, n_ctx - 1, T_,
                                                      true, s_.flash_decoder);
        if (r.graph) reserve_sched_graph(s_.sched, r.graph);
    }
    // Nothing is stepped when fewer than two positions remain or when the prompt's token was
    // already the end token.
    if (n_ctx - n_prompt_ < 2 || last_ == d_.eos) return TRANSCRIBE_STATUS_OK;
    s_.step_threads.reset(bounded_threads(s_.n_threads));
    for (int32_t k = 0;; ++k) {
        if (s_.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        // Step k feeds last_ at position n_prompt_+k, writing that row of self K/V.
        const int32_t pos = n_prompt_ + k;
        if (pos >= n_ctx) {
            if (texts_.cache_full) log_msg(TRANSCRIBE_LOG_LEVEL_WARN, texts_.cache_full, pos);
            return TRANSCRIBE_STATUS_OK;
        }
        if (!new_scratch(s_, k_graph_scratch)) return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, texts_.step_no_context);
        const DecoderBuild b = build_decoder_graph_kv(s_.compute_ctx, d_.weights, d_.shape, s_.cache, 1, pos, T_, true,
                                                      s_.flash_decoder);
        if (b.graph == nullptr || b.argmax == nullptr)
            return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, texts_.step_build_failed);
        if (!alloc(b.graph, site_step)) return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, texts_.step_alloc_failed);
        const int32_t token = last_;
        ggml_backend_tensor_set(b.token_ids, &token, 0, sizeof token);
        ggml_backend_tensor_set(b.pos_ids, &pos, 0, sizeof pos);
        const ggml_status cs = compute_step(s_.sched, b.graph, s_.step_threads);
        if (cs != GGML_STATUS_SUCCESS) return compute_failed(texts_.step_compute_failed, cs, pos);
        // After step k there are k+2 chosen tokens, counting the prefill's. Example: with
        // max_new_=3 the loop ends after k=1, giving three tokens unless an end token came first.
        if (!take(b.argmax, pos) || max_new_ <= k + 2) return TRANSCRIBE_STATUS_OK;
    }
}

// GPU kinds: one step graph over a fixed view of the cache; the mask hides unwritten rows.
transcribe_status SingleDecode::decode_step_graph() {
    const int32_t n_ctx = s_.cache.n_ctx;
    // max(max_new_, 0) because the budget can be negative. Example: a 10-token prompt and a budget
    // of 1500 need 1510 rows, so the view is 2048, capped at n_ctx.
    const int32_t view = step_view_length(int64_t(std::max(max_new_, 0)) + n_prompt_, n_ctx);
    if (!new_scratch(s_, k_step_scratch)) return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, texts_.graph_no_context);
    const StepBuild b = build_step_graph(s_.compute_ctx, d_.weights, d_.shape, s_.cache, view, T_, s_.flash_decoder);
    if (b.graph == nullptr || b.argmax == nullptr) return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, texts_.graph_build_failed);
    if (!alloc(b.graph, site_step_graph)) return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, texts_.graph_alloc_failed);
    // Prompt rows are visible (0); every other row is -inf until a step opens it.
    std::vector<ggml_fp16_t> mask(size_t(view), ggml_fp32_to_fp16(-INFINITY));
    std::fill(mask.begin(), mask.begin() + std::min(n_prompt_, view), ggml_fp32_to_fp16(0.0f));
    if (n_ctx - n_prompt_ < 2 || last_ == d_.eos) return TRANSCRIBE_STATUS_OK;
    s_.step_threads.reset(bounded_threads(s_.n_threads));
    // step starts at 2 because the prefill already chose token 1; the budget test matches the
    // per-step loop's k+2.
    for (int32_t n_past = n_prompt_, step = 2;; ++n_past, ++step) {
        if (s_.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        // The loop stops when n_past reaches the view. When the prompt is longer than the view, it
        // stops at once, because n_past starts at n_prompt_.
        if (n_past == std::max(view, n_prompt_)) {
            if (texts_.view_full) log_msg(TRANSCRIBE_LOG_LEVEL_WARN, texts_.view_full, view, n_past);
            return TRANSCRIBE_STATUS_OK;
        }
        const int32_t token = last_;
        const int64_t row = n_past;
        // The current row is opened before compute, so the token attends to its own K/V, written
        // at kv_idx.
        mask[size_t(n_past)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(b.token_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(b.pos_id, &n_past, 0, sizeof n_past);
        ggml_backend_tensor_set(b.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(b.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const ggml_status cs = compute_step(s_.sched, b.graph, s_.step_threads);
        if (cs != GGML_STATUS_SUCCESS) return compute_failed(texts_.graph_compute_failed, cs, n_past);
        if (!take(b.argmax, n_past) || max_new_ <= step) return TRANSCRIBE_STATUS_OK;
    }
}

// An OK run that ended without an end token or a repetition stop ran out of budget, cache or view,
// so the output counts as truncated.
void SingleDecode::finish(transcribe_status st) {
    if (st == TRANSCRIBE_STATUS_OK && !s_.repetition_stopped && last_ != d_.eos) {
        s_.truncated = true;
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN, texts_.truncated, int(tokens_.size()), s_.cache.n_ctx);
        trim_repetition_at_budget_stop(tokens_, texts_.label, TRANSCRIBE_LOG_LEVEL_WARN);
    }
    // Text kept after a failure stops short of the end.
    if (texts_.partial_is_truncated && st != TRANSCRIBE_STATUS_OK && !tokens_.empty()) s_.truncated = true;
    // Copied even when empty, so an earlier run's tokens never linger.
    s_.last_tokens = tokens_;
    if (!tokens_.empty()) hooks_.write_result(tokens_);
}

// The timer starts after cache preparation. A failure in cross projection or prefill returns
// before finish and adds no time.
transcribe_status SingleDecode::run(const std::vector<int32_t>& prompt, int32_t n_ctx, bool dumps) {
    n_prompt_ = int32_t(prompt.size());
    transcribe_status st = prepare_cache(n_ctx);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t t_dec = ggml_time_us();
    st = project_cross();
    if (st == TRANSCRIBE_STATUS_OK) st = prefill(prompt, dumps);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The previous result is cleared only once prefill has succeeded.
    s_.clear_result();
    s_.last_tokens.clear();
    // The prefill's token opens the output unless it is the end token.
    if (last_ != d_.eos) tokens_.push_back(last_);
    max_new_ = hooks_.budget(s_.cache.n_ctx);
    st = uses_step_graph(d_.kind) ? decode_step_graph() : decode_full_graph();
    finish(st);
    s_.t_decoder_us += ggml_time_us() - t_dec;
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (s_.repetition_stopped) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
    // A failure status takes precedence, then a repetition stop, then truncation.
    return s_.truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

} // namespace

// A params record whose struct_size is below 20 carries no n_ctx, which leaves 0. The environment
// overrides apply after the defaults.
void configure_session(EncDecSession& s, transcribe_model* model, BackendKind kind,
                       const transcribe_session_params* params) {
    s.model = model;
    if (params) {
        s.n_threads = params->n_threads;
        s.kv_type = params->kv_type;
        s.n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    s.flash_encoder = kind != BackendKind::metal;
    s.flash_decoder = true;
    flash::apply_env_overrides(s.flash_encoder, s.flash_decoder);
}

// encoder_out pointed into the freed context, so it is cleared. With no_alloc set, tensor data
// lives in buffers the scheduler allocates.
bool new_scratch(EncDecSession& s, size_t bytes) {
    if (s.compute_ctx) free_ggml_context(s.compute_ctx);
    s.encoder_out = nullptr;
    s.compute_ctx = checked_ggml_init(ggml_init_params{bytes, nullptr, true});
    return s.compute_ctx != nullptr;
}

// unknown, cpu and accel build per-step graphs; every other kind uses the reusable step graph.
bool uses_step_graph(BackendKind kind) {
    return kind != BackendKind::unknown && kind != BackendKind::cpu && kind != BackendKind::accel;
}

// A power-of-two factor rounds up: n=1001 and f=8 give (1000>>3)+1 = 126. Other factors round
// down. A non-positive input gives 0.
int32_t predict_t_enc(int64_t n, int32_t f) {
    if (n < 1 || f < 1) return 0;
    if (f == 1) return int32_t(n);
    if ((f & (f - 1)) == 0) {
        int shift = 0;
        while ((1 << shift) < f) ++shift;
        return int32_t(((n - 1) >> shift) + 1);
    }
    return int32_t(n / f);
}

// max_audio_ms is passed as seconds, as a double.
transcribe_status refuse_too_long(const char* message, int32_t t_enc, int32_t max_frames, int64_t max_audio_ms) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, message, t_enc, max_frames, double(max_audio_ms) / 1000.0);
    return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
}

// Example: 80 ms frames and T=125 give 125*0.08*12 = 120; with min_budget 32, n_ctx 1024 and a
// 10-token prompt the result is min(120, 1014) = 120. The clamp keeps the product within int32
// before the cast.
int32_t token_budget(double ms_per_frame, int32_t T, int32_t n_ctx, int32_t n_prompt, int32_t min_budget) {
    constexpr double k_tokens_per_second = 12.0;
    int64_t budget = T;
    if (ms_per_frame > 0)
        budget = int64_t(std::clamp(double(T) * ms_per_frame / 1000.0 * k_tokens_per_second, 0.0, 2147483647.0));
    return int32_t(std::min<int64_t>(std::max<int64_t>(budget, min_budget), int64_t(n_ctx) - n_prompt));
}

// Each call uses a fresh SingleDecode; only the session carries state between runs.
transcribe_status decode_single(EncDecSession& s, const Decoder& d, const RunTexts& texts, const RunHooks& hooks,
                                const std::vector<int32_t>& prompt, int32_t T, int32_t n_ctx, bool dumps) {
    return SingleDecode(s, d, texts, hooks, T).run(prompt, n_ctx, dumps);
}

} // namespace transcribe::encdec
