/*
 * Declares the functions that map the system store's raw values, and EventKitStore, which serves
 * CalendarStore calls from a referenced KitStore and sends access answers through a main-queue
 * poster.
 */
#pragma once
// The calendar store seam over the system calendar store's own calls.
#include "KitStore.hpp"

#include "CalendarCore/Engine.hpp"

#include <functional>
#include <optional>
#include <string>

namespace orvik::calendar {

// Raw store values to the helper's vocabulary.
Authorization authorizationFromStatus(int status);
SourceKind sourceKindFromType(int sourceType);
Availability availabilityFromRaw(int availability);
MyStatus myStatusFromParticipantStatus(int status);
StoreParticipant participant(const KitParticipant& p);
std::vector<long> alarmMinutes(const std::vector<KitAlarm>& alarms);
std::optional<std::string> calendarEventURL(const std::string& eventId);

class EventKitStore : public CalendarStore {
public:
    // `postToMain` runs a step on the helper's main queue; the access answer goes through it.
    EventKitStore(KitStore& store, std::function<void(std::function<void()>)> postToMain);

    Authorization authorization() override;
    void requestAccess(std::function<void(Authorization)> completion) override;
    std::vector<StoreCalendar> calendars() override;
    std::vector<StoreEvent> events(Instant from, Instant to,
                                   const std::optional<std::vector<std::string>>& calendarIds) override;
    std::vector<StoreEvent> occurrences(const std::string& eventId, Instant around) override;
    bool open(const std::string& eventId) override;
    StoreEvent create(const std::string& calendarId, const EventChange& change) override;
    StoreEvent update(const StoreEvent& event, const EventChange& change, EditSpan span) override;
    void remove(const StoreEvent& event, EditSpan span) override;

private:
    // Collects every store object for an item id near one instant; `kitOccurrence` narrows this to
    // one match or throws notFound.
    std::vector<KitEvent> kitOccurrences(const std::string& eventId, Instant around);
    KitEvent kitOccurrence(const StoreEvent& event);
    void commitSave(KitEvent& event, EditSpan span);
    // Resets the store and throws; it never returns, so callers need no code after it.
    [[noreturn]] void refuse(const std::string& storeError);

    // Held by reference, so the KitStore must outlive this object.
    KitStore& store_;
    std::function<void(std::function<void()>)> postToMain_;
};

} // namespace orvik::calendar
