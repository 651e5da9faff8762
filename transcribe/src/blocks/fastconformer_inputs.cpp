// Host-side inputs of the FastConformer graph: positional table, attention and padding masks.
#include <algorithm>
#include <cmath>
#include <limits>

#include "blocks/fastconformer.h"
#include "debug/debug_dump.h"
#include "runtime/batch.h"

namespace transcribe::fastconformer {
namespace {

// Builds the encoder graph's host-side inputs: a sinusoidal relative-position table, the
// self-attention mask in dense or windowed layout, and per-utterance validity masks drawn from
// each stage's length. upload_encoder_inputs fills the mel input, the positions and the attention
// mask, using scratch vectors the caller can reuse. fill_length_masks fills the padding masks from
// lengths that pre_encode_stage_lengths gives. Attention masks hold 0 on open keys and −∞
// elsewhere.
constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();

// Copies at most the tensor's size, so a shorter vector leaves the tensor's tail unchanged; a null
// tensor is skipped.
void upload(ggml_tensor* t, const std::vector<float>& v) {
    if (t) ggml_backend_tensor_set(t, v.data(), 0, std::min(v.size() * sizeof(float), ggml_nbytes(t)));
}

} // namespace

// Row r holds position centre − r, e.g. centre 2 with 5 rows gives positions 2, 1, 0, −1, −2.
// Columns 2i and 2i+1 hold the sin and cos of that position times inv_freq[i]; with an odd d_model
// the last column stays 0.
void fill_positional_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d_model, int64_t rows,
                           int64_t centre) {
    const int32_t half = d_model / 2;
    inv_freq.resize(static_cast<size_t>(half));
    for (int32_t i = 0; i < half; ++i)
        inv_freq[static_cast<size_t>(i)] = std::exp(2.0f * static_cast<float>(i) * (-9.2103405f / d_model));
    table.assign(static_cast<size_t>(d_model) * static_cast<size_t>(rows), 0.0f);
    for (int64_t r = 0; r < rows; ++r) {
        const float p = static_cast<float>(centre - r);
        float* row = table.data() + static_cast<size_t>(r) * static_cast<size_t>(d_model);
        for (int32_t i = 0; i < half; ++i) {
            const float a = p * inv_freq[static_cast<size_t>(i)];
            row[2 * i] = std::sin(a);
            row[2 * i + 1] = std::cos(a);
        }
    }
}

// Rows come in blocks of chunk queries, each row chunk + left + right wide; column v of row j in
// block b is key b·chunk − left + v, so query q opens keys q − left to q + right inside [0, T).
// E.g. chunk 2, left 1, right 1: query 2 opens keys 1..3. A chunk below 1 leaves mask untouched.
void compute_local_window_mask(float* mask, int64_t T, int64_t n_rows, int64_t chunk, int64_t left, int64_t right) {
    if (chunk < 1) return;
    const int64_t blocks = (n_rows + chunk - 1) / chunk;
    if (blocks < 1) return;
    const int64_t c = chunk + left + right;
    std::fill(mask, mask + blocks * chunk * c, k_neg_inf);
    for (int64_t b = 0; b < blocks; ++b) {
        for (int64_t j = 0; j < chunk; ++j) {
            float* row = mask + (b * chunk + j) * c;
            const int64_t q = b * chunk + j;
            if (q >= T) {
                row[0] = 0.0f;
                continue;
            }
            for (int64_t v = j; v <= j + left + right && v < c; ++v) {
                const int64_t key = b * chunk - left + v;
                if (key >= 0 && key < T) row[v] = 0.0f;
            }
        }
    }
}

// All queries of block b share the keys from (b − left_chunks)·chunk on, which are its own chunk
// and the left_chunks chunks before it. E.g. chunk 4, left_chunks 2: block 3 sees keys 4..15,
// while block 0 sees only 0..3.
void compute_chunked_limited_window_mask(float* mask, int64_t T, int64_t n_rows, int64_t chunk,
                                         int64_t left_chunks) {
    if (chunk < 1) return;
    const int64_t blocks = (n_rows + chunk - 1) / chunk;
    if (blocks < 1) return;
    const int64_t c = chunk * (left_chunks + 1);
    std::fill(mask, mask + blocks * chunk * c, k_neg_inf);
    for (int64_t b = 0; b < blocks; ++b) {
        for (int64_t j = 0; j < chunk; ++j) {
            float* row = mask + (b * chunk + j) * c;
            if (b * chunk + j >= T) {
                row[0] = 0.0f;
                continue;
            }
            for (int64_t k = 0; k < c; ++k) {
                const int64_t key = (b - left_chunks) * chunk + k;
                if (key >= 0 && key < T) row[k] = 0.0f;
            }
        }
    }
}

// Dense T×T form with left and right counted in frames: a valid query i opens keys from its chunk
// start s minus left up to s + chunk + right − 1, all below n_valid. E.g. chunk 4, left 8, right
// 2, query 6: keys 0..9 when T and n_valid exceed 9.
void compute_chunked_limited_with_rc_mask(float* mask, int64_t T, int64_t left, int64_t chunk, int64_t right,
                                          int64_t n_valid) {
    if (chunk < 1) return;
    for (int64_t i = 0; i < T; ++i) {
        float* row = mask + i * T;
        std::fill(row, row + T, k_neg_inf);
        // A padding row keeps one key open, like the sister masks: a row with none gives NaN.
        if (i >= n_valid) {
            row[0] = 0.0f;
            continue;
        }
        const int64_t s = i - i % chunk;
        const int64_t hi = std::min(s + chunk + right - 1, T - 1);
        for (int64_t j = std::max<int64_t>(0, s - left); j <= hi && j < n_valid; ++j) row[j] = 0.0f;
    }
}

// Without a window chunk the mask is dense T×T, and it stays all −∞ if n_values is too small for
// that. A negative R opens every key; otherwise chunks of R + 1 queries each see their own chunk
// and the max(L, 0)/chunk chunks before it, e.g. L 4, R 1: query 5 sees keys 0..5.
void fill_attention_mask(std::vector<float>& mask, const EncoderHParams& hp, const Geometry& g, int64_t T,
                         int64_t n_values) {
    mask.assign(static_cast<size_t>(n_values), k_neg_inf);
    const int64_t L = hp.att_context_left, R = hp.att_context_right;
    const int64_t chunk = R < 0 ? 1 : R + 1;
    const int64_t left_chunks = R < 0 ? 0 : std::max<int64_t>(L, 0) / chunk;
    if (g.win_chunk < 1) {
        if (n_values < T * T) return;
        for (int64_t i = 0; i < T; ++i) {
            const int64_t b = R < 0 ? 0 : i / chunk;
            const int64_t lo = std::max<int64_t>(b - left_chunks, 0) * chunk, hi = (b + 1) * chunk;
            for (int64_t j = 0; j < T; ++j) {
                if (R < 0 || (j >= lo && j < hi)) mask[static_cast<size_t>(i * T + j)] = 0.0f;
            }
        }
    } else if (hp.att_context_style == kChunkedLimited) {
        compute_chunked_limited_window_mask(mask.data(), T, T, chunk, left_chunks);
    } else {
        compute_local_window_mask(mask.data(), T, T, g.win_chunk, L, R);
    }
}

// Index 0 is the input length, taken from samples over hop when length masking is on and from mel
// frames otherwise; then one entry follows per stride-2 stage. E.g. 100 gives 51, 26, 14 for
// chunked-limited (l/2 + 1) and 50, 25, 13 otherwise.
StageLengths pre_encode_stage_lengths(const EncoderHParams& hp, int32_t hop_length, int64_t n_samples,
                                      int64_t n_mel_frames) {
    StageLengths s;
    int64_t l = n_mel_frames;
    if (hp.length_masking != kMaskNone && hop_length > 0) l = n_samples / hop_length;
    s.l[0] = static_cast<int32_t>(l);
    for (int k = 1; k <= 3; ++k) {
        l = hp.att_context_style == kChunkedLimited ? l / 2 + 1 : (l - 1) / 2 + 1;
        s.l[k] = static_cast<int32_t>(l);
    }
    return s;
}

// Each pre-encode mask holds one row of width ne[1] per utterance, with ones over a kept prefix:
// the stage lengths for valid_s1..s3, and (mel − 1)/4 + 1 or (mel − 1)/8 + 1 for the two extents.
// E.g. 100 frames keep 25 and 13.
void fill_length_masks(const EncoderBuild& b, const std::vector<StageLengths>& lengths,
                       const std::vector<int32_t>& mel_frames, int32_t T, std::vector<int32_t>& valid) {
    const int n = static_cast<int>(lengths.size());
    valid.assign(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) valid[static_cast<size_t>(i)] = std::min(T, lengths[static_cast<size_t>(i)].l[3]);
    if (b.attn_pad_mask) fill_keypad_mask(b.attn_pad_mask, valid, T, n);
    if (b.conv_pad_mask) fill_valid_frame_mask(b.conv_pad_mask, valid, T, n);
    const conformer::PreEncodeValidMasks& m = b.pre_encode_masks;
    ggml_tensor* const tensors[5] = {m.valid_s1, m.valid_s2, m.valid_s3, m.extent_s2, m.extent_s3};
    for (int k = 0; k < 5; ++k) {
        ggml_tensor* t = tensors[k];
        if (!t) continue;
        const int64_t width = t->ne[1];
        std::vector<float> rows(static_cast<size_t>(width * n), 0.0f);
        for (int i = 0; i < n; ++i) {
            int64_t keep;
            const int64_t mf = i < static_cast<int>(mel_frames.size()) ? mel_frames[static_cast<size_t>(i)] : 0;
            if (k < 3)
                keep = lengths[static_cast<size_t>(i)].l[k + 1];
            else if (k == 3)
                keep = (mf - 1) / 4 + 1;
            else
                keep = (mf - 1) / 8 + 1;
            keep = std::clamp<int64_t>(keep, 0, width);
            std::fill(rows.begin() + i * width, rows.begin() + i * width + keep, 1.0f);
        }
        upload(t, rows);
    }
}

void upload_encoder_inputs(const EncoderBuild& b, const EncoderHParams& hp, const float* features,
                           std::vector<float>& pos_buf, std::vector<float>& inv_freq, std::vector<float>& mask_buf,
                           const char* mel_stage) {
    ggml_backend_tensor_set(b.mel_in, features, 0, ggml_nbytes(b.mel_in));
    debug::dump_tensor("enc.mel.in", b.mel_in, mel_stage);
    if (b.pos_emb) {
        fill_positional_table(pos_buf, inv_freq, hp.d_model, b.pos_emb->ne[1], b.geometry.pos_centre);
        upload(b.pos_emb, pos_buf);
        debug::dump_tensor("enc.pos_emb", b.pos_emb, "encoder.pos_emb");
    }
    if (b.attn_mask) {
        const int64_t T = b.out ? b.out->ne[1] : b.pre_encode_out->ne[1];
        const int64_t n = b.attn_mask->ne[0] * b.attn_mask->ne[1] * b.attn_mask->ne[3];
        // A windowed mask holds one run of blocks per utterance; all utterances share it.
        const int64_t chunk = b.geometry.win_chunk;
        // per is one utterance's share: with a window chunk it spans ceil(T / chunk) blocks,
        // otherwise all of n. Copying index i from i mod per repeats that share, e.g. per 64 and n
        // 192 give three copies.
        const int64_t per = chunk > 0 ? b.attn_mask->ne[0] * b.attn_mask->ne[1] * ((T + chunk - 1) / chunk) : n;
        fill_attention_mask(mask_buf, hp, b.geometry, T, per);
        mask_buf.resize(static_cast<size_t>(n));
        for (int64_t i = per; i < n; ++i) mask_buf[static_cast<size_t>(i)] = mask_buf[static_cast<size_t>(i % per)];
        upload(b.attn_mask, mask_buf);
        debug::dump_tensor("enc.attn.chunked_mask", b.attn_mask, "encoder.attn.chunked_mask");
    }
}

} // namespace transcribe::fastconformer
