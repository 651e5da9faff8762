/*
 * Adapts a KitStore to the helper's CalendarStore. Free functions map the store's raw numbers and
 * objects into helper types, and reads convert KitCalendar and KitEvent into StoreCalendar and
 * StoreEvent. To write, it first finds the live KitEvent behind a StoreEvent: it looks up the
 * item's calendar, queries a two second window around the event's start, and matches the start
 * within one second. It then applies the change and saves or removes with the requested span. A
 * refusal resets the store before throwing a failed OpError, and the answer to an access request
 * is posted to the main queue, where full access also resets the store.
 */
#include "EventKitStore.hpp"

#include "CalendarCore/Mapping.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

namespace orvik::calendar {
namespace {

constexpr const char* refusedPrefix = "Calendar refused the change: ";
constexpr const char* calendarBundleId = "com.apple.iCal";

// Any span other than `future` becomes this-event.
int kitSpan(EditSpan span) { return span == EditSpan::future ? kitSpanFutureEvents : kitSpanThisEvent; }

// A calendar without a source gets kind `other`, one without an sRGB colour gets `fallbackColor`,
// and it is the default only when the store names a default id equal to its own.
StoreCalendar storeCalendar(const KitCalendar& c, const std::optional<std::string>& defaultId) {
    StoreCalendar out;
    out.id = c.calendarIdentifier;
    out.title = c.title;
    if (c.source) {
        out.sourceId = c.source->sourceIdentifier;
        out.sourceTitle = c.source->title;
        out.sourceKind = sourceKindFromType(c.source->sourceType);
        out.sourceIsDelegate = c.source->isDelegate;
    } else {
        out.sourceKind = SourceKind::other;
    }
    out.color =
        c.srgbColor ? hexColor((*c.srgbColor)[0], (*c.srgbColor)[1], (*c.srgbColor)[2]) : std::string(fallbackColor);
    out.subscribed = c.isSubscribed || c.type == 3;
    out.writable = c.allowsContentModifications;
    out.isDefault = defaultId && *defaultId == c.calendarIdentifier;
    return out;
}

// An absent title or calendar id becomes an empty string; url, location and notes stay optional.
StoreEvent storeEvent(const KitEvent& e) {
    StoreEvent out;
    out.id = e.calendarItemIdentifier;
    out.uid = e.calendarItemExternalIdentifier;
    out.start = instantFromSeconds(e.startDate);
    out.end = instantFromSeconds(e.endDate);
    out.allDay = e.isAllDay;
    out.title = e.title.value_or("");
    out.calendarId = e.calendarIdentifier.value_or("");
    out.url = e.url;
    out.location = e.location;
    out.notes = e.notes;
    for (const auto& p : e.attendees) out.attendees.push_back(participant(p));
    out.organizerIsCurrentUser = e.organizerIsCurrentUser.value_or(false);
    out.availability = availabilityFromRaw(e.availability);
    out.recurring = e.hasRecurrenceRules;
    out.alarms = alarmMinutes(e.alarms);
    return out;
}

// Only fields the change carries are touched. An empty notes or location string clears the field
// to absent instead of storing "". A minutes-before alarm replaces every alarm with one relative
// alarm, so 15 minutes gives an offset of -900 s. An alarm set to none clears them all, and any
// other alarm value leaves them as they are.
void apply(const EventChange& change, KitEvent& e) {
    if (change.title) e.title = *change.title;
    if (change.allDay) e.isAllDay = *change.allDay;
    if (change.start) e.startDate = secondsSinceEpoch(*change.start);
    if (change.end) e.endDate = secondsSinceEpoch(*change.end);
    if (change.notes) e.notes = change.notes->empty() ? std::nullopt : change.notes;
    if (change.location) e.location = change.location->empty() ? std::nullopt : change.location;
    if (auto* m = std::get_if<AlarmChange::MinutesBefore>(&change.alarm.value))
        e.alarms = {KitAlarm{std::nullopt, -static_cast<double>(m->minutes) * 60.0}};
    else if (std::holds_alternative<AlarmChange::None>(change.alarm.value))
        e.alarms.clear();
}

// Used to match an occurrence by start time, where store seconds and converted instants may not
// compare exactly.
bool withinOneSecond(double a, double b) { return std::fabs(a - b) < 1.0; }

} // namespace

// Any status outside 0 to 4 is treated as denied.
Authorization authorizationFromStatus(int status) {
    switch (status) {
    case 0:
        return Authorization::notDetermined;
    case 1:
        return Authorization::restricted;
    case 2:
        return Authorization::denied;
    case 3:
        return Authorization::fullAccess;
    case 4:
        return Authorization::writeOnly;
    default:
        return Authorization::denied;
    }
}

// In-range values are cast directly, so the SourceKind order must match the store's numbering;
// anything else becomes `other`.
SourceKind sourceKindFromType(int sourceType) {
    if (sourceType < 0 || sourceType > 5) return SourceKind::other;
    return static_cast<SourceKind>(sourceType); // local, exchange, caldav, mobileme, subscribed, birthdays
}

// Same direct cast as source kinds; values outside 0 to 3 become `notSupported`.
Availability availabilityFromRaw(int availability) {
    if (availability < 0 || availability > 3) return Availability::notSupported;
    return static_cast<Availability>(availability); // busy, free, tentative, unavailable
}

MyStatus myStatusFromParticipantStatus(int status) {
    switch (status) {
    case 1:
        return MyStatus::pending;
    case 2:
        return MyStatus::accepted;
    case 3:
        return MyStatus::declined;
    case 4:
        return MyStatus::tentative;
    default:
        return MyStatus::none;
    }
}

// The email comes only from a "mailto:" url, with its 7 prefix characters removed. The name falls
// back to that email and then to "", so url "mailto:b@x" with no name gives name "b@x".
StoreParticipant participant(const KitParticipant& p) {
    StoreParticipant out;
    if (p.url && p.url->rfind("mailto:", 0) == 0) out.email = p.url->substr(7);
    out.name = p.name ? *p.name : out.email.value_or("");
    out.isCurrentUser = p.isCurrentUser;
    out.status = myStatusFromParticipantStatus(p.participantStatus);
    out.room = p.participantType == 2 || p.participantType == 3;
    return out;
}

// Absolute alarms and alarms after the start are skipped. Offsets turn into positive minutes
// rounded to nearest: -900 gives 15, and -90 gives 2.
std::vector<long> alarmMinutes(const std::vector<KitAlarm>& alarms) {
    std::vector<long> out;
    for (const auto& alarm : alarms) {
        if (alarm.absoluteDate || alarm.relativeOffset > 0) continue;
        out.push_back(std::lround(alarm.relativeOffset / -60.0));
    }
    return out;
}

// Percent-encodes each byte that is neither alphanumeric nor in `pathAllowed`, so "a b" becomes
// "a%20b". The result always holds a value.
std::optional<std::string> calendarEventURL(const std::string& eventId) {
    static const std::string pathAllowed = "!$&'()*+,-./:;=@_~";
    std::string encoded;
    for (unsigned char c : eventId) {
        if (std::isalnum(c) || pathAllowed.find(static_cast<char>(c)) != std::string::npos) {
            encoded += static_cast<char>(c);
        } else {
            static const char* hex = "0123456789ABCDEF";
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return "ical://ekevent/" + encoded + "?method=show&options=more";
}

EventKitStore::EventKitStore(KitStore& store, std::function<void(std::function<void()>)> postToMain)
    : store_(store), postToMain_(std::move(postToMain)) {}

Authorization EventKitStore::authorization() { return authorizationFromStatus(store_.authorizationStatus()); }

// The store may answer on any thread, so reading the status and calling `completion` are posted to
// the main queue. The lambdas capture `this`, so the EventKitStore must outlive the pending
// request.
void EventKitStore::requestAccess(std::function<void(Authorization)> completion) {
    store_.requestFullAccess([this, completion = std::move(completion)]() mutable {
        postToMain_([this, completion = std::move(completion)] {
            auto now = authorization();
            if (now == Authorization::fullAccess) store_.reset();
            completion(now);
        });
    });
}

// The default id is read once and compared against every calendar.
std::vector<StoreCalendar> EventKitStore::calendars() {
    auto defaultId = store_.defaultCalendarIdentifier();
    std::vector<StoreCalendar> out;
    for (const auto& c : store_.calendars()) out.push_back(storeCalendar(c, defaultId));
    return out;
}

// Requested ids are narrowed to the store's existing calendars, which drops unknown ids and
// duplicates. If none remain, nothing is queried and the result is empty. An absent list stays
// absent, which the store treats as all calendars.
std::vector<StoreEvent> EventKitStore::events(Instant from, Instant to,
                                              const std::optional<std::vector<std::string>>& calendarIds) {
    std::optional<std::vector<std::string>> kept;
    if (calendarIds) {
        std::set<std::string> wanted(calendarIds->begin(), calendarIds->end());
        kept.emplace();
        for (const auto& c : store_.calendars())
            if (wanted.count(c.calendarIdentifier)) kept->push_back(c.calendarIdentifier);
        if (kept->empty()) return {};
    }
    std::vector<StoreEvent> out;
    for (const auto& e : store_.eventsMatching(secondsSinceEpoch(from), secondsSinceEpoch(to), kept))
        out.push_back(storeEvent(e));
    return out;
}

// Returns every object with this item id whose occurrence overlaps [t-1, t+1) in the item's
// calendar. The result is empty when the item is unknown or has no calendar.
std::vector<KitEvent> EventKitStore::kitOccurrences(const std::string& eventId, Instant around) {
    auto item = store_.calendarItemWithIdentifier(eventId);
    if (!item || !item->calendarIdentifier) return {};
    double t = secondsSinceEpoch(around);
    auto found = store_.eventsMatching(t - 1, t + 1, std::vector<std::string>{*item->calendarIdentifier});
    std::erase_if(found, [&](const KitEvent& e) { return e.calendarItemIdentifier != eventId; });
    return found;
}

// Picks the first object whose start is within a second of the event's start, or throws notFound
// when the occurrence no longer exists there.
KitEvent EventKitStore::kitOccurrence(const StoreEvent& event) {
    double start = secondsSinceEpoch(event.start);
    for (auto& e : kitOccurrences(event.id, event.start))
        if (withinOneSecond(e.startDate, start)) return e;
    throw OpError(ErrorCode::notFound, noOccurrenceMessage);
}

std::vector<StoreEvent> EventKitStore::occurrences(const std::string& eventId, Instant around) {
    std::vector<StoreEvent> out;
    for (const auto& e : kitOccurrences(eventId, around)) out.push_back(storeEvent(e));
    return out;
}

// Saves with commit on; any store error goes to `refuse`, which throws.
void EventKitStore::commitSave(KitEvent& event, EditSpan span) {
    if (auto error = store_.saveEvent(event, kitSpan(span), true)) refuse(*error);
}

void EventKitStore::refuse(const std::string& storeError) {
    // A refused object must not linger in the store's memory, where a later read would
    // show the edit as if it had been saved.
    store_.reset();
    // The message is `refusedPrefix` followed by the store's own error description.
    throw OpError(ErrorCode::failed, refusedPrefix + storeError);
}

// An unknown calendar is rejected before any event is built. A new event is always saved with the
// this-event span, and the result is read back after the save, which gives the event its identity.
StoreEvent EventKitStore::create(const std::string& calendarId, const EventChange& change) {
    auto calendar = store_.calendarWithIdentifier(calendarId);
    if (!calendar) throw OpError(ErrorCode::notFound, noCalendarMessage);
    KitEvent event;
    event.calendarIdentifier = calendar->calendarIdentifier;
    apply(change, event);
    commitSave(event, EditSpan::thisEvent);
    return storeEvent(event);
}

// Edits the live occurrence fetched from the store, so fields of `existing` other than id and
// start do not reach the saved object.
StoreEvent EventKitStore::update(const StoreEvent& existing, const EventChange& change, EditSpan span) {
    auto event = kitOccurrence(existing);
    apply(change, event);
    commitSave(event, span);
    return storeEvent(event);
}

void EventKitStore::remove(const StoreEvent& existing, EditSpan span) {
    auto event = kitOccurrence(existing);
    if (auto error = store_.removeEvent(event, kitSpan(span), true)) refuse(*error);
}

// Tries the event's own URL first; if the store will not open it, falls back to opening the
// Calendar application. Returns false only when that application cannot be found or fails to open
// too.
bool EventKitStore::open(const std::string& eventId) {
    if (auto url = calendarEventURL(eventId); url && store_.openURL(*url)) return true;
    auto app = store_.urlForApplication(calendarBundleId);
    if (!app) return false;
    return store_.openURL(*app);
}

} // namespace orvik::calendar
