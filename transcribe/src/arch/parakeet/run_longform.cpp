// The long-form run: voice-activity scan block by block, one-shot runs on the pieces, and
// the pieces' results joined on the recording's timeline.
#include <algorithm>
#include <cmath>
#include <string>

#include "arch/parakeet/graphs.h"
#include "backend/host_memory.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/results.h"
#include "arch/parakeet/run.h"
#include "backend/scheduler.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/threads.h"

namespace transcribe::parakeet {
namespace {

// Frees the scan block's scratch context on every return path of scan_block.
struct ScratchCtx {
    ggml_context* ctx = nullptr;
    ~ScratchCtx() {
        if (ctx) free_ggml_context(ctx);
    }
};

// Each of the three pre-encode valid masks gets ones for its stage length l[k+1], clamped to [0,
// ne[1]], and zeros after; ne[1] 10 and l[2] 7 give seven ones and three zeros. Extent masks are
// all ones. Absent tensors are skipped.
void upload_vad_masks(const VadBuild& b, const fastconformer::StageLengths& l) {
    const conformer::PreEncodeValidMasks& m = b.pre_encode_masks;
    ggml_tensor* const valid[3] = {m.valid_s1, m.valid_s2, m.valid_s3};
    for (int k = 0; k < 3; ++k) {
        if (!valid[k]) continue;
        std::vector<float> v(static_cast<size_t>(valid[k]->ne[1]), 0.0f);
        std::fill_n(v.begin(), std::clamp<int64_t>(l.l[k + 1], 0, valid[k]->ne[1]), 1.0f);
        ggml_backend_tensor_set(valid[k], v.data(), 0, v.size() * sizeof(float));
    }
    for (ggml_tensor* t : {m.extent_s2, m.extent_s3}) {
        if (!t) continue;
        std::vector<float> v(static_cast<size_t>(t->ne[1]), 1.0f);
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
}

// Speech regions of one scan block, in seconds from the block start.
transcribe_status scan_block(ParakeetSession* s, ParakeetModel* m, const float* samples, const longform::Params& p,
                             int64_t start, int64_t length, int& counter, std::vector<float>& all_probs,
                             std::vector<longform::Region>& regions) {
    // A block shorter than min_scan_samples counts as all speech: no graph runs, the counter does
    // not advance and no probabilities are added.
    regions.clear();
    const double block_seconds = static_cast<double>(length) / p.sample_rate;
    if (length < p.min_scan_samples) {
        regions.emplace_back(0.0, block_seconds);
        return TRANSCRIBE_STATUS_OK;
    }
    if (s->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    // Numbers only the blocks actually scanned; the number forms their debug prefix.
    const int k = counter++;
    const ParakeetHParams& hp = m->hparams;
    std::vector<float> features;
    int n_mels = 0, n_frames = 0;
    // Features go to a local buffer, leaving the session's feature buffer untouched.
    const int fst = m->frontend->compute(samples + start, static_cast<size_t>(length), features, n_mels, n_frames, 0, 0);
    if (fst != 0) return static_cast<transcribe_status>(fst);
    ScratchCtx scratch;
    // A 1 MiB metadata-only context; the scheduler allocates the tensor data.
    ggml_init_params ip{0x100000, nullptr, true};
    scratch.ctx = checked_ggml_init(ip);
    if (!scratch.ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    const VadBuild b = build_vad_graph(scratch.ctx, m->weights, hp, n_frames, m->backend_name.c_str());
    if (!b.graph || !b.vad_prob) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (transcribe_status sched_st = ensure_scheduler(s, m); sched_st != TRANSCRIBE_STATUS_OK) return sched_st;
    ggml_backend_sched_reset(s->sched);
    if (!alloc_sched_graph(s->sched, b.graph, "parakeet vad", __LINE__, -1)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    // The upload size comes from the tensor, so features must hold at least that many bytes.
    ggml_backend_tensor_set(b.mel_in, features.data(), 0, ggml_nbytes(b.mel_in));
    const fastconformer::StageLengths lengths =
        fastconformer::pre_encode_stage_lengths(hp.encoder, hp.fe.hop_length, length, n_frames);
    upload_vad_masks(b, lengths);
    configure_sched_n_threads(s->sched, s->n_threads);
    if (compute_sched_graph(s->sched, b.graph) != GGML_STATUS_SUCCESS)
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    const int64_t frames = b.vad_prob->ne[1];
    std::vector<float> probs(static_cast<size_t>(frames));
    ggml_backend_tensor_get(b.vad_prob, probs.data(), 0, probs.size() * sizeof(float));
    // Trims padded frames: the last pre-encode stage length, clamped to [0, frames], is the count
    // of real probabilities.
    probs.resize(static_cast<size_t>(std::clamp<int64_t>(lengths.l[3], 0, frames)));
    if (debug::enabled()) {
        const std::string prefix = "vad.b" + std::to_string(k) + ".";
        debug::push_name_prefix(prefix.c_str());
        const int64_t mel_shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("mel", features.data(), static_cast<int64_t>(features.size()), mel_shape, 2, "vad.mel");
        debug::dump_tensor("pre_encode", b.pre_encode_out, "vad.pre_encode");
        debug::dump_tensor("proj", b.vad_proj, "vad.proj");
        debug::dump_tensor("ctx", b.vad_ctx, "vad.ctx");
        const int64_t n = static_cast<int64_t>(probs.size());
        debug::dump_host_f32("prob", probs.data(), n, &n, 1, "vad.prob");
        debug::pop_name_prefix();
    }
    // Probabilities of every scanned block are concatenated for a single debug dump after the
    // scan.
    all_probs.insert(all_probs.end(), probs.begin(), probs.end());
    regions = longform::speech_regions(probs.data(), static_cast<int>(probs.size()), p);
    // Regions are capped at the block's duration.
    for (auto& r : regions) r.second = std::min(r.second, block_seconds);
    return TRANSCRIBE_STATUS_OK;
}

// Moves a piece-relative time onto the recording, caps it at the piece end and rounds to whole ms.
// With start 2000 and end 5000, t 800 gives 2800 and t 3500 gives 5000.
int64_t shift_ms(int64_t t, double start_ms, double end_ms) {
    return std::llround(std::min(end_ms, static_cast<double>(t) + start_ms));
}

// Collects the results of all pieces in order, shifting their times and offsetting their
// cross-references into the shared arrays.
struct Joined {
    std::vector<transcribe_session::TokenEntry> tokens;
    std::vector<transcribe_session::WordEntry> words;
    std::vector<transcribe_session::SegmentEntry> segments;
    std::string text, raw;
    int64_t t_front = 0, t_enc = 0, t_dec = 0;

    void append(const transcribe_session& s, int64_t start, int64_t length, double rate) {
        // Piece bounds in ms; a start of 48000 samples at 16000 Hz gives 3000 ms.
        const double s_ms = static_cast<double>(start) * 1000.0 / rate;
        const double e_ms = static_cast<double>(start + length) * 1000.0 / rate;
        // The bases are read before anything is appended, so each index of this piece is offset by
        // the counts of the earlier pieces.
        const int32_t token_base = static_cast<int32_t>(tokens.size());
        const int32_t word_base = static_cast<int32_t>(words.size());
        const int32_t seg_base = static_cast<int32_t>(segments.size());
        for (auto t : s.tokens) {
            t.t0_ms = shift_ms(t.t0_ms, s_ms, e_ms);
            t.t1_ms = shift_ms(t.t1_ms, s_ms, e_ms);
            // Every token and word of the piece points at the piece's first segment slot.
            t.segment = seg_base;
            t.word += word_base;
            tokens.push_back(std::move(t));
        }
        for (auto w : s.words) {
            w.t0_ms = shift_ms(w.t0_ms, s_ms, e_ms);
            w.t1_ms = shift_ms(w.t1_ms, s_ms, e_ms);
            w.segment = seg_base;
            w.first_token += token_base;
            words.push_back(std::move(w));
        }
        for (auto g : s.segments) {
            g.t0_ms = shift_ms(g.t0_ms, s_ms, e_ms);
            g.t1_ms = shift_ms(g.t1_ms, s_ms, e_ms);
            g.first_word += word_base;
            g.first_token += token_base;
            segments.push_back(std::move(g));
        }
        // Joins with a single space and skips empty pieces, so silent pieces add no extra spaces.
        auto join = [](std::string& acc, const std::string& piece) {
            if (piece.empty()) return;
            if (!acc.empty()) acc += ' ';
            acc += piece;
        };
        join(text, s.text);
        join(raw, s.raw_text);
    }
};

} // namespace

transcribe_status run_longform(ParakeetSession* s, ParakeetModel* m, const float* samples, int n_samples,
                               const transcribe_run_params* params) {
    debug::init();
    const longform::Params p = longform::longform_params(m->hparams);
    const double rate = p.sample_rate;
    const int64_t t0 = ggml_time_us();
    int blocks = 0;
    std::vector<float> all_probs;
    std::vector<longform::Segment> pieces;
    // Called by pause_segments for each scan block; it shares the block counter and the
    // probability buffer with this function.
    const longform::Scanner scanner = [&](int64_t start, int64_t length, std::vector<longform::Region>& regions) {
        return scan_block(s, m, samples, p, start, length, blocks, all_probs, regions);
    };
    // A scan failure ends the run before any piece is transcribed.
    transcribe_status st = longform::pause_segments(n_samples, p, scanner, pieces);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t t1 = ggml_time_us();
    if (debug::enabled()) {
        if (!all_probs.empty()) {
            const int64_t n = static_cast<int64_t>(all_probs.size());
            debug::dump_host_f32("vad.prob", all_probs.data(), n, &n, 1, "vad.prob");
        }
        std::vector<float> table;
        for (const auto& q : pieces) {
            table.push_back(static_cast<float>(q.start));
            table.push_back(static_cast<float>(q.length));
        }
        const int64_t shape[2] = {static_cast<int64_t>(pieces.size()), 2};
        debug::dump_host_f32("longform.segments", table.data(), static_cast<int64_t>(table.size()), shape, 2,
                             "longform.segments");
    }
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG, "parakeet long-form: %d scan blocks, %zu segments", blocks, pieces.size());

    // The caller's params are copied, but timestamps are forced to token level so every piece
    // keeps full detail; the caller's level is applied once, after joining.
    transcribe_run_params piece_params{};
    if (params) piece_params = *params;
    piece_params.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    Joined joined;
    // Scan time is charged to the encoder time.
    joined.t_enc = t1 - t0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Abort is checked between pieces; the partial join is dropped.
        if (s->abort_requested()) {
            s->clear_result();
            return TRANSCRIBE_STATUS_ABORTED;
        }
        // Cleared so that append reads only this piece's result.
        s->clear_result();
        const std::string prefix = "seg." + std::to_string(i) + ".";
        debug::push_name_prefix(prefix.c_str());
        st = run_one_shot_inner(s, m, samples + pieces[i].start, static_cast<int>(pieces[i].length), &piece_params);
        debug::pop_name_prefix();
        if (st != TRANSCRIBE_STATUS_OK) {
            // The joined pieces are discarded, and so is what this piece's run left behind.
            s->clear_result();
            return st;
        }
        joined.t_front += s->t_frontend_us;
        joined.t_enc += s->t_encoder_us;
        joined.t_dec += s->t_decoder_us;
        joined.append(*s, pieces[i].start, pieces[i].length, rate);
    }
    // The last piece's own result is cleared before the joined one replaces it.
    s->clear_result();
    s->tokens = std::move(joined.tokens);
    s->words = std::move(joined.words);
    s->segments = std::move(joined.segments);
    s->text = std::move(joined.text);
    s->raw_text = std::move(joined.raw);
    s->t_frontend_us = joined.t_front;
    s->t_encoder_us = joined.t_enc;
    s->t_decoder_us = joined.t_dec;
    // With no segments, apply_granularity is skipped, so the result is not marked present.
    if (!s->segments.empty()) apply_granularity(*s, resolve_granularity(*m, params));
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::parakeet
