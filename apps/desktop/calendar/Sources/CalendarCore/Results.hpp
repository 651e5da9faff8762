/*
 * Declares the plain value records the helper sends, and OpResult, a variant with one alternative
 * per kind of successful operation. Every struct defaults operator==, so tests compare whole
 * results at once, and the encode functions in Results.cpp turn each record into JSON.
 */
#pragma once
// The records the helper sends and the one result every successful operation returns.
#include "CalendarCore/Models.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvik::calendar {

struct HelperCalendar {
    std::string id;
    std::string title;
    std::string sourceId;
    std::string sourceTitle;
    SourceKind sourceKind = SourceKind::other;
    std::string color;
    bool subscribed = false;
    bool writable = false;
    Ownership ownership = Ownership::unknown;
    bool operator==(const HelperCalendar&) const = default;
};

struct HelperEvent {
    std::string id;
    std::optional<std::string> uid;
    std::string start;
    std::string end;
    bool allDay = false;
    std::string title;
    std::string calendarId;
    std::optional<std::string> url;
    std::optional<std::string> location;
    std::vector<std::string> noteLinks;
    bool hasNotes = false;
    // Counts every attendee even when the detail's attendee list is capped; MappingTests expects
    // 501 here with 500 listed.
    long attendeeCount = 0;
    // True once any attendee is not the user; a lone attendee marked as me leaves it false.
    bool othersInvited = false;
    MyStatus myStatus = MyStatus::none;
    Availability availability = Availability::notSupported;
    bool recurring = false;
    bool operator==(const HelperEvent&) const = default;
};

struct HelperAttendee {
    std::string name;
    std::optional<std::string> email;
    bool isMe = false;
    MyStatus status = MyStatus::none;
    bool room = false;
    bool operator==(const HelperAttendee&) const = default;
};

struct HelperEventDetail {
    HelperEvent event;
    // Empty text, not absent, when the event has no notes.
    std::string notes;
    std::vector<HelperAttendee> attendees;
    bool organizerIsMe = false;
    // Capped at the first 20 entries by helperDetail, as MappingTests checks.
    std::vector<long> alarms;
    bool operator==(const HelperEventDetail&) const = default;
};

struct OpResult {
    struct AuthorizationResult {
        Authorization authorization;
        bool operator==(const AuthorizationResult&) const = default;
    };
    struct Calendars {
        std::vector<HelperCalendar> calendars;
        bool operator==(const Calendars&) const = default;
    };
    struct Events {
        std::vector<HelperEvent> events;
        // Set when more listable events matched than the 2000 returned.
        bool truncated = false;
        bool operator==(const Events&) const = default;
    };
    struct Event {
        HelperEventDetail detail;
        bool operator==(const Event&) const = default;
    };
    struct Opened {
        bool opened = false;
        bool operator==(const Opened&) const = default;
    };
    struct Saved {
        // Absent for a newly created event; otherwise holds the event as it was before the change.
        std::optional<HelperEventDetail> before;
        HelperEventDetail after;
        bool operator==(const Saved&) const = default;
    };
    struct Removed {
        bool operator==(const Removed&) const = default;
    };
    // A default-constructed OpResult holds AuthorizationResult, the first alternative; the test
    // helpers return that as a placeholder after a failure.
    std::variant<AuthorizationResult, Calendars, Events, Event, Opened, Saved, Removed> value;
    bool operator==(const OpResult&) const = default;
};

nlohmann::json encode(const HelperCalendar& calendar);
nlohmann::json encode(const HelperEvent& event);
nlohmann::json encode(const HelperAttendee& attendee);
nlohmann::json encode(const HelperEventDetail& detail);
nlohmann::json encode(const OpResult& result);

} // namespace orvik::calendar
