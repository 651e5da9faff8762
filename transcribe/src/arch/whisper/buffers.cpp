// Run-time buffers of a session: the decoder's K/V cache, the encoder output, and the
// scratch context graphs are built in.
#include "arch/whisper/whisper_model.h"
#include "backend/host_memory.h"
#include "debug/log.h"

namespace transcribe::whisper {
namespace {

// One context holding the cache's four tensors, allocated in one buffer and cleared.
bool allocate_four(WhisperKvCache& c, ggml_backend_t backend, ggml_type type, int64_t n_self, int64_t n_cross,
                   const char* const names[4], const char* who) {
    // Room for four tensor headers plus 256 bytes of slack; no_alloc is true, so the tensor data
    // lives in the backend buffer, not in this context.
    ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
    c.ctx = checked_ggml_init(ip);
    if (c.ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: ggml_init failed", who);
        return false;
    }
    c.self_k = ggml_new_tensor_1d(c.ctx, type, n_self);
    c.self_v = ggml_new_tensor_1d(c.ctx, type, n_self);
    c.cross_k = ggml_new_tensor_1d(c.ctx, type, n_cross);
    c.cross_v = ggml_new_tensor_1d(c.ctx, type, n_cross);
    ggml_set_name(c.self_k, names[0]);
    ggml_set_name(c.self_v, names[1]);
    ggml_set_name(c.cross_k, names[2]);
    ggml_set_name(c.cross_v, names[3]);
    // Places all four tensors in a single backend buffer owned by the cache.
    c.buffer = ggml_backend_alloc_ctx_tensors(c.ctx, backend);
    if (c.buffer == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: buffer alloc failed", who);
        free_ggml_context(c.ctx);
        c.ctx = nullptr;
        // Nulls the tensor pointers too, so nothing is left pointing into the freed context.
        c.self_k = c.self_v = c.cross_k = c.cross_v = nullptr;
        return false;
    }
    // Zeroes the whole buffer so slots not yet written hold zeros instead of leftover memory.
    ggml_backend_buffer_clear(c.buffer, 0);
    return true;
}

} // namespace

bool kv_cache_init(WhisperKvCache& c, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d,
                   int32_t n_layers, ggml_type type) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", int(type));
        return false;
    }
    // Rounds n_cross up to a multiple of 256, e.g. 1500 + 255 = 1755, masked to 1536.
    const int32_t pad = (n_cross + 255) & ~255;
    static const char* const names[4] = {"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"};
    // Element counts are formed in int64, so a product such as n_ctx * d * n_layers cannot
    // overflow int32.
    if (!allocate_four(c, backend, type, int64_t(n_ctx) * d * n_layers, int64_t(pad) * d * n_layers, names,
                       "whisper kv_cache"))
        return false;
    c.n_ctx = n_ctx;
    c.n_batch = 1;
    c.n_cross = n_cross;
    c.n_cross_pad = pad;
    // An empty cache: no self entries, and cross K/V must be computed before the first step reads
    // them.
    c.head = c.n_used = 0;
    c.cross_ready = false;
    return true;
}

bool kv_cache_init_batched(WhisperKvCache& c, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d,
                           int32_t n_layers, int32_t n_batch, ggml_type type) {
    // A batch of one takes the unbatched path, which pads the cross length and leaves n_batch at
    // 1.
    if (n_batch <= 1) return kv_cache_init(c, backend, n_ctx, n_cross, d, n_layers, type);
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper kv_cache(batched): unsupported kv_type=%d", int(type));
        return false;
    }
    // Drops any earlier cache before allocating the new one.
    c.free();
    static const char* const names[4] = {"kv_self_k_b", "kv_self_v_b", "kv_cross_k_b", "kv_cross_v_b"};
    if (!allocate_four(c, backend, type, int64_t(n_ctx) * d * n_layers * n_batch,
                       int64_t(n_cross) * d * n_layers * n_batch, names, "whisper kv_cache(batched)"))
        return false;
    c.n_ctx = n_ctx;
    c.n_batch = n_batch;
    // The batched cross slab is not padded, so its stride is exactly n_cross.
    c.n_cross = c.n_cross_pad = n_cross;
    c.head = c.n_used = 0;
    c.cross_ready = false;
    return true;
}

// An explicit F32 or F16 option wins; otherwise F32 only when the first decoder block's self query
// weight is F32, and F16 in every other case, including a model with no decoder blocks.
ggml_type kv_cache_type(const WhisperModel& model, int32_t kv_option) {
    if (kv_option == TRANSCRIBE_KV_F32) return GGML_TYPE_F32;
    if (kv_option == TRANSCRIBE_KV_F16) return GGML_TYPE_F16;
    const auto& blocks = model.weights.dec_blocks;
    if (!blocks.empty() && blocks[0].self_q_w && blocks[0].self_q_w->type == GGML_TYPE_F32) return GGML_TYPE_F32;
    return GGML_TYPE_F16;
}

bool enc_out_init(WhisperEncOut& out, ggml_backend_t backend, int32_t n_state, int32_t n_frames) {
    out.free();
    ggml_init_params ip{ggml_tensor_overhead() + 256, nullptr, true};
    out.ctx = checked_ggml_init(ip);
    if (out.ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper enc_out: ggml_init failed");
        return false;
    }
    out.tensor = ggml_new_tensor_2d(out.ctx, GGML_TYPE_F32, n_state, n_frames);
    ggml_set_name(out.tensor, "enc_out");
    out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
    if (out.buffer == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper enc_out: buffer alloc failed");
        free_ggml_context(out.ctx);
        out.ctx = nullptr;
        out.tensor = nullptr;
        return false;
    }
    out.n_state = n_state;
    out.n_frames = n_frames;
    return true;
}

// Reuses the context when it is already large enough; ggml_reset discards every tensor and graph
// built in it earlier. Otherwise it is recreated at exactly the requested size.
bool ensure_compute_ctx(WhisperSession& s, uint64_t bytes) {
    if (s.compute_ctx != nullptr && s.compute_ctx_size >= bytes) {
        ggml_reset(s.compute_ctx);
        return true;
    }
    if (s.compute_ctx != nullptr) {
        free_ggml_context(s.compute_ctx);
        s.compute_ctx = nullptr;
        s.compute_ctx_size = 0;
    }
    ggml_init_params ip{size_t(bytes), nullptr, true};
    s.compute_ctx = checked_ggml_init(ip);
    // On failure compute_ctx stays null and compute_ctx_size stays 0.
    if (s.compute_ctx == nullptr) return false;
    s.compute_ctx_size = bytes;
    return true;
}

} // namespace transcribe::whisper
