#pragma once
// Helpers for the caller-owned records and buffers of the C interface.
#include <cstdint>
#include <cstring>

#include "transcribe.h"

namespace transcribe {

// What every _init function starts from: all zero but the record's own size.
template <class T> void zero_with_size(T* record) {
    std::memset(record, 0, sizeof *record);
    record->struct_size = sizeof *record;
}

// Copies min(declared, sizeof(T)) bytes of `src` over `dst` (already holding the defaults),
// so an older, shorter record keeps the defaults for the fields it lacks.
template <class T> void copy_record_prefix(T& dst, const void* src, uint64_t declared) {
    const size_t n = declared < sizeof(T) ? size_t(declared) : sizeof(T);
    std::memcpy(&dst, src, n);
}

// A bool field that came from caller bytes, read as a byte and normalised to 0/1.
inline bool normalised_bool(const void* record, size_t offset) {
    unsigned char b;
    std::memcpy(&b, static_cast<const unsigned char*>(record) + offset, 1);
    return b != 0;
}

// The size and kind of an extension record, read without assuming its alignment.
inline transcribe_ext_header ext_header_of(const void* ext) {
    transcribe_ext_header h{};
    std::memcpy(&h.struct_size, ext, sizeof h.struct_size);
    if (h.struct_size >= 16) std::memcpy(&h.kind, static_cast<const unsigned char*>(ext) + 8, sizeof h.kind);
    return h;
}

// By bit pattern, so that no floating-point mode can hide a NaN or an infinity.
inline bool all_finite(const float* samples, int count) {
    for (int i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        if ((bits & 0x7f800000u) == 0x7f800000u) return false;
    }
    return true;
}

} // namespace transcribe
