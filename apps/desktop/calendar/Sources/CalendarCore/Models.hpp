/*
 * Parsing fills a SaveRequest and its EventChange from a request line. The store reports
 * StoreCalendar and StoreEvent records, which the mapping code turns into protocol records. The
 * same Limits bound both what is accepted and what is sent. Each enumeration's raw string comes
 * from a name table kept in the order of its cases. AlarmChange tells keeping an alarm apart from
 * removing it, which a plain optional could not do.
 */
#pragma once
// The value vocabulary of the calendar helper: limits, the one clipping rule, the
// enumerations that travel as raw strings, and the records the store reports and takes.
#include "CalendarCore/Dates.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvik::calendar {

// Text lengths are UTF-16 code units; counts are numbers of items.
namespace Limits {
// Bound on a request's own id, checked when a line is parsed.
inline constexpr long id = 100;
inline constexpr long calendarId = 300;
inline constexpr long eventId = 500;
inline constexpr long shortText = 300;
inline constexpr long title = 1000;
inline constexpr long longText = 2000;
inline constexpr long notes = 20000;
inline constexpr long message = 500;
inline constexpr long events = 2000;
inline constexpr long calendars = 500;
inline constexpr long calendarIds = 500;
inline constexpr long noteLinks = 20;
inline constexpr long attendees = 500;
// attendeeCount caps the number reported in a summary, while attendees caps how many entries a
// detail lists.
inline constexpr long attendeeCount = 10000;
inline constexpr long alarms = 20;
// Largest accepted alarmMinutes, inclusive: the parser takes 0 through this value.
inline constexpr long alarmMinutes = 40320;
} // namespace Limits

// The longest prefix of whole characters whose UTF-16 length is at most `limit`.
std::string clip(std::string_view text, long limit);

// Length in UTF-16 code units.
long utf16Length(std::string_view text);

// Case order in each enumeration must match its name table in Models.cpp, since raw values are
// found by position.
enum class Authorization { notDetermined, denied, restricted, fullAccess, writeOnly };
enum class SourceKind { local, exchange, caldav, mobileme, subscribed, birthdays, other };
enum class Ownership { mine, shared, unknown };
enum class MyStatus { accepted, declined, tentative, pending, none };
enum class Availability { busy, free, tentative, unavailable, notSupported };
enum class EditSpan { thisEvent, future };

std::string_view rawValue(Authorization value);
std::string_view rawValue(SourceKind value);
std::string_view rawValue(Ownership value);
std::string_view rawValue(MyStatus value);
std::string_view rawValue(Availability value);
std::string_view rawValue(EditSpan value);

// Each yields nothing for a text that names no case (the match is case-sensitive).
template <typename Enum> std::optional<Enum> fromRawValue(std::string_view text);

// Three wishes for the alarm: set it to a number of minutes before the start, keep it as it is, or
// have none. Parsing maps an absent alarmMinutes to keep and a JSON null to none.
struct AlarmChange {
    struct MinutesBefore {
        long minutes;
        bool operator==(const MinutesBefore&) const = default;
    };
    struct Keep {
        bool operator==(const Keep&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    std::variant<MinutesBefore, Keep, None> value{Keep{}};

    static AlarmChange minutesBefore(long minutes) { return {MinutesBefore{minutes}}; }
    static AlarmChange keep() { return {Keep{}}; }
    static AlarmChange none() { return {None{}}; }
    bool operator==(const AlarmChange&) const = default;
};

struct StoreCalendar {
    std::string id;
    std::string title;
    std::string sourceId;
    std::string sourceTitle;
    SourceKind sourceKind = SourceKind::other;
    bool sourceIsDelegate = false;
    std::string color;
    bool subscribed = false;
    bool writable = false;
    bool isDefault = false;
    bool operator==(const StoreCalendar&) const = default;
};

struct StoreParticipant {
    std::string name;
    std::optional<std::string> email;
    bool isCurrentUser = false;
    MyStatus status = MyStatus::none;
    bool room = false;
    bool operator==(const StoreParticipant&) const = default;
};

struct StoreEvent {
    std::string id;
    std::optional<std::string> uid;
    Instant start;
    Instant end;
    bool allDay = false;
    std::string title;
    std::string calendarId;
    std::optional<std::string> url;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::vector<StoreParticipant> attendees;
    bool organizerIsCurrentUser = false;
    Availability availability = Availability::notSupported;
    bool recurring = false;
    std::vector<long> alarms;
    bool operator==(const StoreEvent&) const = default;
};

// Parsing sets each optional only when its key appears in the request's fields object.
struct EventChange {
    std::optional<std::string> title;
    std::optional<Instant> start;
    std::optional<Instant> end;
    std::optional<bool> allDay;
    std::optional<std::string> notes;
    std::optional<std::string> location;
    AlarmChange alarm;
    bool operator==(const EventChange&) const = default;
};

// As parsed, eventId and occurrence are either both set or both absent, and span stays thisEvent
// when the request names none.
struct SaveRequest {
    std::string calendarId;
    std::optional<std::string> eventId;
    std::optional<Instant> occurrence;
    EventChange change;
    EditSpan span = EditSpan::thisEvent;
    bool operator==(const SaveRequest&) const = default;
};

} // namespace orvik::calendar
