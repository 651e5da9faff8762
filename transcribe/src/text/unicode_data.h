#pragma once
// The code-point class table, generated from the Unicode character database by
// transcribe/tools/gen_unicode_data.py (see unicode_data.cpp).
#include <array>
#include <cstdint>

namespace transcribe::unicode::data {

struct RangeFlags {
    uint32_t first; // first code point of the range; the range runs up to the next entry's first
    uint16_t flags;
};

// Sorted by code point; neighbouring entries never carry the same flags. The last entry,
// (0x110000, 0), marks the end of the code space.
extern const std::array<RangeFlags, 2273> ranges_flags;

} // namespace transcribe::unicode::data
