/*
 * Turns one JSON line into a typed Request, or into the message that refuses it. parseRequestLine
 * parses the text and checks the id first. requestFrom then dispatches on op to helpers that read
 * and bound each field. A helper reports a defect by throwing through refuse, and the top level
 * returns an Invalid that keeps the id, so the refusal can still be matched to its request. Checks
 * run in a fixed order, and the first one that fails decides the message.
 */
#include "CalendarCore/Requests.hpp"

#include <nlohmann/json.hpp>

namespace orvik::calendar {
namespace {

using nlohmann::json;

constexpr const char* notAnObject = "the line is not a JSON object";
constexpr const char* noValidId = "the request has no valid id";

// Thrown only by refuse and caught in parseRequestLine, where its message becomes the Invalid
// message.
struct InvalidRequest {
    std::string message;
};

[[noreturn]] void refuse(std::string message) { throw InvalidRequest{std::move(message)}; }

// Null only for an absent key; a key that is present with JSON null gives a pointer to that null.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An absent or non-string value reports missing eventId. A string of 0 units, or of more than
// Limits::eventId UTF-16 units, reports invalid eventId.
std::string eventId(const json& object) {
    const json* value = member(object, "eventId");
    if (!value || !value->is_string()) refuse("missing eventId");
    const auto& text = value->get_ref<const std::string&>();
    auto length = utf16Length(text);
    if (length < 1 || length > Limits::eventId) refuse("invalid eventId");
    return text;
}

// A non-string value, JSON null included, reads as missing, and a string that parseInstant rejects
// reads as invalid. So {"from": 5} gives "missing from".
Instant instant(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value || !value->is_string()) refuse(std::string("missing ") + key);
    auto parsed = parseInstant(value->get_ref<const std::string&>());
    if (!parsed) refuse(std::string("invalid ") + key);
    return *parsed;
}

// Absent or null means no filter. An empty array is kept as an empty list, which is not the same
// as no filter.
std::optional<std::vector<std::string>> calendarIds(const json* value) {
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_array() || static_cast<long>(value->size()) > Limits::calendarIds) refuse("invalid calendarIds");
    std::vector<std::string> ids;
    for (const auto& item : *value) {
        if (!item.is_string() || utf16Length(item.get_ref<const std::string&>()) > Limits::calendarId)
            refuse("invalid calendarIds");
        ids.push_back(item.get<std::string>());
    }
    return ids;
}

Request eventsRequest(const json& object) {
    auto from = instant(object, "from");
    auto to = instant(object, "to");
    // Equal bounds are refused: the window must have positive length.
    if (!(to > from)) refuse("to must be after from");
    return {Request::Events{from, to, calendarIds(member(object, "calendarIds"))}};
}

// Absent gives thisEvent. A present null, a non-string, or any name other than "this" or "future"
// is refused.
EditSpan span(const json& object) {
    const json* value = member(object, "span");
    if (!value) return EditSpan::thisEvent;
    if (value->is_string()) {
        if (auto parsed = fromRawValue<EditSpan>(value->get_ref<const std::string&>())) return *parsed;
    }
    refuse("invalid span");
}

// Absent gives nothing. A null, a non-string, or a text over the limit is refused rather than
// clipped.
std::optional<std::string> optionalText(const json& object, const char* key, long maximum) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string() || utf16Length(value->get_ref<const std::string&>()) > maximum)
        refuse(std::string("invalid ") + key);
    return value->get<std::string>();
}

std::optional<bool> optionalBool(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) refuse(std::string("invalid ") + key);
    return value->get<bool>();
}

// Absent keeps the current alarm and null removes it. Whole numbers from 0 to Limits::alarmMinutes
// set it: 30 gives 30 minutes, while 40321, -5 and 1.5 are refused.
AlarmChange alarm(const json& fields) {
    const json* value = member(fields, "alarmMinutes");
    if (!value) return AlarmChange::keep();
    if (value->is_null()) return AlarmChange::none();
    if (value->is_number_unsigned()) {
        auto minutes = value->get<unsigned long long>();
        if (minutes <= static_cast<unsigned long long>(Limits::alarmMinutes))
            return AlarmChange::minutesBefore(static_cast<long>(minutes));
    } else if (value->is_number_integer() && value->get<long long>() == 0) {
        return AlarmChange::minutesBefore(0); // written as -0
    }
    refuse("invalid alarmMinutes");
}

// start and end are read only when their keys exist, so a present null start is refused as missing
// start.
EventChange eventChange(const json& fields) {
    EventChange change{.alarm = AlarmChange::keep()};
    change.title = optionalText(fields, "title", Limits::title);
    if (member(fields, "start")) change.start = instant(fields, "start");
    if (member(fields, "end")) change.end = instant(fields, "end");
    change.allDay = optionalBool(fields, "allDay");
    change.notes = optionalText(fields, "notes", Limits::notes);
    change.location = optionalText(fields, "location", Limits::longText);
    change.alarm = alarm(fields);
    return change;
}

// Checks run in this order: calendarId, then fields, then eventId with occurrence, then the field
// contents, then span. An eventId makes occurrence mandatory.
SaveRequest saveRequest(const json& object) {
    SaveRequest save;
    const json* calendar = member(object, "calendarId");
    if (!calendar || !calendar->is_string()) refuse("invalid calendarId");
    save.calendarId = calendar->get<std::string>();
    auto length = utf16Length(save.calendarId);
    if (length < 1 || length > Limits::calendarId) refuse("invalid calendarId");
    const json* fields = member(object, "fields");
    if (!fields || !fields->is_object()) refuse("missing fields");
    if (member(object, "eventId")) {
        save.eventId = eventId(object);
        save.occurrence = instant(object, "occurrence");
    }
    save.change = eventChange(*fields);
    save.span = span(object);
    return save;
}

Request requestFrom(const json& object) {
    const json* op = member(object, "op");
    if (!op || !op->is_string()) refuse("missing op");
    const auto& name = op->get_ref<const std::string&>();
    if (name == "status") return {Request::Status{}};
    if (name == "request") return {Request::RequestAccess{}};
    if (name == "calendars") return {Request::Calendars{}};
    if (name == "events") return eventsRequest(object);
    if (name == "event") {
        // In these ops eventId is read before start, so a line with both wrong reports the
        // eventId.
        auto id = eventId(object);
        return {Request::Event{id, instant(object, "start")}};
    }
    if (name == "open") {
        auto id = eventId(object);
        return {Request::Open{id, instant(object, "start")}};
    }
    if (name == "save") return {Request::Save{saveRequest(object)}};
    if (name == "remove") {
        auto id = eventId(object);
        auto start = instant(object, "start");
        return {Request::Remove{id, start, span(object)}};
    }
    refuse("unknown op");
}

} // namespace

// A JSON syntax error or a non-object gives notAnObject without an id. So does a missing,
// non-string, empty or over-long id. Every later failure keeps the id, and the catch-all turns any
// other exception from request parsing into a generic message, so nothing is thrown to the caller.
ParsedLine parseRequestLine(std::string_view line) {
    json object;
    try {
        object = json::parse(line.begin(), line.end());
    } catch (const std::exception&) {
        return {ParsedLine::Invalid{std::nullopt, notAnObject}};
    }
    if (!object.is_object()) return {ParsedLine::Invalid{std::nullopt, notAnObject}};

    const json* idValue = member(object, "id");
    if (!idValue || !idValue->is_string()) return {ParsedLine::Invalid{std::nullopt, noValidId}};
    std::string id = idValue->get<std::string>();
    auto length = utf16Length(id);
    if (length < 1 || length > Limits::id) return {ParsedLine::Invalid{std::nullopt, noValidId}};

    try {
        return {ParsedLine::Valid{id, requestFrom(object)}};
    } catch (const InvalidRequest& error) {
        return {ParsedLine::Invalid{id, error.message}};
    } catch (...) {
        return {ParsedLine::Invalid{id, "malformed request"}};
    }
}

} // namespace orvik::calendar
