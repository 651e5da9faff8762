#include "blocks/attention_cpu.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "backend/op_failures.h"
#include "blocks/attention_cpu_kernel.h"
#include "blocks/cpu_avx512.h"

namespace transcribe::blocks {

namespace {

// Decoding steps and short windows stay on ggml's kernel: for a few query rows, packing the keys
// costs as much as the products, and on short windows attention is a small part of the run.
constexpr int64_t k_min_queries = 32;
constexpr int64_t k_min_keys = 128;
constexpr int64_t k_max_width = 512;

std::atomic<AttentionIsa> g_most{AttentionIsa::avx512};

bool use_ours() {
    #if defined(TRANSCRIBE_ATTENTION_X86)
    static const bool available = cpu_has_avx512();
#else
    constexpr bool available = false;
#endif
    return available && g_most.load(std::memory_order_relaxed) == AttentionIsa::avx512;
}

bool row_contiguous(const ggml_tensor* t) { return t->nb[0] == ggml_type_size(t->type); }

bool f32_or_f16(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16; }

// The scale rides in the node's user data: ggml_custom_4d keeps only a pointer, and a pointer
// to a separate record would have to outlive every graph built from it.
void* scale_bits(float scale) {
    uint32_t bits;
    std::memcpy(&bits, &scale, sizeof bits);
    return reinterpret_cast<void*>(uintptr_t(bits));
}

float scale_of(void* userdata) {
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return scale;
}

// The work counter the attention node's threads share: its own node zeroes it, so every graph
// (and every compute of it) has a fresh one, and graphs computed side by side never share one.
void zero_counter(ggml_tensor* dst, int ith, int /*nth*/, void* /*userdata*/) {
    if (ith == 0) std::memset(dst->data, 0, ggml_nbytes(dst));
}

void attention_op(ggml_tensor* dst, int /*ith*/, int /*nth*/, void* userdata) {
    const ggml_tensor *q = dst->src[0], *k = dst->src[1], *v = dst->src[2], *mask = dst->src[4];
    attention_kernel::Operands op;
    op.q = static_cast<const char*>(q->data);
    op.q_row = q->nb[1], op.q_head = q->nb[2], op.q_batch = q->nb[3];
    op.k = static_cast<const char*>(k->data);
    op.k_row = k->nb[1], op.k_head = k->nb[2], op.k_batch = k->nb[3];
    op.k_f16 = k->type == GGML_TYPE_F16;
    op.v = static_cast<const char*>(v->data);
    op.v_row = v->nb[1], op.v_head = v->nb[2], op.v_batch = v->nb[3];
    op.v_f16 = v->type == GGML_TYPE_F16;
    if (mask) {
        op.mask = static_cast<const char*>(mask->data);
        op.m_row = mask->ne[1] == 1 ? 0 : mask->nb[1], op.m_head = mask->nb[2], op.m_batch = mask->nb[3];
        op.m_heads = mask->ne[2], op.m_batches = mask->ne[3];
        op.mask_f16 = mask->type == GGML_TYPE_F16;
    }
    op.out = static_cast<float*>(dst->data);
    op.dk = q->ne[0], op.dv = v->ne[0], op.n_q = q->ne[1], op.n_kv = k->ne[1];
    op.heads = q->ne[2], op.kv_heads = k->ne[2], op.batch = q->ne[3];
    op.scale = scale_of(userdata);
#if defined(TRANSCRIBE_ATTENTION_X86)
    attention_kernel::run_avx512(op, static_cast<int64_t*>(dst->src[3]->data));
#endif
}

} // namespace

void limit_attention_isa(AttentionIsa most) { g_most.store(most, std::memory_order_relaxed); }

bool flash_attention_blocked(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                             const ggml_tensor* mask) {
    if (!use_ours()) return false;
    if (q->type != GGML_TYPE_F32 || !f32_or_f16(k) || !f32_or_f16(v)) return false;
    if (!row_contiguous(q) || !row_contiguous(k) || !row_contiguous(v)) return false;
    if (q->ne[1] < k_min_queries || k->ne[1] < k_min_keys) return false;
    if (q->ne[0] > k_max_width || v->ne[0] > k_max_width) return false;
    if (k->ne[2] != v->ne[2] || k->ne[2] == 0 || q->ne[2] % k->ne[2] != 0) return false;
    if (k->ne[3] != q->ne[3] || v->ne[3] != q->ne[3] || v->ne[1] != k->ne[1]) return false;
    if (mask) {
        if (!f32_or_f16(mask) || !row_contiguous(mask) || mask->ne[0] < k->ne[1]) return false;
        if (mask->ne[1] != 1 && mask->ne[1] < q->ne[1]) return false;
        if (q->ne[2] % mask->ne[2] != 0 || q->ne[3] % mask->ne[3] != 0) return false;
    }
    return true;
}

ggml_tensor* flash_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                             float scale) {
    if (!flash_attention_blocked(q, k, v, mask)) return ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    ggml_tensor* counter = ggml_custom_4d(ctx, GGML_TYPE_I32, 2, 1, 1, 1, nullptr, 0, caught_op<zero_counter>, 1, nullptr);
    ggml_tensor* args[5] = {q, k, v, counter, mask};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3], args, mask ? 5 : 4,
                          caught_op<attention_op>, GGML_N_TASKS_MAX, scale_bits(scale));
}

} // namespace transcribe::blocks
