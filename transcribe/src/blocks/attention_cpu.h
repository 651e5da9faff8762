#pragma once
// Attention over long non-causal sequences on the CPU: a blocked kernel (scores for a block of
// query rows against all keys, soft-max, then the weighted values) that keeps the key panels in
// cache and runs register-blocked AVX-512 products. ggml's flash attention walks one query row
// at a time over every key, which on encoder-length sequences reaches about a quarter of the
// processor's multiply-add rate.
#include "ggml.h"

namespace transcribe::blocks {

// ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0, 0) as encoders use it, computed by our node
// where it pays and by ggml's otherwise: q [dk, n_q, H, B] F32, k [dk, n_kv, Hk, B] and
// v [dv, n_kv, Hk, B] F32 or F16 (rows contiguous, any other strides, Hk dividing H), mask null
// or an additive score term [n_kv, >= n_q, H or 1, B or 1] in F16 or F32 (a relative-position
// bias or any other per-head score matrix fits here). score = q·k · scale + mask; rows whose
// every score is -inf give zeros. Returns [dv, H, n_q, B] F32. Our node also takes a mask of
// one row for every query ([n_kv, 1, ...], a key-padding mask), which ggml's does not: pass one
// only where flash_attention_blocked says our node runs.
// Each output row's arithmetic depends only on its own query row, the keys, values and mask
// row: the same bits on any thread count and whatever other rows share the call.
ggml_tensor* flash_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                             float scale);

// Whether flash_attention takes our node for these operands (else it builds ggml's).
bool flash_attention_blocked(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                             const ggml_tensor* mask);

// The kernels used: ours when this CPU has AVX-512F and `most` allows it (tests compare the two).
enum class AttentionIsa { ggml, avx512 };
void limit_attention_isa(AttentionIsa most);

} // namespace transcribe::blocks
