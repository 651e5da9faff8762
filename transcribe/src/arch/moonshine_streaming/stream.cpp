// Streaming: audio arrives in pieces; frames become final once no later audio can change them,
// their cross K/V are projected once and kept on the host, and partial transcripts are decoded
// at a fixed cadence against every committed frame.
#include <algorithm>

#include "arch/arch.h"
#include "arch/moonshine/runner.h"
#include "arch/moonshine_streaming/graphs.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::moonshine_streaming {
namespace {

using moonshine::backend_failed;
using moonshine::out_of_memory;

// Mebibyte unit for the 8 MiB compute contexts requested by the cross K/V projection and commit
// graphs.
constexpr size_t k_mib = 1024 * 1024;
// Partial-decode cadence used when no extension is given or its partial_update_ms is -1.
constexpr int32_t k_default_update_ms = 240;
// Every sample-to-time and cadence conversion in this file assumes 16 kHz input.
constexpr int64_t k_sample_rate = 16000;

// Integer microseconds for n samples at 16 kHz, truncated: 16000 samples give 1,000,000 us, one
// sample gives 62 us.
int64_t us_of_samples(int64_t n) { return n * 1000000 / k_sample_rate; }

// Unchecked downcast; callers must pass a session created for this family.
MoonshineStreamingSession& session_of(transcribe_session* s) { return static_cast<MoonshineStreamingSession&>(*s); }
const MoonshineStreamingModel& model_of(const transcribe_session& s) {
    return static_cast<const MoonshineStreamingModel&>(*s.model);
}

// False on a null session, a null model, or a model whose backend plan is empty; every stream
// entry point checks this before anything else.
bool has_backends(const transcribe_session* s) {
    return s && s->model && !static_cast<const MoonshineStreamingModel*>(s->model)->plan.backends.empty();
}

// Feeding or finalising before a successful begin would divide by a zero frame size.
bool stream_started(const transcribe_session* s) {
    return static_cast<const MoonshineStreamingSession*>(s)->samples_per_frame > 0;
}

// A null update pointer is allowed and skipped. Times are whole milliseconds by truncation, and
// lag is the received audio not yet committed.
void write_update(transcribe_stream_update* u, const transcribe_session& s, bool changed) {
    if (u == nullptr) return;
    u->changed = changed ? 1 : 0;
    u->revision = s.revision;
    u->received_ms = s.received_us / 1000;
    u->committed_ms = s.committed_us / 1000;
    u->lag_ms = (s.received_us - s.committed_us) / 1000;
}

// Both checking operations: back-ends, the extension record, its cadence.
transcribe_status check_stream(const transcribe_session* session, const transcribe_stream_params* stream,
                               int32_t& update_ms) {
    if (!has_backends(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const void* ext = stream ? stream->ext : nullptr;
    // The record is checked against this family's kind and a 24-byte size, which matches
    // transcribe_moonshine_streaming_stream_ext.
    const transcribe_status st = transcribe_ext_check(ext, k_stream_ext_kind, 24);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    update_ms = k_default_update_ms;
    if (ext) {
        const int32_t ms = static_cast<const transcribe_moonshine_streaming_stream_ext*>(ext)->partial_update_ms;
        // -1 keeps the 240 ms default, anything below it is rejected, and 0 or more is taken as
        // given (0 becomes a stride of one frame in stream_begin).
        if (ms < -1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        if (ms >= 0) update_ms = ms;
    }
    return TRANSCRIBE_STATUS_OK;
}

void log_frame_limit(const MoonshineStreamingModel& m) {
    log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
            "moonshine_streaming stream: input reached the model's %d-frame limit (%.1f s of audio); later audio is "
            "ignored and the transcript ends there. See transcribe_capabilities.max_audio_ms.",
            m.hparams.max_position_embeddings, double(m.caps.max_audio_ms) / 1000.0);
}

// Called once the frame limit is hit: all buffered PCM is dropped and pcm_start advanced by its
// length so absolute sample offsets stay consistent; swapping with an empty vector also releases
// the capacity.
void cap_input(MoonshineStreamingSession& s, const MoonshineStreamingModel& m) {
    s.input_capped = true;
    s.truncated = true;
    log_frame_limit(m);
    s.pcm_start += int64_t(s.pcm.size());
    std::vector<float>().swap(s.pcm);
}

void mark_stream_input_capped_if_full(MoonshineStreamingSession& s, const MoonshineStreamingModel& m) {
    // The input_capped guard limits the warning and the buffer drop to one time per stream.
    if (!s.input_capped && s.committed_frames >= m.hparams.max_position_embeddings) cap_input(s, m);
}

void trim_pcm_buffer(MoonshineStreamingSession& s) {
    // The next flush encodes from committed_frames - left_context, minus slice_halo warm-up
    // frames, so earlier samples are no longer needed. Example: committed 100, left_context 16,
    // halo 4 keeps from frame 80, i.e. sample 80 * samples_per_frame.
    const int64_t keep_from =
        int64_t(std::max(s.committed_frames - s.left_context - s.slice_halo, 0)) * s.samples_per_frame;
    // Trims only forward and only when the cut falls strictly inside the buffer, so this step
    // never empties it.
    if (keep_from > s.pcm_start && keep_from - s.pcm_start < int64_t(s.pcm.size())) {
        s.pcm.erase(s.pcm.begin(), s.pcm.begin() + ptrdiff_t(keep_from - s.pcm_start));
        s.pcm_start = keep_from;
    }
}

// Makes frames [from, to) final: encodes [start - halo, end), adapts and projects [from, to).
transcribe_status flush_stable_frames(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int start,
                                      int end, int from, int to) {
    // Requires a non-empty commit range [from, to) lying inside the encode range [start, end).
    if (!(from < to && start >= 0 && from >= start && end >= to)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // slice_halo extra frames before start are encoded as warm-up and not committed; near the
    // stream start this clamps to frame 0.
    const int slice_start = std::max(start - s.slice_halo, 0);
    const int64_t slice_abs = int64_t(slice_start) * s.samples_per_frame;
    // The slice would need samples already trimmed off the buffer front.
    if (slice_abs < s.pcm_start) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                static_cast<long long>(slice_abs), static_cast<long long>(s.pcm_start));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t n = int64_t(s.samples_per_frame) * (end - slice_start);
    // The buffer must reach the end frame, and the slice must be a positive whole number of
    // frame_len samples that fits the int encoder argument.
    if (s.pcm_start + int64_t(s.pcm.size()) < int64_t(end) * s.samples_per_frame || n < 1 ||
        n % m.hparams.frame_len != 0 || n > INT32_MAX)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::vector<float> frames;
    int T = 0;
    transcribe_status st =
        encode_window_to_host(s, m, s.pcm.data() + (slice_abs - s.pcm_start), int(n), false, frames, T);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The encoder must yield one frame per samples_per_frame input samples; any other count would
    // misalign the row offsets used below.
    if (T != end - slice_start) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", T,
                end - slice_start);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t E = size_t(m.hparams.enc_d_model);
    std::vector<float> adapted;
    // Only the rows for [from, to) go through the adapter, and from is passed as the absolute
    // frame index for its learned positions.
    st = apply_adapter_window(s, m, frames.data() + size_t(from - slice_start) * E, to - from, from, false, adapted);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (adapted.size() != size_t(m.hparams.dec_d_model) * size_t(to - from)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Appends to - from frames of K and V per decoder layer to the session's host buffers.
    st = project_cross_kv_window(s, m, adapted, to - from);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // committed_frames moves only after encode, adapter and projection all succeed; on any failure
    // it stays where it was.
    s.committed_frames = to;
    return TRANSCRIBE_STATUS_OK;
}

// Copies the committed cross K/V into a cache sized for them.
transcribe_status commit_cross_kv(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T) {
    const auto& hp = m.hparams;
    const size_t L = size_t(hp.dec_n_layers);
    // Each host buffer must hold exactly T frames of dec_d_model floats, i.e. the flushes must
    // have appended exactly the committed frames.
    if (s.cross_k_host.size() != L || s.cross_v_host.size() != L) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const size_t expected = size_t(T) * size_t(hp.dec_d_model);
    for (size_t l = 0; l < L; ++l) {
        if (s.cross_k_host[l].size() != expected || s.cross_v_host[l].size() != expected) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                    "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)", int(l),
                    s.cross_k_host[l].size(), s.cross_v_host[l].size(), expected);
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
    }
    transcribe_status st = ensure_sched(s, m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!moonshine::ensure_compute_ctx(s, 8 * k_mib))
        return out_of_memory("moonshine_streaming cross_kv_commit: compute context allocation failed \xE2\x80\x94 out of memory.");
    // The graph copies the uploaded host K/V into the session's cross cache s.kv.
    CrossKVCommitBuild g = build_cross_kv_commit_graph(s.compute_ctx, hp, s.kv, T);
    if (!g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!moonshine::alloc_graph(s, g.graph, "moonshine_streaming cross_kv_commit"))
        return out_of_memory("moonshine_streaming cross_kv_commit: graph allocation failed \xE2\x80\x94 out of memory.");
    for (size_t l = 0; l < L; ++l) {
        ggml_backend_tensor_set(g.k_in[l], s.cross_k_host[l].data(), 0, expected * sizeof(float));
        ggml_backend_tensor_set(g.v_in[l], s.cross_v_host[l].data(), 0, expected * sizeof(float));
    }
    if (!moonshine::compute_graph(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_commit: compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Decodes from the start token against every committed frame.
transcribe_status decode_partial(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, bool dump,
                                 bool quiet) {
    const int T = s.committed_frames;
    if (T <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The previous result is cleared first, so after any later failure the session holds no result
    // and has_result is false.
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    s.raw_text.clear();
    s.result_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = false;
    // Sizes the decoder cache for T cross frames before the host K/V is copied in.
    transcribe_status st = ensure_kv_cache_for_T(s, m, T);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    const int64_t start = ggml_time_us();
    // Each partial re-uploads every committed frame, so this cost grows with stream length; its
    // time is counted as decoder time.
    if ((st = commit_cross_kv(s, m, T)) != TRANSCRIBE_STATUS_OK) return st;
    s.kv.cross_ready = true;
    s.t_decoder_us += ggml_time_us() - start;
    if ((st = decode_from_kv_cache(s, m, T, dump, quiet)) != TRANSCRIBE_STATUS_OK) return st;
    // Once the input is capped, each later result stays marked truncated.
    if (s.input_capped) s.truncated = true;
    // Lets stream_feed and stream_finalize tell whether frames were committed since this decode.
    s.decoded_frames = T;
    return TRANSCRIBE_STATUS_OK;
}

std::vector<int32_t> token_ids_from_rows(const transcribe_session& s) {
    std::vector<int32_t> ids;
    ids.reserve(s.tokens.size());
    for (const auto& t : s.tokens) ids.push_back(t.id);
    return ids;
}

// No audio since the stream began: nothing to decode, only the revision moves.
transcribe_status finish_empty(MoonshineStreamingSession& s, transcribe_stream_update* update) {
    // Zero lag is reported since nothing is left to commit.
    s.committed_us = s.received_us;
    s.revision += 1;
    write_update(update, s, false);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

transcribe_status project_cross_kv_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                          const std::vector<float>& adapted, int n_frames) {
    const auto& hp = m.hparams;
    // Checked before any validation or graph work.
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    if (n_frames <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const size_t L = size_t(hp.dec_n_layers);
    if (s.cross_k_host.size() != L || s.cross_v_host.size() != L) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                s.cross_k_host.size(), s.cross_v_host.size(), hp.dec_n_layers);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const size_t count = size_t(n_frames) * size_t(hp.dec_d_model);
    // adapted may be longer than needed; only its first n_frames * dec_d_model floats are
    // uploaded.
    if (adapted.size() < count) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    transcribe_status st = ensure_sched(s, m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!moonshine::ensure_compute_ctx(s, 8 * k_mib))
        return out_of_memory("moonshine_streaming cross_kv_proj: compute context allocation failed \xE2\x80\x94 out of memory.");
    CrossKVProjectionBuild g = build_cross_kv_projection_graph(s.compute_ctx, m.weights, hp, n_frames);
    if (!g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!moonshine::alloc_graph(s, g.graph, "moonshine_streaming cross_kv_proj"))
        return out_of_memory("moonshine_streaming cross_kv_proj: graph allocation failed \xE2\x80\x94 out of memory.");
    ggml_backend_tensor_set(g.input, adapted.data(), 0, count * sizeof(float));
    if (!moonshine::compute_graph(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_proj: compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Each layer's K and V host buffers grow by count floats after the frames committed earlier;
    // the pairs hold pointers, so the resize acts on the session's own vectors.
    for (size_t l = 0; l < L; ++l) {
        for (auto [t, host] : {std::pair{g.k_out[l], &s.cross_k_host[l]}, std::pair{g.v_out[l], &s.cross_v_host[l]}}) {
            const size_t old = host->size();
            host->resize(old + count);
            ggml_backend_tensor_get(t, host->data() + old, 0, count * sizeof(float));
        }
    }
    s.t_decoder_us += ggml_time_us() - start;
    return TRANSCRIBE_STATUS_OK;
}

int32_t stable_token_prefix_from_history(MoonshineStreamingSession& s, const std::vector<int32_t>& ids) {
    // stable_history 0 selects a window of 3 hypotheses and negative values act as 1.
    const size_t N = s.stable_history == 0 ? 3 : size_t(std::max(s.stable_history, 1));
    // With a window of one, every token of the latest hypothesis counts as stable and no history
    // is kept.
    if (N == 1) return int32_t(ids.size());
    s.hypothesis_history.push_back(ids);
    while (s.hypothesis_history.size() > N) s.hypothesis_history.pop_front();
    // Until the window is full nothing is reported stable.
    if (s.hypothesis_history.size() < N) return 0;
    // The stable length is the shortest common prefix between the oldest kept hypothesis and each
    // one in the window. Example with window 3: [5,7,9], [5,7,2], [5,7,9,4] match the oldest for
    // 3, 2 and 3 tokens, giving 2.
    const auto& oldest = s.hypothesis_history.front();
    size_t common = oldest.size();
    for (const auto& h : s.hypothesis_history) {
        size_t i = 0;
        while (i < h.size() && i < oldest.size() && h[i] == oldest[i]) ++i;
        common = std::min(common, i);
    }
    return int32_t(common);
}

transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params*,
                                  const transcribe_stream_params* stream) {
    // Same checks as stream_begin, with the cadence discarded and no session state touched.
    int32_t ms = 0;
    return check_stream(session, stream, ms);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params*,
                               const transcribe_stream_params* stream) {
    int32_t ms = 0;
    const transcribe_status st = check_stream(session, stream, ms);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    auto& s = session_of(session);
    const auto& hp = model_of(s).hparams;
    debug::init();
    s.pcm.clear();
    s.pcm_start = 0;
    // One empty host K/V vector per decoder layer, as project_cross_kv_window and commit_cross_kv
    // require.
    s.cross_k_host.assign(size_t(hp.dec_n_layers), {});
    s.cross_v_host.assign(size_t(hp.dec_n_layers), {});
    s.input_capped = false;
    s.committed_frames = 0;
    s.decoded_frames = 0;
    s.hypothesis_history.clear();
    // Frames of left and right context the encoder's sliding windows need around a frame before it
    // can be final.
    s.left_context = window_context(hp, 0);
    s.right_context = window_context(hp, 1);
    s.slice_halo = 4;
    // One committed frame spans four frame_len units; a non-zero value also marks the stream as
    // started.
    s.samples_per_frame = 4 * hp.frame_len;
    const int64_t per = int64_t(s.samples_per_frame) * 1000;
    // Stride in frames, rounded up and at least 1. Example: frame_len 80 gives 320 samples per
    // frame (20 ms); 240 ms yields (3,840,000 + 319,999) / 320,000 = 12 frames.
    s.update_stride = int32_t(std::max<int64_t>(1, (int64_t(ms) * k_sample_rate + per - 1) / per));
    // Empties the decoder cache and marks the cross cache as not yet filled.
    s.kv.head = s.kv.n_used = 0;
    s.kv.cross_ready = false;
    s.t_frontend_us = s.t_encoder_us = s.t_decoder_us = 0;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* samples, int n,
                              transcribe_stream_update* update) {
    if (!has_backends(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!stream_started(session) || n < 0 || (n > 0 && samples == nullptr)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = session_of(session);
    const auto& m = model_of(s);
    const auto& hp = m.hparams;
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    // Received time advances on every call, including calls after the input is capped.
    s.received_us += us_of_samples(n);
    // Past the frame limit audio is counted but not buffered, and it is reported as already
    // committed.
    if (s.input_capped) {
        s.committed_us = s.received_us;
        write_update(update, s, false);
        return TRANSCRIBE_STATUS_OK;
    }
    if (n > 0) s.pcm.insert(s.pcm.end(), samples, samples + n);
    // Absolute sample count so far, including samples trimmed off the buffer front.
    const int64_t total = int64_t(s.pcm.size()) + s.pcm_start;
    // Frames that already have right_context whole frames after them, capped at the frame limit;
    // zero or negative early on. Example: 32,000 samples at 320 per frame is 100 frames; with
    // right_context 8 the target is 92.
    const int target = int(std::min<int64_t>(hp.max_position_embeddings, total / s.samples_per_frame - s.right_context));
    bool changed = false;
    if (s.committed_frames < target) {
        // Encodes from left_context frames before the first uncommitted one up to target +
        // right_context, and commits [committed_frames, target).
        transcribe_status st = flush_stable_frames(s, m, std::max(s.committed_frames - s.left_context, 0),
                                                   target + s.right_context, s.committed_frames, target);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        mark_stream_input_capped_if_full(s, m);
        s.committed_us = us_of_samples(int64_t(s.samples_per_frame) * s.committed_frames);
        trim_pcm_buffer(s);
        // A partial decode runs only once update_stride new frames have been committed since the
        // last one.
        if (s.committed_frames > s.decoded_frames && s.committed_frames - s.decoded_frames >= s.update_stride) {
            const std::string before = s.text;
            // Quiet and without dumps; the whole committed range is decoded from the start token.
            st = decode_partial(s, m, false, true);
            if (st != TRANSCRIBE_STATUS_OK) return st;
            const int32_t stable = stable_token_prefix_from_history(s, token_ids_from_rows(s));
            // The stable token count never moves backwards within a stream.
            s.stable_tokens = std::max(s.stable_tokens, stable);
            // The revision moves only when the partial text differs, not on every decode.
            if (s.text != before) {
                s.revision += 1;
                changed = true;
            }
        }
    }
    write_update(update, s, changed);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
    if (!has_backends(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!stream_started(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = session_of(session);
    const auto& m = model_of(s);
    const auto& hp = m.hparams;
    // No sample was ever buffered, so there is nothing to flush or decode.
    if (s.pcm.empty() && s.pcm_start == 0) return finish_empty(s, update);
    // Zero-pads the tail up to a whole frame_len unit.
    if (s.pcm.size() % size_t(hp.frame_len) != 0)
        s.pcm.resize(s.pcm.size() + size_t(hp.frame_len) - s.pcm.size() % size_t(hp.frame_len), 0.0f);
    // Whole frames available, counted from absolute sample 0.
    const int64_t e = (int64_t(s.pcm.size()) + s.pcm_start) / s.samples_per_frame;
    const int mm = int(std::min<int64_t>(hp.max_position_embeddings, e));
    if (s.committed_frames < mm) {
        // At end of stream the remaining frames are committed with whatever right context exists,
        // since no later audio can arrive.
        const transcribe_status st = flush_stable_frames(s, m, std::max(s.committed_frames - s.left_context, 0),
                                                         int(std::min<int64_t>(mm + s.right_context, e)),
                                                         s.committed_frames, mm);
        if (st != TRANSCRIBE_STATUS_OK) {
            // On failure the changed flag reports whether a result from an earlier decode is still
            // held.
            write_update(update, s, s.has_result);
            return st;
        }
    }
    // Audio past the frame limit that only shows up here still marks the stream capped and
    // truncated.
    if (e > hp.max_position_embeddings && !s.input_capped && s.committed_frames >= hp.max_position_embeddings)
        cap_input(s, m);
    // Nothing was committed, for instance less audio than one frame.
    if (s.committed_frames == 0) return finish_empty(s, update);
    // No frames since the last partial: its result is reused instead of decoding again.
    if (s.committed_frames <= s.decoded_frames && s.has_result) {
        // Warns only when truncation came from repetition or the generation budget, since reaching
        // the frame cap already warned.
        if (s.truncated && (s.repetition_stopped || !s.input_capped))
            log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                    "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be incomplete.",
                    s.repetition_stopped ? "stopped when the output began repeating" : "reached the generation budget");
    } else {
        // Final decode, with dumps and logging enabled.
        const transcribe_status st = decode_partial(s, m, true, false);
        if (st != TRANSCRIBE_STATUS_OK) {
            write_update(update, s, s.has_result);
            return st;
        }
    }
    // All received audio is now reported committed and every token, word and segment stable.
    s.committed_us = s.received_us;
    s.stable_tokens = int32_t(s.tokens.size());
    s.stable_words = int32_t(s.words.size());
    s.stable_segments = int32_t(s.segments.size());
    s.hypothesis_history.clear();
    s.revision += 1;
    write_update(update, s, s.has_result);
    return TRANSCRIBE_STATUS_OK;
}

void stream_reset(transcribe_session* session) {
    if (session == nullptr) return;
    auto& s = session_of(session);
    s.pcm.clear();
    s.pcm_start = 0;
    // Empties each layer's buffer but keeps one per layer, so the per-layer count checks still
    // hold.
    for (auto& v : s.cross_k_host) v.clear();
    for (auto& v : s.cross_v_host) v.clear();
    s.input_capped = false;
    s.committed_frames = 0;
    s.decoded_frames = 0;
    s.hypothesis_history.clear();
}

bool accepts_ext_kind(const transcribe_model*, transcribe_ext_slot slot, uint32_t kind) {
    // Only the stream slot accepts an extension, and only of this family's kind.
    return slot == TRANSCRIBE_EXT_SLOT_STREAM && kind == k_stream_ext_kind;
}

} // namespace transcribe::moonshine_streaming
