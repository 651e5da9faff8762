/*
 * Models a fixed-step repeat rule, daily or weekly times an interval, with an optional count and
 * until bound. It answers two questions in seconds as doubles: which occurrence starts overlap a
 * range, and which occurrence index a given start belongs to.
 */
#include "Recurrence.hpp"

#include <algorithm>
#include <cmath>

namespace orvik::calendar {

// Frequencies other than "daily" and "weekly" give no rule, and an interval below 1 counts as 1,
// so weekly with interval 2 steps 1,209,600 s.
std::optional<RepeatRule> RepeatRule::from(const std::string& frequency, int64_t interval, std::optional<int64_t> count,
                                           std::optional<double> until) {
    double period = 0;
    if (frequency == "daily")
        period = 86400;
    else if (frequency == "weekly")
        period = 7 * 86400;
    else
        return std::nullopt;
    RepeatRule rule;
    rule.stepSeconds = period * static_cast<double>(std::max<int64_t>(interval, 1));
    rule.count = count;
    rule.until = until;
    return rule;
}

// Example: series start 0, daily step, duration 3600, range [172800, 259200). First is
// floor(169200/86400) = 1. k=1 ends at 90000, not after `from`, and is skipped; k=2 at 172800 is
// kept; k=3 reaches `to` and stops, giving [172800].
std::vector<double> occurrenceStarts(double seriesStart, double duration, const RepeatRule& rule, double from,
                                     double to, size_t limit) {
    std::vector<double> starts;
    if (!(rule.stepSeconds > 0) || !std::isfinite(from) || !std::isfinite(to)) return starts;
    duration = std::max(duration, 0.0);
    // Jump straight to the first occurrence that can overlap the range: the loop below
    // then runs only over occurrences that are returned.
    double first = std::floor((from - duration - seriesStart) / rule.stepSeconds);
    // `first` is negative when the range begins before the series, and then counting starts at
    // occurrence 0.
    int64_t k = first > 0 ? static_cast<int64_t>(first) : 0;
    for (; starts.size() < limit; ++k) {
        if (rule.count && k >= *rule.count) break;
        double start = seriesStart + static_cast<double>(k) * rule.stepSeconds;
        if (start >= to) break;
        if (rule.until && start > *rule.until) break;
        double end = start + duration;
        // An occurrence with positive length counts when its end falls after `from`, and a
        // zero-length one only when it starts at or after `from`.
        bool overlaps = duration > 0 ? end > from : start >= from;
        if (overlaps) starts.push_back(start);
    }
    return starts;
}

// Rounds to the nearest step and accepts a start up to half a step off. Daily from 0, a start of 2
// days plus 1 h gives index 2. A negative index or one at or past `count` gives nothing, and
// `until` is not checked here.
std::optional<int64_t> occurrenceIndex(double seriesStart, const RepeatRule& rule, double start) {
    double k = std::round((start - seriesStart) / rule.stepSeconds);
    if (k < 0 || std::fabs(seriesStart + k * rule.stepSeconds - start) > rule.stepSeconds / 2) return std::nullopt;
    auto index = static_cast<int64_t>(k);
    if (rule.count && index >= *rule.count) return std::nullopt;
    return index;
}

} // namespace orvik::calendar
