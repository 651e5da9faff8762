/*
 * Builds, for each block, a packed [n_embd, 2*n_ff] tensor header in a fresh no-alloc context and
 * checks that it matches gate plus up in type and byte size. Where up directly follows gate in one
 * buffer, the header is placed at gate's own address. Blocks that cannot alias share one backend
 * buffer allocated over the context, and gate then up are copied into it through host memory.
 * Refusals are counted by reason and reported in one summary log line. On early error returns
 * `handles.ctx` stays set, and `PackedGateUpHandles::free` releases it together with any buffer.
 */
#include "blocks/causal_lm_gate_up.h"

#include <cstdint>
#include <string>

#include "backend/backend_teardown.h"
#include "backend/host_memory.h"
#include "api/env.h"
#include "debug/log.h"

namespace transcribe::causal_lm {
namespace {

// Why an entry could not alias, in the order the conditions are tested.
enum Reason { kDisabled, kDifferentBuffers, kView, kNotContiguous, kNotAdjacent, kSplitMapping, kPadded, kReasons };
// Indexed by `Reason`, so the order of these strings must follow the enum.
constexpr const char* kReasonText[kReasons] = {
    "disabled by TRANSCRIBE_NO_GATE_UP_ALIAS",
    "gate/up in different buffers",
    "gate/up is a view",
    "gate/up not contiguous",
    "up does not follow gate",
    "mapping split into several views",
    "padded tensor storage",
};
// Negative so that it can never index `counts`.
constexpr int kNoReason = -1;

// Headroom a mapped-weights buffer needs below the buffer type's maximum to be one mapping.
constexpr size_t kMappingSlack = 16384;

// Tests the conditions in enum order and returns the first that fails, so each entry is counted
// under exactly one reason.
int alias_refusal(const GateUpEntry& e, ggml_tensor* packed) {
    ggml_backend_buffer_t buf = e.gate->buffer;
    // A null buffer or null data means the weights are not backed by a common allocation; that
    // case is counted with the different-buffer one.
    if (!buf || buf != e.up->buffer || !e.gate->data || !e.up->data) return kDifferentBuffers;
    if (e.gate->view_src || e.up->view_src) return kView;
    if (!ggml_is_contiguous(e.gate) || !ggml_is_contiguous(e.up)) return kNotContiguous;
    // Example: gate holds 8 MiB at address p, so up must start at exactly p + 8 MiB for the packed
    // header placed at p to cover both.
    if (static_cast<char*>(e.gate->data) + ggml_nbytes(e.gate) != e.up->data) return kNotAdjacent;
    const size_t max = ggml_backend_buft_get_max_size(ggml_backend_buffer_get_type(buf));
    const size_t size = ggml_backend_buffer_get_size(buf);
    // SIZE_MAX means the buffer type has no limit. Otherwise, a buffer above the maximum, or
    // within kMappingSlack bytes of it, is refused. Example: with a 1 GiB maximum, a buffer of 1
    // GiB minus 8192 bytes is refused.
    if (max != SIZE_MAX && (size > max || max - size < kMappingSlack)) return kSplitMapping;
    // If the buffer type wants more bytes for the packed tensor than its data size, placing it at
    // gate would claim space past up's end, so such layouts are refused.
    if (ggml_backend_buffer_get_alloc_size(buf, packed) != ggml_nbytes(packed)) return kPadded;
    return kNoReason;
}

// Joins the non-zero counts in enum order, e.g. counts[kView]=2 and counts[kPadded]=1 give
// "gate/up is a view x2, padded tensor storage x1". The result is empty when nothing was refused.
std::string reason_list(const size_t (&counts)[kReasons]) {
    std::string s;
    for (int r = 0; r < kReasons; ++r) {
        if (!counts[r]) continue;
        if (!s.empty()) s += ", ";
        s += kReasonText[r];
        s += " x" + std::to_string(counts[r]);
    }
    return s;
}

} // namespace

// Releases the copy buffer before the context that holds the headers placed in it, then clears
// both fields so the handles can be filled again.
void PackedGateUpHandles::free() {
    safe_buffer_free(buf);
    if (ctx) free_ggml_context(ctx);
    buf = nullptr;
    ctx = nullptr;
}

transcribe_status pack_gate_up(ggml_backend_t backend, int n_embd, int n_ff, const std::vector<GateUpEntry>& entries,
                               PackedGateUpHandles& handles, const char* name) {
    // Bad arguments are rejected before anything is allocated, so the handles stay empty.
    if (n_ff <= 0 || n_embd <= 0 || !backend || entries.empty()) {
        log_msg(3, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name, n_embd, n_ff,
                entries.size());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // `no_alloc` is true, so the context holds only headers: one tensor overhead per entry plus
    // 1024 spare bytes.
    ggml_init_params ip{entries.size() * ggml_tensor_overhead() + 1024, nullptr, true};
    handles.ctx = checked_ggml_init(ip);
    if (!handles.ctx) {
        log_msg(3, "%s: pack_gate_up ggml_init failed", name);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }

    // Parallel to `entries` by index, for the aliasing and copy passes below.
    std::vector<ggml_tensor*> packed(entries.size(), nullptr);
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry& e = entries[i];
        if (!e.gate || !e.up || !e.out) {
            log_msg(3, "%s: pack_gate_up entry %zu has null member", name, i);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        if (e.gate->type != e.up->type) {
            log_msg(3, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
                    static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // Gate rows come first and up rows second, matching both the adjacency test and the copy
        // offsets. The 64-bit cast keeps 2*n_ff from overflowing int.
        ggml_tensor* t = ggml_new_tensor_2d(handles.ctx, e.gate->type, n_embd, 2 * static_cast<int64_t>(n_ff));
        if (!t) {
            log_msg(3, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        // Catches a shape that disagrees with n_embd/n_ff. Example: F16 with n_embd 2048 and n_ff
        // 8192 gives a packed size of 64 MiB, against 32 MiB each for gate and up.
        if (ggml_nbytes(t) != ggml_nbytes(e.gate) + ggml_nbytes(e.up)) {
            log_msg(3, "%s: pack_gate_up entry %zu size mismatch (%zu vs %zu + %zu)", name, i, ggml_nbytes(t),
                    ggml_nbytes(e.gate), ggml_nbytes(e.up));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        *e.out = t;
        packed[i] = t;
    }

    // When the flag is set, every entry is counted as disabled and all blocks are copied.
    const bool disabled = env::flag("TRANSCRIBE_NO_GATE_UP_ALIAS");
    size_t counts[kReasons] = {};
    std::vector<bool> aliased(entries.size(), false);
    size_t n_aliased = 0, aliased_bytes = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const int refusal = disabled ? kDisabled : alias_refusal(entries[i], packed[i]);
        if (refusal != kNoReason) {
            ++counts[refusal];
            continue;
        }
        // Places the packed header at gate's address inside gate's buffer, so it reads gate then
        // up in place without a copy.
        if (ggml_backend_tensor_alloc(entries[i].gate->buffer, packed[i], entries[i].gate->data) !=
            GGML_STATUS_SUCCESS) {
            log_msg(3, "%s: pack_gate_up could not alias gate/up at block %zu", name, i);
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        aliased[i] = true;
        ++n_aliased;
        aliased_bytes += ggml_nbytes(packed[i]);
    }

    if (n_aliased < entries.size()) {
        // Allocates only the packed tensors that are still without memory.
        handles.buf = ggml_backend_alloc_ctx_tensors(handles.ctx, backend);
        if (!handles.buf) {
            log_msg(3, "%s: pack_gate_up backend buffer alloc failed", name);
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        // Marked as weights, like the buffer the original projections came from.
        ggml_backend_buffer_set_usage(handles.buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        std::vector<uint8_t> host;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (aliased[i]) continue;
            const GateUpEntry& e = entries[i];
            const size_t ng = ggml_nbytes(e.gate), nu = ggml_nbytes(e.up);
            // One scratch area, sized to the larger of the two tensors, is reused across blocks.
            host.resize(ng > nu ? ng : nu);
            ggml_backend_tensor_get(e.gate, host.data(), 0, ng);
            // Gate goes to offset 0 and up to offset ng, the same order the aliased layout has.
            ggml_backend_tensor_set(packed[i], host.data(), 0, ng);
            ggml_backend_tensor_get(e.up, host.data(), 0, nu);
            ggml_backend_tensor_set(packed[i], host.data(), ng, nu);
        }
    }

    const std::string reasons = reason_list(counts);
    if (n_aliased > 0) {
        // The copied reasons are appended only when some blocks fell back to copying.
        const bool copied = n_aliased < entries.size();
        log_msg(1, "%s: gate+up aliased for %zu/%zu blocks (%.1f MiB not duplicated)%s%s", name, n_aliased,
                entries.size(), static_cast<double>(aliased_bytes) / (1024.0 * 1024.0), copied ? "; copied " : "",
                copied ? reasons.c_str() : "");
    } else {
        // No block aliased, so the reason list accounts for every entry.
        log_msg(1, "%s: gate+up packed by copying (%zu blocks; %s)", name, entries.size(), reasons.c_str());
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::causal_lm
