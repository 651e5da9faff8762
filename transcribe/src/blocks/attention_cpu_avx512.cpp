// Compiled with AVX-512F (and the FMA and F16C every such processor has); called only on
// processors that have it.
// GCC 12 takes the deliberately undefined pass-through operand inside the unmasked AVX-512
// intrinsics for an uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "blocks/attention_cpu_kernel.h"

namespace transcribe::blocks::attention_kernel {

namespace {

// Keys per packed panel (four vectors of scores), query rows per register block, keys per
// block of the value product (the values' block stays in the first-level cache).
constexpr int64_t k_panel = 64;
constexpr int k_rows = 6;
constexpr int64_t k_value_block = 128;

// A float buffer aligned to a cache line that keeps its memory between calls (uninitialised:
// ggml may start fresh workers for every graph, and each would clear its buffers in vain).
class Buffer {
public:
    float* get(size_t n) {
        if (size_ < n + 16) {
            mem_.reset(new float[n + 16]);
            size_ = n + 16;
        }
        const auto p = reinterpret_cast<uintptr_t>(mem_.get());
        return reinterpret_cast<float*>((p + 63) & ~uintptr_t(63));
    }

private:
    std::unique_ptr<float[]> mem_;
    size_t size_ = 0;
};

struct Scratch {
    Buffer keys, values, scores, out;
};

__mmask16 lanes(int64_t n) { return static_cast<__mmask16>(n >= 16 ? 0xffffu : (1u << n) - 1u); }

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

// s[r][0..64) = q_r · keys of one panel, for MR query rows: one chain of multiply-adds over d
// per score, whatever MR is.
template <int MR>
void panel_scores(const float* const* q, const float* panel, int64_t dk, float* s, size_t s_stride) {
    __m512 acc[MR][4];
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) acc[r][i] = _mm512_setzero_ps();
    for (int64_t d = 0; d < dk; ++d) {
        const float* kd = panel + d * k_panel;
        const __m512 k0 = _mm512_load_ps(kd), k1 = _mm512_load_ps(kd + 16), k2 = _mm512_load_ps(kd + 32),
                     k3 = _mm512_load_ps(kd + 48);
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
            const __m512 qb = _mm512_set1_ps(q[r][d]);
            acc[r][0] = _mm512_fmadd_ps(qb, k0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(qb, k1, acc[r][1]);
            acc[r][2] = _mm512_fmadd_ps(qb, k2, acc[r][2]);
            acc[r][3] = _mm512_fmadd_ps(qb, k3, acc[r][3]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) _mm512_store_ps(s + size_t(r) * s_stride + 16 * i, acc[r][i]);
}

using ScoresFn = void (*)(const float* const*, const float*, int64_t, float*, size_t);
constexpr ScoresFn k_scores[k_rows + 1] = {nullptr,          panel_scores<1>, panel_scores<2>, panel_scores<3>,
                                           panel_scores<4>, panel_scores<5>, panel_scores<6>};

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

// e^x for x <= 0 (-inf included): 2^n · poly(r), x = n·ln2 + r, |r| <= ln2/2, within 2 ulps.
// Below -110 the result is exactly 0, so keys hidden by a large finite mask value add nothing at
// all, as keys hidden by -inf.
inline __m512 exp_nonpositive(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-110.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 y = _mm512_set1_ps(1.0f / 5040.0f);
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.0f / 720.0f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.0f / 120.0f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.0f / 24.0f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.0f / 6.0f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(0.5f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.0f));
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

// One row of scores to soft-max weights in place (unnormalised); returns 1 / their sum, 0 when
// every score is -inf (the row's output is then zero, as ggml's).
float soft_max_row(float* s, const char* mask, bool mask_f16, int64_t n_kv, float scale) {
    const __m512 vscale = _mm512_set1_ps(scale);
    __m512 vmax = _mm512_set1_ps(-INFINITY);
    for (int64_t j = 0; j < n_kv; j += 16) {
        const __mmask16 m = lanes(n_kv - j);
        __m512 t = _mm512_mul_ps(_mm512_maskz_load_ps(m, s + j), vscale);
        if (mask) t = _mm512_add_ps(t, mask_values(mask, mask_f16, j, n_kv - j));
        _mm512_mask_store_ps(s + j, m, t);
        vmax = _mm512_mask_max_ps(vmax, m, vmax, t);
    }
    const float mx = _mm512_reduce_max_ps(vmax);
    if (mx == -INFINITY) {
        std::fill(s, s + n_kv, 0.0f);
        return 0.0f;
    }
    const __m512 vmx = _mm512_set1_ps(mx);
    __m512 vsum = _mm512_setzero_ps();
    for (int64_t j = 0; j < n_kv; j += 16) {
        const __mmask16 m = lanes(n_kv - j);
        const __m512 e = exp_nonpositive(_mm512_sub_ps(_mm512_maskz_load_ps(m, s + j), vmx));
        _mm512_mask_store_ps(s + j, m, e);
        vsum = _mm512_mask_add_ps(vsum, m, vsum, e);
    }
    return 1.0f / _mm512_reduce_add_ps(vsum);
}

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
    for (int64_t p = 0; p < g.panels; ++p)
        for (int64_t r = 0; r < rows; r += k_rows) {
            const int mr = int(std::min<int64_t>(k_rows, rows - r));
            k_scores[mr](q + r, kt + p * op.dk * k_panel, op.dk, srow[r] + p * k_panel, size_t(g.s_stride));
        }
    float inv[k_query_block];
    const char* mh = op.mask ? op.mask + (b % op.m_batches) * op.m_batch + (h % op.m_heads) * op.m_head : nullptr;
    for (int64_t r = 0; r < rows; ++r)
        inv[r] = soft_max_row(srow[r], mh ? mh + (i0 + r) * op.m_row : nullptr, op.mask_f16, op.n_kv, op.scale);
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
