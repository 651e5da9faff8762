#pragma once
// The K/V cache of a causal decoder and its sizing rules. Rows are one position of one
// layer (n_kv_heads * head_dim values), ordered layer, slot, position.
#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::causal_lm {

struct KvCache {
    ggml_tensor* k = nullptr; // "kv_self_k" ("kv_self_k_batched")
    ggml_tensor* v = nullptr;
    ggml_context* ctx = nullptr; // tensor headers only
    ggml_backend_buffer_t buf = nullptr;
    int32_t n_ctx = 0;     // positions per layer and slot
    int32_t n_used = 0;    // family bookkeeping
    int32_t n_prefill = 0; // family bookkeeping
    int32_t n_batch = 1;   // slots

    KvCache() = default;
    KvCache(const KvCache&) = delete;
    KvCache& operator=(const KvCache&) = delete;
    KvCache(KvCache&& o) noexcept { *this = static_cast<KvCache&&>(o); }
    KvCache& operator=(KvCache&& o) noexcept;
    ~KvCache() { free(); }

    // Releases the memory; n_ctx and n_batch stay as they were.
    void free();
};

// kv_type: 0 F32 or 1 F16.
bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_heads, int n_layers,
             int kv_type);
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_heads, int n_layers,
                     int n_batch, int kv_type);
// Readies the batched cache of a new batch of n_batch slots of n_ctx positions: the one there
// cleared when it has that shape, else a new one. False when allocation fails (after the
// allocator's log line; the cache is then empty).
bool kv_ready_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_heads, int n_layers,
                      int n_batch, int kv_type);
// Enlarges an ordinary cache in place, keeping the rows written so far; false changes nothing.
bool kv_grow(KvCache& cache, ggml_backend_t backend, int new_n_ctx, int head_dim, int n_kv_heads, int n_layers);

// Cache length for `needed` positions: 1024, 2048, 4096, then multiples of 4096, capped at `limit`.
int32_t pick_kv_cache_context(int64_t needed, int64_t limit);
// Tokens per prefill chunk (TRANSCRIBE_PREFILL_CHUNK, 1..32768, default 2048).
int32_t prefill_chunk_size();
// T rows of max_n_kv F16 values: row i sees columns 0..n_past+i.
void fill_prefill_chunk_mask(ggml_fp16_t* buf, int max_n_kv, int t_chunk, int n_past);

} // namespace transcribe::causal_lm
