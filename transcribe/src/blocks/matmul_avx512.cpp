// Compiled with AVX-512F; called only on processors that have it.
#include "blocks/avx512_tile.h"

#include <algorithm>
#include <cstring>

#include "blocks/matmul_kernels.h"

namespace transcribe::blocks::matmul_kernels {

namespace {

// A tile of y is k_rows rows by k_cols columns (four vectors): 24 accumulators, and per step of k
// four vector loads and six broadcasts feed 24 multiply-adds. A panel of packed weights, k_depth
// steps deep, is 32 KB and stays in the first-level cache while every row of the block passes
// over it; k_width columns of weights are packed at a time.
constexpr int k_rows = 6;
constexpr int k_cols = 64;
constexpr int64_t k_depth = 128;
constexpr int64_t k_width = 512;
constexpr int64_t k_block_rows = 240;

static_assert(k_rows == avx512_tile::k_rows && k_cols == avx512_tile::k_cols, "the shared tile's shape");

// The packed weights of the calling thread: k_width / k_cols panels of k_depth × k_cols floats.
float* panel_buffer() {
    thread_local avx512_tile::Buffer buf;
    return buf.get(size_t(k_depth * k_width));
}

// r[i] = row i of a 16 × 16 block in, column i out.
inline void transpose16(__m512 r[16]) {
    __m512 t[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (int g = 0; g < 4; ++g) {
        r[4 * g] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], _MM_SHUFFLE(1, 0, 1, 0));
        r[4 * g + 1] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], _MM_SHUFFLE(3, 2, 3, 2));
        r[4 * g + 2] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], _MM_SHUFFLE(1, 0, 1, 0));
        r[4 * g + 3] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    // Lane l of r[4g + j] now holds column 4l + j of rows 4g … 4g + 3.
    for (int j = 0; j < 4; ++j) {
        const __m512 u0 = _mm512_shuffle_f32x4(r[j], r[4 + j], 0x44), u1 = _mm512_shuffle_f32x4(r[j], r[4 + j], 0xEE);
        const __m512 v0 = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0x44);
        const __m512 v1 = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0xEE);
        t[j] = _mm512_shuffle_f32x4(u0, v0, 0x88);
        t[4 + j] = _mm512_shuffle_f32x4(u0, v0, 0xDD);
        t[8 + j] = _mm512_shuffle_f32x4(u1, v1, 0x88);
        t[12 + j] = _mm512_shuffle_f32x4(u1, v1, 0xDD);
    }
    for (int i = 0; i < 16; ++i) r[i] = t[i];
}

// 16 consecutive weights of one row from k on, of which `valid` exist (the rest zero).
inline __m512 load_weights(const Product& p, int64_t row, int64_t k, int valid) {
    if (p.w_f16) {
        const uint16_t* src = static_cast<const uint16_t*>(p.w) + size_t(row) * p.ldw + size_t(k);
        if (valid == 16) return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
        alignas(32) uint16_t tmp[16] = {};
        std::memcpy(tmp, src, sizeof(uint16_t) * size_t(valid));
        return _mm512_cvtph_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(tmp)));
    }
    const float* src = static_cast<const float*>(p.w) + size_t(row) * p.ldw + size_t(k);
    return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << valid) - 1u), src);
}

void prefetch_rows(const Product& p, int64_t row, int64_t rows, int64_t k0, int64_t depth) {
    const size_t es = p.w_f16 ? 2 : 4;
    const char* base = static_cast<const char*>(p.w) + (size_t(row) * p.ldw + size_t(k0)) * es;
    const size_t bytes = size_t(depth) * es;
    for (int64_t i = 0; i < rows; ++i)
        for (size_t b = 0; b < bytes; b += 64) _mm_prefetch(base + size_t(i) * p.ldw * es + b, _MM_HINT_T0);
}

// Weights for columns [col, col + cols) and depths [k0, k0 + depth), as panels of k_cols
// columns, each depth × k_cols floats with a step of k in a row; columns past the end are zero.
void pack_weights(const Product& p, int64_t col, int64_t cols, int64_t k0, int64_t depth, float* out) {
    const int64_t panels = (cols + k_cols - 1) / k_cols;
    for (int64_t q = 0; q < panels; ++q) {
        float* panel = out + q * depth * k_cols;
        for (int64_t s = 0; s < k_cols; s += 16) {
            const int64_t row0 = q * k_cols + s;
            const int rows = int(std::clamp<int64_t>(cols - row0, 0, 16));
            // An encoder's weights come from memory once per run, in short runs of many rows the
            // hardware does not foresee: ask for the next 16 rows while these are transposed.
            prefetch_rows(p, col + row0 + 16, std::clamp<int64_t>(cols - row0 - 16, 0, 16), k0, depth);
            for (int64_t k = 0; k < depth; k += 16) {
                const int valid = int(std::min<int64_t>(16, depth - k));
                __m512 r[16];
                for (int i = 0; i < 16; ++i)
                    r[i] = i < rows ? load_weights(p, col + row0 + i, k0 + k, valid) : _mm512_setzero_ps();
                transpose16(r);
                for (int i = 0; i < valid; ++i) _mm512_store_ps(panel + (k + i) * k_cols + s, r[i]);
            }
        }
    }
}

} // namespace

void rows_avx512(const Product& p, int64_t row_begin, int64_t row_end, int64_t col_begin, int64_t col_end) {
    if (row_begin >= row_end || col_begin >= col_end) return;
    float* packed = panel_buffer();
    for (int64_t jc = col_begin; jc < col_end; jc += k_width) {
        const int64_t cols = std::min(k_width, col_end - jc);
        for (int64_t pc = 0; pc < p.k; pc += k_depth) {
            const int64_t depth = std::min(k_depth, p.k - pc);
            pack_weights(p, jc, cols, pc, depth, packed);
            for (int64_t ic = row_begin; ic < row_end; ic += k_block_rows) {
                const int64_t ic_end = std::min(row_end, ic + k_block_rows);
                for (int64_t q = 0; q * k_cols < cols; ++q) {
                    const int64_t c0 = jc + q * k_cols;
                    const int64_t n_cols = std::min<int64_t>(k_cols, jc + cols - c0);
                    __mmask16 mask[4];
                    for (int j = 0; j < 4; ++j) {
                        const int64_t v = std::clamp<int64_t>(n_cols - 16 * j, 0, 16);
                        mask[j] = static_cast<__mmask16>((1u << v) - 1u);
                    }
                    const float* panel = packed + q * depth * k_cols;
                    for (int64_t ir = ic; ir < ic_end; ir += k_rows) {
                        const int rows = int(std::min<int64_t>(k_rows, ic_end - ir));
                        const float* x[k_rows];
                        for (int r = 0; r < rows; ++r) x[r] = p.x + size_t(ir + r) * p.ldx + size_t(pc);
                        avx512_tile::k_tile[rows](x, panel, depth, p.y + size_t(ir) * p.ldy + size_t(c0), p.ldy, mask, pc == 0);
                    }
                }
            }
        }
    }
}

} // namespace transcribe::blocks::matmul_kernels
