#pragma once
// Every point in time crosses the wire as an RFC 3339 date-time text.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::calendar {

// A point in time with sub-second precision and no time zone of its own.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

Instant instantFromSeconds(double secondsSinceEpoch);
double secondsSinceEpoch(Instant instant);

// The instant in the local time zone (taken once, at first use), in whole seconds.
std::string isoString(Instant instant);

// Reads a date-time with any offset, with or without a fraction of a second.
std::optional<Instant> parseInstant(std::string_view text);

} // namespace orvik::calendar
