// One utterance: stacked mel, encoder, projector, prompt, prefill and greedy decoding.
#include <algorithm>
#include <cmath>
#include <string>

#include "arch/granite/granite_model.h"
#include "arch/granite/mel_input.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/audio_limit.h"
#include "runtime/batch.h"
#include "runtime/graph_session.h"
#include "runtime/repetition_guard.h"

namespace transcribe::granite {
namespace {

// One mebibyte, used to size the per-graph compute contexts below.
constexpr size_t k_mib = 1u << 20;
// Node capacity handed to the backend scheduler when the session creates it.
constexpr int k_sched_nodes = 32768;
// Attention mask values are added to the scores, so 0 leaves a key visible and negative infinity
// removes it after softmax.
const ggml_fp16_t k_open = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t k_closed = ggml_fp32_to_fp16(-INFINITY);

// Writes nothing unless debug dumping is enabled; each tensor is written under its recorded name
// with the given stage label.
void dump_all(const std::vector<std::pair<std::string, ggml_tensor*>>& dumps, const char* stage) {
    if (!debug::enabled()) return;
    for (const auto& [name, t] : dumps) debug::dump_tensor(name.c_str(), t, stage);
}

// Copies the whole vector into the tensor from byte offset 0, so the tensor must hold at least
// v.size() elements of type T.
template <typename T> void upload(ggml_tensor* t, const std::vector<T>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

// The tag is always passed as the first format argument, ahead of any extra arguments; the status
// comes back unchanged so callers can log and return in one expression.
template <typename... A> transcribe_status fail_tagged(transcribe_status st, const char* fmt, const char* tag, A... args) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, fmt, tag, args...);
    return st;
}

} // namespace

// Runs the encoder over the stacked mel frames already in s.mel and copies its output to the host.
// It uses a fresh 32 MiB compute context and creates the session scheduler on first use. Later
// graphs in this file only allocate on that scheduler, so this must run first.
transcribe_status encode_utterance(GraniteSession& s, const GraniteModel& m, int frames, const char* tag,
                                   std::vector<float>& enc_out) {
    const GraniteHParams& hp = m.hparams;
    if (!reset_compute_ctx(s, 32 * k_mib))
        return fail_tagged(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                           "%s: compute context allocation failed \xE2\x80\x94 out of memory.", tag);
    EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, frames);
    // A graph that cannot be built from the bound weights is reported as a load error rather than
    // a compute failure.
    if (!g.graph || !g.output) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The scheduler is created once per session and reused by the projector, prefill and step
    // graphs.
    if (s.sched == nullptr) {
        const std::string msg = std::string(tag) + ": ggml_backend_sched_new failed";
        const transcribe_status st = ensure_session_sched(s, m.plan.backends, k_sched_nodes, msg.c_str());
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    if (!alloc_session_graph(s, g.graph, k_family))
        return fail_tagged(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                           "%s: encoder graph allocation failed \xE2\x80\x94 out of memory.", tag);
    // Inputs are written only after allocation, because the graph tensors have no backend memory
    // before it.
    granite_conformer::set_encoder_inputs(g, hp.enc_context_size, hp.enc_max_pos_emb, s.mel);
    const int64_t t0 = ggml_time_us();
    if (!compute_session_graph(s, g.graph))
        return fail_tagged(TRANSCRIBE_STATUS_BACKEND_ERROR, "%s: encoder graph compute failed (%d)", tag, 1);
    // Assigned here; the projector adds its own time, so t_encoder_us covers both stages.
    s.t_encoder_us = ggml_time_us() - t0;
    dump_all(g.dumps, "encoder");
    // The host buffer is sized in floats but filled with ggml_nbytes, which match only while the
    // encoder output is F32.
    enc_out.resize(size_t(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, enc_out.data(), 0, ggml_nbytes(g.output));
    return TRANSCRIBE_STATUS_OK;
}

// Turns the encoder output into audio embeddings for the decoder. It stores them in
// s.audio_features and their count in s.n_audio_tokens, both of which prefill reads. It relies on
// the scheduler created by encode_utterance.
transcribe_status project_utterance(GraniteSession& s, const GraniteModel& m, const std::vector<float>& enc_out,
                                    int frames, const char* tag) {
    if (!reset_compute_ctx(s, 16 * k_mib))
        return fail_tagged(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                           "%s: projector compute context allocation failed \xE2\x80\x94 out of memory.", tag);
    ProjectorGraph g = build_projector_graph(s.compute_ctx, m.weights, m.hparams, frames);
    if (!g.graph || !g.output) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_session_graph(s, g.graph, k_family))
        return fail_tagged(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                           "%s: projector graph allocation failed \xE2\x80\x94 out of memory.", tag);
    upload(g.enc_in, enc_out);
    // The padding input is optional; when the graph has one, it is filled with zeros.
    if (g.pad) upload(g.pad, std::vector<float>(size_t(ggml_nelements(g.pad)), 0.0f));
    const int64_t t0 = ggml_time_us();
    if (!compute_session_graph(s, g.graph))
        return fail_tagged(TRANSCRIBE_STATUS_BACKEND_ERROR, "%s: projector graph compute failed (%d)", tag, 1);
    s.t_encoder_us += ggml_time_us() - t0;
    debug::dump_tensor("proj.qformer.out", g.qformer_out, "projector");
    debug::dump_tensor("proj.out", g.output, "projector");
    // The number of audio positions the prompt must reserve; run() inserts this many placeholder
    // ids.
    s.n_audio_tokens = g.n_tokens;
    s.audio_features.resize(size_t(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.audio_features.data(), 0, ggml_nbytes(g.output));
    return TRANSCRIBE_STATUS_OK;
}

namespace {

// Drives the decoder for one utterance over the session's KV cache. The call order is
// prepare_cache, then prefill, then decode: prefill fills rows 0..T-1, and decode appends one row
// per step from T.
class Run {
public:
    Run(GraniteSession& s, const GraniteModel& m) : s_(s), m_(m), hp_(m.hparams) {}

    // Sizes the cache as min(context, T + budget), rounded up to a multiple of 256. For example,
    // T=300, budget=500, context=4096 gives 800, which becomes 1024. An existing cache is kept
    // when it is already large enough, so a session only grows its cache. The last argument
    // selects F32 storage (0) or the other type (1).
    transcribe_status prepare_cache(int T, int budget, int context) {
        int n = std::min(context, T + budget);
        n = (n + 255) / 256 * 256;
        if (!s_.kv.k || s_.kv.n_ctx < n) {
            s_.kv.free();
            if (!causal_lm::kv_init(s_.kv, m_.plan.primary, n, hp_.dec_head_dim, hp_.dec_n_kv_heads, hp_.dec_n_layers,
                                    s_.kv_type == TRANSCRIBE_KV_F32 ? 0 : 1)) {
                log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                        "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                        "\xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                        n, hp_.dec_n_kv_heads, hp_.dec_head_dim, hp_.dec_n_layers);
                return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
            }
        }
        // Even with a reused or freshly sized cache, the whole prompt must fit before prefill
        // writes its rows.
        if (s_.kv.n_ctx < T) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", T, s_.kv.n_ctx);
            return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
        }
        return TRANSCRIBE_STATUS_OK;
    }

    // Runs the whole prompt in one pass: prefix ids, A audio embeddings, then suffix ids.
    // Positions run from 0 to T-1, and the mask is causal. For T=3 the rows are [0,-inf,-inf],
    // [0,0,-inf] and [0,0,0]. It returns the greedy first output token in first and marks T cache
    // rows used.
    transcribe_status prefill(const std::vector<int32_t>& ids, int prefix, int suffix, int& first) {
        const int T = int(ids.size()), A = s_.n_audio_tokens;
        if (!reset_compute_ctx(s_, 64 * k_mib))
            return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                             "granite run: decoder compute context allocation failed \xE2\x80\x94 out of memory.");
        PrefillGraph g = build_prefill_graph(s_.compute_ctx, m_.weights, hp_, s_.kv, T, A, prefix, suffix, s_.flash_dec);
        if (!g.graph || !g.logits) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!alloc_session_graph(s_, g.graph, k_family))
            return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                             "granite run: decoder prefill graph allocation failed \xE2\x80\x94 out of memory.");
        upload(g.ids, ids);
        upload(g.audio, s_.audio_features);
        std::vector<int32_t> pos(static_cast<size_t>(T));
        for (int i = 0; i < T; ++i) pos[size_t(i)] = i;
        upload(g.positions, pos);
        // Row-major T x T mask: query q may attend to keys 0..q.
        std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
        for (int q = 0; q < T; ++q)
            for (int k = 0; k < T; ++k) mask[size_t(q) * T + size_t(k)] = k <= q ? k_open : k_closed;
        upload(g.mask, mask);
        const int64_t t0 = ggml_time_us();
        if (!compute_session_graph(s_, g.graph)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite run: decoder prefill compute failed (%d)", 1);
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        // Assigned here; decode adds its step time to the same counter.
        s_.t_decoder_us = ggml_time_us() - t0;
        s_.kv.n_used = T;
        dump_all(g.dumps, "decoder");
        std::vector<float> logits(size_t(ggml_nelements(g.logits)));
        ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
        // Greedy pick over the logits tensor; max_element returns the first of equal maxima, so
        // ties go to the lower id.
        first = int(std::max_element(logits.begin(), logits.end()) - logits.begin());
        return TRANSCRIBE_STATUS_OK;
    }

    // Greedy steps from position T; the stop token is never kept.
    transcribe_status decode(int T, int budget, int first, std::vector<int>& out) {
        if (!reset_compute_ctx(s_, 32 * k_mib))
            return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                             "granite run: decoder compute context allocation failed \xE2\x80\x94 out of memory.");
        // The step graph is built once over all N cache rows and reused for every token; only its
        // inputs change between steps.
        const int N = s_.kv.n_ctx;
        StepGraph g = build_step_graph(s_.compute_ctx, m_.weights, hp_, s_.kv, N, s_.flash_dec);
        if (!g.graph || !g.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!alloc_session_graph(s_, g.graph, k_family))
            return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                             "granite run: decode step graph allocation failed \xE2\x80\x94 out of memory.");
        // limit caps both the kept tokens and the cache rows still free. For example, N=1024,
        // T=300, budget=500 gives 500.
        const int eos = hp_.eos_id, limit = std::min(N - T, budget);
        int t = first, p = T;
        bool stopped_on_repeat = false;
        // Starts fully closed; keys are opened as positions are filled, and since p only grows
        // they never close again.
        std::vector<ggml_fp16_t> mask(size_t(N), k_closed);
        const int64_t t0 = ggml_time_us();
        // When there is no room, or prefill already chose the stop token, no step runs and out
        // stays empty.
        if (limit >= 1 && t != eos) {
            while (true) {
                if (s_.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
                // Each kept token is then fed at position p to produce the next one, so the first
                // step consumes prefill's choice at position T.
                out.push_back(t);
                // On a repetition stop the session is flagged both truncated and
                // repetition-stopped, and the budget warning below is skipped.
                if (stop_on_repetition(out, "granite run", TRANSCRIBE_LOG_LEVEL_WARN)) {
                    s_.truncated = s_.repetition_stopped = stopped_on_repeat = true;
                    break;
                }
                const int32_t id = t, pos = p;
                const int64_t row = p;
                // Opens keys 0..p, so the fed token sees the prompt, earlier outputs and itself.
                for (int k = 0; k <= p; ++k) mask[size_t(k)] = k_open;
                ggml_backend_tensor_set(g.id, &id, 0, sizeof(id));
                ggml_backend_tensor_set(g.position, &pos, 0, sizeof(pos));
                // The cache row this step writes is the token's own position.
                ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
                upload(g.mask, mask);
                if (!compute_session_graph(s_, g.graph)) {
                    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite run: step compute failed (%d)", 1);
                    return TRANSCRIBE_STATUS_BACKEND_ERROR;
                }
                // Counts the row just written, so the cache holds p + 1 valid rows.
                s_.kv.n_used = p + 1;
                int32_t next = 0;
                ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(next));
                t = next;
                // The stop token is never pushed. When the limit is reached, the last computed
                // next token is dropped.
                if (int(out.size()) >= limit || t == eos) break;
                ++p;
            }
        }
        s_.t_decoder_us += ggml_time_us() - t0;
        // Reaching here without the stop token and without a repetition stop means the budget or
        // cache ran out.
        if (!stopped_on_repeat && t != eos) {
            s_.truncated = true;
            log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                    "granite run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
                    "end-of-stream; the transcript may be incomplete.",
                    int(out.size()));
            trim_repetition_at_budget_stop(out, "granite run", TRANSCRIBE_LOG_LEVEL_WARN);
        }
        return TRANSCRIBE_STATUS_OK;
    }

private:
    GraniteSession& s_;
    const GraniteModel& m_;
    const GraniteHParams& hp_;
};

} // namespace

// Transcribes one utterance end to end. The path is stacked mel, encoder, projector, prompt
// assembly, cache sizing, prefill, greedy decode, detokenization and result parsing into the
// session. The casts assume the session and its model belong to this family.
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params) {
    // An empty buffer, or a null samples or session pointer, is rejected before any work.
    if (samples == nullptr || n_samples < 1 || session == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<GraniteSession&>(*session);
    const auto& m = static_cast<const GraniteModel&>(*s.model);
    const GraniteHParams& hp = m.hparams;
    debug::init();
    if (!m.frontend) return fail_with(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "granite run: model has no MelFrontend");
    if (exceeds_max_audio(m, n_samples, "granite run:")) return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    const int64_t start = ggml_time_us();
    int frames = 0;
    transcribe_status st = granite_conformer::stacked_mel_for_run(*m.frontend, samples, n_samples, s.n_threads,
                                                                  k_family, hp.enc_input_dim, s.mel, frames);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    s.t_frontend_us = ggml_time_us() - start;
    Run r(s, m);
    std::vector<float> enc_out;
    if ((st = encode_utterance(s, m, frames, "granite run", enc_out)) != TRANSCRIBE_STATUS_OK) return st;
    if ((st = project_utterance(s, m, enc_out, frames, "granite run")) != TRANSCRIBE_STATUS_OK) return st;

    const int A = s.n_audio_tokens;
    // The session's n_ctx is used only when it is positive and below dec_max_positions; otherwise
    // the decoder's full position range is the context.
    const int context = s.n_ctx > 0 && s.n_ctx < hp.dec_max_positions ? s.n_ctx : hp.dec_max_positions;
    std::vector<int32_t> prefix, suffix;
    if ((st = build_granite_affixes(m, params, context - A - 320, prefix, suffix, nullptr)) != TRANSCRIBE_STATUS_OK)
        return st;
    // The prompt is prefix ids, then A zero ids, then suffix ids; prefill is given the prefix and
    // suffix sizes, which locate the audio slots. For example, prefix 5, A=100 and suffix 3 give
    // T=108, with audio at positions 5..104.
    std::vector<int32_t> ids(prefix);
    ids.resize(prefix.size() + size_t(A), 0);
    ids.insert(ids.end(), suffix.begin(), suffix.end());
    const int T = int(ids.size());
    // At least 256 positions must remain after the prompt for generated tokens.
    if (context < T + 256) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "granite run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output within "
                "the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms), split "
                "it into segments, or shorten the transcript prefix.",
                A, T - A, context, T + 256);
        return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    }
    // The budget is the predicted token count, raised to at least 256 and capped at the free
    // context. The check above guarantees that cap is at least 256. For example, a prediction of
    // 120 with 2000 free gives 256.
    const int budget = std::min(std::max(256, granite_predicted_tokens(m, params, A)), context - T);
    if ((st = r.prepare_cache(T, budget, context)) != TRANSCRIBE_STATUS_OK) return st;
    int first = 0;
    if ((st = r.prefill(ids, int(prefix.size()), int(suffix.size()), first)) != TRANSCRIBE_STATUS_OK) return st;
    std::vector<int> out;
    if ((st = r.decode(T, budget, first, out)) != TRANSCRIBE_STATUS_OK) return st;

    std::vector<int32_t> out32(out.begin(), out.end());
    std::string text = m.tok.decode(out32.data(), int(out32.size()));
    // Integer milliseconds: 16000 samples at 16000 Hz give 1000.
    const int64_t audio_ms = int64_t(n_samples) * 1000 / hp.fe.sample_rate;
    const bool has_prefix = params && params->prefix;
    // With a prefix, leading spaces of the continuation are stripped; a text made only of spaces
    // is erased completely.
    if (has_prefix) text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size() : text.find_first_not_of(' '));
    s.has_result = true;
    ParsedResult res = finalize_granite_result(m, params, text, audio_ms);
    // raw_text first takes the stripped text; with a prefix it is replaced below by the prefix
    // plus the unstripped decode.
    s.raw_text = text;
    s.text = res.text;
    s.words = std::move(res.words);
    s.segments = std::move(res.segments);
    s.speaker_segments = std::move(res.speaker_segments);
    s.result_timestamps = res.timestamps;
    if (has_prefix) s.raw_text = std::string(params->prefix) + m.tok.decode(out32.data(), int(out32.size()));
    // A repetition stop also sets truncated, so it is checked first and takes precedence.
    if (s.repetition_stopped) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
    if (s.truncated) return TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::granite
