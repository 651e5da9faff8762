// Streaming diarization: the mel matrix chunk by chunk. Each chunk's window runs through the
// subsampling stack alone; the conformer blocks, the Transformer and the head then run over
// speaker cache, FIFO and chunk together, and the speaker cache takes what the chunk emits.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "arch/sortformer/sortformer_model.h"
#include "backend/host_memory.h"
#include "backend/scheduler.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/threads.h"

namespace transcribe::sortformer {
namespace {

constexpr size_t k_chunk_ctx_bytes = 32u * 1024u * 1024u;
constexpr int k_graph_nodes = 8192;

struct DumpPrefix {
    DumpPrefix() { debug::push_name_prefix("stream.chunk"); }
    ~DumpPrefix() { debug::pop_name_prefix(); }
};

// One chunk: mel window [begin, end), context frames lc/rc and frames dropped at the front.
struct Window {
    int begin = 0, end = 0;
    int lc = 0, rc = 0, drop = 0;
    int next = 0;
};

// Picks the mel range for chunk k starting at mel frame s, in one of two modes. When
// mel_first_chunk is set, chunk 0 is [0, min(F, mel_first_chunk)) and every later chunk ends
// sub*chunk_len frames past s, reaching back mel_left_context frames and dropping
// drop_front_frames subsampled frames, with lc and rc left at 0. Otherwise context is counted in
// subsampled frames. For example, sub=8, chunk_len=10, left_context=10, right_context=2, s=800 and
// F=1000 give end 880, lc_mel 80 and rc_mel 16, so the window is [720, 896), lc=10, rc=2 and
// next=880.
Window chunk_window(const SortformerStreamParams& p, int sub, int F, int k, int s) {
    Window w;
    if (p.mel_first_chunk >= 1) {
        if (k == 0) {
            w.begin = 0;
            w.end = std::min(F, p.mel_first_chunk);
        } else {
            w.end = static_cast<int>(std::min<int64_t>(F, s + int64_t(sub) * p.chunk_len));
            // A negative context would start the window after its own end.
            w.begin = std::max(0, s - std::max(0, p.mel_left_context));
            w.drop = p.drop_front_frames;
        }
        w.next = w.end;
        return w;
    }
    // The products are formed in 64 bits and clamped to F before narrowing, so a large chunk_len
    // cannot overflow int. Context is clamped at both edges, so the first chunk has no left
    // context and a chunk ending at F has none on the right.
    const int end = static_cast<int>(std::min<int64_t>(F, s + int64_t(sub) * p.chunk_len));
    const int lc_mel = static_cast<int>(std::min<int64_t>(s, int64_t(sub) * p.left_context));
    const int rc_mel = static_cast<int>(std::min<int64_t>(F - end, int64_t(sub) * p.right_context));
    w.begin = s - lc_mel;
    w.end = end + rc_mel;
    // Left context rounds to the nearest subsampled frame and right context rounds up. For
    // example, lc_mel=3 gives 0, while rc_mel=9 gives 2.
    w.lc = (lc_mel + sub / 2) / sub;
    w.rc = (rc_mel + sub - 1) / sub;
    // next is the chunk's own end, not the padded window end, so right-context frames are read
    // again as the body of the next chunk.
    w.next = end;
    return w;
}

// Sets the thread count before every compute because the scheduler is shared between both graphs
// of a chunk. A failed compute logs the caller's message and becomes BACKEND_ERROR.
transcribe_status compute(ggml_backend_sched_t sched, ggml_cgraph* g, int n_threads, const char* failure) {
    configure_sched_n_threads(sched, n_threads);
    if (compute_sched_graph(sched, g) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", failure);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

fastconformer::EncoderOptions encoder_options(const SortformerHParams& hp, const char* backend_name) {
    fastconformer::EncoderOptions opt;
    opt.n_mels = hp.num_mels;
    opt.att_type = GGML_TYPE_F32;
    opt.backend_name = backend_name;
    opt.family = k_family;
    return opt;
}

// The window's subsampled embeddings (before x-scaling) into scratch.chunk_emb; T frames.
transcribe_status subsample_window(DiarStreamScratch& sc, const SortformerHParams& hp,
                                   const fastconformer::EncoderHParams& enc, const fastconformer::EncoderWeights& enc_w,
                                   const char* backend_name, ggml_backend_sched_t& sched, int n_threads,
                                   const float* mel, int F, const Window& w, int& T) {
    // The subsampling graph is built for exactly len mel frames, so it is rebuilt for every chunk
    // in the chunk's fresh context.
    const int len = w.end - w.begin;
    fastconformer::EncoderBuild b;
    ggml_tensor* x = fastconformer::build_subsampling(sc.graph_ctx, enc_w, enc, len, encoder_options(hp, backend_name), b);
    // A missing pre-encode output is reported as a model-file problem, not as a runtime failure.
    if (!x || !b.pre_encode_out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_set_name(b.mel_in, "chunk.mel.in");
    ggml_set_output(b.pre_encode_out);
    ggml_cgraph* g = ggml_new_graph_custom(sc.graph_ctx, k_graph_nodes, false);
    if (!g) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_build_forward_expand(g, b.pre_encode_out);

    // mel is band-major with F frames per band. Each band's slice [begin, end) is packed into a
    // contiguous len-wide row, giving the len x bands block the graph input expects.
    const int bands = hp.num_mels;
    sc.chunk_mel.resize(static_cast<size_t>(len) * static_cast<size_t>(bands));
    for (int band = 0; band < bands; ++band)
        std::memcpy(sc.chunk_mel.data() + static_cast<size_t>(band) * len,
                    mel + static_cast<size_t>(band) * static_cast<size_t>(F) + w.begin, sizeof(float) * len);
    // The scheduler still holds the previous graph's allocation, so it must be reset before this
    // graph is allocated.
    ggml_backend_sched_reset(sched);
    if (!alloc_sched_graph(sched, g, "sortformer", 832, len)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_backend_tensor_set(b.mel_in, sc.chunk_mel.data(), 0, sc.chunk_mel.size() * sizeof(float));
    const transcribe_status st = compute(sched, g, n_threads, "sortformer streaming: pre_encode compute failed");
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // T is read from the output shape rather than computed from len, so it reflects whatever frame
    // count the subsampling stack actually produced.
    T = static_cast<int>(b.pre_encode_out->ne[1]);
    sc.chunk_emb.resize(static_cast<size_t>(T) * static_cast<size_t>(enc.d_model));
    ggml_backend_tensor_get(b.pre_encode_out, sc.chunk_emb.data(), 0, sc.chunk_emb.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

// Speaker probabilities of every row of scratch.concat_in (total rows) into scratch.preds.
transcribe_status predict_rows(DiarStreamScratch& sc, const SortformerHParams& hp,
                               const fastconformer::EncoderHParams& enc, const fastconformer::EncoderWeights& enc_w,
                               const SortformerWeights& w, const char* backend_name, ggml_backend_sched_t& sched,
                               int n_threads, int total) {
    const int D = enc.d_model;
    // One input row per frame: speaker-cache rows, then FIFO rows, then chunk rows, D floats each.
    // scratch.concat_in must hold exactly D*total floats, because the upload reads
    // ggml_nbytes(in).
    ggml_tensor* in = ggml_new_tensor_3d(sc.graph_ctx, GGML_TYPE_F32, D, total, 1);
    ggml_set_name(in, "stream.concat.in");
    ggml_set_input(in);
    // This is the sqrt(D) scaling that subsample_window leaves out. It is applied here to cache,
    // FIFO and chunk rows alike.
    ggml_tensor* x = ggml_scale(sc.graph_ctx, in, std::sqrt(static_cast<float>(D)));
    fastconformer::EncoderBuild b;
    x = fastconformer::build_blocks(sc.graph_ctx, enc_w, enc, x, encoder_options(hp, backend_name), b);
    if (!x) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const HeadBuild head = build_diar_head(sc.graph_ctx, w, hp, x);
    ggml_set_output(head.probs);
    ggml_cgraph* g = ggml_new_graph_custom(sc.graph_ctx, k_graph_nodes, false);
    if (!g) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_build_forward_expand(g, head.probs);

    // The relative position table covers 2*total-1 offsets, for example 599 for 300 rows. It is
    // filled on the host before allocation and uploaded only after the graph has buffers.
    fill_rel_pos_emb(sc.pos_emb, sc.inv_freq, 2 * int64_t(total) - 1, D);
    ggml_backend_sched_reset(sched);
    if (!alloc_sched_graph(sched, g, "sortformer", 883, total)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_backend_tensor_set(in, sc.concat_in.data(), 0, ggml_nbytes(in));
    ggml_backend_tensor_set(b.pos_emb, sc.pos_emb.data(), 0, ggml_nbytes(b.pos_emb));
    const transcribe_status st = compute(sched, g, n_threads, "sortformer streaming: infer compute failed");
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // preds holds one row of max_speakers probabilities for every input row, in the same cache,
    // FIFO, chunk order.
    sc.preds.resize(static_cast<size_t>(total) * static_cast<size_t>(hp.max_speakers));
    ggml_backend_tensor_get(head.probs, sc.preds.data(), 0, sc.preds.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Frees the context left by the last chunk. Every earlier one is freed when the next chunk
// replaces it.
DiarStreamScratch::~DiarStreamScratch() {
    if (graph_ctx) free_ggml_context(graph_ctx);
}

// Checks the arguments, resets the stream state, then runs each chunk through two graphs:
// subsampling of its window, and prediction over cache, FIFO and chunk. The chunk's embeddings and
// predictions are then handed to streaming_update_sync. An empty mel matrix returns OK with
// freshly reset state. Only subsampling factor 8 is accepted. Any failed stage returns at once,
// leaving the state as the last finished chunk left it.
transcribe_status run_diar_streaming_core(DiarStreamScratch& sc, const SortformerHParams& hp,
                                          const fastconformer::EncoderHParams& enc,
                                          const fastconformer::EncoderWeights& enc_w, const SortformerWeights& w,
                                          const char* backend_name, ggml_backend_sched_t& sched, int n_threads,
                                          const SortformerStreamParams& p, const float* mel, int n_bands, int F,
                                          SessionCore* session) {
    const int sub = enc.subsampling_factor, S = hp.max_speakers, D = enc.d_model;
    if (sub < 1 || !mel || !sched || p.chunk_len < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Compression divides by the speaker count and sizes its slots by the cache length.
    if (validate_stream_params(p, S) != 0 || n_bands != hp.num_mels) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    sc.state.reset(D);
    // First-chunk mode carries its context in mel frames, so subsampled context counts must then
    // be zero. This check comes after the state reset.
    if (p.mel_first_chunk >= 1 && (p.left_context != 0 || p.right_context != 0))
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (F < 1) return TRANSCRIBE_STATUS_OK;
    if (sub != 8) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "sortformer streaming: unsupported subsampling_factor=%d (only 8 implemented)",
                sub);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    for (int k = 0, s = 0; s < F; ++k) {
        if (session && session->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        const Window win = chunk_window(p, sub, F, k, s);
        // Each chunk gets a fresh context, so tensors from the previous chunk's graphs are
        // released before new ones are built.
        if (sc.graph_ctx) free_ggml_context(sc.graph_ctx);
        sc.graph_ctx = checked_ggml_init({k_chunk_ctx_bytes, nullptr, true});
        if (!sc.graph_ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        // Held in an optional so the chunk prefix can be dropped before the cache update while
        // staying scoped to this iteration on every other path.
        std::optional<DumpPrefix> prefix(std::in_place);
        int T = 0;
        transcribe_status st = subsample_window(sc, hp, enc, enc_w, backend_name, sched, n_threads, mel, F, win, T);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        // s advances before the drop check, so a chunk whose frames are all dropped is still
        // consumed. next always exceeds s, because chunk_len is at least 1 and s < F, so the loop
        // ends.
        s = win.next;
        if (win.drop > 0) {
            T -= win.drop;
            if (T <= 0) continue;
            // Removes the first drop frames, D floats each, so chunk_emb and T now describe only
            // the kept frames passed to the prediction and the cache update.
            sc.chunk_emb.erase(sc.chunk_emb.begin(), sc.chunk_emb.begin() + static_cast<ptrdiff_t>(win.drop) * D);
        }
        const SortformerStreamState& state = sc.state;
        // Row count of the prediction graph. It grows with the cache and FIFO sizes held in the
        // state, not just with the chunk.
        const int total = state.spkcache_frames + state.fifo_frames + T;
        sc.concat_in.assign(state.spkcache.begin(), state.spkcache.end());
        sc.concat_in.insert(sc.concat_in.end(), state.fifo.begin(), state.fifo.end());
        sc.concat_in.insert(sc.concat_in.end(), sc.chunk_emb.begin(), sc.chunk_emb.end());
        st = predict_rows(sc, hp, enc, enc_w, w, backend_name, sched, n_threads, total);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        // The cache update belongs to the run, not to the chunk: its dumps carry the caller's prefix.
        prefix.reset();
        // Receives the kept chunk embeddings, all total prediction rows, and lc/rc so it can tell
        // context rows from the chunk's own frames.
        streaming_update_sync(sc.state, p, S, D, sc.chunk_emb.data(), T, sc.preds.data(), total, win.lc, win.rc);
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::sortformer
