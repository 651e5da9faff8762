/*
 * Unit tests for the adapter that turns the system calendar store's raw values into the program's
 * own types. The tests run against ScriptedKit, a scripted KitStore that returns prepared
 * calendars and events and records each call it receives. Free mapping functions are checked
 * directly: status, source, availability, replies, participants, alarm minutes and event URLs.
 * Everything else goes through a Fixture whose EventKitStore posts its main-queue work into a
 * vector that the test drains by hand. That lets a test check what happened before and after a
 * queued step runs. Calls are recorded as strings, so tests can assert their order, for example a
 * reset after a refused save.
 */
#include "EventKitStore.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace orvik::calendar;

namespace {

// Assumes the text parses, because the optional is dereferenced without a check, so callers pass
// only well-formed instants.
Instant at(const char* text) { return *parseInstant(text); }
// Seconds since the epoch as a double, the unit that KitEvent start and end dates use in these
// tests.
double seconds(const char* text) { return secondsSinceEpoch(at(text)); }

// Answers like the system store would; records the calls the adapter makes.
class ScriptedKit : public KitStore {
public:
    // Raw authorization status the store reports. MapsRawStoreValues shows that 3 maps to
    // fullAccess, so each fixture starts authorized unless a test changes this.
    int status = 3;
    // Status the store takes on when requestFullAccess is called, standing for the user's answer
    // to the prompt.
    int statusAfterPrompt = 3;
    std::vector<KitCalendar> calendarList;
    std::optional<std::string> defaultId;
    std::vector<KitEvent> eventList;
    // When set, both saveEvent and removeEvent report this text as the store's refusal.
    std::optional<std::string> refusal;
    // URLs that openURL succeeds for; openURL fails for every other URL.
    std::vector<std::string> openable;
    std::optional<std::string> calendarApp;

    // Names of the calls the adapter made, in order. Tests read the last entry to check, for
    // instance, that a reset followed a refusal.
    std::vector<std::string> calls;
    // Completion handed to requestFullAccess, kept so that the test decides when the prompt
    // finishes.
    std::function<void()> accessDone;
    std::vector<KitEvent> saved;
    // Span argument of each save and remove, in call order.
    std::vector<int> spans;

    int authorizationStatus() override { return status; }
    // Changes the status before storing the completion. By the time the test calls accessDone, the
    // store already reports the new status.
    void requestFullAccess(std::function<void()> done) override {
        calls.push_back("requestFullAccess");
        status = statusAfterPrompt;
        accessDone = std::move(done);
    }
    std::vector<KitCalendar> calendars() override { return calendarList; }
    std::optional<std::string> defaultCalendarIdentifier() override { return defaultId; }
    std::optional<KitCalendar> calendarWithIdentifier(const std::string& id) override {
        for (auto& c : calendarList)
            if (c.calendarIdentifier == id) return c;
        return std::nullopt;
    }
    // Overlap test like a range query: an event counts when it starts before `to` and ends after
    // `from`, so one ending exactly at `from` is left out. The calendar filter argument is
    // ignored.
    std::vector<KitEvent> eventsMatching(double from, double to,
                                         const std::optional<std::vector<std::string>>&) override {
        calls.push_back("eventsMatching");
        std::vector<KitEvent> out;
        for (auto& e : eventList)
            if (e.startDate < to && e.endDate > from) out.push_back(e);
        return out;
    }
    std::optional<KitEvent> calendarItemWithIdentifier(const std::string& id) override {
        for (auto& e : eventList)
            if (e.calendarItemIdentifier == id) return e;
        return std::nullopt;
    }
    // Gives a new event the identifier "created", as a real store assigns one on save. The event
    // and span are recorded only when no refusal is set.
    std::optional<std::string> saveEvent(KitEvent& event, int span, bool commit) override {
        calls.push_back(commit ? "saveEvent" : "saveEvent uncommitted");
        if (refusal) return refusal;
        if (event.calendarItemIdentifier.empty()) event.calendarItemIdentifier = "created";
        saved.push_back(event);
        spans.push_back(span);
        return std::nullopt;
    }
    // Records the span even when refusing, unlike saveEvent.
    std::optional<std::string> removeEvent(const KitEvent&, int span, bool) override {
        calls.push_back("removeEvent");
        spans.push_back(span);
        return refusal;
    }
    void reset() override { calls.push_back("reset"); }
    void observeChanges(std::function<void()>) override {}
    bool openURL(const std::string& url) override {
        calls.push_back("openURL " + url);
        return std::find(openable.begin(), openable.end(), url) != openable.end();
    }
    std::optional<std::string> urlForApplication(const std::string& bundle) override {
        calls.push_back("urlForApplication " + bundle);
        return calendarApp;
    }
};

// A one-hour event on calendar "cal", stored as row 1.
KitEvent kitEvent(const char* id, const char* start) {
    KitEvent e;
    e.calendarItemIdentifier = id;
    e.startDate = seconds(start);
    e.endDate = e.startDate + 3600;
    e.calendarIdentifier = "cal";
    e.title = "Meeting";
    e.row = 1;
    return e;
}

KitCalendar kitCalendar(const char* id) {
    KitCalendar c;
    c.calendarIdentifier = id;
    c.title = "Cal";
    c.allowsContentModifications = true;
    return c;
}

struct Fixture {
    ScriptedKit kit;
    std::vector<std::function<void()>> mainQueue;
    // kit and mainQueue are declared before store, so both exist when store is constructed holding
    // references to them. The dispatcher only queues steps; nothing runs until a test calls an
    // entry.
    EventKitStore store{kit, [this](std::function<void()> step) { mainQueue.push_back(std::move(step)); }};
};

} // namespace

// Raw values outside the known ones fall to a default: status 5 and -1 to denied, source type 6 to
// other, availability -1 to notSupported, and reply 5 and 7 to none.
TEST(EventKitStore, MapsRawStoreValues) {
    const std::vector<std::pair<int, Authorization>> statuses{
        {0, Authorization::notDetermined}, {1, Authorization::restricted}, {2, Authorization::denied},
        {3, Authorization::fullAccess},    {4, Authorization::writeOnly},  {5, Authorization::denied},
        {-1, Authorization::denied}};
    for (auto [raw, expected] : statuses) EXPECT_EQ(authorizationFromStatus(raw), expected) << raw;
    EXPECT_EQ(sourceKindFromType(0), SourceKind::local);
    EXPECT_EQ(sourceKindFromType(5), SourceKind::birthdays);
    EXPECT_EQ(sourceKindFromType(6), SourceKind::other);
    EXPECT_EQ(availabilityFromRaw(3), Availability::unavailable);
    EXPECT_EQ(availabilityFromRaw(-1), Availability::notSupported);
    const std::vector<std::pair<int, MyStatus>> replies{
        {0, MyStatus::none},      {1, MyStatus::pending}, {2, MyStatus::accepted}, {3, MyStatus::declined},
        {4, MyStatus::tentative}, {5, MyStatus::none},    {7, MyStatus::none}};
    for (auto [raw, expected] : replies) EXPECT_EQ(myStatusFromParticipantStatus(raw), expected) << raw;
}

// Only a mailto URL yields an email, with the scheme stripped, and that address doubles as the
// name when none is given. A web URL gives no email and an empty name. The web participant, whose
// last field is 2, is the one marked as a room.
TEST(EventKitStore, ParticipantsTakeTheirAddressFromMailtoOnly) {
    auto mail = participant(KitParticipant{std::nullopt, "mailto:ann@example.com", false, 2, 1});
    EXPECT_EQ(mail.name, "ann@example.com");
    EXPECT_EQ(mail.email, "ann@example.com");
    auto web = participant(KitParticipant{std::nullopt, "https://example.com/ann", false, 2, 2});
    EXPECT_EQ(web.name, "");
    EXPECT_FALSE(web.email);
    EXPECT_TRUE(web.room);
    EXPECT_EQ(participant(KitParticipant{"Ann", std::nullopt, true, 0, 3}).name, "Ann");
}

// Only relative alarms at or before the start count: the one with an absolute date and the one 300
// s after the start are dropped, and -900 s gives 15. Seconds round up to whole minutes, so -90 s
// gives 2 and -30 s gives 1, in the input order.
TEST(EventKitStore, AlarmMinutesSkipAbsoluteAndLaterAlarms) {
    EXPECT_EQ(alarmMinutes({{std::nullopt, -900}, {12345.0, -60}, {std::nullopt, 300}}), std::vector<long>{15});
    EXPECT_EQ(alarmMinutes({{std::nullopt, -90}, {std::nullopt, -30}, {std::nullopt, 0}}),
              (std::vector<long>{2, 1, 0}));
}

// A granted prompt must reset the store before answering, which the callback checks by seeing
// "reset" as the last call. The answer must also wait for the main queue. A denied prompt causes
// no reset.
TEST(EventKitStore, AccessAnswerRunsOnTheMainQueueAfterAReset) {
    Fixture f;
    f.kit.status = 0;
    std::optional<Authorization> answer;
    f.store.requestAccess([&](Authorization a) {
        EXPECT_EQ(f.kit.calls.back(), "reset");
        answer = a;
    });
    ASSERT_TRUE(f.kit.accessDone);
    // Simulates the system finishing the prompt off the main queue.
    f.kit.accessDone();
    EXPECT_FALSE(answer) << "answered off the main queue";
    ASSERT_EQ(f.mainQueue.size(), 1u);
    f.mainQueue[0]();
    EXPECT_EQ(answer, Authorization::fullAccess);

    Fixture denied;
    denied.kit.status = 0;
    denied.kit.statusAfterPrompt = 2;
    denied.store.requestAccess([&](Authorization a) { answer = a; });
    denied.kit.accessDone();
    denied.mainQueue.at(0)();
    EXPECT_EQ(answer, Authorization::denied);
    EXPECT_EQ(std::count(denied.kit.calls.begin(), denied.kit.calls.end(), "reset"), 0);
}

// A calendar with no colour gets grey #8E8E93, and without a source it gets kind other and an
// empty source id. Source type 4 reads as subscribed. Components 0, 0.5 and 1 become #0080FF,
// because 0.5 × 255 = 127.5 rounds to 0x80.
TEST(EventKitStore, CalendarsCarrySourceColourAndDefault) {
    Fixture f;
    auto plain = kitCalendar("a");
    auto subscription = kitCalendar("b");
    subscription.source = KitSource{"src", "Feeds", 4, true};
    subscription.type = 3;
    subscription.srgbColor = std::array{0.0, 0.5, 1.0};
    f.kit.calendarList = {plain, subscription};
    f.kit.defaultId = "b";
    auto calendars = f.store.calendars();
    ASSERT_EQ(calendars.size(), 2u);
    EXPECT_EQ(calendars[0].color, "#8E8E93");
    EXPECT_EQ(calendars[0].sourceKind, SourceKind::other);
    EXPECT_EQ(calendars[0].sourceId, "");
    EXPECT_FALSE(calendars[0].subscribed);
    EXPECT_FALSE(calendars[0].isDefault);
    EXPECT_EQ(calendars[1],
              (StoreCalendar{"b", "Cal", "src", "Feeds", SourceKind::subscribed, true, "#0080FF", true, true, true}));
}

// An id that is not among the store's calendars is dropped. With none left, the adapter returns an
// empty list without calling eventsMatching at all.
TEST(EventKitStore, UnknownCalendarIdsAreNotQueried) {
    Fixture f;
    f.kit.calendarList = {kitCalendar("cal")};
    EXPECT_TRUE(
        f.store.events(at("2026-01-01T00:00:00Z"), at("2026-01-02T00:00:00Z"), std::vector<std::string>{"x"}).empty());
    EXPECT_TRUE(f.kit.calls.empty());
}

// EventChange fields left unset keep the event's value. An empty string clears notes or location
// but sets an empty title. AlarmChange::keep leaves both alarms, minutesBefore(0) replaces them
// with one at offset 0, and none removes them.
TEST(EventKitStore, ChangesAreWrittenIntoTheEvent) {
    Fixture f;
    f.kit.calendarList = {kitCalendar("cal")};
    auto existing = kitEvent("e", "2026-01-01T10:00:00Z");
    existing.notes = "old notes";
    existing.location = "old room";
    existing.alarms = {{std::nullopt, -600}, {std::nullopt, -60}};
    f.kit.eventList = {existing};
    // The occurrence found by id and start is the event value that the updates below start from.
    auto event = f.store.occurrences("e", at("2026-01-01T10:00:00Z")).at(0);

    auto after = f.store.update(event, EventChange{.notes = "", .alarm = AlarmChange::keep()}, EditSpan::future);
    EXPECT_FALSE(after.notes);
    EXPECT_EQ(after.location, "old room");
    EXPECT_EQ(after.alarms, (std::vector<long>{10, 1}));
    // EditSpan::future reaches the store as kitSpanFutureEvents.
    EXPECT_EQ(f.kit.spans.back(), kitSpanFutureEvents);

    after =
        f.store.update(event, EventChange{.location = "", .alarm = AlarmChange::minutesBefore(0)}, EditSpan::thisEvent);
    EXPECT_EQ(after.notes, "old notes");
    EXPECT_FALSE(after.location);
    EXPECT_EQ(f.kit.saved.back().alarms.size(), 1u);
    EXPECT_EQ(f.kit.saved.back().alarms[0].relativeOffset, 0);
    EXPECT_EQ(f.kit.spans.back(), kitSpanThisEvent);

    after = f.store.update(event, EventChange{.title = "", .alarm = AlarmChange::none()}, EditSpan::thisEvent);
    EXPECT_EQ(after.title, "");
    EXPECT_TRUE(after.alarms.empty());

    // The new event takes the id the store assigned during save, along with the calendar it was
    // created in.
    auto created = f.store.create("cal", EventChange{"New", at("2026-02-01T09:00:00Z"), at("2026-02-01T10:00:00Z"),
                                                     true, std::nullopt, std::nullopt, AlarmChange::minutesBefore(15)});
    EXPECT_EQ(created.id, "created");
    EXPECT_EQ(created.calendarId, "cal");
    EXPECT_TRUE(created.allDay);
    EXPECT_EQ(created.alarms, std::vector<long>{15});
    // An unknown calendar id throws OpError.
    EXPECT_THROW(f.store.create("nope", {}), OpError);
}

// An occurrence is matched when its start is less than a second from a store event's start. Half a
// second off still removes the event; exactly one second off reports notFound.
TEST(EventKitStore, FindsTheOccurrenceWithinOneSecond) {
    Fixture f;
    f.kit.eventList = {kitEvent("e", "2026-01-01T10:00:00Z")};
    auto event = f.store.occurrences("e", at("2026-01-01T10:00:00Z")).at(0);
    event.start = at("2026-01-01T10:00:00.5Z");
    EXPECT_NO_THROW(f.store.remove(event, EditSpan::thisEvent));
    event.start = at("2026-01-01T10:00:01Z");
    try {
        f.store.remove(event, EditSpan::thisEvent);
        FAIL() << "removed";
    } catch (const OpError& error) {
        EXPECT_EQ(error, OpError(ErrorCode::notFound, "no event with that id starts at that time"));
    }
}

// A refused save or remove surfaces the store's text inside a failed OpError, then resets the
// store so the unsaved edit does not linger in it.
TEST(EventKitStore, RefusalsNameTheStoreErrorAndForgetTheEdit) {
    Fixture f;
    f.kit.eventList = {kitEvent("e", "2026-01-01T10:00:00Z")};
    f.kit.refusal = "disk full";
    auto event = f.store.occurrences("e", at("2026-01-01T10:00:00Z")).at(0);
    try {
        f.store.update(event, EventChange{.title = "x", .alarm = AlarmChange::keep()}, EditSpan::thisEvent);
        FAIL() << "saved";
    } catch (const OpError& error) {
        EXPECT_EQ(error, OpError(ErrorCode::failed, "Calendar refused the change: disk full"));
    }
    EXPECT_EQ(f.kit.calls.back(), "reset");
    EXPECT_THROW(f.store.remove(event, EditSpan::thisEvent), OpError);
    EXPECT_EQ(f.kit.calls.back(), "reset");
}

TEST(EventKitStore, OpensTheEventOrFallsBackToTheApplication) {
    // The identifier is percent-encoded as UTF-8 bytes while slashes stay: a space becomes %20, %
    // becomes %25 and é becomes %C3%A9.
    EXPECT_EQ(calendarEventURL("A b/c%é"), "ical://ekevent/A%20b/c%25%C3%A9?method=show&options=more");
    Fixture f;
    // open first tries the event URL. When that fails it tries the calendar application's URL, and
    // it returns false when there is none or it cannot be opened.
    f.kit.openable = {"ical://ekevent/E1?method=show&options=more"};
    EXPECT_TRUE(f.store.open("E1"));
    EXPECT_FALSE(f.store.open("E2"));
    f.kit.calendarApp = "file:///apps/calendar";
    EXPECT_FALSE(f.store.open("E2"));
    f.kit.openable.push_back("file:///apps/calendar");
    EXPECT_TRUE(f.store.open("E2"));
    EXPECT_EQ(f.kit.calls.back(), "openURL file:///apps/calendar");
}
