/*
 * Works out the streaming chunk geometry and keeps the streaming diarization memory.
 * resolve_stream_params layers presets and environment variables over the model's keys. For each
 * chunk, streaming_update_sync appends the newly emitted frames to a FIFO. Frames pushed out of
 * the FIFO move into the speaker cache, and the silent ones update a running silence-mean
 * embedding. When the cache grows past spkcache_len, compress_spkcache scores each frame per
 * speaker, boosts each speaker's best frames with boost_topk_scores, and keeps the top candidates;
 * leftover slots are filled with the silence mean. reset must run first, because it sizes
 * silence_mean, which the update indexes by embedding column.
 */
#include "arch/sortformer/speaker_cache.h"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include "debug/debug_dump.h"

namespace transcribe::sortformer {
namespace {

// ln 2, used as a fixed offset in every frame score and, scaled, as the top-k boost.
constexpr float k_ln2 = 0.6931472f;
constexpr float k_inf = std::numeric_limits<float>::infinity();

// Presets 1 to 3 select the first three entries by position. The environment preset can also
// choose "small" by name.
struct Preset {
    const char* name;
    int32_t chunk_len, right_context, fifo_len, update_period, spkcache_len;
};
constexpr Preset k_presets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

// The first entry whose name matches wins; an unknown name leaves p unchanged.
void apply_preset(SortformerStreamParams& p, const char* name) {
    for (const Preset& k : k_presets) {
        if (std::strcmp(k.name, name) != 0) continue;
        p.chunk_len = k.chunk_len;
        p.right_context = k.right_context;
        p.fifo_len = k.fifo_len;
        p.spkcache_update_period = k.update_period;
        p.spkcache_len = k.spkcache_len;
        return;
    }
}

// An unset or empty variable does nothing. strtol stops at the first non-digit, so "12abc" sets
// 12, while "abc" leaves the field as it was.
void override_from_env(const char* var, int32_t& field) {
    const char* v = std::getenv(var);
    if (!v || !*v) return;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end != v) field = static_cast<int32_t>(n);
}

// A count of zero or less appends nothing.
void append_rows(std::vector<float>& dst, const float* src, int rows, int width) {
    if (rows > 0) dst.insert(dst.end(), src, src + static_cast<size_t>(rows) * static_cast<size_t>(width));
}

// The caller must ensure rows * width is no more than v.size().
void drop_front_rows(std::vector<float>& v, int rows, int width) {
    v.erase(v.begin(), v.begin() + static_cast<ptrdiff_t>(rows) * width);
}

// Candidates in order: higher score first, equal scores by lower index.
bool better(float a, int64_t ia, float b, int64_t ib) { return a > b || (a == b && ia < ib); }

} // namespace

// Later layers override earlier ones: model keys (188 replaces a chunk length, cache length or
// period below 1), then the preset argument, then the preset variable, then the per-field
// variables. For example, preset 3 with a chunk key of 124 gives chunk_len 6, and CHUNK_LEN=10
// then makes it 10. fifo_len keeps its key value even when that is 0. The two context values start
// from the struct defaults.
SortformerStreamParams resolve_stream_params(const StreamDefaults& model, int32_t preset) {
    SortformerStreamParams p;
    p.chunk_len = model.chunk_len < 1 ? 188 : model.chunk_len;
    p.fifo_len = model.fifo_len;
    p.spkcache_len = model.spkcache_len < 1 ? 188 : model.spkcache_len;
    p.spkcache_update_period = model.spkcache_update_period < 1 ? 188 : model.spkcache_update_period;
    // Presets outside 1..3, including 0, keep the model's values.
    if (preset >= 1 && preset <= 3) apply_preset(p, k_presets[preset - 1].name);
    if (const char* name = std::getenv("TRANSCRIBE_SORTFORMER_STREAM_PRESET"); name && *name) apply_preset(p, name);
    override_from_env("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", p.chunk_len);
    override_from_env("TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", p.fifo_len);
    override_from_env("TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", p.spkcache_len);
    override_from_env("TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", p.spkcache_update_period);
    override_from_env("TRANSCRIBE_SORTFORMER_STREAM_RC", p.right_context);
    override_from_env("TRANSCRIBE_SORTFORMER_STREAM_LC", p.left_context);
    return p;
}

int validate_stream_params(const SortformerStreamParams& p, int32_t n_speakers) {
    if (n_speakers < 1 || p.chunk_len < 1 || p.spkcache_len < 0 || p.left_context < 0 || p.right_context < 0) return 1;
    return 0;
}

// The silence mean becomes embedding_width zeros; a negative width gives an empty vector.
void SortformerStreamState::reset(int32_t embedding_width) {
    spkcache.clear();
    spkcache_preds.clear();
    spkcache_frames = 0;
    spkcache_preds_valid = false;
    fifo.clear();
    fifo_preds.clear();
    fifo_frames = 0;
    silence_mean.assign(static_cast<size_t>(std::max(embedding_width, 0)), 0.0f);
    silence_count = 0;
    out_preds.clear();
    out_frames = 0;
    compress_count = 0;
}

// For each speaker, sorts the frame indices by that speaker's score column, with ties going to the
// earlier frame, and adds scale * ln 2 to the top min(n, k). A frame scored -inf stays -inf after
// the addition, so boosting cannot revive a disabled frame. Scale 2 adds about 1.386.
void boost_topk_scores(std::vector<float>& scores, int n, int S, int k, float scale) {
    if (k <= 0 || n <= 0) return;
    const float add = scale * k_ln2;
    std::vector<int> order(static_cast<size_t>(n));
    const int take = std::min(n, k);
    for (int s = 0; s < S; ++s) {
        auto score = [&](int t) { return scores[static_cast<size_t>(t) * S + s]; };
        std::iota(order.begin(), order.end(), 0);
        std::partial_sort(order.begin(), order.begin() + take, order.end(),
                          [&](int a, int b) { return better(score(a), a, score(b), b); });
        for (int i = 0; i < take; ++i) scores[static_cast<size_t>(order[static_cast<size_t>(i)]) * S + s] += add;
    }
}

void compress_spkcache(SortformerStreamState& st, const SortformerStreamParams& p, int S, int D) {
    const int n = st.spkcache_frames, K = p.spkcache_len, L = p.silence_slots_per_speaker;
    // Runs only when the cache holds more than spkcache_len frames.
    if (S < 1 || K < 0 || n <= K) return;
    // Per-speaker quota is the cache length divided among speakers (integer division) minus the
    // silence slots. With K=188, S=4, L=3: 47-3=44, strong=floor(0.75*44)=33,
    // weak=floor(1.5*44)=66, positive_quota=22.
    const float quota = static_cast<float>(K / S - L);
    const int strong = static_cast<int>(std::floor(p.strong_boost_share * quota));
    const int weak = static_cast<int>(std::floor(p.weak_boost_share * quota));
    const int positive_quota = static_cast<int>(std::floor(p.positive_quota_share * quota));
    const std::vector<float>& pr = st.spkcache_preds;
    auto prob = [&](int t, int s) { return pr[static_cast<size_t>(t) * S + s]; };

    std::vector<float> score(static_cast<size_t>(n) * S);
    for (int t = 0; t < n; ++t) {
        float z = 0.0f;
        for (int s = 0; s < S; ++s) z += std::log(std::max(p.score_floor, 1.0f - prob(t, s)));
        for (int s = 0; s < S; ++s) {
            const float v = prob(t, s);
            float& sc = score[static_cast<size_t>(t) * S + s];
            // Score = log p - log(1-p) + sum over speakers of log(1-p) + ln 2, with every log
            // argument floored at score_floor. Example with S=2 and probabilities 0.9 and 0.1:
            // z=log 0.25+log 0.9=-1.491, and speaker 0 scores -0.105+1.386-1.491+0.693=0.483. A
            // speaker at 0.5 or below, or NaN, is disabled.
            sc = std::log(std::max(p.score_floor, v)) - std::log(std::max(p.score_floor, 1.0f - v)) + z + k_ln2;
            if (!(v > 0.5f)) sc = -k_inf;
        }
    }
    // A speaker with at least positive_quota positive frames loses its active frames whose score
    // is not positive, so only its confident frames compete.
    for (int s = 0; s < S; ++s) {
        int positive = 0;
        for (int t = 0; t < n; ++t) positive += score[static_cast<size_t>(t) * S + s] > 0.0f;
        if (positive < positive_quota) continue;
        for (int t = 0; t < n; ++t) {
            float& sc = score[static_cast<size_t>(t) * S + s];
            if (prob(t, s) > 0.5f && !(sc > 0.0f)) sc = -k_inf;
        }
    }
    // Frames from index K on, which are the ones most recently popped from the FIFO, get a small
    // bonus; n > K already holds here.
    if (n > K && p.recent_frame_bonus > 0.0f) {
        for (int t = K; t < n; ++t)
            for (int s = 0; s < S; ++s) score[static_cast<size_t>(t) * S + s] += p.recent_frame_bonus;
    }
    // A frame in both top sets gains 3 ln 2 in total. Strong boosts run first, so the weak pass
    // ranks the already boosted scores.
    boost_topk_scores(score, n, S, strong, 2.0f);
    boost_topk_scores(score, n, S, weak, 1.0f);

    // Candidates c = s * (n + L) + t over the rows extended by L silence rows of +inf.
    const int rows = n + std::max(L, 0);
    const int64_t n_cand = static_cast<int64_t>(rows) * S;
    auto cand_score = [&](int64_t c) {
        const int s = static_cast<int>(c / rows), t = static_cast<int>(c % rows);
        return t < n ? score[static_cast<size_t>(t) * S + s] : k_inf;
    };
    std::vector<int64_t> cand(static_cast<size_t>(n_cand));
    std::iota(cand.begin(), cand.end(), 0);
    // The +inf silence rows outrank every real frame, so when K is at least S*L, every speaker's L
    // silence rows are chosen.
    const int64_t chosen = std::min<int64_t>(n_cand, K);
    std::partial_sort(cand.begin(), cand.begin() + chosen, cand.end(), [&](int64_t a, int64_t b) {
        return better(cand_score(a), a, cand_score(b), b);
    });
    // Empty slots sort after every real candidate, whatever the candidate count.
    constexpr int64_t k_empty = std::numeric_limits<int64_t>::max();
    std::vector<int64_t> slots(static_cast<size_t>(K), k_empty);
    for (int64_t i = 0; i < chosen; ++i) {
        const int64_t c = cand[static_cast<size_t>(i)];
        // A chosen candidate at -inf becomes an empty slot, so a cache with few active frames
        // keeps fewer real rows.
        slots[static_cast<size_t>(i)] = cand_score(c) == -k_inf ? k_empty : c;
    }
    // Sorting by candidate index groups the slots by speaker and then by frame order, with empty
    // slots last.
    std::sort(slots.begin(), slots.end());

    std::vector<float> cache(static_cast<size_t>(K) * D), preds(static_cast<size_t>(K) * S, 0.0f);
    std::vector<float> frame_idx(static_cast<size_t>(K), 0.0f), disabled(static_cast<size_t>(K), 0.0f);
    // Real frames copy their embedding and predictions. Silence rows and empty slots get the
    // silence mean, zero predictions, and a disabled flag.
    for (int i = 0; i < K; ++i) {
        const int64_t c = slots[static_cast<size_t>(i)];
        const int t = c == k_empty ? -1 : static_cast<int>(c % rows);
        float* row = cache.data() + static_cast<size_t>(i) * D;
        if (t < 0 || t >= n) {
            // Copies at most silence_mean.size() values; any remaining columns stay zero.
            std::copy_n(st.silence_mean.begin(), std::min<size_t>(D, st.silence_mean.size()), row);
            disabled[static_cast<size_t>(i)] = 1.0f;
            continue;
        }
        frame_idx[static_cast<size_t>(i)] = static_cast<float>(t);
        std::copy_n(st.spkcache.begin() + static_cast<ptrdiff_t>(t) * D, D, row);
        std::copy_n(pr.begin() + static_cast<ptrdiff_t>(t) * S, S, preds.begin() + static_cast<ptrdiff_t>(i) * S);
    }
    // Dumps happen only when debugging is enabled and the variable is set.
    const char* dump = std::getenv("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP");
    if (debug::enabled() && dump && *dump) {
        char name[64];
        const int64_t in_shape[2] = {n, S}, k_shape[1] = {K}, out_shape[2] = {K, S};
        std::snprintf(name, sizeof(name), "compress.%03d.input_preds", st.compress_count);
        debug::dump_host_f32(name, pr.data(), int64_t(n) * S, in_shape, 2, "compress");
        std::snprintf(name, sizeof(name), "compress.%03d.frame_idx", st.compress_count);
        debug::dump_host_f32(name, frame_idx.data(), K, k_shape, 1, "compress");
        std::snprintf(name, sizeof(name), "compress.%03d.is_disabled", st.compress_count);
        debug::dump_host_f32(name, disabled.data(), K, k_shape, 1, "compress");
        std::snprintf(name, sizeof(name), "compress.%03d.spkcache_preds", st.compress_count);
        debug::dump_host_f32(name, preds.data(), int64_t(K) * S, out_shape, 2, "compress");
    }
    // The cache is now exactly K rows, and its predictions stay marked valid.
    st.compress_count += 1;
    st.spkcache = std::move(cache);
    st.spkcache_preds = std::move(preds);
    st.spkcache_frames = K;
}

void streaming_update_sync(SortformerStreamState& st, const SortformerStreamParams& p, int S, int D, const float* emb,
                           int T, const float* preds, int total, int lc, int rc) {
    // c and f are the cache and FIFO lengths as they stood when the chunk ran, so the preds rows
    // are laid out [cache c | FIFO f | chunk T].
    const int c = st.spkcache_frames, f = st.fifo_frames;
    // Frames emitted by this chunk: for example, T=190 with lc=1 and rc=1 gives 188.
    const int m = std::max(0, T - lc - rc);
    // When the predictions are too short, the state is left untouched and nothing is emitted.
    if (c + f + lc + m > total) return; // predictions that do not cover the chunk
    // The FIFO's predictions are replaced by this chunk's fresh ones for the same frames, and the
    // new frames are appended after them.
    st.fifo_preds.assign(preds + static_cast<size_t>(c) * S, preds + static_cast<size_t>(c + f) * S);
    const float* emitted = preds + static_cast<size_t>(c + f + lc) * S;
    append_rows(st.fifo, emb + static_cast<size_t>(lc) * D, m, D);
    append_rows(st.fifo_preds, emitted, m, S);
    st.fifo_frames = f + m;

    if (st.fifo_frames > p.fifo_len) {
        // Pops at least the update period and at least the overflow, but never more than the whole
        // FIFO. For example, fifo_len 188, period 144 and 200 frames pop 144; fifo_len 0 with 50
        // frames pops all 50.
        const int pop = std::min(std::max(p.spkcache_update_period, st.fifo_frames - p.fifo_len), st.fifo_frames);
        int64_t silent = 0;
        std::vector<double> sum(static_cast<size_t>(D), 0.0);
        for (int t = 0; t < pop; ++t) {
            float total_p = 0.0f;
            for (int s = 0; s < S; ++s) total_p += st.fifo_preds[static_cast<size_t>(t) * S + s];
            if (!(total_p < p.silence_threshold)) continue;
            ++silent;
            for (int d = 0; d < D; ++d) sum[static_cast<size_t>(d)] += st.fifo[static_cast<size_t>(t) * D + d];
        }
        if (silent > 0) {
            // Running mean (mean * n0 + sum) / n1, computed in double precision.
            const int64_t n0 = st.silence_count, n1 = n0 + silent;
            for (int d = 0; d < D; ++d) {
                float& mean = st.silence_mean[static_cast<size_t>(d)];
                mean = static_cast<float>((static_cast<double>(mean) * n0 + sum[static_cast<size_t>(d)]) /
                                          static_cast<double>(std::max<int64_t>(n1, 1)));
            }
            st.silence_count = n1;
        }
        // The popped predictions are copied before the FIFO rows are dropped.
        const std::vector<float> popped_preds(st.fifo_preds.begin(), st.fifo_preds.begin() + static_cast<ptrdiff_t>(pop) * S);
        append_rows(st.spkcache, st.fifo.data(), pop, D);
        drop_front_rows(st.fifo, pop, D);
        drop_front_rows(st.fifo_preds, pop, S);
        st.fifo_frames -= pop;
        st.spkcache_frames += pop;
        // Cache predictions are appended incrementally only after the first rebuild has made them
        // valid.
        if (st.spkcache_preds_valid) append_rows(st.spkcache_preds, popped_preds.data(), pop, S);
        if (st.spkcache_frames > p.spkcache_len) {
            // First overflow: the predictions are rebuilt from this chunk's rows for the old cache
            // (the first c rows of preds), followed by the popped rows.
            if (!st.spkcache_preds_valid) {
                st.spkcache_preds.assign(preds, preds + static_cast<size_t>(c) * S);
                append_rows(st.spkcache_preds, popped_preds.data(), pop, S);
                st.spkcache_preds_valid = true;
            }
            compress_spkcache(st, p, S, D);
        }
    }
    // The emitted rows go to the output whether or not frames moved to the cache.
    append_rows(st.out_preds, emitted, m, S);
    st.out_frames += m;
}

} // namespace transcribe::sortformer
