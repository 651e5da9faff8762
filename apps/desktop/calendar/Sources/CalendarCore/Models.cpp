/*
 * Converts the enumerations to and from their wire names through one name table per type, and
 * forwards clipping and UTF-16 length to the shared text library. Each table lists names in the
 * order of its enumeration's cases, because rawValue indexes the table with a case's underlying
 * value and lookup casts a found index back to the case.
 */
#include "CalendarCore/Models.hpp"

#include "orvik/text.h"

namespace orvik::calendar {
namespace {

// A linear, exact scan: the index of the first matching name becomes the case, and an unmatched or
// differently cased text yields nothing.
template <typename Enum, size_t N>
std::optional<Enum> lookup(const std::array<std::string_view, N>& names, std::string_view text) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<Enum>(i);
    return std::nullopt;
}

constexpr std::array<std::string_view, 5> authorizationNames{"notDetermined", "denied", "restricted", "fullAccess",
                                                             "writeOnly"};
constexpr std::array<std::string_view, 7> sourceKindNames{"local",      "exchange",  "caldav", "mobileme",
                                                          "subscribed", "birthdays", "other"};
constexpr std::array<std::string_view, 3> ownershipNames{"mine", "shared", "unknown"};
constexpr std::array<std::string_view, 5> myStatusNames{"accepted", "declined", "tentative", "pending", "none"};
constexpr std::array<std::string_view, 5> availabilityNames{"busy", "free", "tentative", "unavailable", "notSupported"};
// The first case, thisEvent, travels as "this".
constexpr std::array<std::string_view, 2> editSpanNames{"this", "future"};

} // namespace

std::string clip(std::string_view text, long limit) { return orvik::text::clipUtf16(text, limit); }

long utf16Length(std::string_view text) { return static_cast<long>(orvik::text::utf16Length(text)); }

// Expects a declared case, whose underlying value is the table index: fullAccess reads index 3 and
// gives "fullAccess".
std::string_view rawValue(Authorization v) { return authorizationNames[static_cast<size_t>(v)]; }
std::string_view rawValue(SourceKind v) { return sourceKindNames[static_cast<size_t>(v)]; }
std::string_view rawValue(Ownership v) { return ownershipNames[static_cast<size_t>(v)]; }
std::string_view rawValue(MyStatus v) { return myStatusNames[static_cast<size_t>(v)]; }
std::string_view rawValue(Availability v) { return availabilityNames[static_cast<size_t>(v)]; }
std::string_view rawValue(EditSpan v) { return editSpanNames[static_cast<size_t>(v)]; }

template <> std::optional<Authorization> fromRawValue(std::string_view t) {
    return lookup<Authorization>(authorizationNames, t);
}
template <> std::optional<SourceKind> fromRawValue(std::string_view t) {
    return lookup<SourceKind>(sourceKindNames, t);
}
template <> std::optional<Ownership> fromRawValue(std::string_view t) { return lookup<Ownership>(ownershipNames, t); }
template <> std::optional<MyStatus> fromRawValue(std::string_view t) { return lookup<MyStatus>(myStatusNames, t); }
template <> std::optional<Availability> fromRawValue(std::string_view t) {
    return lookup<Availability>(availabilityNames, t);
}
template <> std::optional<EditSpan> fromRawValue(std::string_view t) { return lookup<EditSpan>(editSpanNames, t); }

} // namespace orvik::calendar
