#pragma once
// Runs one parsed request against the calendar store, behind the full-access gate.
#include "CalendarCore/Models.hpp"
#include "CalendarCore/Requests.hpp"
#include "CalendarCore/Results.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace orvik::calendar {

enum class ErrorCode { invalid, notAuthorized, notFound, failed };

std::string_view rawValue(ErrorCode code);
template <> std::optional<ErrorCode> fromRawValue(std::string_view text);

// Lookups that fail the same way in the engine and in the store.
inline constexpr const char* noOccurrenceMessage = "no event with that id starts at that time";
inline constexpr const char* noCalendarMessage = "no calendar with that id";

// Raised by operations and by the store; passed to the shell unchanged.
struct OpError : std::exception {
    ErrorCode code = ErrorCode::failed;
    std::string message;

    OpError(ErrorCode c, std::string m) : code(c), message(std::move(m)) {}
    const char* what() const noexcept override { return message.c_str(); }
    bool operator==(const OpError& other) const { return code == other.code && message == other.message; }
};

// The engine's only way to the calendar data.
class CalendarStore {
public:
    virtual ~CalendarStore() = default;
    virtual Authorization authorization() = 0;
    // Calls `completion` once, later, with the permission after the system has asked.
    virtual void requestAccess(std::function<void(Authorization)> completion) = 0;
    virtual std::vector<StoreCalendar> calendars() = 0;
    virtual std::vector<StoreEvent> events(Instant from, Instant to,
                                           const std::optional<std::vector<std::string>>& calendarIds) = 0;
    virtual std::vector<StoreEvent> occurrences(const std::string& eventId, Instant around) = 0;
    virtual bool open(const std::string& eventId) = 0;
    virtual StoreEvent create(const std::string& calendarId, const EventChange& change) = 0;
    virtual StoreEvent update(const StoreEvent& event, const EventChange& change, EditSpan span) = 0;
    virtual void remove(const StoreEvent& event, EditSpan span) = 0;
};

using Outcome = std::variant<OpResult, OpError>;

class Engine {
public:
    explicit Engine(CalendarStore& store) : store_(store) {}

    // Calls `reply` exactly once: before returning, except for an access request, which
    // replies from the store's completion.
    void handle(const Request& request, std::function<void(const Outcome&)> reply);

private:
    OpResult handleAuthorized(const Request& request);
    OpResult events(const Request::Events& request);
    OpResult calendars();
    StoreEvent occurrence(const std::string& eventId, Instant start);
    OpResult saved(const SaveRequest& request);
    void writableCalendar(const std::string& calendarId);
    StoreEvent created(const SaveRequest& request);

    CalendarStore& store_;
};

} // namespace orvik::calendar
