#pragma once
// The calls the helper makes of the system calendar store, with the store's own raw
// values (status numbers, source types, participant codes), so that EventKitStore keeps
// every mapping decision and any store behind this seam only answers.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvik::calendar {

struct KitSource {
    std::string sourceIdentifier;
    std::string title;
    int sourceType = 0;
    bool isDelegate = false;
};

struct KitCalendar {
    std::string calendarIdentifier;
    std::string title;
    std::optional<KitSource> source;
    // Red, green and blue in sRGB; absent when the calendar has no colour or it cannot be converted.
    std::optional<std::array<double, 3>> srgbColor;
    bool isSubscribed = false;
    int type = 0;
    bool allowsContentModifications = false;
};

struct KitParticipant {
    std::optional<std::string> name;
    std::optional<std::string> url;
    bool isCurrentUser = false;
    int participantStatus = 0;
    int participantType = 0;
};

struct KitAlarm {
    std::optional<double> absoluteDate;
    double relativeOffset = 0; // seconds, negative before the start
};

// One event object as the store hands it out; changing it changes nothing until it is saved.
struct KitEvent {
    std::string calendarItemIdentifier;
    std::optional<std::string> calendarItemExternalIdentifier;
    double startDate = 0;
    double endDate = 0;
    bool isAllDay = false;
    std::optional<std::string> title;
    std::optional<std::string> calendarIdentifier;
    std::optional<std::string> url;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::vector<KitParticipant> attendees;
    std::optional<bool> organizerIsCurrentUser; // absent without an organizer
    int availability = 0;
    bool hasRecurrenceRules = false;
    std::vector<KitAlarm> alarms;

    // Where the object came from: its row, and for an occurrence of a repeating event the
    // start the series gives it. Both absent for a new event.
    std::optional<int64_t> row;
    std::optional<double> occurrenceDate;
};

inline constexpr int kitSpanThisEvent = 0;
inline constexpr int kitSpanFutureEvents = 1;

class KitStore {
public:
    virtual ~KitStore() = default;

    virtual int authorizationStatus() = 0;
    // Shows the permission prompt if the user was never asked; calls `done` once, on a
    // thread of the store's choosing, when the user has answered.
    virtual void requestFullAccess(std::function<void()> done) = 0;

    virtual std::vector<KitCalendar> calendars() = 0;
    virtual std::optional<std::string> defaultCalendarIdentifier() = 0;
    virtual std::optional<KitCalendar> calendarWithIdentifier(const std::string& id) = 0;

    // One event per occurrence overlapping [start, end); absent calendars means all.
    virtual std::vector<KitEvent> eventsMatching(double start, double end,
                                                 const std::optional<std::vector<std::string>>& calendarIds) = 0;
    virtual std::optional<KitEvent> calendarItemWithIdentifier(const std::string& id) = 0;

    // Nothing on success (the event then carries its identity); the error's description on refusal.
    virtual std::optional<std::string> saveEvent(KitEvent& event, int span, bool commit) = 0;
    virtual std::optional<std::string> removeEvent(const KitEvent& event, int span, bool commit) = 0;
    // Forgets every object handed out and any change not saved.
    virtual void reset() = 0;

    // `changed` runs on a thread of the store's choosing whenever the data changed.
    virtual void observeChanges(std::function<void()> changed) = 0;

    virtual bool openURL(const std::string& url) = 0;
    virtual std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) = 0;
};

} // namespace orvik::calendar
