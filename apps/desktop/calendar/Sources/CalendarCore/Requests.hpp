/*
 * Request holds one alternative for each op name the parser accepts, each with the fields that op
 * needs. ParsedLine either pairs a valid request with its id or keeps the refusal message.
 */
#pragma once
// One line of standard input turned into a typed request, or into the reason it was refused.
#include "CalendarCore/Models.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvik::calendar {

struct Request {
    struct Events {
        Instant from;
        Instant to;
        std::optional<std::vector<std::string>> calendarIds;
        bool operator==(const Events&) const = default;
    };
    struct Event {
        std::string eventId;
        Instant start;
        bool operator==(const Event&) const = default;
    };
    struct Open {
        std::string eventId;
        Instant start;
        bool operator==(const Open&) const = default;
    };
    struct Save {
        SaveRequest request;
        bool operator==(const Save&) const = default;
    };
    struct Remove {
        std::string eventId;
        Instant start;
        // Defaults to thisEvent when the line names no span.
        EditSpan span = EditSpan::thisEvent;
        bool operator==(const Remove&) const = default;
    };
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct RequestAccess {
        bool operator==(const RequestAccess&) const = default;
    };
    struct Calendars {
        bool operator==(const Calendars&) const = default;
    };
    // The active alternative tells which op the line named; Status, RequestAccess and Calendars
    // carry no data.
    std::variant<Events, Event, Open, Save, Remove, Status, RequestAccess, Calendars> value;
    bool operator==(const Request&) const = default;
};

struct ParsedLine {
    struct Valid {
        std::string id;
        Request request;
        bool operator==(const Valid&) const = default;
    };
    struct Invalid {
        // Absent when the line was not a JSON object or had no valid id; the failure reply then
        // carries a null id.
        std::optional<std::string> id;
        std::string message;
        bool operator==(const Invalid&) const = default;
    };
    std::variant<Valid, Invalid> value;
    bool operator==(const ParsedLine&) const = default;
};

// Total: every defect of the line becomes an Invalid result.
ParsedLine parseRequestLine(std::string_view line);

} // namespace orvik::calendar
