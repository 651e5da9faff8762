/*
 * Answers calendar requests from the store. handle replies exactly once, turning OpError into its
 * own answer and any other exception into a generic failure; status and access requests skip the
 * access gate, and every other request goes through handleAuthorized, which needs full access and
 * dispatches to listing, lookup, opening, saving, removing or the calendar list. Events are found
 * by id and a start within a second, and writes first check that the calendar exists and is
 * writable.
 */
#include "CalendarCore/Engine.hpp"

#include "CalendarCore/Mapping.hpp"
#include "orvik/overloaded.h"
#include "orvik/text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <regex>

namespace orvik::calendar {
namespace {

// rawValue indexes this array by the enumerator's value and fromRawValue casts an index back, so
// the order follows ErrorCode's.
constexpr std::array<std::string_view, 4> errorCodeNames{"invalid", "not_authorized", "not_found", "failed"};

using orvik::Overloaded;

// Fields the change leaves out keep their current values: moving the start to 10:00 while the end
// stays 09:00 is invalid, and equal times fail too.
void checkTimes(const EventChange& change, Instant start, Instant end) {
    auto newStart = change.start.value_or(start);
    auto newEnd = change.end.value_or(end);
    if (!(newEnd > newStart)) throw OpError(ErrorCode::invalid, "the end must be after the start");
}

// Built once; "#1a2B3c" matches, "#abc" and "1a2B3c" do not.
bool isHexColor(const std::string& color) {
    static const std::regex pattern("^#[0-9A-Fa-f]{6}$");
    return std::regex_match(color, pattern);
}

} // namespace

std::string_view rawValue(ErrorCode code) { return errorCodeNames[static_cast<size_t>(code)]; }

template <> std::optional<ErrorCode> fromRawValue(std::string_view text) {
    for (size_t i = 0; i < errorCodeNames.size(); ++i)
        if (errorCodeNames[i] == text) return static_cast<ErrorCode>(i);
    return std::nullopt;
}

void Engine::handle(const Request& request, std::function<void(const Outcome&)> reply) {
    // The reply is made once whatever the store does: a store that fails while reading the
    // permission answers a failure instead of taking the helper down with it.
    auto answered = std::make_shared<bool>(false);
    // The flag is shared by every copy, so a store that calls the access callback and then throws
    // still gets only one reply: the callback's, not the failure from the final line.
    auto replyOnce = [answered, reply = std::move(reply)](const Outcome& outcome) {
        if (*answered) return;
        *answered = true;
        reply(outcome);
    };
    // The answer for exceptions that are not OpError.
    Outcome outcome = OpError(ErrorCode::failed, "the calendar request failed");
    try {
        // The store answers through the callback; return skips the final reply, but a throw from
        // requestAccess falls through to the catches and answers a failure.
        if (std::holds_alternative<Request::RequestAccess>(request.value)) {
            store_.requestAccess([replyOnce](Authorization authorization) {
                replyOnce(OpResult{OpResult::AuthorizationResult{authorization}});
            });
            return;
        }
        // Status answers whatever the authorization is, so it is never gated.
        if (std::holds_alternative<Request::Status>(request.value))
            outcome = OpResult{OpResult::AuthorizationResult{store_.authorization()}};
        else
            outcome = handleAuthorized(request);
    } catch (const OpError& error) {
        outcome = error;
    } catch (const std::exception& error) {
        // The answer stays the generic failure; the cause (a locked or read-only database, say)
        // goes to standard error, where whoever runs the helper can see it.
        std::fprintf(stderr, "orvik-calendar: the calendar request failed: %s\n", error.what());
    } catch (...) {
        // Keeps the generic failure set above.
    }
    replyOnce(outcome);
}

// Any authorization other than fullAccess is refused as notAuthorized before the request is looked
// at.
OpResult Engine::handleAuthorized(const Request& request) {
    if (store_.authorization() != Authorization::fullAccess)
        throw OpError(ErrorCode::notAuthorized, "Orvik Ardenix does not have full access to Calendars");
    return std::visit(Overloaded{
                          [&](const Request::Events& r) { return events(r); },
                          [&](const Request::Event& r) {
                              return OpResult{OpResult::Event{helperDetail(occurrence(r.eventId, r.start))}};
                          },
                          [&](const Request::Open& r) {
                              auto found = occurrence(r.eventId, r.start);
                              return OpResult{OpResult::Opened{store_.open(found.id)}};
                          },
                          [&](const Request::Save& r) { return saved(r.request); },
                          [&](const Request::Remove& r) {
                              auto found = occurrence(r.eventId, r.start);
                              writableCalendar(found.calendarId);
                              // A span other than thisEvent is used only for a recurring event.
                              store_.remove(found, found.recurring ? r.span : EditSpan::thisEvent);
                              return OpResult{OpResult::Removed{}};
                          },
                          [&](const Request::Calendars&) { return calendars(); },
                          // Answered in handle before the gate.
                          [&](const Request::Status&) -> OpResult { throw std::logic_error("status"); },
                          [&](const Request::RequestAccess&) -> OpResult { throw std::logic_error("request"); },
                      },
                      request.value);
}

OpResult Engine::events(const Request::Events& request) {
    // An empty calendar list answers an empty, untruncated list without asking the store.
    if (request.calendarIds && request.calendarIds->empty()) return OpResult{OpResult::Events{{}, false}};
    auto found = store_.events(request.from, request.to, request.calendarIds);
    // Unlistable events are dropped before sorting and counting, so truncation counts only
    // listable ones.
    std::erase_if(found, [](const StoreEvent& e) { return !isListable(e); });
    // Orders by start, then by id; events equal on both keep the store's order.
    std::stable_sort(found.begin(), found.end(), [](const StoreEvent& a, const StoreEvent& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.id < b.id; // byte order of UTF-8 is code-point order
    });
    OpResult::Events result;
    // With Limits::events at N, N+1 listable events give N events and truncated true, while
    // exactly N give truncated false.
    result.truncated = static_cast<long>(found.size()) > Limits::events;
    auto count = std::min<size_t>(found.size(), static_cast<size_t>(Limits::events));
    result.events.reserve(count);
    for (size_t i = 0; i < count; ++i) result.events.push_back(helperEvent(found[i]));
    return OpResult{std::move(result)};
}

OpResult Engine::calendars() {
    OpResult::Calendars result;
    for (const auto& c : store_.calendars()) {
        auto length = utf16Length(c.id);
        // Calendars with an empty or overlong id are skipped before the cap check, so they never
        // use up one of the Limits::calendars places.
        if (length < 1 || length > Limits::calendarId) continue;
        if (static_cast<long>(result.calendars.size()) == Limits::calendars) break;
        result.calendars.push_back(HelperCalendar{
            .id = c.id,
            .title = clip(c.title, Limits::shortText),
            .sourceId = clip(c.sourceId, Limits::shortText),
            .sourceTitle = clip(c.sourceTitle, Limits::shortText),
            .sourceKind = c.sourceKind,
            .color = isHexColor(c.color) ? c.color : std::string(fallbackColor),
            .subscribed = c.subscribed,
            .writable = c.writable,
            .ownership = ownership(c),
        });
    }
    return OpResult{std::move(result)};
}

// Needs an exact id and a start strictly less than a second away on either side: asked for
// 10:00:00.000, a start at 10:00:00.800 matches, one at 10:00:01.000 does not. The first match
// that is not listable ends the search as notFound.
StoreEvent Engine::occurrence(const std::string& eventId, Instant start) {
    for (auto& candidate : store_.occurrences(eventId, start)) {
        if (candidate.id != eventId) continue;
        auto distance = candidate.start - start;
        if (distance < std::chrono::seconds(1) && distance > -std::chrono::seconds(1)) {
            if (isListable(candidate)) return candidate;
            break;
        }
    }
    throw OpError(ErrorCode::notFound, noOccurrenceMessage);
}

// Returns normally only for a known, writable calendar: an unknown id is notFound, a read-only one
// invalid.
void Engine::writableCalendar(const std::string& calendarId) {
    for (const auto& c : store_.calendars()) {
        if (c.id != calendarId) continue;
        if (!c.writable) throw OpError(ErrorCode::invalid, "that calendar is read-only");
        return;
    }
    throw OpError(ErrorCode::notFound, noCalendarMessage);
}

StoreEvent Engine::created(const SaveRequest& request) {
    const auto& change = request.change;
    // A title of only spaces counts as missing.
    if (!change.title || orvik::text::trimSpaces(*change.title).empty() || !change.start || !change.end)
        throw OpError(ErrorCode::invalid, "a new event needs a title, start and end");
    checkTimes(change, *change.start, *change.end);
    return store_.create(request.calendarId, change);
}

// The target calendar is checked first. Only a request with both eventId and occurrence updates an
// event; anything else creates one, and a new event has no "before" detail.
OpResult Engine::saved(const SaveRequest& request) {
    writableCalendar(request.calendarId);
    if (request.eventId && request.occurrence) {
        auto found = occurrence(*request.eventId, *request.occurrence);
        // An update cannot move an event to another calendar.
        if (found.calendarId != request.calendarId)
            throw OpError(ErrorCode::invalid, "that event is on another calendar");
        // The event's current times fill the fields the change leaves out.
        checkTimes(request.change, found.start, found.end);
        auto after = store_.update(found, request.change, found.recurring ? request.span : EditSpan::thisEvent);
        return OpResult{OpResult::Saved{helperDetail(found), helperDetail(after)}};
    }
    return OpResult{OpResult::Saved{std::nullopt, helperDetail(created(request))}};
}

} // namespace orvik::calendar
