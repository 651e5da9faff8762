/*
 * Exercises Engine against ScriptedStore, a scripted store whose fields the tests set and whose
 * calls, spans and changes are logged. run hands a request to Engine::handle and checks through
 * the callback that exactly one reply comes back; result and error unwrap that reply and record a
 * failure when it is the other kind. The tests cover authorization gating, the asynchronous access
 * request, listing rules, occurrence lookup, save and remove checks, calendar filtering, and how
 * store errors reach the reply.
 */
#include "CalendarCore/Engine.hpp"

#include "ScriptedStore.hpp"

#include <gtest/gtest.h>

using namespace orvik::calendar;
using namespace orvik::calendar::testing;

namespace {

class EngineTest : public ::testing::Test {
protected:
    ScriptedStore store;
    // Declared after store, so store is already built when engine is constructed from it.
    Engine engine{store};

    Outcome run(const Request& request) {
        std::optional<Outcome> outcome;
        engine.handle(request, [&](const Outcome& o) {
            EXPECT_FALSE(outcome) << "replied twice";
            outcome = o;
        });
        EXPECT_TRUE(outcome) << "no reply";
        // Without a reply the test has already failed; the placeholder error only lets it
        // continue.
        return outcome.value_or(OpError(ErrorCode::failed, "no reply"));
    }
    OpResult result(const Request& request) {
        auto outcome = run(request);
        if (auto* error = std::get_if<OpError>(&outcome)) {
            ADD_FAILURE() << error->message;
            return {};
        }
        return std::get<OpResult>(outcome);
    }
    OpError error(const Request& request) {
        auto outcome = run(request);
        if (auto* e = std::get_if<OpError>(&outcome)) return *e;
        ADD_FAILURE() << "succeeded";
        return OpError(ErrorCode::failed, "");
    }
    OpResult::Events listed(std::optional<std::vector<std::string>> ids = std::nullopt) {
        return std::get<OpResult::Events>(
            result({Request::Events{at("2026-01-01T00:00:00Z"), at("2026-02-01T00:00:00Z"), std::move(ids)}}).value);
    }
    static Request save(SaveRequest r) { return {Request::Save{std::move(r)}}; }
    static EventChange times(const char* start, const char* end) {
        // allDay, notes and location stay unset and the alarm is kept.
        return EventChange{"T", at(start), at(end), std::nullopt, std::nullopt, std::nullopt, AlarmChange::keep()};
    }
};

const OpError notAuthorized(ErrorCode::notAuthorized, "Orvik Ardenix does not have full access to Calendars");
const OpError noEvent(ErrorCode::notFound, "no event with that id starts at that time");

} // namespace

TEST_F(EngineTest, OnlyFullAccessOpensTheDataOperations) {
    // Every status short of full access still answers the status query, while calendars, event and
    // remove are refused. store.calls staying empty shows no data call reached the store.
    for (auto status :
         {Authorization::notDetermined, Authorization::denied, Authorization::restricted, Authorization::writeOnly}) {
        store.status = status;
        EXPECT_EQ(result({Request::Status{}}), OpResult{OpResult::AuthorizationResult{status}});
        for (const Request& r : std::vector<Request>{{Request::Calendars{}},
                                                     {Request::Event{"e", at("2026-01-01T00:00:00Z")}},
                                                     {Request::Remove{"e", at("2026-01-01T00:00:00Z")}}}) {
            EXPECT_EQ(error(r), notAuthorized);
        }
    }
    EXPECT_EQ(store.calls, std::vector<std::string>{});
}

TEST_F(EngineTest, AccessRequestRepliesFromTheCompletion) {
    store.status = Authorization::notDetermined;
    std::optional<Outcome> outcome;
    engine.handle({Request::RequestAccess{}}, [&](const Outcome& o) { outcome = o; });
    // handle returns without replying; the reply comes only when the store's pending access
    // completion is called.
    EXPECT_FALSE(outcome);
    ASSERT_TRUE(store.pendingAccess);
    store.pendingAccess(Authorization::fullAccess);
    EXPECT_EQ(outcome, Outcome{OpResult{OpResult::AuthorizationResult{Authorization::fullAccess}}});
}

TEST_F(EngineTest, EventsAreFilteredSortedAndCapped) {
    // An empty calendar id list answers with no events and never calls the store.
    EXPECT_EQ(listed(std::vector<std::string>{}), (OpResult::Events{{}, false}));
    EXPECT_EQ(store.calls, std::vector<std::string>{});

    auto b2 = event("b", "2026-01-02T00:00:00Z");
    b2.title = "second b";
    // x has an empty title, y a 301-character title and the last a 501-character id, so all three
    // are left out. The rest sort by start and then by id: z on 1 January, then a and b on the
    // 2nd, with the store's first b ahead of its retitled copy.
    store.eventList = {event("b", "2026-01-02T00:00:00Z"),
                       event("z", "2026-01-01T00:00:00Z"),
                       event("a", "2026-01-02T00:00:00Z"),
                       b2,
                       event("x", "2026-01-01T00:00:00Z", nullptr, ""),
                       event("y", "2026-01-01T00:00:00Z", nullptr, std::string(301, 'c')),
                       event(std::string(501, 'i'), "2026-01-01T00:00:00Z")};
    auto events = listed().events;
    std::vector<std::string> order;
    for (const auto& e : events) order.push_back(e.id + ":" + e.title);
    EXPECT_EQ(order, (std::vector<std::string>{"z:Meeting", "a:Meeting", "b:Meeting", "b:second b"}));
}

TEST_F(EngineTest, TruncatesBeyondTwoThousandListableEvents) {
    for (int i = 0; i < 2000; ++i)
        store.eventList.push_back(event(std::string("e").append(std::to_string(i)), "2026-01-01T00:00:00Z"));
    // The event with an empty title is not listable, so the 2000 listable events fit exactly and
    // truncated stays false.
    store.eventList.push_back(event("bad", "2026-01-01T00:00:00Z", nullptr, ""));
    auto all = listed();
    EXPECT_EQ(all.events.size(), 2000u);
    EXPECT_FALSE(all.truncated);
    // A 2001st listable event that starts earliest comes out first, so sorting happens before the
    // cap and a later event is dropped instead.
    store.eventList.push_back(event("last", "2025-12-31T00:00:00Z"));
    auto capped = listed();
    EXPECT_EQ(capped.events.size(), 2000u);
    EXPECT_TRUE(capped.truncated);
    EXPECT_EQ(capped.events.front().id, "last");
}

TEST_F(EngineTest, FindsAnOccurrenceOnlyWithinOneSecond) {
    // A start 0.9 seconds after the requested time still matches the id; one second after does
    // not, and an event with an empty title cannot be found either.
    store.eventList = {event("other", "2026-01-01T10:00:00Z"), event("e", "2026-01-01T10:00:00.9Z")};
    auto detail = std::get<OpResult::Event>(result({Request::Event{"e", at("2026-01-01T10:00:00Z")}}).value).detail;
    EXPECT_EQ(detail.event.id, "e");
    store.eventList = {event("e", "2026-01-01T10:00:01Z")};
    EXPECT_EQ(error({Request::Event{"e", at("2026-01-01T10:00:00Z")}}), noEvent);
    store.eventList = {event("e", "2026-01-01T10:00:00Z", nullptr, "")};
    EXPECT_EQ(error({Request::Open{"e", at("2026-01-01T10:00:00Z")}}), noEvent);
}

TEST_F(EngineTest, OpensTheFoundOccurrence) {
    store.eventList = {event("e", "2026-01-01T10:00:00Z")};
    // Open passes the store's answer through, so false here becomes opened false rather than an
    // error.
    store.openAnswer = false;
    EXPECT_EQ(result({Request::Open{"e", at("2026-01-01T10:00:00Z")}}), OpResult{OpResult::Opened{false}});
    EXPECT_EQ(store.calls.back(), "open e");
}

TEST_F(EngineTest, RemoveUsesTheSpanOnlyForRepeatingEvents) {
    store.eventList = {event("e", "2026-01-01T10:00:00Z")};
    // For a non-repeating event the requested future span is replaced by thisEvent; once the event
    // recurs, future reaches the store, as store.spans shows.
    EXPECT_EQ(result({Request::Remove{"e", at("2026-01-01T10:00:00Z"), EditSpan::future}}),
              OpResult{OpResult::Removed{}});
    store.eventList[0].recurring = true;
    result({Request::Remove{"e", at("2026-01-01T10:00:00Z"), EditSpan::future}});
    EXPECT_EQ(store.spans, (std::vector<EditSpan>{EditSpan::thisEvent, EditSpan::future}));

    // Replacing the store's calendars makes the event's calendar first read-only, then missing,
    // and each gives its own refusal.
    store.calendarList = {calendar("cal", false)};
    EXPECT_EQ(error({Request::Remove{"e", at("2026-01-01T10:00:00Z")}}),
              OpError(ErrorCode::invalid, "that calendar is read-only"));
    store.calendarList = {};
    EXPECT_EQ(error({Request::Remove{"e", at("2026-01-01T10:00:00Z")}}),
              OpError(ErrorCode::notFound, "no calendar with that id"));
}

TEST_F(EngineTest, SaveRefusals) {
    store.calendarList = {calendar("cal"), calendar("ro", false), calendar("other")};
    store.eventList = {event("e", "2026-01-01T10:00:00Z")};
    struct Case {
        SaveRequest request;
        OpError expected;
    };
    // Moves only the end, to 09:00, before the stored 10:00 start, so the end check uses the
    // stored start.
    const auto changeEnd = EventChange{.end = at("2026-01-01T09:00:00Z"), .alarm = AlarmChange::keep()};
    // The first case names a nonexistent event on a read-only calendar and still gets the
    // read-only refusal, so the calendar is checked before the event is looked up. The blank title
    // uses a tab and an ideographic space, which also count as blank.
    for (const auto& c : std::vector<Case>{
             {{"ro", "missing", at("2026-01-01T10:00:00Z"), {}},
              OpError(ErrorCode::invalid, "that calendar is read-only")},
             {{"nope", std::nullopt, std::nullopt, times("2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z")},
              OpError(ErrorCode::notFound, "no calendar with that id")},
             {{"other", "e", at("2026-01-01T10:00:00Z"), {}},
              OpError(ErrorCode::invalid, "that event is on another calendar")},
             {{"cal", "e", at("2026-01-01T12:00:00Z"), {}}, noEvent},
             {{"cal", "e", at("2026-01-01T10:00:00Z"), changeEnd},
              OpError(ErrorCode::invalid, "the end must be after the start")},
             {{"cal", std::nullopt, std::nullopt,
               [] {
                   auto c = times("2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z");
                   c.title = " \t\u3000";
                   return c;
               }()},
              OpError(ErrorCode::invalid, "a new event needs a title, start and end")},
             {{"cal", std::nullopt, std::nullopt,
               EventChange{.title = "T", .start = at("2026-01-01T10:00:00Z"), .alarm = AlarmChange::keep()}},
              OpError(ErrorCode::invalid, "a new event needs a title, start and end")},
             {{"cal", std::nullopt, std::nullopt, times("2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z")},
              OpError(ErrorCode::invalid, "the end must be after the start")},
         }) {
        EXPECT_EQ(error(save(c.request)), c.expected) << c.expected.message;
    }
    // rfind with position 0 tests for a prefix; no create or update call means every refusal
    // happened before anything was written.
    EXPECT_EQ(std::count_if(
                  store.calls.begin(), store.calls.end(),
                  [](const std::string& call) { return call.rfind("create", 0) == 0 || call.rfind("update", 0) == 0; }),
              0);
}

TEST_F(EngineTest, SaveCreatesWithTheTitleAsGiven) {
    auto change = times("2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z");
    // The blank-title check does not trim what is stored: the title reaches the result and the
    // store with its spaces.
    change.title = "  Lunch ";
    auto saved = std::get<OpResult::Saved>(result(save({"cal", std::nullopt, std::nullopt, change})).value);
    EXPECT_FALSE(saved.before);
    EXPECT_EQ(saved.after.event.title, "  Lunch ");
    EXPECT_EQ(store.changes, std::vector<EventChange>{change});
}

TEST_F(EngineTest, SaveChangesAnOccurrenceAndReportsBeforeAndAfter) {
    store.eventList = {event("e", "2026-01-01T10:00:00Z")};
    store.eventList[0].recurring = true;
    EventChange change{.title = "Renamed", .alarm = AlarmChange::keep()};
    auto saved = std::get<OpResult::Saved>(
        result(save({"cal", "e", at("2026-01-01T10:00:00.5Z"), change, EditSpan::future})).value);
    EXPECT_EQ(saved.before->event.title, "Meeting");
    EXPECT_EQ(saved.after.event.title, "Renamed");
    EXPECT_EQ(store.spans, std::vector<EditSpan>{EditSpan::future});
}

TEST_F(EngineTest, StoreErrorsPassThroughAndOthersBecomeGeneric) {
    store.eventList = {event("e", "2026-01-01T10:00:00Z")};
    // An OpError thrown by the store reaches the reply unchanged; any other exception becomes the
    // generic failure message.
    store.onRemove = [](const StoreEvent&, EditSpan) {
        throw OpError(ErrorCode::failed, "Calendar refused the change: x");
    };
    EXPECT_EQ(error({Request::Remove{"e", at("2026-01-01T10:00:00Z")}}),
              OpError(ErrorCode::failed, "Calendar refused the change: x"));
    store.onRemove = [](const StoreEvent&, EditSpan) { throw std::runtime_error("boom"); };
    EXPECT_EQ(error({Request::Remove{"e", at("2026-01-01T10:00:00Z")}}),
              OpError(ErrorCode::failed, "the calendar request failed"));
}

TEST_F(EngineTest, AStoreThatCannotBeReadFailsEveryOpWithOneReply) {
    store.unreadable = true;
    // Even Status and RequestAccess fail when the store cannot be read, and run checks that each
    // still replies exactly once.
    for (const Request& r : std::vector<Request>{{Request::Status{}},
                                                 {Request::RequestAccess{}},
                                                 {Request::Calendars{}},
                                                 {Request::Event{"e", at("2026-01-01T00:00:00Z")}}}) {
        EXPECT_EQ(error(r), OpError(ErrorCode::failed, "the calendar request failed"));
    }
}

TEST_F(EngineTest, CalendarsAreFilteredColouredAndCapped) {
    auto named = [](std::string id, std::string color) {
        auto c = calendar(std::move(id));
        c.color = std::move(color);
        return c;
    };
    // b has a non-hex digit, c no #, and d eight digits, so each gets the fallback #8E8E93. The
    // empty id and the 301-character id are dropped, leaving 4 of 6, while the 301-character title
    // is clipped to 300 instead.
    store.calendarList = {named("a", "#a1b2c3"),   named("b", "#G00000"), named("c", "112233"),
                          named("d", "#11223344"), named("", "#000000"),  named(std::string(301, 'x'), "#000000")};
    store.calendarList[0].title = std::string(301, 't');
    auto calendars = std::get<OpResult::Calendars>(result({Request::Calendars{}}).value).calendars;
    ASSERT_EQ(calendars.size(), 4u);
    EXPECT_EQ(calendars[0].color, "#a1b2c3");
    EXPECT_EQ(calendars[0].title, std::string(300, 't'));
    EXPECT_EQ(calendars[0].ownership, Ownership::mine);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(calendars[static_cast<size_t>(i)].color, "#8E8E93");

    store.calendarList.clear();
    for (int i = 0; i < 501; ++i) store.calendarList.push_back(calendar(std::string("c").append(std::to_string(i))));
    calendars = std::get<OpResult::Calendars>(result({Request::Calendars{}}).value).calendars;
    // 501 calendars give the first 500 in store order: c499 is last, where sorting by id text
    // would end with c99.
    ASSERT_EQ(calendars.size(), 500u);
    EXPECT_EQ(calendars.back().id, "c499");
}
