// Graph runners shared by the single run, the batched run and the stream: encoder (whole or in
// windows), adapter, cache sizing and the greedy decoder.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "arch/moonshine/runner.h"
#include "arch/moonshine_streaming/graphs.h"
#include "debug/debug_dump.h"
#include "api/env.h"
#include "debug/log.h"
#include "runtime/graph_session.h"
#include "runtime/repetition_guard.h"
#include "runtime/threads.h"

namespace transcribe::moonshine_streaming {
namespace {

using moonshine::backend_failed;
using moonshine::out_of_memory;

// Runs the encoder, the adapter, cache setup and the single-stream greedy decoder on the session's
// scheduler. Each stage builds a fresh graph in the session's compute context, uploads its inputs,
// computes, and copies results into host vectors. Data flows from padded PCM to encoder frames (T
// x enc_d_model), then to adapter output (T x dec_d_model). Callers project that output into the
// cross cache before calling decode_from_kv_cache. Long inputs are encoded in overlapping windows
// whose halos cover the sliding-window context, and only each window's own frames are kept.
// Encoder time accumulates in t_encoder_us; adapter and decode time accumulate in t_decoder_us.
constexpr size_t k_mib = 1024 * 1024;
// Encoder window, in frames, used when the environment gives no valid override.
constexpr int k_default_window = 1024;
// Upper bound on an override; larger values fall back to the default.
constexpr int k_max_env_window = 1048576;
constexpr const char* k_decode_label = "moonshine_streaming run";

// Writes each encoder stage's output under a fixed name. Per-block outputs are written only for
// the blocks that dump_block_index selects.
void dump_encoder(const EncoderBuild& g, int n_layers) {
    using moonshine::dump_as;
    dump_as(g.audio_in, "encoder.audio.in");
    dump_as(g.cmvn_out, "encoder.embedder.cmvn");
    dump_as(g.comp_out, "encoder.embedder.comp");
    dump_as(g.linear_out, "encoder.embedder.linear");
    dump_as(g.conv1_out, "encoder.embedder.conv1");
    dump_as(g.conv2_out, "encoder.embedder.conv2");
    for (size_t l = 0; l < g.block_outs.size(); ++l)
        if (dump_block_index(int(l), n_layers))
            dump_as(g.block_outs[l], ("encoder.block" + std::to_string(l) + ".out").c_str());
    dump_as(g.final_out, "encoder.final");
}

// Reads the encoder window override. Missing, non-numeric, out-of-range, below 1 or above
// k_max_env_window values give the default. strtol ignores trailing characters, so "512abc" reads
// as 512.
int encoder_window_from_env() {
    const auto v = env::str("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW");
    if (!v) return k_default_window;
    errno = 0;
    char* end = nullptr;
    const long w = std::strtol(v->c_str(), &end, 10);
    if (end == v->c_str() || errno != 0 || w < 1 || w > k_max_env_window) return k_default_window;
    return int(w);
}

// Greedy budget: 6.5 tokens per second of encoded audio plus 24, capped by the positions.
int token_budget(const MoonshineStreamingHParams& hp, int T) {
    const int cap = hp.max_position_embeddings;
    // Without a usable frame length, the budget falls back to the position cap.
    if (hp.frame_len < 1) return cap;
    // Each encoder frame is 4 * frame_len samples, and multiplying by 13/32000 gives 6.5 tokens
    // per 16000 samples. For example, frame_len 80 and T 100 give 32000 samples, 13 tokens, plus
    // 24 = 37.
    const int64_t g = int64_t(4) * hp.frame_len * T * 13 / 32000 + 24;
    if (g > INT32_MAX) return cap;
    // A cap of 0 or less is no limit here, so g is returned as is.
    if (cap > 0 && g >= cap) return cap;
    return int(g);
}

} // namespace

transcribe_status ensure_sched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m) {
    return moonshine::ensure_sched(s, m.plan, "moonshine_streaming: ggml_backend_sched_new failed");
}

// Copies the samples and zero-pads the tail to a whole number of frames: 1000 samples with
// frame_len 320 become 1280. A frame_len of 0 or less leaves the samples unpadded.
std::vector<float> right_pad_pcm(const float* samples, int n, int frame_len) {
    std::vector<float> out(samples, samples + n);
    if (frame_len > 0 && n % frame_len != 0) out.resize(size_t(n) + size_t(frame_len - n % frame_len), 0.0f);
    return out;
}

// Sums how many extra frames one side of each layer's sliding window reaches, with side 0 for left
// and 1 for right. A window of w adds w - 1, values below 1 add nothing, and an unpaired trailing
// entry is ignored. For example, pairs (16, 4) and (16, 4) give 30 for side 0.
int32_t window_context(const MoonshineStreamingHParams& hp, int side) {
    int32_t sum = 0;
    for (size_t l = 0; 2 * l + 1 < hp.sliding_windows.size(); ++l)
        sum += std::max(hp.sliding_windows[2 * l + size_t(side)], 1) - 1;
    return sum;
}

// Runs the whole encoder over one stretch of samples in a single graph and returns its frames
// row-major as T x enc_d_model. n must be a positive multiple of frame_len.
transcribe_status encode_window_to_host(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                        const float* samples, int n, bool dump, std::vector<float>& frames, int& T) {
    const auto& hp = m.hparams;
    if (n < 1 || hp.frame_len < 1 || n % hp.frame_len != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n,
                hp.frame_len);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const int64_t start = ggml_time_us();
    if (!moonshine::ensure_compute_ctx(s, 16 * k_mib))
        return out_of_memory("moonshine_streaming encode_window: compute context allocation failed \xE2\x80\x94 out of memory.");
    // The graph is sized for n samples and reports its own frame count in g.T.
    EncoderBuild g = build_encoder_graph(s.compute_ctx, m.weights, hp, n, s.flash_enc);
    if (!g.input || !g.output || !g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The scheduler must exist before the graph is allocated on it.
    transcribe_status st = ensure_sched(s, m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!moonshine::alloc_graph(s, g.graph, "moonshine_streaming encoder"))
        return out_of_memory("moonshine_streaming encode_window: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    ggml_backend_tensor_set(g.input, samples, 0, size_t(n) * sizeof(float));
    // Each layer gets its own T x T mask from its left/right window pair, and one host buffer is
    // reused for all of them.
    std::vector<float> mask(size_t(g.T) * size_t(g.T));
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        build_sliding_window_mask(g.T, hp.sliding_windows[size_t(2 * l)], hp.sliding_windows[size_t(2 * l + 1)],
                                  mask.data());
        ggml_backend_tensor_set(g.masks[size_t(l)], mask.data(), 0, mask.size() * sizeof(float));
    }
    // The thread count is applied to the scheduler on every call, just before compute.
    configure_sched_n_threads(s.sched, s.n_threads);
    if (!moonshine::compute_graph(s, g.graph)) return backend_failed("moonshine_streaming encode_window: encoder compute failed");
    if (dump) dump_encoder(g, hp.enc_n_layers);
    frames.resize(size_t(g.T) * size_t(hp.enc_d_model));
    ggml_backend_tensor_get(g.output, frames.data(), 0, frames.size() * sizeof(float));
    T = g.T;
    s.t_encoder_us += ggml_time_us() - start;
    return TRANSCRIBE_STATUS_OK;
}

// Encodes n samples in one pass when they fit a window plus its halos. Otherwise it encodes
// W-frame windows and stitches their outputs into one T-frame buffer.
transcribe_status encode_pcm_to_host(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                     const float* samples, int n, bool dump, std::vector<float>& frames, int& T_out) {
    const auto& hp = m.hparams;
    const int T = encoder_t_enc(hp, n);
    const int W = encoder_window_from_env();
    // The left halo adds 4 frames beyond the summed left context; the right halo is the summed
    // right context.
    const int64_t left_halo = int64_t(window_context(hp, 0)) + 4;
    const int64_t right_halo = window_context(hp, 1);
    // A T of 0 or less also takes the single pass, which then rejects bad lengths itself.
    if (!(T > 0 && left_halo + W + right_halo < T)) return encode_window_to_host(s, m, samples, n, dump, frames, T_out);

    const size_t E = size_t(hp.enc_d_model);
    // Samples per encoder frame.
    const int64_t spf = int64_t(4) * hp.frame_len;
    frames.assign(size_t(T) * E, 0.0f);
    // Windowed runs never dump, because each window pass is called with dump off.
    if (dump)
        log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
                "moonshine_streaming: windowed encode (%d frames in windows of %d), encoder dumps skipped", T, W);
    std::vector<float> part;
    // Worked case with W 1024, left halo 30, right halo 10 and T 3000. The windows cover frames
    // [0, 1034), [994, 2058) and [2018, 3000), and the last one runs to sample n. Each window
    // copies back only [t, t + W), starting at offset t - a in its output.
    for (int64_t t = 0; t < T; t += W) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        const int64_t a = std::max<int64_t>(t - left_halo, 0);
        const int64_t b = std::min<int64_t>(t + W, T) + right_halo;
        const int64_t from = spf * a;
        // The final window runs to sample n rather than to spf * b.
        const int64_t to = b < T ? spf * b : n;
        // Bounds check on the sample range before it reaches the encoder.
        if (to <= from || to > n) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        int got = 0;
        const transcribe_status st =
            encode_window_to_host(s, m, samples + from, int(to - from), false, part, got);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        // A window must yield exactly one frame per covered position; any other count returns
        // GGUF_LOAD_ERROR.
        const int64_t expected = std::min<int64_t>(b, T) - a;
        if (got != expected) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming: encoder window [%d, %d) produced %d frames, expected %d",
                    int(a), int(std::min<int64_t>(b, T)), got, int(expected));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // Halo frames are dropped; only frames [t, last) are kept.
        const int64_t last = std::min<int64_t>(t + W, T);
        std::copy(part.begin() + ptrdiff_t(size_t(t - a) * E), part.begin() + ptrdiff_t(size_t(last - a) * E),
                  frames.begin() + ptrdiff_t(size_t(t) * E));
    }
    T_out = T;
    return TRANSCRIBE_STATUS_OK;
}

// Projects T encoder frames to decoder width with positions offset..offset+T-1, so a window that
// starts later keeps its absolute positions. The whole range must lie inside the position table.
transcribe_status apply_adapter_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                       const float* frames, int T, int offset, bool dump, std::vector<float>& out) {
    const auto& hp = m.hparams;
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    if (T < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // offset + T is summed in 64 bits so the sum cannot overflow before the check.
    if (int64_t(offset) + T > hp.max_position_embeddings || offset < 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming adapter: frames [%d, %d) exceed the %d-entry position table",
                offset, offset + T, hp.max_position_embeddings);
        return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    }
    const int64_t start = ggml_time_us();
    transcribe_status st = ensure_sched(s, m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!moonshine::ensure_compute_ctx(s, 4 * k_mib))
        return out_of_memory("moonshine_streaming adapter: compute context allocation failed \xE2\x80\x94 out of memory.");
    AdapterGraph g = build_adapter_graph(s.compute_ctx, m.weights, hp, T);
    if (!g.graph || !g.output) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!moonshine::alloc_graph(s, g.graph, "moonshine_streaming adapter"))
        return out_of_memory("moonshine_streaming adapter: graph allocation failed \xE2\x80\x94 out of memory.");
    ggml_backend_tensor_set(g.encoder_in, frames, 0, size_t(T) * size_t(hp.enc_d_model) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[size_t(i)] = offset + i;
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (!moonshine::compute_graph(s, g.graph)) return backend_failed("moonshine_streaming adapter: compute failed");
    if (dump) {
        moonshine::dump_as(g.pos_emb, "adapter.pos_emb");
        moonshine::dump_as(g.output, "adapter.out");
    }
    out.resize(size_t(T) * size_t(hp.dec_d_model));
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    // Adapter time is counted as decoder time.
    s.t_decoder_us += ggml_time_us() - start;
    return TRANSCRIBE_STATUS_OK;
}

// Readies a single-utterance cache with n_ctx positions (512 when the model gives none) and T
// cross frames. The buffer is reused when its layout matches.
transcribe_status ensure_kv_cache_for_T(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T) {
    const auto& hp = m.hparams;
    const int n_ctx = hp.max_position_embeddings < 1 ? 512 : hp.max_position_embeddings;
    MoonshineStreamingKvCache& kv = s.kv;
    // A cache a batched run left behind has another layout: never read it as a single one.
    if (kv.buf && kv.n_cross == T && kv.n_batch == 1 && kv.n_ctx == n_ctx) {
        // Reuse only rewinds the write head and demands a new cross projection; the buffer
        // contents are left as they are.
        kv.head = kv.n_used = 0;
        kv.cross_ready = false;
        return TRANSCRIBE_STATUS_OK;
    }
    kv.free();
    if (!moonshine::kv_cache_init(kv, m.plan.primary, n_ctx, T, hp.dec_d_model, hp.dec_n_layers,
                                  moonshine::kv_element_type(s.kv_type), k_family))
        return out_of_memory("moonshine_streaming: KV cache allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OK;
}

// Greedy single-stream decode from a cache whose cross K/V is ready. It appends tokens, text and
// one segment to the session, or nothing when the first token ends the stream. quiet lowers
// warnings to debug level.
transcribe_status decode_from_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T,
                                       bool dump, bool quiet) {
    const auto& hp = m.hparams;
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    if (!s.kv.cross_ready) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_status st = ensure_sched(s, m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t start = ggml_time_us();
    s.truncated = false;
    s.repetition_stopped = false;
    const transcribe_log_level level = quiet ? TRANSCRIBE_LOG_LEVEL_DEBUG : TRANSCRIBE_LOG_LEVEL_WARN;
    // G limits the number of steps, including the start token's step.
    const int G = token_budget(hp, T);

    int n_past = 0;
    // Each step builds a one-token graph for position n_past, computes it and returns the argmax
    // token. The write head then advances by one, so steps must run strictly in order.
    auto step = [&](int token, bool full, const char* dump_name, int& next) -> transcribe_status {
        if (!moonshine::ensure_compute_ctx(s, 4 * k_mib))
            return out_of_memory("moonshine_streaming decode: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
        DecoderGraph g = build_decoder_graph_kv(s.compute_ctx, m.weights, hp, s.kv, 1, n_past, T, !full, s.flash_dec);
        if (!g.output || !g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!moonshine::alloc_graph(s, g.graph, "moonshine_streaming step"))
            return out_of_memory("moonshine_streaming decode: step graph allocation failed \xE2\x80\x94 out of memory.");
        const int32_t tok = token, pos = n_past;
        ggml_backend_tensor_set(g.token_ids, &tok, 0, sizeof(tok));
        ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof(pos));
        if (compute_session_step(s, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        if (full && dump) {
            moonshine::dump_first_decoder_step(g, &dump_block_index);
        } else if (dump_name && dump) {
            debug::dump_tensor(dump_name, g.output, moonshine::k_gen20_stage);
        }
        // The graph may compute the argmax on the back-end; otherwise the logits row is read back
        // and the argmax is taken on the host.
        if (g.argmax) {
            int32_t t = 0;
            ggml_backend_tensor_get(g.argmax, &t, 0, sizeof(t));
            next = t;
        } else {
            std::vector<float> row(size_t(g.output->ne[0]));
            ggml_backend_tensor_get(g.output, row.data(), 0, row.size() * sizeof(float));
            next = moonshine::host_argmax(row.data(), int(row.size()));
        }
        s.kv.head = s.kv.n_used = n_past + 1;
        ++n_past;
        return TRANSCRIBE_STATUS_OK;
    };

    std::vector<int> tokens;
    int last = 0;
    // The first step feeds the start token and may dump the full first-step state.
    st = step(hp.decoder_start_token_id, dump, nullptr, last);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (last != hp.eos_token_id) tokens.push_back(last);
    // With G 37, the loop stops once n_past reaches 37, leaving at most 37 tokens if none was
    // end-of-stream.
    while (last != hp.eos_token_id && n_past < G) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        // The step at position 20 has its output dumped under its own name.
        st = step(last, false, n_past == 20 ? moonshine::k_gen20_dump : nullptr, last);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        if (last == hp.eos_token_id) break;
        tokens.push_back(last);
        if (stop_on_repetition(tokens, k_decode_label, level)) {
            s.truncated = true;
            s.repetition_stopped = true;
            break;
        }
    }
    // Ending without end-of-stream or a repetition stop means the budget or the position cap was
    // hit. The message names which one by comparing G with the table size.
    if (last != hp.eos_token_id && !s.repetition_stopped) {
        s.truncated = true;
        const bool budget = hp.max_position_embeddings < 1 || G < hp.max_position_embeddings;
        log_msg(level,
                "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the %s (%d) before "
                "end-of-stream; the transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
                int(tokens.size()), budget ? "generation budget" : "position cap", G);
        trim_repetition_at_budget_stop(tokens, k_decode_label, level);
    }
    s.t_decoder_us += ggml_time_us() - start;
    // An empty transcript leaves has_result unset.
    if (tokens.empty()) return TRANSCRIBE_STATUS_OK;
    moonshine::text_of_tokens(m.tok, tokens, s.raw_text, s.text);
    // Each token is also decoded on its own for the per-token list, with no word index.
    for (int id : tokens) {
        transcribe_session::TokenEntry e;
        e.id = id;
        e.text = m.tok.decode(&id, 1);
        e.word = -1;
        s.tokens.push_back(std::move(e));
    }
    transcribe_session::SegmentEntry seg;
    seg.text = s.text;
    seg.n_tokens = int32_t(tokens.size());
    s.segments.push_back(std::move(seg));
    s.result_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::moonshine_streaming
