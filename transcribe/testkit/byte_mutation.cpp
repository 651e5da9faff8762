/*
 * Applies one to six random edits to a byte string in place. Each edit has a random position and
 * one of six kinds, all drawn from the same generator, so one seed reproduces the same damage.
 */
#include "byte_mutation.h"

#include <algorithm>
#include <cstdint>

namespace transcribe::testkit {

void mutate_bytes(std::string& b, std::mt19937& rng) {
    std::uniform_int_distribution<int> kind(0, 5);
    const int n = 1 + int(rng() % 6);
    // Positions are taken modulo the string's size, so the loop stops early once a truncation or
    // deletion empties the string.
    for (int i = 0; i < n && !b.empty(); ++i) {
        const size_t at = rng() % b.size();
        switch (kind(rng)) {
        case 0: b[at] = char(b[at] ^ (1 << (rng() % 8))); break;
        case 1: b[at] = char(rng()); break;
        case 2: { // a large or negative 32/64-bit count or length
            static const uint64_t values[] = {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull,
                                              0x100000000ull, 0};
            const uint64_t v = values[rng() % 6];
            // Overwrites up to 8 bytes with the value's in-memory bytes, or fewer when the string
            // ends sooner: with 3 bytes left, only the first 3 are written.
            b.replace(at, std::min<size_t>(8, b.size() - at), reinterpret_cast<const char*>(&v),
                      std::min<size_t>(8, b.size() - at));
            break;
        }
        case 3: b.resize(at); break;
        case 4: b.insert(at, std::string(1 + rng() % 16, char(rng()))); break;
        default: b.erase(at, 1 + rng() % 16); break;
        }
    }
}

} // namespace transcribe::testkit
