// The decoder's K/V cache: one back-end buffer for the self and cross tensors of every layer.
#include "arch/moonshine/moonshine_model.h"
#include "backend/host_memory.h"
#include "backend/backend_teardown.h"
#include "debug/log.h"

namespace transcribe::moonshine {
namespace {

// The context only holds metadata (no allocation) with room for four tensor headers plus 256
// bytes; the four flat tensors then share one back-end buffer. The cache's ctx and buf are set
// only on success, and on a buffer failure the context is freed and the four pointers nulled so
// nothing half-built remains. quiet suppresses the error logs.
bool allocate(MoonshineKvCache& cache, ggml_backend_t backend, int64_t self_n, int64_t cross_n, ggml_type type,
              const char* family, bool quiet) {
    ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context* ctx = checked_ggml_init(ip);
    if (ctx == nullptr) {
        if (!quiet) log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s kv_cache: ggml_init failed", family);
        return false;
    }
    cache.self_k = ggml_set_name(ggml_new_tensor_1d(ctx, type, self_n), "kv_self_k");
    cache.self_v = ggml_set_name(ggml_new_tensor_1d(ctx, type, self_n), "kv_self_v");
    cache.cross_k = ggml_set_name(ggml_new_tensor_1d(ctx, type, cross_n), "kv_cross_k");
    cache.cross_v = ggml_set_name(ggml_new_tensor_1d(ctx, type, cross_n), "kv_cross_v");
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buf == nullptr) {
        if (!quiet) log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s kv_cache: buffer alloc failed", family);
        free_ggml_context(ctx);
        cache.self_k = cache.self_v = cache.cross_k = cache.cross_v = nullptr;
        return false;
    }
    // Zeroing the buffer means positions never written read as zeros rather than leftover memory.
    ggml_backend_buffer_clear(buf, 0);
    cache.ctx = ctx;
    cache.buf = buf;
    return true;
}

} // namespace

// Every value other than TRANSCRIBE_KV_F16 maps to F32.
int kv_element_type(int32_t kv_type) { return kv_type == TRANSCRIBE_KV_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

// Nulls every pointer it frees, so a second call does nothing harmful; n_ctx keeps its value while
// the other counters return to their initial state.
void MoonshineKvCache::free() {
    safe_buffer_free(buf);
    buf = nullptr;
    if (ctx) free_ggml_context(ctx);
    ctx = nullptr;
    self_k = self_v = cross_k = cross_v = nullptr;
    head = n_used = n_cross = 0;
    n_batch = 1;
    cross_ready = false;
}

bool kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int n_ctx, int n_cross, int d, int n_layers,
                   int type, const char* family) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", family, type);
        return false;
    }
    // Sizes are formed in 64 bits: n_ctx=448, d=288, n_layers=6 gives 774144 elements for each of
    // self_k and self_v.
    const int64_t self_n = int64_t(n_ctx) * d * n_layers;
    const int64_t cross_n = int64_t(n_cross) * d * n_layers;
    if (!allocate(cache, backend, self_n, cross_n, static_cast<ggml_type>(type), family, false)) return false;
    cache.n_ctx = n_ctx;
    cache.n_cross = n_cross;
    cache.head = cache.n_used = 0;
    cache.cross_ready = false;
    return true;
}

bool kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int n_ctx, int n_cross, int d,
                           int n_layers, int n_batch, int type, const char* family) {
    // A batch of one or less takes the unbatched path and pins n_batch to 1.
    if (n_batch <= 1) {
        const bool ok = kv_cache_init(cache, backend, n_ctx, n_cross, d, n_layers, type, family);
        if (ok) cache.n_batch = 1;
        return ok;
    }
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s kv_cache(batched): unsupported kv_type", family);
        return false;
    }
    const int64_t self_n = int64_t(n_ctx) * d * n_layers * n_batch;
    const int64_t cross_n = int64_t(n_cross) * d * n_layers * n_batch;
    // quiet is true here, so a batched allocation failure logs nothing and only returns false.
    if (!allocate(cache, backend, self_n, cross_n, static_cast<ggml_type>(type), family, true)) return false;
    cache.n_ctx = n_ctx;
    cache.n_cross = n_cross;
    cache.n_batch = n_batch;
    cache.head = cache.n_used = 0;
    cache.cross_ready = false;
    return true;
}

// Any previous scratch context is freed first, so tensors built in it are gone afterwards; on
// failure compute_ctx is left null.
bool ensure_compute_ctx(transcribe::SessionCore& session, size_t bytes) {
    if (session.compute_ctx) free_ggml_context(session.compute_ctx);
    ggml_init_params ip{bytes, nullptr, true};
    session.compute_ctx = checked_ggml_init(ip);
    return session.compute_ctx != nullptr;
}

} // namespace transcribe::moonshine
