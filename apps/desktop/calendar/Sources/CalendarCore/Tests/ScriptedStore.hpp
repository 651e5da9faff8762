/*
 * Builds calendar fixtures and provides a CalendarStore test double. `at`, `calendar` and `event`
 * make fixture values, and ScriptedStore serves its public lists back unchanged. Every override
 * appends its name, plus any id, to `calls`. Writes also record their span and change, then defer
 * to `onCreate`/`onUpdate`/`onRemove` when set and fall back to a simple default otherwise.
 * `requestAccess` stores the completion in `pendingAccess` instead of calling it, so the test
 * decides when access resolves and with which answer.
 */
#pragma once
// A calendar store whose answers the test sets and whose calls the test reads back.
#include "CalendarCore/Engine.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik::calendar::testing {

// Dereferences the parse result without checking, so the text must be a valid instant.
inline Instant at(const char* text) { return *parseInstant(text); }

inline StoreCalendar calendar(std::string id, bool writable = true) {
    StoreCalendar c;
    c.id = std::move(id);
    c.title = "Work";
    c.sourceKind = SourceKind::local;
    c.color = "#112233";
    c.writable = writable;
    return c;
}

// With no end, the event lasts one hour: a start of "2026-01-01T10:00:00Z" ends at 11:00.
inline StoreEvent event(std::string id, const char* start, const char* end = nullptr, std::string calendarId = "cal") {
    StoreEvent e;
    e.id = std::move(id);
    e.start = at(start);
    e.end = end ? at(end) : e.start + std::chrono::hours(1);
    e.title = "Meeting";
    e.calendarId = std::move(calendarId);
    e.availability = Availability::busy;
    return e;
}

class ScriptedStore : public CalendarStore {
public:
    Authorization status = Authorization::fullAccess;
    std::vector<StoreCalendar> calendarList{calendar("cal")};
    std::vector<StoreEvent> eventList;
    std::function<StoreEvent(const std::string&, const EventChange&)> onCreate;
    std::function<StoreEvent(const StoreEvent&, const EventChange&, EditSpan)> onUpdate;
    std::function<void(const StoreEvent&, EditSpan)> onRemove;
    bool openAnswer = true;
    // A store that cannot be read at all, as a locked or broken database leaves it.
    bool unreadable = false;

    // Entries are in call order and include the id where one applies, such as "open e", "create
    // cal" or "update e".
    std::vector<std::string> calls;
    std::function<void(Authorization)> pendingAccess;
    // Update and remove both push here, and create and update both push to `changes`, so indexes
    // follow the order of those calls.
    std::vector<EditSpan> spans;
    std::vector<EventChange> changes;

    // Only this method and `requestAccess` check `unreadable`; the other reads keep answering from
    // the lists.
    Authorization authorization() override {
        if (unreadable) throw std::runtime_error("database is locked");
        return status;
    }
    // The call is recorded before the throw, so `calls` shows the attempt even on an unreadable
    // store.
    void requestAccess(std::function<void(Authorization)> completion) override {
        calls.push_back("requestAccess");
        if (unreadable) throw std::runtime_error("database is locked");
        pendingAccess = std::move(completion);
    }
    std::vector<StoreCalendar> calendars() override {
        calls.push_back("calendars");
        return calendarList;
    }
    // The range and calendar filter are ignored: every scripted event comes back, so tests control
    // filtering through `eventList`.
    std::vector<StoreEvent> events(Instant, Instant, const std::optional<std::vector<std::string>>&) override {
        calls.push_back("events");
        return eventList;
    }
    std::vector<StoreEvent> occurrences(const std::string&, Instant) override {
        calls.push_back("occurrences");
        return eventList;
    }
    bool open(const std::string& eventId) override {
        calls.push_back("open " + eventId);
        return openAnswer;
    }
    // The default result starts from an event "new" at 2026-01-01T00:00Z, one hour long, in the
    // requested calendar. It takes the change's title, or empty, and its start and end only when
    // the change gives them.
    StoreEvent create(const std::string& calendarId, const EventChange& change) override {
        calls.push_back("create " + calendarId);
        changes.push_back(change);
        if (onCreate) return onCreate(calendarId, change);
        StoreEvent e = event("new", "2026-01-01T00:00:00Z", nullptr, calendarId);
        e.title = change.title.value_or("");
        e.start = change.start.value_or(e.start);
        e.end = change.end.value_or(e.end);
        return e;
    }
    // Without a script, only the title of the change is applied to a copy of the event.
    StoreEvent update(const StoreEvent& e, const EventChange& change, EditSpan span) override {
        calls.push_back("update " + e.id);
        spans.push_back(span);
        changes.push_back(change);
        if (onUpdate) return onUpdate(e, change, span);
        StoreEvent out = e;
        if (change.title) out.title = *change.title;
        return out;
    }
    void remove(const StoreEvent& e, EditSpan span) override {
        calls.push_back("remove " + e.id);
        spans.push_back(span);
        if (onRemove) onRemove(e, span);
    }
};

} // namespace orvik::calendar::testing
