#pragma once
// Store records to protocol records, ownership of calendars and colour texts.
#include "CalendarCore/Models.hpp"
#include "CalendarCore/Results.hpp"

#include <string>
#include <string_view>

namespace orvik::calendar {

inline constexpr std::string_view fallbackColor = "#8E8E93";

// Empty once white space and line breaks are trimmed from both ends.
bool isBlank(std::string_view text);

bool isListable(const StoreEvent& event);
HelperEvent helperEvent(const StoreEvent& event);
HelperEventDetail helperDetail(const StoreEvent& event);
Ownership ownership(const StoreCalendar& calendar);
std::string hexColor(double red, double green, double blue);

} // namespace orvik::calendar
