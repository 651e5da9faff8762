// Greedy TDT and RNN-T decoding on the host: the predictor runs only after an emitted token,
// the joint once per step on the frame's projected encoder row.
#include <algorithm>
#include <utility>

#include "arch/parakeet/host_decoder.h"
#include "arch/parakeet/parakeet_model.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/threads.h"

namespace transcribe::parakeet {
namespace {

// Graphs, projected rows and the two predictor states of one decode call.
struct StepContext {
    // `proj` holds one joint_hidden row per encoder frame. `state` is the committed predictor
    // state. `next_state` is the candidate from the latest predictor run, which is swapped in only
    // when a token is emitted. The t_ fields accumulate microseconds.
    StepGraphs graphs;
    std::vector<float> proj;
    LstmState state, next_state;
    std::vector<float> logits, x, scratch;
    int64_t t_proj = 0, t_pred = 0, t_joint = 0, t_conf = 0;
};

// 0, or 7 or 8 after a log line; `proj_failure` names the decoder in the projection message.
int prepare(const HostDecoderWeights& w, const float* enc, int T, int d, int n_threads, StepContext& s,
            const char* proj_failure) {
    // The thread count is bounded, then the step graphs are built. Both states are sized to layers
    // × hidden, and the encoder projection is computed once for every frame before decoding
    // starts.
    n_threads = bounded_threads(n_threads);
    if (const transcribe_status st = build_step_graphs(s.graphs, w.predictor, w.joint, n_threads);
        st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet decoder: ggml decode graph build failed");
        return st;
    }
    s.state.reset(s.graphs.n_layers, s.graphs.hidden);
    s.next_state.reset(s.graphs.n_layers, s.graphs.hidden);
    const int64_t t0 = ggml_time_us();
    if (const transcribe_status st = precompute_enc_proj_ggml(w.joint, s.graphs, enc, T, d, s.proj);
        st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", proj_failure);
        return st;
    }
    s.t_proj = ggml_time_us() - t0;
    return TRANSCRIBE_STATUS_OK;
}

int argmax(const float* v, int n) {
    // With fewer than two values the answer is 0. Otherwise ties go to the first maximum.
    if (n < 2) return 0;
    return static_cast<int>(std::max_element(v, v + n) - v);
}

void dump_first_step(const StepContext& s) {
    if (!debug::enabled()) return;
    const int64_t h = s.graphs.hidden;
    debug::dump_host_f32("dec.embed.0", s.x.data(), h, &h, 1, "decoder.embed");
    for (int l = 0; l < s.graphs.n_layers; ++l) {
        char name[64];
        std::snprintf(name, sizeof(name), "dec.lstm.%d.h.0", l);
        debug::dump_host_f32(name, s.next_state.h[l].data(), h, &h, 1, "decoder.lstm");
        std::snprintf(name, sizeof(name), "dec.lstm.%d.c.0", l);
        debug::dump_host_f32(name, s.next_state.c[l].data(), h, &h, 1, "decoder.lstm");
    }
    const int64_t n = static_cast<int64_t>(s.logits.size());
    debug::dump_host_f32("dec.joint.0", s.logits.data(), n, &n, 1, "decoder.joint");
}

// Predictor (when asked) and joint for row t; false on failure.
bool evaluate(const HostDecoderWeights& w, StepContext& s, int t, bool rerun, int last) {
    const int64_t t0 = ggml_time_us();
    // Row t of the projection starts at t * joint_hidden.
    const float* row = s.proj.data() + static_cast<size_t>(t) * static_cast<size_t>(w.joint.joint_hidden);
    const bool ok =
        decode_step(w.joint, w.predictor, s.graphs, rerun, last, s.state, s.next_state, row, s.x, s.logits);
    (rerun ? s.t_pred : s.t_joint) += ggml_time_us() - t0;
    return ok;
}

float confidence(StepContext& s, int count) {
    const int64_t t0 = ggml_time_us();
    const float c = token_confidence(s.logits.data(), count, s.scratch);
    s.t_conf += ggml_time_us() - t0;
    return c;
}

// Tokens are appended to `out` by every decoder here; none of them clears it.
bool bad_args(const float* enc, int T, int d) { return d < 1 || T < 1 || !enc; }

} // namespace

int decode_tdt_greedy(const HostDecoderWeights& w, const float* enc, int T_enc, int d_enc, int n_threads,
                      std::vector<TdtToken>& out) {
    if (bad_args(enc, T_enc, d_enc)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (d_enc != w.joint.enc_dim) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet decoder: enc d_model mismatch (got %d, expected %d)", d_enc,
                w.joint.enc_dim);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t_start = ggml_time_us();
    StepContext s;
    int st = prepare(w, enc, T_enc, d_enc, n_threads, s, "parakeet decoder: enc_proj graph failed");
    if (st != 0) return st;

    const int V = w.predictor.vocab, D = static_cast<int>(w.durations.size()), blank = w.blank_id;
    // 64-bit: T_enc * max_symbols and the iteration count overflow 32 bits on long inputs.
    const int64_t max_iters = 16 * static_cast<int64_t>(T_enc) + 1024;
    // With a symbol budget of 1, the whole utterance gets T_enc * max_symbols steps. For example,
    // 10 frames with max_symbols 2 allow 20 steps.
    const bool global = w.symbol_budget == 1;
    int64_t budget = static_cast<int64_t>(T_enc) * w.max_symbols;
    int64_t t = 0, iters = 0;
    int run = 0, last = -1;
    bool rerun = true;
    while (t < T_enc) {
        if (iters >= max_iters || (global && budget < 1)) break;
        if (!evaluate(w, s, static_cast<int>(t), rerun, last)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
        const int k = argmax(s.logits.data(), V);
        // The duration logits follow the V token logits in the same row.
        const int d = D > 0 ? argmax(s.logits.data() + V, D) : 0;
        const int dur = D > 0 ? w.durations[static_cast<size_t>(d)] : 0;
        if (iters == 0) dump_first_step(s);
        if (k != blank) {
            out.push_back({k, confidence(s, V), static_cast<int32_t>(t), dur});
            // Emitting commits the predictor state that was computed with the previous token.
            std::swap(s.state, s.next_state);
            last = k;
        }
        iters += 1;
        // The predictor is rerun only after a token. After a blank, the next step reuses its
        // output.
        rerun = k != blank;
        if (global) {
            budget -= 1;
            // In budget mode a blank of duration 0 still moves one frame, so the loop cannot stall
            // on one frame.
            t += (k == blank && dur == 0) ? 1 : dur;
            continue;
        }
        t += dur;
        if (dur > 0) {
            run = 0;
            continue;
        }
        run += 1;
        // After max_symbols steps of duration 0 on one frame, the frame is forced forward.
        if (w.max_symbols >= 1 && run >= w.max_symbols) {
            t += 1;
            run = 0;
        } else if (w.max_symbols >= 1 && k == blank) {
            // The remaining steps at this frame would repeat the same blank.
            const int64_t skip = w.max_symbols - run;
            // The skipped steps are counted as iterations, so the cap check sees the same count as
            // if they had run. For example, max_symbols 5 with run 1 adds 4.
            if (iters + skip < max_iters) {
                iters += skip;
                t += 1;
                run = 0;
            }
        }
    }
    const double total_ms = (ggml_time_us() - t_start) / 1000.0;
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
            "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  with predictor=%.1f ms  joint only=%.1f ms  conf=%.1f ms  "
            "total=%.1f ms  per_iter=%.0f us",
            static_cast<int>(iters), static_cast<int>(out.size()), T_enc, s.t_proj / 1000.0, s.t_pred / 1000.0,
            s.t_joint / 1000.0, s.t_conf / 1000.0, total_ms,
            static_cast<double>(s.t_pred + s.t_joint) / static_cast<double>(std::max<int64_t>(1, iters)));
    // Only the per-frame mode treats the cap as an error. Budget mode returns 0 with whatever it
    // emitted when it stops early.
    if (!global && iters >= max_iters) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug",
                static_cast<int>(max_iters));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    return 0;
}

namespace {

// Where rnnt_loop stopped: steps taken, the frame reached, and the last emitted token (or the
// incoming one). `capped` means the cap ended the loop before frame T; `failed` means a step
// errored.
struct RnntEnd {
    int64_t iters = 0;
    int t = 0;
    int prev = -1;
    bool capped = false;
    bool failed = false;
};

// The RNN-T greedy loop over the projected rows [0, T) from the committed state in `s`:
// after a blank the next frame reuses the predictor output, after a token the predictor runs
// again; at most max_symbols tokens per frame.
RnntEnd rnnt_loop(const HostDecoderWeights& w, StepContext& s, int T, int prev, int frame_offset, bool dump_first,
                  std::vector<TdtToken>& out) {
    const int V = w.predictor.vocab, blank = w.blank_id;
    const int64_t max_iters = 16 * static_cast<int64_t>(T) + 1024;
    RnntEnd e;
    e.prev = prev;
    int64_t& iters = e.iters;
    int run = 0;
    bool rerun = true;
    while (e.t < T && iters < max_iters) {
        if (!evaluate(w, s, e.t, rerun, e.prev)) {
            e.failed = true;
            return e;
        }
        const int k = argmax(s.logits.data(), V);
        if (iters == 0 && dump_first) dump_first_step(s);
        iters += 1;
        if (k == blank) {
            e.t += 1;
            run = 0;
            rerun = false;
            continue;
        }
        // Frames are reported as frame_offset + t, so streamed chunks carry absolute frame
        // numbers. Each token covers one frame.
        out.push_back({k, confidence(s, V), frame_offset + e.t, 1});
        std::swap(s.state, s.next_state);
        run += 1;
        // After max_symbols tokens on one frame, the loop moves on even if the joint would emit
        // more.
        if (w.max_symbols >= 1 && run >= w.max_symbols) {
            e.t += 1;
            run = 0;
        }
        e.prev = k;
        rerun = true;
    }
    e.capped = e.t < T;
    return e;
}

} // namespace

int decode_rnnt_greedy(const HostDecoderWeights& w, const float* enc, int T_enc, int d_enc, int n_threads,
                       std::vector<TdtToken>& out) {
    if (bad_args(enc, T_enc, d_enc)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (d_enc != w.joint.enc_dim) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet decoder (rnnt): enc d_model mismatch (got %d, expected %d)",
                d_enc, w.joint.enc_dim);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t_start = ggml_time_us();
    StepContext s;
    int st = prepare(w, enc, T_enc, d_enc, n_threads, s, "parakeet decoder: enc_proj graph failed");
    if (st != 0) return st;
    // `out` may already hold tokens, so the log counts only those added here.
    const size_t before = out.size();
    // Starts from the freshly reset state with no previous token, at frame offset 0, with the
    // first step dumped.
    const RnntEnd e = rnnt_loop(w, s, T_enc, -1, 0, true, out);
    if (e.failed) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
            "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  with predictor=%.1f ms  joint only=%.1f ms  "
            "conf=%.1f ms  total=%.1f ms",
            static_cast<int>(e.iters), static_cast<int>(out.size() - before), T_enc, s.t_proj / 1000.0, s.t_pred / 1000.0, s.t_joint / 1000.0,
            s.t_conf / 1000.0, (ggml_time_us() - t_start) / 1000.0);
    if (e.capped) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or loop bug",
                16 * T_enc + 1024);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    return 0;
}

int decode_rnnt_greedy_streaming(const HostDecoderWeights& w, const float* enc, int T_chunk, int d_enc,
                                 LstmState& state, int& last_token, int frame_offset, int n_threads,
                                 std::vector<TdtToken>& out) {
    if (bad_args(enc, T_chunk, d_enc)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (w.head_kind != kHeadRnnt) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; "
                                            "this model's head is not RNN-T");
        return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    }
    if (d_enc != w.joint.enc_dim) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)", d_enc, w.joint.enc_dim);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    StepContext s;
    int st = prepare(w, enc, T_chunk, d_enc, n_threads, s, "parakeet decoder (rnnt-stream): enc_proj graph failed");
    if (st != 0) return st;
    const size_t n_layers = static_cast<size_t>(s.graphs.n_layers), hidden = static_cast<size_t>(s.graphs.hidden);
    // The caller's state is reused only if it matches this model's layer count and hidden size.
    // Otherwise it is reset and last_token is cleared to -1, as for a first chunk with an empty
    // state.
    bool valid = state.h.size() == n_layers && state.c.size() == n_layers;
    for (size_t i = 0; valid && i < n_layers; ++i) valid = state.h[i].size() == hidden && state.c[i].size() == hidden;
    if (!valid) {
        state.reset(static_cast<int>(n_layers), static_cast<int>(hidden));
        last_token = -1;
    }
    s.state = state;
    const RnntEnd e = rnnt_loop(w, s, T_chunk, last_token, frame_offset, false, out);
    // On failure or at the cap, the return comes before the write-back, so the decoder state is
    // not advanced. Any tokens already appended to `out` remain.
    if (e.failed) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    if (e.capped) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)",
                16 * T_chunk + 1024);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // The committed state and the last emitted token carry over to the next chunk.
    state = std::move(s.state);
    last_token = e.prev;
    return 0;
}

} // namespace transcribe::parakeet
