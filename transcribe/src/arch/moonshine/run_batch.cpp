// Several utterances in one call: serially on CPU-like back-ends, else encoded one by one and
// decoded together in lock step over one batched cache.
#include <algorithm>
#include <cmath>

#include "arch/arch.h"
#include "arch/moonshine/graphs.h"
#include "arch/moonshine/runner.h"
#include "runtime/batch.h"
#include "debug/debug_dump.h"
#include "api/env.h"
#include "debug/log.h"
#include "runtime/threads.h"

namespace transcribe::moonshine {
namespace {

// One mebibyte; the compute-context sizes requested below are multiples of it.
constexpr size_t k_mib = 1024 * 1024;

// Host-side result of encoding one batch member: only entries with `valid` set take part in the
// batched decode, and every other entry reports `status` in its own result set.
struct Encoded {
    bool valid = false;
    transcribe_status status = TRANSCRIBE_STATUS_INVALID_ARGUMENT; // when not valid
    // Encoder frame count of this member; the largest value over valid members becomes the shared
    // cross-attention width t_max.
    int t_enc = 0;
    // Filled with dec_d_model * t_enc floats read back from the encoder output, later copied into
    // this member's slot of the padded batch buffer.
    std::vector<float> frames; // D x T_enc
};

// Encodes one utterance; a failure leaves it out of the decode, answering its status (7 when
// memory ran out), as its single run would.
transcribe_status encode_one(MoonshineSession& s, const MoonshineModel& m, const float* samples, int n, Encoded& out) {
    // Checked before any allocation, so a bad member costs no context, scheduler or graph work.
    if (samples == nullptr || n <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Audio the convolution stem cannot turn into even one frame is reported as AUDIO_TOO_SHORT,
    // not as a model or back-end fault.
    if (encoder_t_enc(m.hparams, n) <= 0) return TRANSCRIBE_STATUS_AUDIO_TOO_SHORT;
    if (!ensure_compute_ctx(s, 8 * k_mib))
        return out_of_memory("moonshine encode: compute context allocation failed \xE2\x80\x94 out of memory.");
    // A graph that fails to build is reported as a GGUF load error, the same status the
    // single-utterance run gives.
    EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, n, s.flash_enc);
    if (!g.graph || !g.output) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The scheduler is created on first use; alloc_graph below resets it, so each member's encoder
    // graph is allocated afresh.
    if (transcribe_status st = ensure_sched(s, m.plan, k_run_sched_failed); st != TRANSCRIBE_STATUS_OK) return st;
    if (!alloc_graph(s, g.graph, "moonshine encoder"))
        return out_of_memory("moonshine encode: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    ggml_backend_tensor_set(g.input, samples, 0, size_t(n) * sizeof(float));
    // Position ids are simply 0..t_enc-1; for t_enc = 3 the tensor holds 0, 1, 2.
    std::vector<int32_t> pos(size_t(g.t_enc));
    for (int i = 0; i < g.t_enc; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (!compute_graph(s, g.graph)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    // Frames are copied to the host here because the next member's encoder graph is built on the
    // same session context and allocated on the same scheduler.
    out.frames.resize(size_t(m.hparams.dec_d_model) * size_t(g.t_enc));
    ggml_backend_tensor_get(g.output, out.frames.data(), 0, out.frames.size() * sizeof(float));
    out.t_enc = g.t_enc;
    out.valid = true;
    return TRANSCRIBE_STATUS_OK;
}

// Encodes the members one at a time, pads all encoder outputs to the longest t_max, projects the
// cross K/V for the whole batch in one graph, then decodes every valid member in lock step. On
// success exactly one result set per member is appended, in input order, including members that
// failed to encode.
transcribe_status batched(MoonshineSession& s, const MoonshineModel& m, const float* const* samples,
                          const int* counts, int n) {
    const MoonshineHParams& hp = m.hparams;
    const int d = hp.dec_d_model;
    std::vector<Encoded> enc(static_cast<size_t>(n));
    const int64_t enc_start = ggml_time_us();
    int t_max = 0, n_valid = 0;
    for (int i = 0; i < n; ++i) {
        // An abort is checked before each member; returning here pushes no result sets at all.
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        Encoded& e = enc[size_t(i)];
        // The member's status is kept in its entry; a failing member stays invalid and the loop
        // moves on, so one bad utterance does not stop the batch.
        e.status = member_stage("moonshine run_batch", [&] { return encode_one(s, m, samples[i], counts[i], e); });
        if (enc[size_t(i)].valid) {
            // Example: valid members with t_enc 40 and 55 give t_max = 55.
            t_max = std::max(t_max, enc[size_t(i)].t_enc);
            ++n_valid;
        }
    }
    const int64_t enc_us = ggml_time_us() - enc_start;
    // No member produced a frame: each result set carries only its member's status, while the call
    // itself still returns OK.
    if (t_max < 1) {
        for (int i = 0; i < n; ++i) {
            transcribe_session::ResultSet r;
            r.status = enc[size_t(i)].status;
            s.result_sets.push_back(std::move(r));
        }
        return TRANSCRIBE_STATUS_OK;
    }

    // Self-attention window rounded up to a power of two; for example, max_position_embeddings =
    // 448 gives 512.
    const int max_n_kv = pow2_window(hp.max_position_embeddings);
    MoonshineKvCache& kv = s.kv;
    // The cache is reused only when batch size, cross width and window all match; clearing zeroes
    // the buffer, and resetting head, n_used and cross_ready forces the cross K/V to be projected
    // again.
    if (kv.buf && kv.n_batch == n && kv.n_cross == t_max && kv.n_ctx == max_n_kv) {
        ggml_backend_buffer_clear(kv.buf, 0);
        kv.head = kv.n_used = 0;
        kv.cross_ready = false;
    } else {
        // Any other shape, including the single-run cache, is freed and replaced by one with n
        // batch slots.
        kv.free();
        if (!kv_cache_init_batched(kv, m.plan.primary, max_n_kv, t_max, d, hp.dec_n_layers, n,
                                   kv_element_type(s.kv_type)))
            return out_of_memory("moonshine run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
    }
    const int64_t dec_start = ggml_time_us();

    if (!ensure_compute_ctx(s, 8 * k_mib))
        return out_of_memory("moonshine run_batch: compute context allocation failed (cross_kv) \xE2\x80\x94 out of memory.");
    // One graph projects the cross K/V of all n members over t_max frames each.
    DecoderGraph cg = build_cross_kv_graph_batched(s.compute_ctx, m.weights, hp, kv, t_max, n);
    if (!cg.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_graph(s, cg.graph, "moonshine cross_kv batched"))
        return out_of_memory("moonshine run_batch: cross_kv graph allocation failed \xE2\x80\x94 out of memory.");
    // Zero-filled buffer of n slots of d * t_max floats; member i starts at offset i * d * t_max
    // (with d = 4 and t_max = 3, member 1 starts at 12). Invalid members and frames past a
    // member's t_enc stay zero.
    std::vector<float> host(size_t(d) * size_t(t_max) * size_t(n), 0.0f);
    for (int i = 0; i < n; ++i)
        if (enc[size_t(i)].valid)
            std::copy(enc[size_t(i)].frames.begin(), enc[size_t(i)].frames.end(),
                      host.begin() + ptrdiff_t(size_t(i) * size_t(d) * size_t(t_max)));
    ggml_backend_tensor_set(cg.encoder_out, host.data(), 0, host.size() * sizeof(float));
    if (!compute_graph(s, cg.graph)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    // Set only after the projection has been computed, so the step graphs read filled cross
    // entries.
    kv.cross_ready = true;

    // Each row opens the member's first L encoder frames and blocks the padding. With t_max = 5
    // and t_enc = 3 a row reads 0 0 0 -inf -inf. Invalid members get L = 1, so no row is all -inf,
    // which would leave the softmax without any finite entry.
    std::vector<ggml_fp16_t> cross_mask(size_t(t_max) * size_t(n), ggml_fp32_to_fp16(-INFINITY));
    for (int i = 0; i < n; ++i) {
        const int L = enc[size_t(i)].valid ? enc[size_t(i)].t_enc : 1;
        for (int j = 0; j < std::min(t_max, L); ++j)
            cross_mask[size_t(i) * size_t(t_max) + size_t(j)] = ggml_fp32_to_fp16(0.0f);
    }

    // The step loop calls this to get a step graph for a given kv_len. Every call rebuilds on a 16
    // MiB context and re-uploads the cross mask, because each build allocates a new graph, and it
    // hands the input and argmax tensors back through `io`.
    StepBuildFn build = [&](int kv_len, EncDecStepIO& io) -> transcribe_status {
        if (!ensure_compute_ctx(s, 16 * k_mib))
            return out_of_memory("moonshine run_batch: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
        StepGraph g = build_step_graph_batched(s.compute_ctx, m.weights, hp, kv, kv_len, t_max, n, true);
        if (!g.graph || !g.output) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!alloc_graph(s, g.graph, "moonshine step batched"))
            return out_of_memory("moonshine run_batch: step graph allocation failed \xE2\x80\x94 out of memory.");
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        io.token_ids = g.token_ids;
        io.pos_ids = g.pos_ids;
        io.kv_idx = g.kv_idx;
        io.self_mask = g.self_mask;
        io.argmax = g.output;
        io.graph = g.graph;
        return TRANSCRIBE_STATUS_OK;
    };
    // Only members that encoded are decoded; the others keep empty token lists.
    std::vector<uint8_t> active(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) active[size_t(i)] = enc[size_t(i)].valid ? 1 : 0;
    std::vector<std::vector<int>> out_tokens(static_cast<size_t>(n));
    std::vector<uint8_t> reasons;
    // Every member starts from the decoder start token alone, so the prompt length passed below is
    // 1.
    const std::vector<int> prompt{hp.decoder_start_token_id};
    // `reasons` receives one stop reason per member, which is read back below to set statuses and
    // count truncations.
    const transcribe_status st = run_batched_encdec_step_loop(
        &s, s.sched, build, prompt, 1, max_n_kv, hp.max_position_embeddings, hp.max_position_embeddings,
        hp.eos_token_id, n, active, out_tokens, nullptr, &reasons);
    // A failing step loop returns its status without pushing any result sets.
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t dec_us = ggml_time_us() - dec_start;

    int n_cut = 0;
    // Any valid member that stopped for a reason other than the end token, whether the budget or
    // repetition, counts as cut.
    for (int i = 0; i < n; ++i)
        if (enc[size_t(i)].valid && reasons[size_t(i)] != stop_end_token) ++n_cut;
    if (n_cut > 0) {
        s.truncated = true;
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                "moonshine run_batch: %d of %d utterances truncated \xE2\x80\x94 decode reached the position cap (%d) or "
                "began repeating before end-of-stream; those transcripts may be incomplete. This model is intended "
                "for short utterances. See transcribe_capabilities.max_audio_ms.",
                n_cut, n, hp.max_position_embeddings);
    }
    // Timings are split evenly over the valid members; for example, enc_us = 900 with 3 valid
    // members gives 300 each. The max keeps the divisor at least 1.
    const int64_t per = std::max(1, n_valid);
    for (int i = 0; i < n; ++i) {
        transcribe_session::ResultSet r;
        // A member that failed to encode keeps its encode status and has no text or segments.
        if (!enc[size_t(i)].valid) {
            r.status = enc[size_t(i)].status;
            s.result_sets.push_back(std::move(r));
            continue;
        }
        text_of_tokens(m.tok, out_tokens[size_t(i)], r.raw_text, r.text);
        transcribe_session::SegmentEntry seg;
        seg.text = r.text;
        r.segments.push_back(seg);
        r.result_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
        r.has_result = true;
        const uint8_t why = reasons[size_t(i)];
        // The stop reason maps to the same statuses the single run returns: budget gives
        // OUTPUT_TRUNCATED, repetition gives OUTPUT_REPETITION, and the end token gives OK.
        r.status = why == stop_budget       ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED
                   : why == stop_repetition ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                                            : TRANSCRIBE_STATUS_OK;
        r.t_encoder_us = enc_us / per;
        r.t_decoder_us = dec_us / per;
        s.result_sets.push_back(std::move(r));
    }
    if (env::flag("TRANSCRIBE_PERF_DEBUG"))
        log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
                "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                n, t_max, max_n_kv, double(enc_us) / 1000.0, n, double(dec_us) / 1000.0);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Chooses between the two paths. Unknown, CPU and accel back-ends, a single utterance, or active
// debug dumps send each member through run via run_batch_serial; every other back-end takes the
// lock-step batched path.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0 || session->model == nullptr)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<MoonshineSession&>(*session);
    const auto& m = static_cast<const MoonshineModel&>(*session->model);
    // A model with no back-ends in its plan cannot schedule any graph.
    if (m.plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Read the dump switch before deciding: a batch may be the process's first run.
    debug::init();
    const BackendKind kind = m.plan.kind;
    if (kind == BackendKind::unknown || kind == BackendKind::cpu || kind == BackendKind::accel || n == 1 ||
        debug::enabled()) {
        return run_batch_serial(session, samples, counts, n, [&](const float* x, int count) {
            return run(session, x, count, params);
        });
    }
    return batched(s, m, samples, counts, n);
}

} // namespace transcribe::moonshine
