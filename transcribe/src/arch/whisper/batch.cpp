// Several utterances in one call, one result set each, in input order. On GPU back-ends with
// flash attention, utterances of at most one window are decoded together in lock step through
// one batched K/V cache; everything else runs one utterance at a time.
#include <cmath>
#include <cstring>
#include <limits>

#include "arch/whisper/graphs.h"
#include "arch/whisper/run_context.h"
#include "debug/debug_dump.h"
#include "api/env.h"
#include "debug/log.h"
#include "runtime/batch.h"
#include "runtime/graph_session.h"
#include "runtime/threads.h"

namespace transcribe::whisper {

// The fallback path: each utterance goes through whisper_run in turn via run_batch_serial.
transcribe_status whisper_run_batch_serial(transcribe_session* session, const float* const* samples,
                                           const int* counts, int n, const transcribe_run_params* params) {
    return run_batch_serial(session, samples, counts, n,
                            [&](const float* x, int count) { return whisper_run(session, x, count, params); });
}

namespace {

constexpr uint64_t k_mib = 1024 * 1024;
constexpr const char* k_label = "whisper run_batch";
// Used when the extension's seed is 0; utterance i seeds its generator with base + i, so the same
// batch in the same order samples the same tokens.
constexpr uint32_t k_default_batch_seed = 1463005566u;
// Caps the tokens sampled per attempt: one choose after the prompt plus at most 255 generation
// steps.
constexpr int k_max_samples = 256;
// Mask values: a zero admits a key position and negative infinity blocks it.
const ggml_fp16_t k_f16_zero = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t k_f16_neg_inf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());

bool batched_backend(BackendKind kind) {
    switch (kind) {
    case BackendKind::metal:
    case BackendKind::vulkan:
    case BackendKind::cuda:
    case BackendKind::rocm:
    case BackendKind::sycl:
    case BackendKind::gpu: return true;
    default: return false;
    }
}

// Per-utterance state shared by all stages: is_short means it takes part in the batched decode,
// is_long means it runs alone afterwards, and invalid means its result was already set.
struct Utterance {
    bool invalid = false, is_long = false, is_short = false, committed = false;
    std::vector<float> mel;
    std::vector<float> enc;
    int n_audio_ctx = 0;
    int32_t lang_token = -1;
    std::string lang_code;
    std::vector<int32_t> input;
    std::vector<int32_t> generated, text;
    double logprob_sum = 0.0;
    int32_t n_sampled = 0;
    bool ended_with_eot = false, done = false;
    int32_t last = 0;
    float no_speech = 0.0f;
    std::mt19937 gen;
    transcribe_session::ResultSet result;
    bool has_result = false;
};

class BatchDecoder {
public:
    BatchDecoder(RunContext& rc, std::vector<Utterance>& u, int T_enc_max, int L, int kv_window, int prompt_len)
        : rc_(rc), s_(rc.s), m_(rc.m), u_(u), n_(int(u.size())), T_(T_enc_max), L_(L), kv_window_(kv_window),
          prompt_len_(prompt_len) {}

    // Builds the cross mask with one row per utterance: a batched one opens its first n_audio_ctx
    // encoder positions, capped at T_, and any other opens position 0 only, so no row is masked
    // entirely. The first tier is 64 halved until it fits the window, so a window of 40 gives 32.
    transcribe_status prepare() {
        cross_mask_.assign(size_t(n_) * size_t(T_), k_f16_neg_inf);
        for (int b = 0; b < n_; ++b) {
            const int valid = u_[size_t(b)].is_short ? std::min(T_, u_[size_t(b)].n_audio_ctx) : 1;
            for (int t = 0; t < valid; ++t) cross_mask_[size_t(b) * size_t(T_) + size_t(t)] = k_f16_zero;
        }
        tier_ = 64;
        while (tier_ > kv_window_) tier_ /= 2;
        return build_tier();
    }

    // One temperature for every utterance not yet committed; false in `any_left` when all are.
    transcribe_status decode(float T, bool first_temperature) {
        // Each attempt restarts every utterance; rows not in the batch start done so they are only
        // fed eot.
        self_mask_.assign(size_t(n_) * size_t(tier_), k_f16_neg_inf);
        for (auto& x : u_) {
            x.generated.clear();
            x.text.clear();
            x.logprob_sum = 0.0;
            x.n_sampled = 0;
            x.ended_with_eot = false;
            x.done = !x.is_short;
        }
        transcribe_status st;
        // The prompt is fed one token per step through the same step graph; all short inputs are L
        // tokens long because they differ only in the language token.
        for (int k = 0; k < L_; ++k) {
            if (s_.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
            if ((st = switch_tier(k)) != TRANSCRIBE_STATUS_OK) return st;
            for (int b = 0; b < n_; ++b)
                tokens_[size_t(b)] = u_[size_t(b)].is_short ? u_[size_t(b)].input[size_t(k)] : rc_.eot;
            if ((st = step(k)) != TRANSCRIBE_STATUS_OK) return st;
            // no_speech is read on the first temperature only, at step prompt_len_ (where the
            // decoder start token sits after the shared prompt), from the token one below
            // no_timestamps when that id lies in the vocabulary.
            const int32_t ns = m_.hparams.no_timestamps_token_id - 1;
            if (first_temperature && k == prompt_len_ && ns >= 0 && ns < rc_.cls.n_vocab)
                for (int b = 0; b < n_; ++b)
                    if (u_[size_t(b)].is_short) u_[size_t(b)].no_speech = no_speech_probability(row(b), rc_.cls.n_vocab, ns);
        }
        // The first sample uses the logits of the last prompt step, with the begin-suppress list
        // applied.
        for (int b = 0; b < n_; ++b)
            if (!u_[size_t(b)].done) choose(b, T, true);
        // Generation stops when every utterance is done, the key window is full or 255 steps have
        // run; a row that ended keeps receiving eot.
        for (int k = L_, steps = 0; steps < k_max_samples - 1; ++k, ++steps) {
            if (s_.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
            bool all_done = true;
            for (const auto& x : u_) all_done = all_done && x.done;
            if (all_done || k >= kv_window_) break;
            if ((st = switch_tier(k)) != TRANSCRIBE_STATUS_OK) return st;
            for (int b = 0; b < n_; ++b) tokens_[size_t(b)] = u_[size_t(b)].done ? rc_.eot : u_[size_t(b)].last;
            if ((st = step(k)) != TRANSCRIBE_STATUS_OK) return st;
            for (int b = 0; b < n_; ++b)
                if (!u_[size_t(b)].done) choose(b, T, false);
        }
        return TRANSCRIBE_STATUS_OK;
    }

private:
    // Logits are stored row-major, one row of n_vocab per utterance.
    const float* row(int b) const { return logits_.data() + size_t(b) * size_t(rc_.cls.n_vocab); }

    // Works on a copy of the row so suppression and timestamp rules never touch the shared logits.
    // T of 0 or below picks the argmax, otherwise sampling draws from this utterance's own
    // generator; the log-probability is measured at temperature 1.0 in both cases.
    void choose(int b, float T, bool first) {
        Utterance& x = u_[size_t(b)];
        const int32_t V = rc_.cls.n_vocab;
        std::vector<float> l(row(b), row(b) + V);
        suppress_ids(l.data(), V, m_.hparams.suppress_tokens);
        if (first) suppress_ids(l.data(), V, m_.hparams.begin_suppress_tokens);
        apply_whisper_timestamp_rules(l.data(), x.generated, rc_.want_ts, m_.hparams.no_timestamps_token_id,
                                      rc_.cls.timestamp_begin, V, rc_.eot, rc_.max_initial);
        float lp = 0.0f;
        int32_t token;
        if (T <= 0.0f) {
            token = sample_argmax_and_logprob(l.data(), V, lp);
        } else {
            token = sample_from_logits(l.data(), V, x.gen, s_.sample_probs, T);
            lp = logprob_of_token_hf(l.data(), V, token, 1.0f); // as in the single run
        }
        x.logprob_sum += lp;
        x.n_sampled += 1;
        x.last = token;
        // eot ends the attempt but is not stored in generated, and text keeps only tokens the
        // classes call text.
        if (token == rc_.eot) {
            x.done = true;
            x.ended_with_eot = true;
            return;
        }
        x.generated.push_back(token);
        if (rc_.cls.is_text(token)) x.text.push_back(token);
    }

    // Each tier is a separate graph whose self-attention spans tier_ keys, so the cross mask is
    // uploaded again and the token and logit buffers are resized for the new graph.
    transcribe_status build_tier() {
        if (!ensure_compute_ctx(s_, 32 * k_mib)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        graph_ = build_step_graph_batched(s_.compute_ctx, m_.weights, m_.hparams, s_.kv, tier_, T_, n_, s_.flash_dec);
        if (graph_.logits == nullptr || graph_.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!sched_alloc(s_, graph_.graph, "whisper step(batched)", __LINE__)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(graph_.cross_mask, cross_mask_.data(), 0, cross_mask_.size() * sizeof(ggml_fp16_t));
        tokens_.assign(size_t(n_), 0);
        logits_.assign(size_t(n_) * size_t(rc_.cls.n_vocab), 0.0f);
        ++tiers_built;
        return TRANSCRIBE_STATUS_OK;
    }

    // Grows the tier by doubling past k and caps it at the window: tier 64 at k = 64 becomes 128,
    // or 100 when the window is 100. Positions 0..k-1 are reopened in the wider mask and position
    // k is opened by step.
    transcribe_status switch_tier(int k) {
        if (k < tier_) return TRANSCRIBE_STATUS_OK;
        while (tier_ <= k) tier_ *= 2;
        if (tier_ > kv_window_) tier_ = kv_window_;
        self_mask_.assign(size_t(n_) * size_t(tier_), k_f16_neg_inf);
        for (int b = 0; b < n_; ++b)
            for (int p = 0; p < k; ++p) self_mask_[size_t(b) * size_t(tier_) + size_t(p)] = k_f16_zero;
        return build_tier();
    }

    // Every row writes position k into cache slot k, which is why the batch moves in lock step.
    // Opening slot k in the mask before upload lets the new token attend to itself.
    transcribe_status step(int k) {
        std::vector<int32_t> pos(size_t(n_), k);
        std::vector<int64_t> idx(size_t(n_), k);
        for (int b = 0; b < n_; ++b) self_mask_[size_t(b) * size_t(tier_) + size_t(k)] = k_f16_zero;
        ggml_backend_tensor_set(graph_.token_ids, tokens_.data(), 0, tokens_.size() * sizeof(int32_t));
        ggml_backend_tensor_set(graph_.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(graph_.kv_idx, idx.data(), 0, idx.size() * sizeof(int64_t));
        ggml_backend_tensor_set(graph_.self_mask, self_mask_.data(), 0, self_mask_.size() * sizeof(ggml_fp16_t));
        if (compute_sched_graph(s_.sched, graph_.graph) != GGML_STATUS_SUCCESS)
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        ggml_backend_tensor_get(graph_.logits, logits_.data(), 0, logits_.size() * sizeof(float));
        return TRANSCRIBE_STATUS_OK;
    }

    RunContext& rc_;
    WhisperSession& s_;
    const WhisperModel& m_;
    std::vector<Utterance>& u_;
    int n_, T_, L_, kv_window_, prompt_len_;
    int tier_ = 64;
    StepGraph graph_;
    std::vector<ggml_fp16_t> cross_mask_, self_mask_;
    std::vector<int32_t> tokens_;
    std::vector<float> logits_;

public:
    int tiers_built = 0;
};

// Log-mel of one short utterance padded to a window, frame-major; false when unusable.
bool short_mel(const WhisperModel& m, const float* samples, int count, std::vector<float>& frames) {
    std::vector<float> padded(size_t(m.hparams.n_samples()), 0.0f);
    std::memcpy(padded.data(), samples, size_t(count) * sizeof(float));
    std::vector<float> mel;
    int rows = 0, cols = 0;
    if (m.mel->compute(padded.data(), padded.size(), mel, rows, cols, 1, 0) != 0) return false;
    if (rows != m.hparams.enc_num_mel_bins || cols < 1) return false;
    mel_to_frames(mel, rows, cols, frames);
    return cols == m.hparams.nb_max_frames();
}

// Commits an utterance from its attempt; false when the decode stopped inside the window.
bool commit(RunContext& rc, Utterance& x, bool silence) {
    if (silence) {
        x.generated.clear();
        x.text.clear();
    }
    const int F = rc.m.hparams.nb_max_frames();
    WhisperSegmentResult seg =
        whisper_retrieve_segment(x.generated, rc.m.tok, 0, F, rc.want_ts, rc.cls.timestamp_begin, rc.cls.n_vocab);
    if (seg.advance > 0 && seg.advance < F) {
        x.is_long = true;
        x.is_short = false;
        x.done = true;
        return false;
    }
    transcribe_session::ResultSet& r = x.result;
    r.text = decode_trimmed(rc.m.tok, x.text);
    if (rc.want_ts) {
        r.segments = std::move(seg.segments);
        r.result_timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    } else {
        transcribe_session::SegmentEntry e;
        e.text = r.text;
        r.segments.push_back(e);
        r.result_timestamps = 0;
    }
    r.raw_text = whisper_decode_raw(rc.m.tok, x.generated, rc.cls.timestamp_begin);
    r.detected_language = x.lang_code;
    r.has_result = true;
    r.status = TRANSCRIBE_STATUS_OK;
    x.committed = true;
    x.has_result = true;
    return true;
}

// One short utterance's encoder output, and its language where none is asked for.
transcribe_status encode_short(WhisperSession& s, const WhisperModel& m, const RunContext& rc,
                               const transcribe_run_params* params, Utterance& x) {
    int n_audio_ctx = 0;
    transcribe_status st = run_whisper_encoder_on_window(s, m, x.mel.data(), m.hparams.enc_num_mel_bins,
                                                         m.hparams.nb_max_frames(), false, n_audio_ctx);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (n_audio_ctx < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    x.n_audio_ctx = n_audio_ctx;
    x.enc.resize(size_t(ggml_nelements(s.enc_out.tensor)));
    ggml_backend_tensor_get(s.enc_out.tensor, x.enc.data(), 0, ggml_nbytes(s.enc_out.tensor));
    x.lang_token = rc.lang_token;
    if (m.multilingual() && (params == nullptr || params->language == nullptr || params->language[0] == '\0') &&
        !m.lang_token_ids.empty())
        return detect_language(s, m, x.enc, n_audio_ctx, x.lang_token, x.lang_code);
    return TRANSCRIBE_STATUS_OK;
}

// On failure the result carries just the status, so one bad utterance does not stop the others.
transcribe_status run_alone(WhisperSession& s, const float* samples, int count, const transcribe_run_params* params,
                            transcribe_session::ResultSet& out) {
    const transcribe_status st = run_batch_member(
        &s, samples, count, [&](const float* x, int c) { return whisper_run(&s, x, c, params); });
    if (st == TRANSCRIBE_STATUS_OK) {
        out = s.capture_result(TRANSCRIBE_STATUS_OK);
    } else {
        out = transcribe_session::ResultSet{};
        out.status = st;
    }
    return st;
}

} // namespace

// Stages: classify, compute mels in parallel, encode serially, fill the batched cross K/V, decode
// across the temperatures, then run leftover utterances alone; results are pushed in input order.
transcribe_status whisper_run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                    const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* s = dynamic_cast<WhisperSession*>(session);
    const auto* m = s ? dynamic_cast<const WhisperModel*>(s->model) : nullptr;
    if (m == nullptr || m->plan.primary == nullptr || !m->mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_status st = transcribe_ext_check(params ? params->ext : nullptr, TRANSCRIBE_EXT_KIND_WHISPER_RUN, 80);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    RunContext rc{*s, *m};
    rc.ext = read_run_ext(params);
    const int timestamps = params ? params->timestamps : TRANSCRIBE_TIMESTAMPS_NONE;
    const bool has_prefix = params && params->prefix && params->prefix[0] != '\0';
    const bool all_segments = rc.ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
    // A transcript prefix is honoured only by the single run, so such a batch runs serially.
    if (n == 1 || !batched_backend(m->plan.kind) || !s->flash_dec || debug::init() ||
        timestamps == TRANSCRIBE_TIMESTAMPS_WORD || (all_segments && !rc.ext.condition_on_prev_tokens) || has_prefix ||
        check_ext_numbers(rc.ext) != TRANSCRIBE_STATUS_OK)
        return whisper_run_batch_serial(session, samples, counts, n, params);
    // AUTO timestamps decode like SEGMENT in the batch.
    rc.want_ts = timestamps == TRANSCRIBE_TIMESTAMPS_AUTO || timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT;
    std::vector<int32_t> shared_prompt;
    // A language or prompt failure falls back to the serial run, where each utterance reports what
    // its single run reports.
    if (resolve_task_and_language(rc, params, false) != TRANSCRIBE_STATUS_OK ||
        batch_shared_prompt(*m, params, rc.ext, shared_prompt) != TRANSCRIBE_STATUS_OK)
        return whisper_run_batch_serial(session, samples, counts, n, params);
    rc.eot = m->eot();
    rc.cls = run_token_classes(*m);
    rc.n_text_ctx = m->hparams.dec_max_target_positions;
    rc.max_initial = max_initial_timestamp_index(rc.ext.max_initial_timestamp);
    rc.temperatures = temperature_schedule(rc.ext.temperature, rc.ext.temperature_increment);

    std::vector<Utterance> u(static_cast<size_t>(n));
    const uint32_t base = rc.ext.seed != 0 ? rc.ext.seed : k_default_batch_seed;
    std::vector<int> short_ids;
    // Null or empty inputs get their result now; anything longer than one window is left to the
    // single run.
    for (int i = 0; i < n; ++i) {
        Utterance& x = u[size_t(i)];
        x.gen.seed(base + uint32_t(i));
        if (samples[i] == nullptr || counts[i] < 1) {
            x.invalid = true;
            x.result.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            x.has_result = true;
        } else if (counts[i] > m->hparams.n_samples()) {
            x.is_long = true;
        } else {
            x.is_short = true;
            short_ids.push_back(i);
        }
    }
    const int64_t t_mel = ggml_time_us();
    parallel_for_all(int(short_ids.size()), default_n_threads(s->n_threads), [&](int j) {
        Utterance& x = u[size_t(short_ids[size_t(j)])];
        // One whose features failed, even for memory, runs by itself and answers what its single
        // run answers.
        x.is_short = member_stage(k_label, [&] {
                         return short_mel(*m, samples[short_ids[size_t(j)]], counts[short_ids[size_t(j)]], x.mel)
                                    ? TRANSCRIBE_STATUS_OK
                                    : TRANSCRIBE_STATUS_INVALID_ARGUMENT;
                     }) == TRANSCRIBE_STATUS_OK;
        return true;
    });
    const int64_t frontend_us = ggml_time_us() - t_mel;
    // Catches every utterance whose mel failed above.
    for (auto& x : u)
        if (!x.invalid && !x.is_short) x.is_long = true;

    int64_t encoder_us = 0;
    int T_enc_max = 0;
    // Encoding is serial because every encode writes the session's one encoder output.
    for (auto& x : u) {
        if (!x.is_short) continue;
        if (s->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        const int64_t t0 = ggml_time_us();
        // An encoder or a language detection that failed, even for memory, is this utterance's alone:
        // it runs by itself and answers what its single run answers.
        const bool encoded = member_stage(k_label, [&] {
                                 return encode_short(*s, *m, rc, params, x);
                             }) == TRANSCRIBE_STATUS_OK;
        encoder_us += ggml_time_us() - t0;
        if (!encoded || (m->multilingual() && x.lang_token < 0)) {
            x.is_short = false;
            x.is_long = true;
            continue;
        }
        // Input layout: shared prompt, decoder start, then language and task on multilingual
        // models, then no-timestamps when timestamps are off; an empty shared prompt on a
        // multilingual model without timestamps gives 4 tokens.
        x.input = shared_prompt;
        x.input.push_back(m->hparams.decoder_start_token_id);
        if (m->multilingual()) {
            x.input.push_back(x.lang_token);
            x.input.push_back(rc.task_token);
        }
        if (!rc.want_ts) x.input.push_back(m->hparams.no_timestamps_token_id);
        // The prompt must leave room in the text context and every id must lie in the vocabulary,
        // or the utterance runs alone.
        bool in_vocab = int64_t(x.input.size()) < rc.n_text_ctx;
        for (int32_t id : x.input) in_vocab = in_vocab && id >= 0 && id < rc.cls.n_vocab;
        if (!in_vocab) {
            x.is_short = false;
            x.is_long = true;
            continue;
        }
        T_enc_max = std::max(T_enc_max, x.n_audio_ctx);
    }
    int n_batched = 0;
    for (const auto& x : u) n_batched += x.is_short ? 1 : 0;
    // With nothing to batch, every utterance without a result runs alone.
    if (n_batched == 0 || T_enc_max < 1) {
        for (int i = 0; i < n; ++i)
            if (!u[size_t(i)].has_result) {
                run_alone(*s, samples[i], counts[i], params, u[size_t(i)].result);
                u[size_t(i)].has_result = true;
            }
        for (auto& x : u) s->result_sets.push_back(std::move(x.result));
        return TRANSCRIBE_STATUS_OK;
    }

    int L = 0;
    for (const auto& x : u)
        if (x.is_short) {
            L = int(x.input.size());
            break;
        }
    const int kv_window = step_key_window(L, rc.n_text_ctx);
    WhisperKvCache& kv = s->kv;
    const ggml_type kv_type = kv_cache_type(*m, s->kv_type);
    // A cache with the same batch, encoder length, window and type is cleared and reused; anything
    // else is reallocated.
    if (kv.ctx != nullptr && kv.n_batch == n && kv.n_cross == T_enc_max && kv.n_ctx == kv_window &&
        kv.self_k->type == kv_type) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.head = 0;
        kv.cross_ready = false;
    } else {
        kv.free();
        if (!kv_cache_init_batched(kv, m->plan.primary, kv_window, T_enc_max, m->hparams.dec_d_model,
                                   m->hparams.dec_n_layers, n, kv_type)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run_batch: kv_cache_init_batched failed");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
    }
    const int64_t t_dec = ggml_time_us();
    {
        if (!ensure_compute_ctx(*s, 16 * k_mib)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        DecoderGraph g = build_cross_kv_graph_batched(s->compute_ctx, m->weights, m->hparams, kv, T_enc_max, n);
        if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (session_sched(*s, *m) == nullptr) return sched_failure_status(*s);
        if (!sched_alloc(*s, g.graph, "whisper cross_kv(batched)", __LINE__)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        // Each utterance owns a T_enc_max by d_model plane; shorter encoder outputs are
        // zero-padded, and planes of utterances outside the batch stay zero.
        const size_t d = size_t(m->hparams.dec_d_model), plane = size_t(T_enc_max) * d;
        std::vector<float> input(size_t(n) * plane, 0.0f);
        for (int b = 0; b < n; ++b)
            if (u[size_t(b)].is_short)
                std::memcpy(input.data() + size_t(b) * plane, u[size_t(b)].enc.data(),
                            std::min(plane, u[size_t(b)].enc.size()) * sizeof(float));
        ggml_backend_tensor_set(g.encoder_out, input.data(), 0, input.size() * sizeof(float));
        if (compute_sched_graph(s->sched, g.graph) != GGML_STATUS_SUCCESS)
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        kv.cross_ready = true;
    }
    BatchDecoder dec(rc, u, T_enc_max, L, kv_window, int(shared_prompt.size()));
    if ((st = dec.prepare()) != TRANSCRIBE_STATUS_OK) return st;
    // Temperature fallback: each temperature decodes all rows, and an utterance is committed once
    // its attempt is judged good or silent; the loop ends when none is left pending.
    for (size_t ti = 0; ti < rc.temperatures.size(); ++ti) {
        bool pending = false;
        for (const auto& x : u) pending = pending || (x.is_short && !x.committed);
        if (!pending) break;
        if ((st = dec.decode(rc.temperatures[ti], ti == 0)) != TRANSCRIBE_STATUS_OK) return st;
        for (auto& x : u) {
            if (!x.is_short || x.committed) continue;
            std::vector<int32_t> judged = x.generated;
            // The compression ratio is computed with the eot that choose left out of generated.
            if (x.ended_with_eot) judged.push_back(rc.eot);
            const AttemptVerdict v =
                judge_attempt(x.logprob_sum, x.n_sampled, compute_compression_ratio_hf(judged, rc.cls.n_vocab),
                              x.no_speech, rc.ext.logprob_threshold, rc.ext.compression_ratio_threshold,
                              rc.ext.no_speech_threshold);
            if (v.silence || v.good) commit(rc, x, v.silence);
        }
    }
    // After the last temperature the remaining utterances are committed with their final attempt;
    // any that commit turns long run alone below.
    for (auto& x : u)
        if (x.is_short && !x.committed) commit(rc, x, false);
    const int64_t decode_us = ggml_time_us() - t_dec;
    // Batched time is split evenly among the batched utterances, e.g. 90 ms of decoding over 3
    // gives 30 ms each.
    const int64_t per = n_batched < 1 ? 1 : n_batched;
    for (auto& x : u)
        if (x.committed) {
            x.result.t_frontend_us = frontend_us / per;
            x.result.t_encoder_us = encoder_us / per;
            x.result.t_decoder_us = decode_us / per;
        }
    int n_serial = 0;
    // Long, reclassified and failed members run alone in input order.
    for (int i = 0; i < n; ++i) {
        Utterance& x = u[size_t(i)];
        if (x.has_result) continue;
        if (s->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        ++n_serial;
        run_alone(*s, samples[i], counts[i], params, x.result);
        x.has_result = true;
    }
    if (env::flag("TRANSCRIBE_PERF_DEBUG"))
        log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
                "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
                "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                n, n_batched, n_serial, int(rc.temperatures.size()), int(rc.want_ts), T_enc_max, kv_window,
                rc.n_text_ctx, int(shared_prompt.size()), frontend_us / 1000.0, encoder_us / 1000.0, n_batched,
                decode_us / 1000.0);
    for (auto& x : u) s->result_sets.push_back(std::move(x.result));
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::whisper
