// The encoder stage of a run: one 30-second window of mel frames into the session's encoder
// output, and language detection over the first window.
#include <cmath>
#include <limits>

#include "arch/whisper/graphs.h"
#include "arch/whisper/run_context.h"
#include "backend/scheduler.h"
#include "debug/debug_dump.h"
#include "api/env.h"
#include "debug/log.h"
#include "runtime/threads.h"
#include "runtime/graph_session.h"

namespace transcribe::whisper {
namespace {

constexpr uint64_t k_mib = 1024 * 1024;
// Node capacity passed when the session's scheduler is first created.
constexpr size_t k_sched_nodes = 16384;

// Dumps the encoder's intermediate tensors; run_whisper_encoder_on_window calls it for the first
// window only.
void dump_encoder(const EncoderGraph& g) {
    debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    debug::dump_tensor("enc.conv1.out", g.conv1_out, "encoder.conv1");
    debug::dump_tensor("enc.conv2.out", g.conv2_out, "encoder.conv2");
    debug::dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
    debug::dump_tensor("enc.embed.out", g.embed_out, "encoder.embed");
    char name[64], stage[64];
    for (size_t i = 0; i < g.block_outs.size(); ++i) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "encoder.block%zu.out", i);
        debug::dump_tensor(name, g.block_outs[i], stage);
    }
    debug::dump_tensor("enc.final", g.final_out, "encoder.final");
}

} // namespace

// The scheduler is created on the first call only, but its thread count is set again on every call
// from s.n_threads. Callers that get null return sched_failure_status(s).
ggml_backend_sched_t session_sched(WhisperSession& s, const WhisperModel& m) {
    if (ensure_session_sched(s, m.plan.backends, int(k_sched_nodes), nullptr) != TRANSCRIBE_STATUS_OK) return nullptr;
    configure_sched_n_threads(s.sched, s.n_threads);
    return s.sched;
}

// Every graph of a run (encoder, cross K/V, prompt, step, language detection) is allocated here;
// resetting first drops the assignment of the previous graph.
bool sched_alloc(WhisperSession& s, ggml_cgraph* graph, const char* tag, int line) {
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, tag, line, -1);
}

// The destructor adds the elapsed microseconds to the slot and counts one entry. Scopes also close
// on early returns, so a failed stage is timed too, and a slot's count is the number of times it
// was entered; log_perf reads perf_step_compute's count as the step total.
PerfScope::PerfScope(WhisperSession& s, PerfSlot slot) : s_(s), slot_(slot), start_(ggml_time_us()) {}
PerfScope::~PerfScope() {
    s_.perf_timers[slot_].us += ggml_time_us() - start_;
    s_.perf_timers[slot_].count += 1;
}

// The graph is sized by n_frames; the session's enc_out is reallocated only when the output width
// or frame count changes. A copy node appended to the graph writes the result into
// s.enc_out.tensor, which prepare_window_cache reads later.
transcribe_status run_whisper_encoder_on_window(WhisperSession& s, const WhisperModel& m, const float* window,
                                                int n_mels, int n_frames, bool first_window, int& n_audio_ctx) {
    EncoderGraph g;
    {
        PerfScope t(s, perf_enc_build);
        if (!ensure_compute_ctx(s, 8 * k_mib)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        g = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, n_frames, s.flash_enc, "encoder");
        if (g.input_tensor == nullptr || g.output_tensor == nullptr || g.graph == nullptr)
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        const int32_t width = int32_t(g.output_tensor->ne[0]), frames = int32_t(g.output_tensor->ne[1]);
        if (s.enc_out.tensor == nullptr || s.enc_out.n_state != width || s.enc_out.n_frames != frames) {
            if (!enc_out_init(s.enc_out, m.plan.primary, width, frames)) {
                log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: enc_out_init failed");
                return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
            }
        }
        ggml_build_forward_expand(g.graph, ggml_cpy(s.compute_ctx, g.output_tensor, s.enc_out.tensor));
    }
    if (session_sched(s, m) == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: ggml_backend_sched_new failed");
        return sched_failure_status(s);
    }
    {
        PerfScope t(s, perf_enc_alloc);
        if (!sched_alloc(s, g.graph, "whisper encoder", __LINE__)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        // window must hold n_mels times n_frames floats.
        ggml_backend_tensor_set(g.input_tensor, window, 0, size_t(n_mels) * size_t(n_frames) * sizeof(float));
    }
    {
        PerfScope t(s, perf_enc_compute);
        const ggml_status cs = compute_sched_graph(s.sched, g.graph);
        if (cs != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: encoder graph compute failed (%d)", int(cs));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
    }
    if (first_window) dump_encoder(g);
    // The output's frame count becomes the window's cross-attention length, kept on the session as
    // well.
    n_audio_ctx = int(g.output_tensor->ne[1]);
    s.last_n_audio_ctx = n_audio_ctx;
    return TRANSCRIBE_STATUS_OK;
}

// Runs the decoder once on the start token alone, against a host copy of the encoder output that
// must fill g.encoder_out, with a 1 by 1 zero causal mask. The candidates are m.lang_token_ids
// inside the vocabulary, and the highest raw logit wins, the earlier one on ties. The code comes
// from lang_codes at the same index, or is empty when that list is shorter. When no candidate is
// in range, lang_token and code are left as they were.
transcribe_status detect_language(WhisperSession& s, const WhisperModel& m, const std::vector<float>& enc_host,
                                  int n_audio_ctx, int32_t& lang_token, std::string& code) {
    const int32_t start = m.hparams.decoder_start_token_id;
    transcribe_status st = check_decoder_ids(&start, 1, m.hparams.dec_vocab_size);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!ensure_compute_ctx(s, 16 * k_mib)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    DecoderGraph g = build_decoder_prefill_graph(s.compute_ctx, m.weights, m.hparams, 1, n_audio_ctx, s.flash_dec);
    if (g.graph == nullptr || g.output_tensor == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (session_sched(s, m) == nullptr) return sched_failure_status(s);
    if (!sched_alloc(s, g.graph, "whisper langid", __LINE__)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.token_ids, &start, 0, sizeof start);
    ggml_backend_tensor_set(g.encoder_out, enc_host.data(), 0, ggml_nbytes(g.encoder_out));
    if (g.causal_mask) {
        const float zero = 0.0f;
        ggml_backend_tensor_set(g.causal_mask, &zero, 0, sizeof zero);
    }
    if (compute_sched_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS)
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    const int32_t n_vocab = m.hparams.dec_vocab_size;
    std::vector<float> logits(static_cast<size_t>(n_vocab));
    ggml_backend_tensor_get(g.output_tensor, logits.data(), 0, logits.size() * sizeof(float));
    float best = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < m.lang_token_ids.size(); ++i) {
        const int32_t id = m.lang_token_ids[i];
        if (id < 0 || id >= n_vocab) continue;
        if (logits[size_t(id)] > best) {
            best = logits[size_t(id)];
            lang_token = id;
            code = i < m.lang_codes.size() ? m.lang_codes[i] : std::string();
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// Slots are read by number: 0 to 3 encoder, 4 to 6 cross K/V, 7 to 11 prompt, 12 to 16 step, and
// 17 to 24 the token-choice parts. avg gives microseconds per entry, 0 for an unused slot.
void log_perf(const WhisperSession& s) {
    const auto& p = s.perf_timers;
    auto ms = [&](int i) { return double(p[size_t(i)].us) / 1000.0; };
    auto avg = [&](int i) { return p[size_t(i)].count < 1 ? 0.0 : double(p[size_t(i)].us) / p[size_t(i)].count; };
    const int steps = p[perf_step_compute].count;
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d",
            s.n_chunks, p[perf_enc_compute].count, p[perf_cross_compute].count, p[perf_prompt_compute].count, steps);
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
            ms(0) + ms(1) + ms(2) + ms(3), ms(0), ms(1), ms(2), ms(3));
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
            ms(4) + ms(5) + ms(6), ms(4), ms(5), ms(6));
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
            "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
            ms(7) + ms(8) + ms(9) + ms(10) + ms(11), ms(7), ms(8), ms(9), ms(10), ms(11));
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
            "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
            ms(12) + ms(13) + ms(14) + ms(15) + ms(16), ms(12), ms(13), ms(14), ms(15), ms(16));
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
            "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f", avg(12),
            avg(13), avg(14), avg(15), avg(16));
    const auto mode = env::str("TRANSCRIBE_PERF_DEBUG");
    // The token-choice breakdown is logged only when TRANSCRIBE_PERF_DEBUG contains "cpu" or
    // "all".
    if (!mode || (mode->find("cpu") == std::string::npos && mode->find("all") == std::string::npos)) return;
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
            "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)", ms(17), ms(18),
            ms(19), ms(20));
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
            "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)", ms(21), ms(22),
            ms(23), ms(24));
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
            avg(21), avg(22), avg(23), avg(24));
}

} // namespace transcribe::whisper
