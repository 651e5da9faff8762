/*
 * Finds a decoder output whose tail is one block repeated over and over, and cuts the repeats down
 * to one copy. find_repeating_block tries block lengths from 1 upward and returns the first whose
 * copies fill a long enough tail. stop_on_repetition uses the k_stop thresholds while decoding;
 * trim_repetition_at_budget_stop uses the looser k_trim ones at a budget stop.
 */
#include "runtime/repetition_guard.h"

#include <algorithm>
#include <cstddef>

#include "api/env.h"
#include "debug/log.h"

namespace transcribe {
namespace {

struct Thresholds {
    size_t max_block;
    size_t span_factor;
    size_t span_min;
    size_t span_max;
    size_t min_reps;
};

// For k_stop with c = 1: span = clamp(8, 64, 192) = 64 and reps = 64, so 64 equal tokens are
// needed. With c = 100: span = 192 and reps = max(4, 2) = 4, so 400 tokens are needed.
constexpr Thresholds k_stop{128, 8, 64, 192, 4};
constexpr Thresholds k_trim{256, 3, 32, 768, 3};

// Checks that each of the last need − c tokens equals the one c places earlier. The caller makes
// sure size ≥ need, so k − c never goes below zero.
bool tail_has_period(const std::vector<int>& t, size_t c, size_t need) {
    const size_t n = t.size();
    for (size_t k = n - need + c; k < n; ++k)
        if (t[k] != t[k - c]) return false;
    return true;
}

// Removes trailing copies of the c-token block until one copy is left; returns the new size.
size_t cut_repeats(std::vector<int>& t, size_t c) {
    // Stops once fewer than two copies are left. For [a b a b a b] with c = 2, m goes 6 → 4 → 2,
    // which keeps [a b].
    size_t m = t.size();
    while (m >= 2 * c && std::equal(t.begin() + std::ptrdiff_t(m - c), t.begin() + std::ptrdiff_t(m),
                                     t.begin() + std::ptrdiff_t(m - 2 * c)))
        m -= c;
    t.resize(m);
    return m;
}

// The shortest block length whose repeats fill the tail, or 0.
size_t find_repeating_block(const std::vector<int>& t, const Thresholds& th) {
    for (size_t c = 1; c <= th.max_block; ++c) {
        const size_t span = std::clamp(th.span_factor * c, th.span_min, th.span_max);
        const size_t reps = std::max(th.min_reps, (span + c - 1) / c);
        const size_t need = c * reps;
        if (t.size() < need) continue;
        if (tail_has_period(t, c, need)) return c;
    }
    return 0;
}

} // namespace

bool repetition_guard_enabled() {
    static const bool enabled = !env::flag("TRANSCRIBE_NO_REPETITION_GUARD");
    return enabled;
}

bool stop_on_repetition(std::vector<int>& tokens, const char* label, transcribe_log_level level) {
    if (!repetition_guard_enabled()) return false;
    const size_t c = find_repeating_block(tokens, k_stop);
    if (c == 0) return false;
    const size_t kept = cut_repeats(tokens, c);
    log_msg(level,
            "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens kept). "
            "The transcript may be incomplete.",
            label ? label : "(null)", int(c), int(kept));
    return true;
}

void trim_repetition_at_budget_stop(std::vector<int>& tokens, const char* label, transcribe_log_level level) {
    if (!repetition_guard_enabled()) return;
    const size_t c = find_repeating_block(tokens, k_trim);
    if (c == 0) return;
    const size_t before = tokens.size();
    const size_t kept = cut_repeats(tokens, c);
    log_msg(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", label ? label : "(null)",
            int(before - kept), int(c));
}

} // namespace transcribe
