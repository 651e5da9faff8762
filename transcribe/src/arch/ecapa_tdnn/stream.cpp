// Tensor data the storage did not map: read from the file as stored, or, for Q8_0 matrices
// retyped to F16 before allocation, dequantised and rounded to half precision on the way.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_model.h"
#include "debug/log.h"
#include "gguf.h"
#include "runtime/threads.h"
#include "weights/model_file.h"

namespace transcribe::ecapa_tdnn {
namespace {

// Cap handed to default_n_threads when sizing the Q8_0 conversion.
constexpr int k_max_workers = 8;
// A worker converts at least this many blocks of 32 values; fewer are not worth a thread.
constexpr int64_t k_blocks_per_worker = 64;
// Tensors with fewer blocks than this are converted on the calling thread.
constexpr int64_t k_min_parallel_blocks = 128;

// fmt must take the family name first and the tensor name second.
transcribe_status refuse(const char* fmt, const char* name) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, fmt, k_family, name);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// The buffer is sized before reading. Offsets above INT64_MAX are refused because off_t is signed,
// and a short read returns false.
bool read_at(std::FILE* f, size_t offset, size_t n, std::vector<uint8_t>& bytes) {
    bytes.resize(n);
    if (offset > size_t(INT64_MAX) || fseeko(f, off_t(offset), SEEK_SET) != 0) return false;
    return std::fread(bytes.data(), 1, n, f) == n;
}

} // namespace

// Rewrites metadata only: each Q8_0 tensor becomes F16 with contiguous strides, so ne {192, 256}
// gives nb {2, 384, 98304, ...} and ggml_nbytes then reports the F16 size. It must run before
// backend buffers are allocated from this context. It returns the number of tensors changed.
int widen_q8_0_weights(ggml_context* ctx) {
    int count = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        if (t->type != GGML_TYPE_Q8_0) continue;
        t->type = GGML_TYPE_F16;
        t->nb[0] = ggml_type_size(GGML_TYPE_F16);
        for (int d = 1; d < GGML_MAX_DIMS; ++d) t->nb[d] = t->nb[d - 1] * size_t(t->ne[d - 1]);
        ++count;
    }
    return count;
}

// Expands whole 32-value blocks into a float scratch of n_values entries, then rounds that scratch
// to half precision. Worker t takes blocks n_blocks*t/workers up to n_blocks*(t+1)/workers. With
// 1000 blocks and 8 workers that gives 0-125, 125-250 and so on, disjoint in both values and out.
void q8_0_to_f16(const void* blocks, int64_t n_values, ggml_fp16_t* out) {
    const int64_t n_blocks = n_values / ggml_blck_size(GGML_TYPE_Q8_0);
    const int64_t block_values = ggml_blck_size(GGML_TYPE_Q8_0);
    const size_t block_bytes = ggml_type_size(GGML_TYPE_Q8_0);
    const ggml_to_float_t to_float = ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float;
    // 1000 blocks give 1000/64 = 15 candidate workers, then bounded by default_n_threads(8). 100
    // blocks stay at one worker.
    const int workers = int(std::min<int64_t>(default_n_threads(k_max_workers),
                                              n_blocks >= k_min_parallel_blocks ? n_blocks / k_blocks_per_worker : 1));
    std::vector<float> values(static_cast<size_t>(n_values));
    auto convert = [&](int64_t b0, int64_t b1) {
        const auto* src = static_cast<const uint8_t*>(blocks) + size_t(b0) * block_bytes;
        to_float(src, values.data() + b0 * block_values, (b1 - b0) * block_values);
        ggml_fp32_to_fp16_row(values.data() + b0 * block_values, out + b0 * block_values, (b1 - b0) * block_values);
    };
    if (workers < 2) {
        convert(0, n_blocks);
        return;
    }
    run_on_threads(workers, [&](int t) { convert(n_blocks * t / workers, n_blocks * (t + 1) / workers); });
}

// For each tensor the storage did not map, it finds the tensor in the gguf index and accepts
// either the same type or the Q8_0-to-F16 widening. It checks the byte count, reads at data offset
// plus tensor offset, and uploads the bytes as they are or after conversion. The first failure
// returns a load error, and tensors uploaded before it stay set.
transcribe_status stream_weights(const char* path, const gguf_context* gguf, ggml_context* ctx,
                                 const load_common::WeightStorage& storage) {
    load_common::File file = open_model_file(path);
    if (!file) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: failed to reopen %s for tensor data", k_family, path);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t data_offset = gguf_get_data_offset(gguf);
    std::vector<uint8_t> bytes;
    std::vector<ggml_fp16_t> halves;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        if (storage.is_mapped(t)) continue;
        const char* name = ggml_get_name(t);
        const int64_t id = gguf_find_tensor(gguf, name);
        if (id < 0) return refuse("%s: tensor \"%s\" not in gguf data", name);
        const ggml_type file_type = gguf_get_tensor_type(gguf, id);
        // Matches exactly the retyping that widen_q8_0_weights performs.
        const bool widened = file_type == GGML_TYPE_Q8_0 && t->type == GGML_TYPE_F16;
        if (file_type != t->type && !widened) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: tensor \"%s\" is %s in the file but bound as %s", k_family, name,
                    ggml_type_name(file_type), ggml_type_name(t->type));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        const size_t file_size = gguf_get_tensor_size(gguf, id);
        if (!widened && file_size != ggml_nbytes(t)) return refuse("%s: tensor \"%s\" size mismatch", name);
        // A widened tensor's file bytes are its Q8_0 size: 8192 elements make 256 blocks of 34
        // bytes, 8704 bytes.
        if (widened && file_size != ggml_row_size(GGML_TYPE_Q8_0, ggml_nelements(t)))
            return refuse("%s: Q8_0 tensor \"%s\" size mismatch", name);
        const size_t offset = gguf_get_tensor_offset(gguf, id);
        // Guards the addition against wrap-around before seeking.
        if (offset > SIZE_MAX - data_offset || !read_at(file.get(), data_offset + offset, file_size, bytes)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", k_family, name,
                    file_size);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        if (!widened) {
            ggml_backend_tensor_set(t, bytes.data(), 0, file_size);
            continue;
        }
        // bytes and halves are resized per tensor, reusing their allocation across the loop.
        halves.resize(size_t(ggml_nelements(t)));
        try {
            q8_0_to_f16(bytes.data(), ggml_nelements(t), halves.data());
        } catch (const std::exception& e) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: widening tensor \"%s\" failed: %s", k_family, name, e.what());
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // After widening, ggml_nbytes counts two bytes per element, matching halves.
        ggml_backend_tensor_set(t, halves.data(), 0, ggml_nbytes(t));
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::ecapa_tdnn
