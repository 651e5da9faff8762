/*
 * Sizes, allocates and owns the K and V tensors of a causal decoder's cache in one backend buffer,
 * with headers in a small ggml context. Initialisation checks the geometry for overflow and
 * replaces the old cache only once the new one is allocated; move assignment hands the tensors
 * over and free releases them. kv_ready_batched reuses a cache of matching shape, and kv_grow
 * moves the used rows of each layer into a longer cache through a host copy. Free functions choose
 * cache lengths, read the prefill chunk size from the environment and fill causal masks for
 * prefill chunks.
 */
#include "blocks/kv_cache.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "backend/backend_teardown.h"
#include "backend/host_memory.h"
#include "api/env.h"
#include "debug/log.h"

namespace transcribe::causal_lm {
namespace {

constexpr int kDefaultPrefillChunk = 2048;
constexpr int kMaxPrefillChunk = 32768;

// Log prefix and tensor names, which tell plain caches from batched ones.
struct InitNames {
    const char* prefix;
    const char* k;
    const char* v;
};
constexpr InitNames kPlain{"causal_lm kv_init:", "kv_self_k", "kv_self_v"};
constexpr InitNames kBatched{"causal_lm kv_init_batched:", "kv_self_k_batched", "kv_self_v_batched"};

// Sizes come from model files: a hostile file must not wrap the element count around.
bool cache_elements(int n_ctx, int head_dim, int n_kv_heads, int n_layers, int n_batch, ggml_type type, int64_t& out) {
    // Every dimension must be positive; the element count is their product, with overflow at any
    // step rejected.
    const int64_t dims[] = {n_ctx, head_dim, n_kv_heads, n_layers, n_batch};
    int64_t n = 1;
    for (int64_t d : dims) {
        if (d <= 0 || __builtin_mul_overflow(n, d, &n)) return false;
    }
    int64_t bytes = 0;
    if (__builtin_mul_overflow(n, static_cast<int64_t>(ggml_type_size(type)), &bytes)) return false;
    // The byte count must also stay within half of size_t.
    if (static_cast<uint64_t>(bytes) > std::numeric_limits<size_t>::max() / 2) return false;
    out = n;
    return true;
}

bool init_cache(KvCache& cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_heads, int n_layers,
                int n_batch, int kv_type, const InitNames& names) {
    // Only F32 and F16 are accepted.
    if (kv_type != GGML_TYPE_F32 && kv_type != GGML_TYPE_F16) {
        log_msg(3, "%s unsupported kv_type=%d", names.prefix, kv_type);
        return false;
    }
    const ggml_type type = static_cast<ggml_type>(kv_type);
    int64_t n = 0;
    if (!backend || !cache_elements(n_ctx, head_dim, n_kv_heads, n_layers, n_batch, type, n)) {
        log_msg(3, "%s cache size out of range (n_ctx=%d head_dim=%d n_kv_heads=%d n_layers=%d n_batch=%d)",
                names.prefix, n_ctx, head_dim, n_kv_heads, n_layers, n_batch);
        return false;
    }
    // no_alloc is set: the context holds just the two tensor headers (plus slack), and the data
    // lives in the backend buffer.
    ggml_init_params ip{2 * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context* ctx = checked_ggml_init(ip);
    if (!ctx) {
        log_msg(3, "%s ggml_init failed", names.prefix);
        return false;
    }
    ggml_tensor* k = ggml_new_tensor_1d(ctx, type, n);
    ggml_tensor* v = ggml_new_tensor_1d(ctx, type, n);
    ggml_set_name(k, names.k);
    ggml_set_name(v, names.v);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!buf) {
        log_msg(3, "%s buffer alloc failed", names.prefix);
        free_ggml_context(ctx);
        return false;
    }
    // The new cache starts zeroed.
    ggml_backend_buffer_clear(buf, 0);
    // Every failure above returns before this point, so a failed call leaves the old cache
    // untouched; from here the new tensors replace it.
    cache.free();
    cache.k = k;
    cache.v = v;
    cache.ctx = ctx;
    cache.buf = buf;
    cache.n_ctx = n_ctx;
    cache.n_used = 0;
    cache.n_prefill = 0;
    cache.n_batch = n_batch;
    return true;
}

} // namespace

// n_ctx and n_batch are copied and the source's counters reset; the tensors, context and buffer
// move and the source is left null.
KvCache& KvCache::operator=(KvCache&& o) noexcept {
    if (this != &o) {
        free();
        k = std::exchange(o.k, nullptr);
        v = std::exchange(o.v, nullptr);
        ctx = std::exchange(o.ctx, nullptr);
        buf = std::exchange(o.buf, nullptr);
        n_ctx = o.n_ctx;
        n_used = std::exchange(o.n_used, 0);
        n_prefill = std::exchange(o.n_prefill, 0);
        n_batch = o.n_batch;
    }
    return *this;
}

void KvCache::free() {
    safe_buffer_free(buf);
    // The context is freed only when one exists.
    if (ctx) free_ggml_context(ctx);
    buf = nullptr;
    ctx = nullptr;
    k = v = nullptr;
    n_used = n_prefill = 0;
}

bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_heads, int n_layers,
             int kv_type) {
    return init_cache(cache, backend, n_ctx, head_dim, n_kv_heads, n_layers, 1, kv_type, kPlain);
}

bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_heads, int n_layers,
                     int n_batch, int kv_type) {
    // One slot or fewer is an ordinary cache with the plain names and n_batch 1.
    if (n_batch <= 1) return kv_init(cache, backend, n_ctx, head_dim, n_kv_heads, n_layers, kv_type);
    return init_cache(cache, backend, n_ctx, head_dim, n_kv_heads, n_layers, n_batch, kv_type, kBatched);
}

bool kv_ready_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_heads, int n_layers,
                      int n_batch, int kv_type) {
    // The cache is reused when slot count and length match, and only cleared to zeros.
    if (cache.k != nullptr && cache.n_batch == n_batch && cache.n_ctx == n_ctx) {
        ggml_backend_buffer_clear(cache.buf, 0);
        return true;
    }
    cache.free();
    return kv_init_batched(cache, backend, n_ctx, head_dim, n_kv_heads, n_layers, n_batch, kv_type);
}

bool kv_grow(KvCache& cache, ggml_backend_t backend, int new_n_ctx, int head_dim, int n_kv_heads, int n_layers) {
    // Only single-slot caches that become strictly longer can grow.
    if (!cache.k || cache.n_batch != 1 || cache.n_ctx >= new_n_ctx) return false;
    KvCache grown;
    // The new cache keeps the old element type; if it cannot be made, the old cache is left as it
    // was.
    if (!kv_init(grown, backend, new_n_ctx, head_dim, n_kv_heads, n_layers, cache.k->type)) return false;

    const size_t row = ggml_row_size(cache.k->type, static_cast<int64_t>(head_dim) * n_kv_heads);
    // Positions written so far, at most the old length.
    const int64_t keep = std::min(cache.n_ctx, cache.n_used);
    if (keep > 0) {
        std::vector<uint8_t> host(static_cast<size_t>(keep) * row);
        const std::pair<ggml_tensor*, ggml_tensor*> moves[] = {{cache.k, grown.k}, {cache.v, grown.v}};
        for (const auto& [src, dst] : moves) {
            for (int l = 0; l < n_layers; ++l) {
                // Layer l starts at l·n_ctx rows in the old cache and at l·new_n_ctx rows in the
                // new one: growing 1,024 to 2,048, layer 3 moves from row 3,072 to row 6,144, its
                // first keep rows copied.
                ggml_backend_tensor_get(src, host.data(), static_cast<size_t>(l) * cache.n_ctx * row, host.size());
                ggml_backend_tensor_set(dst, host.data(), static_cast<size_t>(l) * new_n_ctx * row, host.size());
            }
        }
    }
    grown.n_used = cache.n_used;
    grown.n_prefill = cache.n_prefill;
    // The move assignment releases the old buffer.
    cache = std::move(grown);
    return true;
}

int32_t pick_kv_cache_context(int64_t needed, int64_t limit) {
    // A limit below 1 yields 0.
    if (limit < 1) return 0;
    // Every step is at least `needed`, so the cap decides (and the rounding cannot overflow).
    if (needed >= limit) return static_cast<int32_t>(std::min<int64_t>(limit, std::numeric_limits<int32_t>::max()));
    int64_t n;
    // Worked cases: needed 3,000 gives 4,096, needed 5,000 gives 8,192, and with limit 6,000 the
    // latter becomes 6,000.
    if (needed <= 1024)
        n = 1024;
    else if (needed <= 2048)
        n = 2048;
    else if (needed <= 4096)
        n = 4096;
    else
        n = (needed + 4095) / 4096 * 4096;
    n = std::min(n, limit);
    return static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
}

int32_t prefill_chunk_size() {
    const auto value = env::str("TRANSCRIBE_PREFILL_CHUNK");
    if (!value) return kDefaultPrefillChunk;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(value->c_str(), &end, 10);
    // Only a whole decimal number in 1..32768 is taken; trailing text, overflow or an empty value
    // fall back to the default.
    if (errno == 0 && end != value->c_str() && *end == '\0' && n >= 1 && n <= kMaxPrefillChunk)
        return static_cast<int32_t>(n);
    log_msg(2, "TRANSCRIBE_PREFILL_CHUNK=%s out of range (1..%d) — using %d", value->c_str(), kMaxPrefillChunk,
            kDefaultPrefillChunk);
    return kDefaultPrefillChunk;
}

void fill_prefill_chunk_mask(ggml_fp16_t* buf, int max_n_kv, int t_chunk, int n_past) {
    // The sum is taken in 64 bits so a large n_past cannot wrap; bad geometry leaves buf
    // unwritten.
    if (!buf || max_n_kv < 1 || t_chunk < 1 || n_past < 0 || static_cast<int64_t>(t_chunk) + n_past > max_n_kv) {
        log_msg(3, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv, t_chunk,
                n_past);
        return;
    }
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t neg_inf = ggml_fp32_to_fp16(-INFINITY);
    for (int i = 0; i < t_chunk; ++i) {
        ggml_fp16_t* row = buf + static_cast<size_t>(i) * static_cast<size_t>(max_n_kv);
        for (int j = 0; j < max_n_kv; ++j)
            row[j] = j <= n_past + i ? zero : neg_inf;
    }
}

} // namespace transcribe::causal_lm
