#pragma once
// Occurrences of a repeating event, computed from its rule, never stored one by one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::calendar {

struct RepeatRule {
    double stepSeconds = 86400; // one period times the interval
    std::optional<int64_t> count;
    std::optional<double> until; // the last occurrence starts at or before this

    // Absent for a frequency the store does not know.
    static std::optional<RepeatRule> from(const std::string& frequency, int64_t interval, std::optional<int64_t> count,
                                          std::optional<double> until);
};

// However wide the range, one series yields at most this many occurrences per query: one
// more than a listing can return, so that a capped listing still knows it was cut.
inline constexpr size_t maxOccurrencesPerQuery = 2001;

// Starts of the occurrences overlapping [from, to), in order, at most `limit`.
std::vector<double> occurrenceStarts(double seriesStart, double duration, const RepeatRule& rule, double from,
                                     double to, size_t limit = maxOccurrencesPerQuery);

// The index of the occurrence starting at `start` (within half a step), if the series has one there.
std::optional<int64_t> occurrenceIndex(double seriesStart, const RepeatRule& rule, double start);

} // namespace orvik::calendar
