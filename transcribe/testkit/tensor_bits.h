#pragma once
// Bits compared as hashes: what a product or a graph node computed, one 64-bit FNV-1a hash each.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::testkit {

constexpr uint64_t k_fnv1a_start = 0xcbf29ce484222325ull;

inline uint64_t fnv1a(uint64_t h, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// `h` carried over the bytes of a tensor's elements, not of the gaps a strided view steps over
// (other rows of a cache, which an earlier call may have written).
inline uint64_t hash_elements(uint64_t h, const ggml_tensor* t) {
    std::vector<unsigned char> row(ggml_row_size(t->type, t->ne[0]));
    const bool packed_rows = t->nb[0] == ggml_type_size(t->type) || ggml_blck_size(t->type) > 1;
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                const size_t offset = size_t(i1) * t->nb[1] + size_t(i2) * t->nb[2] + size_t(i3) * t->nb[3];
                if (packed_rows) {
                    ggml_backend_tensor_get(t, row.data(), offset, row.size());
                    h = fnv1a(h, row.data(), row.size());
                    continue;
                }
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                    ggml_backend_tensor_get(t, row.data(), offset + size_t(i0) * t->nb[0], ggml_type_size(t->type));
                    h = fnv1a(h, row.data(), ggml_type_size(t->type));
                }
            }
    return h;
}

} // namespace transcribe::testkit
