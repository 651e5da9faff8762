/*
 * Gives every tensor of a weight context memory. It first tries to wrap the model file's mapping
 * in a device buffer and place the tensors stored as-is at their file offsets. The rest then go
 * into one buffer allocated on the primary backend, which stream_tensor_data fills. load_weights
 * runs the record check, then allocate_weights (range check, the choice to map, the copied
 * allocation), then the streaming. WeightStorage owns the mapping and both buffers, and
 * release_model_weights frees them along with the contexts and the plan.
 */
#include "weights/weights.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "backend/backend_teardown.h"
#include "api/env.h"
#include "backend/host_memory.h"
#include "gguf.h"
#include "debug/log.h"
#include "weights/weights_file_range.h"

namespace transcribe::load_common {

namespace {

// These reasons reach the summary log line only when no tensor ended up mapped.
constexpr const char* k_reason_disabled = "memory mapping disabled";
constexpr const char* k_reason_unsupported = "memory mapping unsupported on this platform";
constexpr const char* k_reason_device_memory = "device keeps weights in its own memory";
constexpr const char* k_reason_map_failed = "memory mapping failed";
constexpr const char* k_reason_nothing_as_is = "no tensor is stored as-is in the file";
constexpr const char* k_reason_wrap_refused = "device could not wrap the mapping";
constexpr const char* k_reason_misaligned = "tensors misaligned in the file";

// `status` is not OK only when the device refused a tensor placed in the mapping. The two counts
// say why some tensors were copied even though mapping worked.
struct MapOutcome {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    std::string reason; // why the rest is copied, when nothing was mapped
    size_t converted = 0;
    size_t misaligned = 0;
};

struct Candidate {
    ggml_tensor* tensor;
    size_t file_offset; // from the start of the file
};

// Mapping is tried only when the device has both capabilities: it can wrap host memory and it
// supports mmap.
bool device_wraps_host_memory(ggml_backend_dev_t dev) {
    if (!dev) return false;
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(dev, &props);
    return props.caps.buffer_from_host_ptr && props.caps.mmap_support;
}

const char* device_name(ggml_backend_dev_t dev) {
    const char* n = dev ? ggml_backend_dev_name(dev) : nullptr;
    return n ? n : "?";
}

// Every early return leaves the file unmapped and a reason set. The one exception is the
// refused-tensor path, which leaves the buffer in storage so that reset frees it.
MapOutcome try_mapping(const char* path, const gguf_context* gguf, ggml_context* ctx, ggml_backend_dev_t dev,
                       const char* label, WeightStorage& storage) {
    MapOutcome out;
    std::string why;
    if (!storage.file.open(path, &why)) {
        log_msg(2, "%s: cannot memory-map %s (%s); copying weights instead", label, path, why.c_str());
        out.reason = k_reason_map_failed;
        return out;
    }
    const size_t data_offset = gguf_get_data_offset(gguf);
    // A file shorter than its data section's start can hold no tensor bytes at all.
    if (storage.file.size < data_offset) {
        storage.file.reset();
        out.reason = k_reason_nothing_as_is;
        return out;
    }
    std::vector<Candidate> candidates;
    size_t largest = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        // Tensors that already have memory, and views, are not this loader's to place.
        if (t->data || t->buffer || t->view_src) continue;
        const FileTensor ft = file_tensor(gguf, ggml_get_name(t));
        if (ft.id < 0) continue;
        const size_t nbytes = ggml_nbytes(t);
        // A differing type, byte size or layout means the bytes are converted on load, so they
        // cannot be used from the file as they stand.
        if (ft.type != t->type || ft.size != nbytes || !ggml_is_contiguous(t)) {
            ++out.converted;
            continue;
        }
        // A range that reaches past the file's end is left to the copied path.
        if (!range_inside(ft.offset, nbytes, storage.file.size)) continue;
        candidates.push_back({t, static_cast<size_t>(ft.offset)});
        // The largest tensor's size is passed as the wrap's maximum tensor size.
        largest = std::max(largest, nbytes);
    }
    if (candidates.empty()) {
        storage.file.reset();
        out.reason = k_reason_nothing_as_is;
        return out;
    }
    char* base = static_cast<char*>(const_cast<void*>(storage.file.data));
    // The buffer spans the whole file, so a tensor's address is simply base plus its file offset.
    ggml_backend_buffer_t buf = ggml_backend_dev_buffer_from_host_ptr(dev, base, storage.file.size, largest);
    if (!buf) {
        log_msg(2, "%s: %s cannot wrap the memory-mapped file; copying weights instead", label, device_name(dev));
        storage.file.reset();
        out.reason = k_reason_wrap_refused;
        return out;
    }
    const size_t align = ggml_backend_buffer_get_alignment(buf);
    size_t placed = 0;
    for (const auto& c : candidates) {
        char* addr = base + c.file_offset;
        // mmap returns a page-aligned base, so the file offset decides alignment. With an
        // alignment of 32, offset 100 leaves 4 over and is copied.
        if (align > 1 && reinterpret_cast<uintptr_t>(addr) % align != 0) {
            ++out.misaligned;
            continue;
        }
        // When the buffer would want more than the tensor's own bytes (padding), the file cannot
        // supply them, so the tensor is copied.
        if (ggml_backend_buffer_get_alloc_size(buf, c.tensor) != ggml_nbytes(c.tensor)) {
            ++out.converted;
            continue;
        }
        // Tensors placed before this one still point into `buf`, so it is kept in storage for
        // reset to free.
        if (ggml_backend_tensor_alloc(buf, c.tensor, addr) != GGML_STATUS_SUCCESS) {
            log_msg(3, "%s: %s rejected memory-mapped tensor \"%s\"", label, device_name(dev), ggml_get_name(c.tensor));
            storage.mapped = buf;
            out.status = TRANSCRIBE_STATUS_BACKEND_ERROR;
            return out;
        }
        ++placed;
    }
    if (placed > 0) {
        ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        storage.mapped = buf;
        return out;
    }
    // With nothing placed, the buffer is freed before the mapping it wraps is undone.
    safe_buffer_free(buf);
    storage.file.reset();
    // Any misaligned tensor makes misalignment the reported reason, even when other tensors were
    // converted.
    out.reason = out.misaligned ? k_reason_misaligned : k_reason_nothing_as_is;
    return out;
}

// For example, 3,145,728 bytes gives 3.0.
double mib(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Tensors are sorted by which of the two buffers holds them. There are three forms of line: all
// copied (with the reason), all mapped, or mapped with some copied (with why they were copied).
void log_summary(ggml_context* ctx, const WeightStorage& storage, const MapOutcome& m, const char* label) {
    size_t n_copied = 0, copied_bytes = 0, mapped_bytes = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        if (!t->buffer) continue;
        if (storage.copied && t->buffer == storage.copied) {
            ++n_copied;
            copied_bytes += ggml_nbytes(t);
        } else if (storage.mapped && t->buffer == storage.mapped) {
            mapped_bytes += ggml_nbytes(t);
        }
    }
    const char* copied_name = storage.copied ? ggml_backend_buffer_name(storage.copied) : "-";
    if (!storage.mapped) {
        log_msg(1, "%s: weights copied: %.1f MiB in %s (%s)", label, mib(copied_bytes), copied_name, m.reason.c_str());
        return;
    }
    const char* mapped_name = ggml_backend_buffer_name(storage.mapped);
    if (n_copied == 0) {
        log_msg(1, "%s: weights memory-mapped: %.1f MiB in %s", label, mib(mapped_bytes), mapped_name);
        return;
    }
    std::string why;
    // When both causes are present their counts are given; otherwise only the cause is named.
    if (m.converted && m.misaligned) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%zu converted at load, %zu misaligned in the file", m.converted, m.misaligned);
        why = buf;
    } else {
        why = m.misaligned ? "misaligned in the file" : "converted at load";
    }
    log_msg(1, "%s: weights memory-mapped: %.1f MiB in %s; %zu tensors (%.1f MiB) copied (%s)", label,
            mib(mapped_bytes), mapped_name, n_copied, mib(copied_bytes), why.c_str());
}

} // namespace

// The copied buffer does not depend on the file, and the mapping goes last, after the buffer that
// wraps it.
void WeightStorage::reset() {
    safe_buffer_free(mapped);
    mapped = nullptr;
    safe_buffer_free(copied);
    copied = nullptr;
    file.reset();
}

// The weights context is freed before its storage, the derived context before its buffer, and the
// plan last.
void release_model_weights(ggml_context*& weights_ctx, WeightStorage& storage, ggml_context*& derived_ctx,
                           ggml_backend_buffer_t& derived_buffer, BackendPlan& plan) {
    if (weights_ctx) free_ggml_context(weights_ctx);
    weights_ctx = nullptr;
    storage.reset();
    if (derived_ctx) free_ggml_context(derived_ctx);
    derived_ctx = nullptr;
    safe_buffer_free(derived_buffer);
    derived_buffer = nullptr;
    release_backend_plan(plan);
}

// Allocation is needed only if some non-view tensor still lacks data; when every tensor was
// mapped, no buffer is made. ggml's allocator places exactly the tensors that still lack memory.
transcribe_status allocate_copied_weights(ggml_context* ctx, const BackendPlan& plan, const char* label,
                                          WeightStorage& storage) {
    bool needed = false;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t && !needed; t = ggml_get_next_tensor(ctx, t))
        needed = !t->data && !t->view_src;
    if (!needed) return TRANSCRIBE_STATUS_OK;
    // A second copied allocation into the same storage is refused.
    if (storage.copied || !plan.primary) {
        log_msg(3, "%s: weight storage already allocated or no primary backend", label);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
    if (!buf) {
        log_msg(3, "%s: ggml_backend_alloc_ctx_tensors failed", label);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    storage.copied = buf;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status allocate_weights(const char* path, const gguf_context* gguf, ggml_context* ctx,
                                   const BackendPlan& plan, const transcribe_model_load_params* params,
                                   const char* label, WeightStorage& storage) {
    if (!ctx || !gguf || !plan.primary) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (const auto st = check_declared_ranges(path, gguf, ctx, label); st != TRANSCRIBE_STATUS_OK) return st;
    const bool no_mmap = params && params->no_mmap;
    ggml_backend_dev_t dev = ggml_backend_get_device(plan.primary);
    MapOutcome m;
    // The first matching condition wins. For example, no_mmap on a device that cannot wrap host
    // memory reports "memory mapping disabled".
    if (no_mmap || env::flag("TRANSCRIBE_NO_MMAP"))
        m.reason = k_reason_disabled;
    else if (!MappedFile::supported())
        m.reason = k_reason_unsupported;
    else if (!device_wraps_host_memory(dev))
        m.reason = k_reason_device_memory;
    else if (plan.kind == BackendKind::metal &&
             test_switch_matches("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", device_name(dev)))
        m.reason = k_reason_device_memory;
    else if (path)
        m = try_mapping(path, gguf, ctx, dev, label, storage);
    else
        m.reason = k_reason_map_failed;
    // A refused mapped tensor ends the load before any copied allocation.
    if (m.status != TRANSCRIBE_STATUS_OK) return m.status;
    if (const auto st = allocate_copied_weights(ctx, plan, label, storage); st != TRANSCRIBE_STATUS_OK) return st;
    log_summary(ctx, storage, m, label);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status load_weights(const char* path, const gguf_context* gguf, ggml_context* ctx, const BackendPlan& plan,
                               const transcribe_model_load_params* params, const char* label, WeightStorage& storage) {
    // With an argument missing, the record check is skipped; allocate_weights then reports
    // INVALID_ARGUMENT.
    if (ctx && gguf && plan.primary) {
        if (const auto st = check_tensor_records(path, gguf, ctx, label); st != TRANSCRIBE_STATUS_OK) return st;
    }
    const auto st = allocate_weights(path, gguf, ctx, plan, params, label, storage);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Streaming skips the tensors in the mapped buffer and reads into the copied ones.
    return stream_tensor_data(path, gguf, ctx, label, &storage);
}

} // namespace transcribe::load_common
