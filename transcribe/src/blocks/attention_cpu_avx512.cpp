// Compiled with AVX-512F (and the FMA and F16C every such processor has); called only on
// processors that have it.
#include "blocks/avx512_tile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "blocks/attention_cpu_kernel.h"

namespace transcribe::blocks::attention_kernel {

namespace {

// Keys per packed panel (the shared tile's columns: four vectors of scores), query rows per
// register block, keys per block of the value product (the values' block stays in the
// first-level cache).
constexpr int64_t k_panel = avx512_tile::k_cols;
constexpr int k_rows = avx512_tile::k_rows;
constexpr int64_t k_value_block = 128;

using avx512_tile::Buffer;
using avx512_tile::lanes;

struct Scratch {
    Buffer keys, values, scores, out;
};

void to_f32(const char* src, bool f16, int64_t n, float* dst) {
    if (!f16) {
        std::memcpy(dst, src, size_t(n) * sizeof(float));
        return;
    }
    const auto* h = reinterpret_cast<const uint16_t*>(src);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(dst + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i))));
    for (; i < n; ++i) dst[i] = _cvtsh_ss(h[i]);
}

// Keys of one head transposed into panels of k_panel keys: panel p holds [dk][k_panel], keys
// past n_kv zero.
void pack_keys(const Operands& op, const char* k, float* kt) {
    std::vector<float> row(size_t(op.dk));
    const int64_t panels = (op.n_kv + k_panel - 1) / k_panel;
    for (int64_t p = 0; p < panels; ++p) {
        float* panel = kt + p * op.dk * k_panel;
        for (int64_t jj = 0; jj < k_panel; ++jj) {
            const int64_t j = p * k_panel + jj;
            if (j < op.n_kv)
                to_f32(k + j * op.k_row, op.k_f16, op.dk, row.data());
            else
                std::fill(row.begin(), row.end(), 0.0f);
            for (int64_t d = 0; d < op.dk; ++d) panel[d * k_panel + jj] = row[size_t(d)];
        }
    }
}

// o[r][c] (+)= Σ_j p_r[j] · v[j][c] over nj keys for MR rows and NV vectors of columns (the
// last one `last` lanes wide): one chain of multiply-adds over j per output, kept in order.
template <int MR, int NV>
void value_block(const float* const* p, const float* v, size_t v_stride, int64_t nj, __mmask16 last, float* o,
                 size_t o_stride, bool first) {
    __m512 acc[MR][NV];
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
        for (int i = 0; i < NV; ++i)
            acc[r][i] = first ? _mm512_setzero_ps() : _mm512_load_ps(o + size_t(r) * o_stride + 16 * i);
    for (int64_t j = 0; j < nj; ++j) {
        const float* vj = v + size_t(j) * v_stride;
        __m512 vv[NV];
#pragma GCC unroll 4
        for (int i = 0; i < NV; ++i)
            vv[i] = i + 1 < NV ? _mm512_loadu_ps(vj + 16 * i) : _mm512_maskz_loadu_ps(last, vj + 16 * i);
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
            const __m512 pb = _mm512_set1_ps(p[r][j]);
#pragma GCC unroll 4
            for (int i = 0; i < NV; ++i) acc[r][i] = _mm512_fmadd_ps(pb, vv[i], acc[r][i]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
        for (int i = 0; i < NV; ++i) _mm512_store_ps(o + size_t(r) * o_stride + 16 * i, acc[r][i]);
}

using ValuesFn = void (*)(const float* const*, const float*, size_t, int64_t, __mmask16, float*, size_t, bool);
template <int MR>
constexpr ValuesFn k_values_nv[5] = {nullptr, value_block<MR, 1>, value_block<MR, 2>, value_block<MR, 3>,
                                     value_block<MR, 4>};
constexpr const ValuesFn* k_values[k_rows + 1] = {nullptr,          k_values_nv<1>, k_values_nv<2>, k_values_nv<3>,
                                                  k_values_nv<4>, k_values_nv<5>, k_values_nv<6>};

// 2^x for x <= 0 (-inf included): 2^n · poly(r), x = n + r, |r| <= 1/2, the polynomial the
// series of e^(r·ln2) to the 7th power (within 2 ulps). Below -160 the result is exactly 0, so
// keys hidden by a large finite mask value add nothing at all, as keys hidden by -inf.
inline __m512 exp2_nonpositive(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-160.0f));
    const __m512 n = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 r = _mm512_sub_ps(x, n);
    __m512 y = _mm512_set1_ps(1.52527338e-5f); // ln2^7 / 7!
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.54035304e-4f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.33335581e-3f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(9.61812911e-3f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(5.55041087e-2f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(2.40226507e-1f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(6.93147181e-1f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(y, n);
}

// Sixteen mask values from m (F16 or F32), n of them real.
inline __m512 mask_values(const char* m, bool f16, int64_t j, int64_t n) {
    if (f16) {
        const auto* h = reinterpret_cast<const uint16_t*>(m) + j;
        if (n >= 16) return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h)));
        uint16_t tail[16] = {};
        std::memcpy(tail, h, size_t(n) * sizeof(uint16_t));
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail)));
    }
    return _mm512_maskz_loadu_ps(lanes(n), reinterpret_cast<const float*>(m) + j);
}

// A row's scores q·k are soft-maxed in base 2: t = q·k · scale·log2(e) + mask·log2(e), weights
// 2^(t - max t). Without a mask and with a positive scale (`direct`) the maximum is taken over
// q·k: rounding keeps the order, so max t is max q·k times the factor, rounded. A mask of zeros
// gives the very same t, so keys hidden by the mask are all a batch item's padding changes.
struct SoftMax {
    const char* mask; // the row's mask, or null
    bool mask_f16, direct;
    __m512 c, mask_c; // scale·log2(e), log2(e)

    __m512 term(const float* s, int64_t j, int64_t n_kv) const {
        if (!mask) return _mm512_mul_ps(_mm512_load_ps(s + j), c);
        const __m512 m2 = _mm512_mul_ps(mask_values(mask, mask_f16, j, n_kv - j), mask_c);
        return _mm512_fmadd_ps(_mm512_load_ps(s + j), c, m2);
    }

    // The running maximum (in 16 lanes) over keys [j0, j0 + 64): of q·k when direct, else of t.
    __m512 max_panel(const float* s, int64_t j0, int64_t n_kv, __m512 vmax) const {
        for (int64_t j = j0; j < j0 + 64 && j < n_kv; j += 16) {
            const __mmask16 m = lanes(n_kv - j);
            const __m512 t = direct ? _mm512_load_ps(s + j) : term(s, j, n_kv);
            vmax = _mm512_mask_max_ps(vmax, m, vmax, t);
        }
        return vmax;
    }

    // Scores to unnormalised weights in place, given max_panel's maximum over the whole row;
    // returns 1 / their sum, 0 when every score is -inf (the row's output is then zero, as
    // ggml's).
    float weights(float* s, int64_t n_kv, __m512 vmax) const {
        const float mx = _mm512_reduce_max_ps(vmax);
        if (mx == -INFINITY) {
            std::fill(s, s + n_kv, 0.0f);
            return 0.0f;
        }
        const __m512 vmx = direct ? _mm512_mul_ps(_mm512_set1_ps(mx), c) : _mm512_set1_ps(mx);
        __m512 vsum = _mm512_setzero_ps();
        for (int64_t j = 0; j < n_kv; j += 16) {
            const __mmask16 m = lanes(n_kv - j);
            const __m512 e = exp2_nonpositive(_mm512_sub_ps(term(s, j, n_kv), vmx));
            _mm512_mask_store_ps(s + j, m, e);
            vsum = _mm512_mask_add_ps(vsum, m, vsum, e);
        }
        return 1.0f / _mm512_reduce_add_ps(vsum);
    }
};

struct Geometry {
    int64_t panels, s_stride, o_stride, chunks, blocks, kv_group;
};

// One block of query rows [i0, i0 + rows) of head h in batch b.
void query_block(const Operands& op, const Geometry& g, int64_t b, int64_t h, int64_t i0, int64_t rows,
                 const float* kt, const float* v, size_t v_stride, Scratch& sc) {
    float* s = sc.scores.get(size_t(k_query_block * g.s_stride));
    float* o = sc.out.get(size_t(k_query_block * g.o_stride));
    const char* qh = op.q + b * op.q_batch + h * op.q_head;
    const float* q[k_query_block];
    float* srow[k_query_block];
    for (int64_t r = 0; r < rows; ++r) {
        q[r] = reinterpret_cast<const float*>(qh + (i0 + r) * op.q_row);
        srow[r] = s + r * g.s_stride;
    }
    // Each row's maximum is taken while its panel of scores is still in the first-level cache.
    const char* mh = op.mask ? op.mask + (b % op.m_batches) * op.m_batch + (h % op.m_heads) * op.m_head : nullptr;
    SoftMax sm[k_query_block];
    __m512 vmax[k_query_block];
    const __m512 log2e = _mm512_set1_ps(1.44269504088896341f);
    const __m512 vc = _mm512_mul_ps(_mm512_set1_ps(op.scale), log2e);
    for (int64_t r = 0; r < rows; ++r) {
        const char* mr = mh ? mh + (i0 + r) * op.m_row : nullptr;
        sm[r] = SoftMax{mr, op.mask_f16, !mr && op.scale > 0.0f, vc, log2e};
        vmax[r] = _mm512_set1_ps(-INFINITY);
    }
    // Scores of keys past n_kv (zero in the packed panels) land in the row's padding.
    constexpr __mmask16 all[4] = {0xffff, 0xffff, 0xffff, 0xffff};
    for (int64_t p = 0; p < g.panels; ++p)
        for (int64_t r = 0; r < rows; r += k_rows) {
            const int mr = int(std::min<int64_t>(k_rows, rows - r));
            avx512_tile::k_tile[mr](q + r, kt + p * op.dk * k_panel, op.dk, srow[r] + p * k_panel,
                                    size_t(g.s_stride), all, true);
            for (int64_t rr = r; rr < r + mr; ++rr)
                vmax[rr] = sm[rr].max_panel(srow[rr], p * k_panel, op.n_kv, vmax[rr]);
        }
    float inv[k_query_block];
    for (int64_t r = 0; r < rows; ++r) inv[r] = sm[r].weights(srow[r], op.n_kv, vmax[r]);
    const float* prow[k_query_block];
    for (int64_t jb = 0; jb < op.n_kv; jb += k_value_block) {
        const int64_t nj = std::min(k_value_block, op.n_kv - jb);
        for (int64_t r = 0; r < rows; ++r) prow[r] = srow[r] + jb;
        for (int64_t c = 0; c < g.chunks; ++c) {
            const int64_t width = std::min<int64_t>(64, op.dv - 64 * c);
            const int nv = int((width + 15) / 16);
            const __mmask16 last = lanes(width - 16 * (nv - 1));
            for (int64_t r = 0; r < rows; r += k_rows) {
                const int mr = int(std::min<int64_t>(k_rows, rows - r));
                k_values[mr][nv](prow + r, v + size_t(jb) * v_stride + 64 * c, v_stride, nj, last,
                                 o + r * g.o_stride + 64 * c, size_t(g.o_stride), jb == 0);
            }
        }
    }
    for (int64_t r = 0; r < rows; ++r) {
        float* dst = op.out + ((b * op.n_q + i0 + r) * op.heads + h) * op.dv;
        const __m512 vi = _mm512_set1_ps(inv[r]);
        for (int64_t c = 0; c < op.dv; c += 16)
            _mm512_mask_storeu_ps(dst + c, lanes(op.dv - c), _mm512_mul_ps(_mm512_load_ps(o + r * g.o_stride + c), vi));
    }
}

} // namespace

void run_avx512(const Operands& op, int64_t* next) {
    thread_local Scratch sc;
    Geometry g{};
    g.panels = (op.n_kv + k_panel - 1) / k_panel;
    g.s_stride = g.panels * k_panel + 16; // off a multiple of 4 KiB between rows
    g.chunks = (op.dv + 63) / 64;
    g.o_stride = g.chunks * 64;
    g.blocks = (op.n_q + k_query_block - 1) / k_query_block;
    g.kv_group = op.heads / op.kv_heads;
    const int64_t items = op.batch * op.heads * g.blocks;
    // Keys and values of one head are packed once per call and thread, for the run of items it
    // takes on that head (threads take items in order, so mostly neighbours): the values' rows
    // side by side (the projections interleave the heads' rows).
    int64_t packed_b = -1, packed_hk = -1;
    float* kt = nullptr;
    const float* v = nullptr;
    for (int64_t it; (it = __atomic_fetch_add(next, 1, __ATOMIC_RELAXED)) < items;) {
        const int64_t qb = it % g.blocks, h = it / g.blocks % op.heads, b = it / (g.blocks * op.heads);
        const int64_t hk = h / g.kv_group;
        if (b != packed_b || hk != packed_hk) {
            kt = sc.keys.get(size_t(g.panels * k_panel * op.dk));
            pack_keys(op, op.k + b * op.k_batch + hk * op.k_head, kt);
            const char* vh = op.v + b * op.v_batch + hk * op.v_head;
            float* vf = sc.values.get(size_t(op.n_kv * op.dv));
            for (int64_t j = 0; j < op.n_kv; ++j) to_f32(vh + j * op.v_row, op.v_f16, op.dv, vf + j * op.dv);
            v = vf;
            packed_b = b;
            packed_hk = hk;
        }
        const int64_t i0 = qb * k_query_block;
        query_block(op, g, b, h, i0, std::min(k_query_block, op.n_q - i0), kt, v, size_t(op.dv), sc);
    }
}

} // namespace transcribe::blocks::attention_kernel
