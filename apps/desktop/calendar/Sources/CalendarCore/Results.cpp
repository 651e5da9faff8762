/*
 * Turns the helper records and operation results into nlohmann::json values for output. Enum
 * fields go through rawValue, so they appear as their string forms. Nested records and lists go
 * back through the encode overloads, which the array helper finds by ordinary lookup. The OpResult
 * overload visits its variant and gives each alternative its own object shape; the single-event
 * alternative is written as the bare detail object, with no wrapping key.
 */
#include "CalendarCore/Results.hpp"

#include "orvik/overloaded.h"

namespace orvik::calendar {
namespace {

using nlohmann::json;

// An absent value is written as JSON null, so the key is always present in the object.
json optionalText(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

template <typename T> json array(const std::vector<T>& items) {
    // Starting from json::array() makes an empty vector come out as [] rather than null, which a
    // default json would stay if nothing were pushed.
    json out = json::array();
    for (const auto& item : items) out.push_back(encode(item));
    return out;
}

using orvik::Overloaded;

} // namespace

json encode(const HelperCalendar& c) {
    return json{{"id", c.id},
                {"title", c.title},
                {"sourceId", c.sourceId},
                {"sourceTitle", c.sourceTitle},
                {"sourceKind", rawValue(c.sourceKind)},
                {"color", c.color},
                {"subscribed", c.subscribed},
                {"writable", c.writable},
                {"ownership", rawValue(c.ownership)}};
}

json encode(const HelperEvent& e) {
    return json{{"id", e.id},
                {"uid", optionalText(e.uid)},
                {"start", e.start},
                {"end", e.end},
                {"allDay", e.allDay},
                {"title", e.title},
                {"calendarId", e.calendarId},
                {"url", optionalText(e.url)},
                {"location", optionalText(e.location)},
                {"noteLinks", e.noteLinks},
                {"hasNotes", e.hasNotes},
                {"attendeeCount", e.attendeeCount},
                {"othersInvited", e.othersInvited},
                {"myStatus", rawValue(e.myStatus)},
                {"availability", rawValue(e.availability)},
                {"recurring", e.recurring}};
}

json encode(const HelperAttendee& a) {
    json out{{"name", a.name}, {"isMe", a.isMe}, {"status", rawValue(a.status)}, {"room", a.room}};
    // Unlike the optional event texts, a missing email leaves the key out entirely rather than
    // writing null.
    if (a.email) out["email"] = *a.email;
    return out;
}

json encode(const HelperEventDetail& d) {
    return json{{"event", encode(d.event)},
                {"notes", d.notes},
                {"attendees", array(d.attendees)},
                {"organizerIsMe", d.organizerIsMe},
                {"alarms", d.alarms}};
}

// Every lambda returns json, so std::visit has one common result type. An alternative added to the
// variant without a lambda here does not compile.
json encode(const OpResult& result) {
    return std::visit(
        Overloaded{
            [](const OpResult::AuthorizationResult& r) {
                return json{{"authorization", rawValue(r.authorization)}};
            },
            [](const OpResult::Calendars& r) {
                return json{{"calendars", array(r.calendars)}};
            },
            [](const OpResult::Events& r) {
                return json{{"events", array(r.events)}, {"truncated", r.truncated}};
            },
            [](const OpResult::Event& r) { return encode(r.detail); },
            [](const OpResult::Opened& r) {
                return json{{"opened", r.opened}};
            },
            [](const OpResult::Saved& r) {
                // before is null when the save created the event, so a reader can tell a creation
                // from a change.
                return json{{"before", r.before ? encode(*r.before) : json(nullptr)}, {"after", encode(r.after)}};
            },
            [](const OpResult::Removed&) {
                return json{{"removed", true}};
            },
        },
        result.value);
}

} // namespace orvik::calendar
