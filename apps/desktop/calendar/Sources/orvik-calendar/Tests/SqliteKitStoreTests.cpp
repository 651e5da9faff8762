/*
 * Tests a SQLite-backed calendar event store and its recurrence expansion against a throwaway
 * database from TestDatabase. The fixture seeds three calendars, one of them read-only, and opens
 * the store on that file with a 20 millisecond duration. Helpers insert a daily standup series at
 * day0, query the week of 2026-01-05, and find one expanded occurrence by identifier and start.
 * Most tests edit or remove occurrences with the "this event" or "future events" span. They then
 * compare sorted start times against lists built by daily(), or read the tables back through
 * db.scalar.
 */
#include "SqliteKitStore.hpp"

#include "Recurrence.hpp"
#include "TestDatabase.hpp"

#include "CalendarCore/Dates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <future>
#include <thread>

using namespace orvik::calendar;
using orvik::calendar::testing::TestDatabase;

namespace {

// Dereferences the parsed optional without a check, so every literal passed here must be a
// parseable instant.
double seconds(const char* text) { return secondsSinceEpoch(*parseInstant(text)); }

// 2026-01-05T09:00:00Z, a Monday.
constexpr const char* day0 = "1767603600";

// Sorting makes the comparisons independent of the order in which eventsMatching returns events.
std::vector<double> starts(const std::vector<KitEvent>& events) {
    std::vector<double> out;
    for (const auto& e : events) out.push_back(e.startDate);
    std::sort(out.begin(), out.end());
    return out;
}

// Offsets are whole UTC days of 86400 seconds, so daily("2026-01-05T09:00:00Z", {0, 2}) yields Jan
// 5 and Jan 7 at 09:00.
std::vector<double> daily(const char* first, std::initializer_list<int> days) {
    std::vector<double> out;
    for (int d : days) out.push_back(seconds(first) + d * 86400.0);
    return out;
}

class SqliteKitStoreTest : public ::testing::Test {
protected:
    TestDatabase db;
    std::unique_ptr<SqliteKitStore> store;

    void SetUp() override {
        // 'work' and 'other' leave writable to the schema default, which the create test relies on
        // to accept writes.
        db.exec("INSERT INTO calendars (id, title, position) VALUES ('work', 'Work', 0), ('other', 'Other', 1);"
                "INSERT INTO calendars (id, title, position, writable) VALUES ('ro', 'Holidays', 2, 0);");
        store = std::make_unique<SqliteKitStore>(db.path(), std::chrono::milliseconds(20));
    }
    // Builds the SQL by concatenation, and count is spliced in as SQL text, so the default "NULL"
    // means no repeat count. The extra statements run after the insert in the same exec, and the
    // attendee and alarm rows they add point at event_row 1, the first event inserted. Each
    // occurrence lasts 900 seconds.
    void addSeries(const char* id, const std::string& extra = "", const char* count = "NULL") {
        db.exec(std::string("INSERT INTO events (id, calendar_id, title, start, end, repeat, repeat_count) VALUES ('") +
                id + "', 'work', 'Standup', " + day0 + ", " + day0 + " + 900, 'daily', " + count + ");" + extra);
    }
    // Covers Monday 00:00 up to the next Monday 00:00 UTC, so an unbounded daily series at 09:00
    // shows seven occurrences.
    std::vector<KitEvent> week() {
        return store->eventsMatching(seconds("2026-01-05T00:00:00Z"), seconds("2026-01-12T00:00:00Z"), std::nullopt);
    }
    // Queries a two-second window around the start and matches within one second. ADD_FAILURE is
    // non-fatal, so a missing occurrence yields a default KitEvent and the test continues.
    KitEvent occurrence(const char* id, const char* start) {
        double t = seconds(start);
        for (auto& e : store->eventsMatching(t - 1, t + 1, std::nullopt))
            if (e.calendarItemIdentifier == id && std::fabs(e.startDate - t) < 1) return e;
        ADD_FAILURE() << "no occurrence of " << id << " at " << start;
        return {};
    }
};

} // namespace

TEST(Recurrence, ExpansionIsBoundedHoweverWideTheRange) {
    auto rule = *RepeatRule::from("daily", 1, std::nullopt, std::nullopt);
    // A 60-second daily event over roughly ±31,700 years would produce millions of starts;
    // expansion stops at maxOccurrencesPerQuery.
    auto all = occurrenceStarts(0, 60, rule, -1e12, 1e12);
    EXPECT_EQ(all.size(), maxOccurrencesPerQuery);
    // A range far into the series starts there instead of walking from the first occurrence.
    auto late = occurrenceStarts(0, 60, rule, 86400.0 * 1e6, 86400.0 * 1e6 + 1);
    // Day one million is the only start inside that one-second range.
    EXPECT_EQ(late, std::vector<double>{86400.0 * 1e6});
    auto counted = *RepeatRule::from("weekly", 2, 3, std::nullopt);
    // Every two weeks, three times: 0, 1209600 and 2419200 seconds.
    EXPECT_EQ(occurrenceStarts(0, 60, counted, 0, 1e9), (std::vector<double>{0, 14 * 86400.0, 28 * 86400.0}));
    // An unsupported frequency yields an empty optional rather than a rule.
    EXPECT_FALSE(RepeatRule::from("hourly", 1, std::nullopt, std::nullopt));
}

TEST_F(SqliteKitStoreTest, ListsOneEventPerOccurrenceWithDetails) {
    addSeries(
        "S",
        "INSERT INTO attendees (event_row, name, url, is_me, status) VALUES (1, 'Ann', 'mailto:ann@x.test', 0, 2);"
        "INSERT INTO alarms (event_row, relative_offset) VALUES (1, -300);",
        "3");
    // A one-off 12:00–13:00 event on Jan 5 in the 'other' calendar.
    db.exec("INSERT INTO events (id, calendar_id, title, start, end) VALUES ('single', 'other', 'Lunch', 1767614400, "
            "1767618000);");
    auto events = week();
    // Three counted standups plus the single lunch.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(starts(events), (std::vector<double>{seconds("2026-01-05T09:00:00Z"), seconds("2026-01-05T12:00:00Z"),
                                                   seconds("2026-01-06T09:00:00Z"), seconds("2026-01-07T09:00:00Z")}));
    for (const auto& e : events) {
        if (e.calendarItemIdentifier != "S") continue;
        EXPECT_TRUE(e.hasRecurrenceRules);
        ASSERT_EQ(e.attendees.size(), 1u);
        EXPECT_EQ(e.attendees[0].url, "mailto:ann@x.test");
        ASSERT_EQ(e.alarms.size(), 1u);
    }
    // The second identifier holds a quote and SQL comment text. Getting only 'single' back shows
    // the filter matched it as a literal calendar id, not as SQL.
    auto onlyOther = store->eventsMatching(seconds("2026-01-05T00:00:00Z"), seconds("2026-01-12T00:00:00Z"),
                                           std::vector<std::string>{"other", "x' OR 1=1 --"});
    ASSERT_EQ(onlyOther.size(), 1u);
    EXPECT_EQ(onlyOther[0].calendarItemIdentifier, "single");
}

TEST_F(SqliteKitStoreTest, ChangingOneOccurrenceDetachesIt) {
    addSeries("S");
    auto e = occurrence("S", "2026-01-06T09:00:00Z");
    e.title = "Moved standup";
    e.startDate += 3600;
    e.endDate += 3600;
    // A "this event" save keeps the series identifier on the changed occurrence.
    ASSERT_EQ(store->saveEvent(e, kitSpanThisEvent, true), std::nullopt);
    EXPECT_EQ(e.calendarItemIdentifier, "S");
    auto events = week();
    // The Jan 6 09:00 slot disappears and the moved copy appears at 10:00, so the week still holds
    // seven starts.
    auto expected = daily("2026-01-05T09:00:00Z", {0, 2, 3, 4, 5, 6});
    expected.push_back(seconds("2026-01-06T10:00:00Z"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(starts(events), expected);
    auto moved = occurrence("S", "2026-01-06T10:00:00Z");
    EXPECT_EQ(moved.title, "Moved standup");
    // A detached occurrence still reports recurrence rules.
    EXPECT_TRUE(moved.hasRecurrenceRules);
    // The detached occurrence can be changed and removed on its own.
    moved.title = "Again";
    ASSERT_EQ(store->saveEvent(moved, kitSpanThisEvent, true), std::nullopt);
    EXPECT_EQ(occurrence("S", "2026-01-06T10:00:00Z").title, "Again");
    ASSERT_EQ(store->removeEvent(moved, kitSpanThisEvent, true), std::nullopt);
    EXPECT_EQ(starts(week()), daily("2026-01-05T09:00:00Z", {0, 2, 3, 4, 5, 6}));
}

TEST_F(SqliteKitStoreTest, FutureChangesSplitTheSeries) {
    // Ten occurrences, Jan 5 through Jan 14.
    addSeries("S", "", "10");
    auto e = occurrence("S", "2026-01-08T09:00:00Z");
    e.title = "Later standup";
    // Splitting at Jan 8, day 3, gives the saved event a new series identifier.
    ASSERT_EQ(store->saveEvent(e, kitSpanFutureEvents, true), std::nullopt);
    EXPECT_NE(e.calendarItemIdentifier, "S");
    auto events = store->eventsMatching(seconds("2026-01-01T00:00:00Z"), seconds("2026-02-01T00:00:00Z"), std::nullopt);
    std::map<std::string, std::vector<double>> byId;
    for (auto& x : events) byId[x.calendarItemIdentifier + ":" + x.title.value_or("")].push_back(x.startDate);
    ASSERT_EQ(byId.size(), 2u);
    EXPECT_EQ(byId["S:Standup"], daily("2026-01-05T09:00:00Z", {0, 1, 2}));
    // The two halves together keep all ten occurrences: three stay in S and seven move to the new
    // series.
    EXPECT_EQ(byId[e.calendarItemIdentifier + ":Later standup"], daily("2026-01-05T09:00:00Z", {3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(SqliteKitStoreTest, RemovingWithSpans) {
    addSeries("S");
    // Removing Jan 6 alone and then Jan 9 onward leaves Jan 5, 7 and 8.
    ASSERT_EQ(store->removeEvent(occurrence("S", "2026-01-06T09:00:00Z"), kitSpanThisEvent, true), std::nullopt);
    ASSERT_EQ(store->removeEvent(occurrence("S", "2026-01-09T09:00:00Z"), kitSpanFutureEvents, true), std::nullopt);
    EXPECT_EQ(starts(week()), daily("2026-01-05T09:00:00Z", {0, 2, 3}));
    // A future-span removal from the first occurrence deletes the whole series row, not just its
    // occurrences.
    ASSERT_EQ(store->removeEvent(occurrence("S", "2026-01-05T09:00:00Z"), kitSpanFutureEvents, true), std::nullopt);
    EXPECT_TRUE(week().empty());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM events"), "0");
}

TEST_F(SqliteKitStoreTest, CreatesInAWritableCalendarOnly) {
    KitEvent e;
    e.calendarIdentifier = "work";
    e.title = "New";
    e.startDate = seconds("2026-01-07T15:00:00Z");
    e.endDate = e.startDate + 1800;
    // One alarm with no first value and a relative offset of -600 seconds.
    e.alarms = {{std::nullopt, -600}};
    ASSERT_EQ(store->saveEvent(e, kitSpanThisEvent, true), std::nullopt);
    // The save writes a freshly assigned 36-character identifier back into e.
    EXPECT_EQ(e.calendarItemIdentifier.size(), 36u);
    // The offset is stored as a real number, so it reads back as "-600.0".
    EXPECT_EQ(db.scalar("SELECT relative_offset FROM alarms"), "-600.0");

    KitEvent readOnly = e;
    // Clearing row makes the save a new insert instead of an update of e's row.
    readOnly.row.reset();
    readOnly.calendarIdentifier = "ro";
    EXPECT_EQ(store->saveEvent(readOnly, kitSpanThisEvent, true), "The calendar is read-only.");
    // The refused save added no event row.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM events"), "1");
}

TEST_F(SqliteKitStoreTest, ARefusedSaveLeavesNothingBehind) {
    // The trigger aborts any alarm insert, so a save that rewrites the alarms fails partway
    // through.
    db.exec(
        "INSERT INTO events (id, calendar_id, title, start, end) VALUES ('E', 'work', 'Old', 1767614400, 1767618000);"
        "INSERT INTO alarms (event_row, relative_offset) VALUES (1, -60);"
        "CREATE TRIGGER refuse_alarms BEFORE INSERT ON alarms BEGIN SELECT RAISE(ABORT, 'alarms are locked'); END;");
    auto e = occurrence("E", "2026-01-05T12:00:00Z");
    e.title = "New";
    // The RAISE message comes back as the save error.
    EXPECT_EQ(store->saveEvent(e, kitSpanThisEvent, true), "alarms are locked");
    auto reread = occurrence("E", "2026-01-05T12:00:00Z");
    EXPECT_EQ(reread.title, "Old");
    // Neither the title change nor the alarm deletion survived, so the save was undone as one
    // unit.
    EXPECT_EQ(reread.alarms.size(), 1u);
}

TEST_F(SqliteKitStoreTest, AccessPromptFollowsTheStoredAnswer) {
    // Status 0 before any request, and 3 after the first request's callback has run.
    EXPECT_EQ(store->authorizationStatus(), 0);
    std::promise<void> answered;
    store->requestFullAccess([&] { answered.set_value(); });
    EXPECT_EQ(answered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(store->authorizationStatus(), 3);

    // With the stored answer cleared, a request gets no callback within 50 ms and the status stays
    // 0.
    db.exec("UPDATE access SET status = 0, prompt_answer = NULL");
    std::atomic<bool> called{false};
    store->requestFullAccess([&] { called = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(called);
    EXPECT_EQ(store->authorizationStatus(), 0);
}

TEST_F(SqliteKitStoreTest, NoticesWritesOfOtherProcesses) {
    std::promise<void> changed;
    std::atomic<bool> once{false};
    store->observeChanges([&] {
        // The once flag prevents a second set_value, which would throw if several change notices
        // arrive.
        if (!once.exchange(true)) changed.set_value();
    });
    // Gives the store time to start observing before the write; 60 ms is three times the fixture's
    // 20 ms duration.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // The write goes through the test's own connection, outside the store.
    db.exec("UPDATE calendars SET title = 'Renamed' WHERE id = 'work'");
    EXPECT_EQ(changed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(SqliteKitStoreTest, OpeningIsRecordedNotRunAndChangesNothing) {
    std::atomic<int> changes{0};
    store->observeChanges([&] { ++changes; });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // The URL is recorded in a separate log database, not executed.
    EXPECT_TRUE(store->openURL("ical://ekevent/E?method=show&options=more"));
    EXPECT_EQ(db.scalarIn(db.openedLog(), "SELECT url FROM opened"), "ical://ekevent/E?method=show&options=more");
    // Waits ten 20 ms intervals so that any spurious change notice would be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(changes, 0) << "opening an event is no change of the calendar";
    // No application URL is available for this identifier.
    EXPECT_FALSE(store->urlForApplication("com.apple.iCal"));
}

TEST(CalendarDatabasePath, ComesFromTheVariableOrTheDataFolder) {
    TestDatabase scratch;
    auto folder = std::filesystem::path(scratch.path()).parent_path();
    // The current environment is captured so the test can restore it afterwards and not disturb
    // other tests.
    auto saved = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    auto restore = [](const char* name, const std::optional<std::string>& v) {
        if (v)
            setenv(name, v->c_str(), 1);
        else
            unsetenv(name);
    };
    auto db = saved(calendarDatabaseVariable), data = saved("XDG_DATA_HOME"), home = saved("HOME");

    // The explicit variable takes precedence over every other source.
    setenv(calendarDatabaseVariable, "/somewhere/cal.db", 1);
    EXPECT_EQ(calendarDatabasePath(), "/somewhere/cal.db");
    unsetenv(calendarDatabaseVariable);
    // An absolute XDG_DATA_HOME is used, and the orvik folder under it gets created.
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    EXPECT_EQ(calendarDatabasePath(), (folder / "data" / "orvik" / "calendar.sqlite3").string());
    EXPECT_TRUE(std::filesystem::is_directory(folder / "data" / "orvik"));
    // A relative XDG_DATA_HOME is ignored, and the path falls back to HOME/.local/share.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    setenv("HOME", (folder / "home").c_str(), 1);
    EXPECT_EQ(calendarDatabasePath(), (folder / "home" / ".local" / "share" / "orvik" / "calendar.sqlite3").string());

    restore(calendarDatabaseVariable, db);
    restore("XDG_DATA_HOME", data);
    restore("HOME", home);
}

TEST_F(SqliteKitStoreTest, DetachedOccurrencesJoinFutureChanges) {
    // Six occurrences, Jan 5 through Jan 10.
    addSeries("S", "", "6");
    auto e = occurrence("S", "2026-01-07T09:00:00Z");
    e.title = "Detached";
    ASSERT_EQ(store->saveEvent(e, kitSpanThisEvent, true), std::nullopt);
    auto detached = occurrence("S", "2026-01-07T09:00:00Z");
    detached.title = "From here";
    // A future-span save starting from the detached Jan 7 occurrence splits the series there and
    // absorbs the detached copy.
    ASSERT_EQ(store->saveEvent(detached, kitSpanFutureEvents, true), std::nullopt);
    std::map<std::string, std::vector<double>> byTitle;
    for (auto& x : week()) byTitle[x.title.value_or("")].push_back(x.startDate);
    EXPECT_EQ(byTitle["Standup"], daily("2026-01-05T09:00:00Z", {0, 1}));
    EXPECT_EQ(byTitle["From here"], daily("2026-01-05T09:00:00Z", {2, 3, 4, 5}));
    EXPECT_EQ(byTitle.count("Detached"), 0u);

    // Removing from Jan 9 onward in the new series leaves Jan 5 to Jan 8.
    ASSERT_EQ(store->removeEvent(occurrence(detached.calendarItemIdentifier.c_str(), "2026-01-09T09:00:00Z"),
                                 kitSpanFutureEvents, true),
              std::nullopt);
    EXPECT_EQ(starts(week()), daily("2026-01-05T09:00:00Z", {0, 1, 2, 3}));
}
