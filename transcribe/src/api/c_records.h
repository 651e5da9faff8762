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

// By bit pattern, so that no floating-point mode can hide a NaN or an infinity. Blocks of 16 are
// tested without a branch per sample, which the compiler turns into vector code: a long input
// costs a fraction of a millisecond per million samples.
inline bool all_finite(const float* samples, int64_t count) {
    constexpr uint32_t exponent = 0x7f800000u;
    int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        uint32_t bad = 0;
        for (int k = 0; k < 16; ++k) {
            uint32_t bits;
            std::memcpy(&bits, &samples[i + k], sizeof bits);
            bad |= uint32_t((bits & exponent) == exponent);
        }
        if (bad != 0) return false;
    }
    for (; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        if ((bits & exponent) == exponent) return false;
    }
    return true;
}

} // namespace transcribe
