// The real program over a prepared calendar database, run with TZ=UTC unless a test says otherwise.
#include "HelperProcess.hpp"
#include "TestDatabase.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

using nlohmann::json;
using namespace orvik::calendar::testing;
using namespace std::chrono_literals;

namespace {

// Monday 2026-01-05 09:00 UTC; the standup repeats daily ten times.
constexpr const char* preparedCalendar = R"sql(
UPDATE access SET status = 3;
INSERT INTO calendars (id, title, position, source_id, source_title, source_type, red, green, blue, is_default)
  VALUES ('work', 'Work', 0, 'local-src', 'On My Computer', 0, 0.2, 0.4, 0.6, 1);
INSERT INTO calendars (id, title, position, source_id, source_title, source_type, source_is_delegate, red, green, blue)
  VALUES ('boss', 'Boss', 1, 'ex', 'Exchange', 1, 1, 1, 0, 0);
INSERT INTO calendars (id, title, position, source_id, source_title, source_type, is_subscribed, type, writable)
  VALUES ('feed', 'Holidays', 2, 'sub', 'Subscribed', 4, 0, 3, 0);
INSERT INTO calendars (id, title, position, source_id, source_title, source_type, red, green, blue)
  VALUES ('team', 'Team', 3, 'dav', 'Server', 2, 0, 0.5, 1);

INSERT INTO events (row, id, external_id, calendar_id, title, start, end, notes, organizer_is_me, availability, repeat, repeat_count)
  VALUES (1, 'standup', 'uid-standup@example.com', 'work', 'Standup', 1767603600, 1767604500,
          'Call: https://meet.example.com/standup and https://meet.example.com/standup again', 1, 0, 'daily', 10);
INSERT INTO attendees (event_row, position, name, url, is_me, status, type) VALUES
  (1, 0, NULL, 'mailto:me@example.com', 1, 2, 1),
  (1, 1, 'Bob', 'mailto:bob@example.com', 0, 4, 1),
  (1, 2, 'Room 4', 'https://rooms.example.com/4', 0, 2, 2);
INSERT INTO alarms (event_row, position, relative_offset, absolute_date) VALUES (1, 0, -600, NULL), (1, 1, 0, 1767600000);
INSERT INTO events (row, id, calendar_id, title, start, end, location, url, availability)
  VALUES (2, 'lunch', 'team', 'Lunch', 1767700800, 1767704400, 'Cafe', 'https://cafe.example.com/menu', 1);
INSERT INTO events (row, id, calendar_id, title, start, end, all_day, availability)
  VALUES (3, 'holiday', 'feed', 'Holiday', 1767744000, 1767830400, 1, -1);
)sql";

// Runs one program instance over the given test database. ORVIK_CALENDAR_DB names the database and
// TZ fixes the zone times are written in.
class Helper {
public:
    Helper(TestDatabase& db, const std::string& tz = "UTC")
        : process_({{"ORVIK_CALENDAR_DB", db.path()}, {"TZ", tz}}) {}

    // Sends the request and returns the answer with its id; change lines met on the way are counted.
    json ask(const json& request) {
        process_.send(request.dump());
        // A request without an id waits for an answer whose id is the empty string.
        return answer(request.value("id", ""));
    }
    json answer(const std::string& id, std::chrono::milliseconds timeout = 10s) {
        for (;;) {
            auto line = process_.readLine(timeout);
            // No line before the timeout gives a null json, which result() then reports as not ok.
            if (!line) return json();
            auto value = json::parse(*line);
            // Change notices can arrive between any two answers, so they are counted rather than
            // taken as answers.
            if (value == json{{"event", "changed"}}) {
                ++changes;
                continue;
            }
            if (value["id"] == id) return value;
            // A line with another id is reported as a test failure and skipped, and reading goes
            // on for the expected one.
            ADD_FAILURE() << "unexpected line " << *line;
        }
    }
    HelperProcess& process() { return process_; }
    int changes = 0;

private:
    HelperProcess process_;
};

// Reports an answer without ok true, but still returns its result, or an empty object, so the test
// can continue.
json result(const json& answer) {
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("result", json::object());
}

json failure(const std::string& code, const std::string& message) {
    return json{{"code", code}, {"message", message}, {"ok", false}};
}

json withoutId(json answer) {
    answer.erase("id");
    return answer;
}

// Extra keys such as calendarIds are merged over the base request, replacing any key of the same
// name.
json eventsRequest(const char* from, const char* to, json extra = json::object()) {
    json r{{"id", "ev"}, {"op", "events"}, {"from", from}, {"to", to}};
    r.update(extra);
    return r;
}

// Turns each event into id@start, so a whole range can be checked as one list.
std::vector<std::string> summary(const json& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["id"].get<std::string>() + "@" + e["start"].get<std::string>());
    return out;
}

class HelperTest : public ::testing::Test {
protected:
    TestDatabase db;
    // Every HelperTest gets its own database with the prepared calendar loaded before the test
    // body runs.
    void SetUp() override { db.exec(preparedCalendar); }
};

} // namespace

// Each case gets a fresh database with only the access row changed. Status 7 is outside the known
// values and reads as denied. The calendars op succeeds only under full access and otherwise
// answers not_authorized.
TEST(HelperAccess, StatusAndRequestForEachAuthorisationState) {
    struct Case {
        const char* setup;
        const char* status;
        const char* afterRequest; // nullptr: the prompt is never answered
    };
    for (const auto& c : std::vector<Case>{
             {"status = 0, prompt_answer = 3", "notDetermined", "fullAccess"},
             {"status = 0, prompt_answer = 2", "notDetermined", "denied"},
             {"status = 0, prompt_answer = 4", "notDetermined", "writeOnly"},
             {"status = 0, prompt_answer = NULL", "notDetermined", nullptr},
             {"status = 1", "restricted", "restricted"},
             {"status = 2", "denied", "denied"},
             {"status = 3", "fullAccess", "fullAccess"},
             {"status = 4", "writeOnly", "writeOnly"},
             {"status = 7", "denied", "denied"},
         }) {
        SCOPED_TRACE(c.setup);
        TestDatabase db;
        db.exec(std::string("UPDATE access SET ") + c.setup);
        Helper helper(db);
        EXPECT_EQ(result(helper.ask({{"id", "s"}, {"op", "status"}})), (json{{"authorization", c.status}}));
        auto calendars = helper.ask({{"id", "c"}, {"op", "calendars"}});
        if (std::string(c.status) == "fullAccess") {
            EXPECT_EQ(calendars["ok"], true);
        } else {
            EXPECT_EQ(withoutId(calendars),
                      failure("not_authorized", "Orvik Ardenix does not have full access to Calendars"));
        }
        // Sent without ask, because when the prompt is never answered no reply to this id will
        // come.
        helper.process().send(json{{"id", "r"}, {"op", "request"}}.dump());
        if (c.afterRequest) {
            EXPECT_EQ(result(helper.answer("r")), (json{{"authorization", c.afterRequest}}));
            EXPECT_EQ(result(helper.ask({{"id", "s2"}, {"op", "status"}})), (json{{"authorization", c.afterRequest}}));
        } else {
            // Later lines are answered while the prompt is open; the open request never is.
            EXPECT_EQ(result(helper.ask({{"id", "s2"}, {"op", "status"}})), (json{{"authorization", "notDetermined"}}));
            helper.process().closeInput();
            // Even at end of input, the program does not answer the open request: no line arrives
            // within half a second.
            EXPECT_FALSE(helper.process().readLine(500ms));
        }
        helper.process().closeInput();
        // Calling closeInput a second time does nothing, because the descriptor is already marked
        // closed. The program must still exit with status 0.
        EXPECT_EQ(helper.process().wait(), 0);
    }
}

// Colours come from the stored red, green and blue: 0.2, 0.4, 0.6 become #336699 and 1, 0, 0
// become #FF0000. The feed calendar stores no colour and gets the grey default. It is also stored
// as not writable and shows as such. Source type 0 reads as local and 2 as caldav.
TEST_F(HelperTest, ListsCalendars) {
    Helper helper(db);
    auto calendars = result(helper.ask({{"id", "c"}, {"op", "calendars"}}))["calendars"];
    ASSERT_EQ(calendars.size(), 4u);
    EXPECT_EQ(calendars[0], (json{{"id", "work"},
                                  {"title", "Work"},
                                  {"sourceId", "local-src"},
                                  {"sourceTitle", "On My Computer"},
                                  {"sourceKind", "local"},
                                  {"color", "#336699"},
                                  {"subscribed", false},
                                  {"writable", true},
                                  {"ownership", "mine"}}));
    EXPECT_EQ(calendars[1]["ownership"], "shared");
    EXPECT_EQ(calendars[1]["color"], "#FF0000");
    EXPECT_EQ(calendars[2]["subscribed"], true);
    EXPECT_EQ(calendars[2]["color"], "#8E8E93");
    EXPECT_EQ(calendars[2]["writable"], false);
    EXPECT_EQ(calendars[3]["sourceKind"], "caldav");
    EXPECT_EQ(calendars[3]["ownership"], "unknown");
}

TEST_F(HelperTest, ListsEventsInRangesWithRecurrences) {
    Helper helper(db);
    // Lists two standup occurrences, lunch, and the all-day holiday, ordered by start and not by
    // calendar. The holiday's whole day lies inside the range.
    auto week = result(helper.ask(eventsRequest("2026-01-06T00:00:00Z", "2026-01-08T00:00:00Z")));
    EXPECT_EQ(week["truncated"], false);
    EXPECT_EQ(summary(week["events"]),
              (std::vector<std::string>{"standup@2026-01-06T09:00:00Z", "lunch@2026-01-06T12:00:00Z",
                                        "holiday@2026-01-07T00:00:00Z", "standup@2026-01-07T09:00:00Z"}));
    auto standup = week["events"][0];
    EXPECT_EQ(standup["recurring"], true);
    EXPECT_EQ(standup["uid"], "uid-standup@example.com");
    // The notes name the same link twice, but it is listed once.
    EXPECT_EQ(standup["noteLinks"], json::array({"https://meet.example.com/standup"}));
    EXPECT_EQ(standup["attendeeCount"], 3);
    EXPECT_EQ(standup["othersInvited"], true);
    EXPECT_EQ(standup["myStatus"], "accepted");
    EXPECT_EQ(week["events"][1]["location"], "Cafe");
    EXPECT_EQ(week["events"][1]["url"], "https://cafe.example.com/menu");
    // Availability 1 reads as free; the holiday's -1 reads as notSupported.
    EXPECT_EQ(week["events"][1]["availability"], "free");
    EXPECT_EQ(week["events"][2]["allDay"], true);
    EXPECT_EQ(week["events"][2]["availability"], "notSupported");

    // The daily standup stops after ten occurrences, so this later range holds only the ninth and
    // tenth.
    auto tail = result(helper.ask(eventsRequest("2026-01-13T00:00:00Z", "2026-02-01T00:00:00Z")));
    EXPECT_EQ(summary(tail["events"]),
              (std::vector<std::string>{"standup@2026-01-13T09:00:00Z", "standup@2026-01-14T09:00:00Z"}));
    // An unknown id in calendarIds is ignored. An empty list selects no calendar rather than all
    // of them.
    auto onlyTeam = result(helper.ask(
        eventsRequest("2026-01-01T00:00:00Z", "2026-02-01T00:00:00Z", {{"calendarIds", {"team", "unknown"}}})));
    EXPECT_EQ(summary(onlyTeam["events"]), std::vector<std::string>{"lunch@2026-01-06T12:00:00Z"});
    EXPECT_EQ(result(helper.ask(
                  eventsRequest("2026-01-01T00:00:00Z", "2026-02-01T00:00:00Z", {{"calendarIds", json::array()}}))),
              (json{{"events", json::array()}, {"truncated", false}}));
}

// The event op matches a start up to a second late, 0.4 s here, and answers with the stored start.
// A start a full second off is not found.
TEST_F(HelperTest, ShowsAndOpensAnOccurrence) {
    db.exec("INSERT INTO applications (bundle_id, url) VALUES ('com.apple.iCal', "
            "'file:///usr/share/applications/calendar.desktop')");
    Helper helper(db);
    auto detail =
        result(helper.ask({{"id", "e"}, {"op", "event"}, {"eventId", "standup"}, {"start", "2026-01-06T09:00:00.4Z"}}));
    EXPECT_EQ(detail["event"]["start"], "2026-01-06T09:00:00Z");
    // Only the relative alarm counts: -600 s gives 10 minutes, and the alarm with an absolute date
    // is left out.
    EXPECT_EQ(detail["alarms"], json::array({10}));
    EXPECT_EQ(detail["organizerIsMe"], true);
    EXPECT_EQ(detail["notes"], "Call: https://meet.example.com/standup and https://meet.example.com/standup again");
    // An attendee without a name takes the mailto address as its name. The room has a web URL, so
    // it has no email field.
    EXPECT_EQ(
        detail["attendees"],
        (json::array(
            {{{"name", "me@example.com"},
              {"email", "me@example.com"},
              {"isMe", true},
              {"status", "accepted"},
              {"room", false}},
             {{"name", "Bob"}, {"email", "bob@example.com"}, {"isMe", false}, {"status", "tentative"}, {"room", false}},
             {{"name", "Room 4"}, {"isMe", false}, {"status", "accepted"}, {"room", true}}})));
    EXPECT_EQ(withoutId(helper.ask(
                  {{"id", "e2"}, {"op", "event"}, {"eventId", "standup"}, {"start", "2026-01-06T09:00:01Z"}})),
              failure("not_found", "no event with that id starts at that time"));

    EXPECT_EQ(
        result(helper.ask({{"id", "o"}, {"op", "open"}, {"eventId", "standup"}, {"start", "2026-01-06T09:00:00Z"}})),
        (json{{"opened", true}}));
    // The opened table, kept in a separate log database, records each URL the program asked to
    // open.
    EXPECT_EQ(db.scalarIn(db.openedLog(), "SELECT group_concat(url, ' ') FROM opened"),
              "ical://ekevent/standup?method=show&options=more");
    // When the event's address cannot be opened, the calendar application is.
    db.execIn(db.openedLog(), "CREATE TRIGGER no_ical BEFORE INSERT ON opened WHEN NEW.url LIKE 'ical:%' BEGIN SELECT RAISE(ABORT, 'no "
            "handler'); END");
    // The trigger above makes every event URL fail to open. Opening therefore falls back to the
    // calendar application's URL from the applications table.
    EXPECT_EQ(
        result(helper.ask({{"id", "o2"}, {"op", "open"}, {"eventId", "lunch"}, {"start", "2026-01-06T12:00:00Z"}})),
        (json{{"opened", true}}));
    EXPECT_EQ(db.scalarIn(db.openedLog(), "SELECT url FROM opened ORDER BY seq DESC LIMIT 1"),
              "file:///usr/share/applications/calendar.desktop");
    // With no application registered, the fallback has nothing to open and the answer is opened
    // false.
    db.exec("DELETE FROM applications");
    EXPECT_EQ(
        result(helper.ask({{"id", "o3"}, {"op", "open"}, {"eventId", "lunch"}, {"start", "2026-01-06T12:00:00Z"}})),
        (json{{"opened", false}}));
}

// Creates an event, edits one occurrence, edits the series from one occurrence on, then removes
// three things, and checks the result by listing the work calendar.
TEST_F(HelperTest, SavesAndRemovesWithSpans) {
    Helper helper(db);
    auto created = result(helper.ask({{"id", "new"},
                                      {"op", "save"},
                                      {"calendarId", "work"},
                                      {"fields",
                                       {{"title", " Review "},
                                        {"start", "2026-01-08T15:00:00+01:00"},
                                        {"end", "2026-01-08T15:30:00+01:00"},
                                        {"notes", "Agenda"},
                                        {"alarmMinutes", 5}}}}));
    // A new event has no before state, only after.
    EXPECT_TRUE(created["before"].is_null());
    // The title is stored as sent; surrounding spaces are not trimmed.
    EXPECT_EQ(created["after"]["event"]["title"], " Review ");
    // Times with an offset are read as instants: 15:00 at +01:00 is 14:00 UTC, written in UTC
    // because TZ is UTC.
    EXPECT_EQ(created["after"]["event"]["start"], "2026-01-08T14:00:00Z");
    EXPECT_EQ(created["after"]["alarms"], json::array({5}));
    std::string newId = created["after"]["event"]["id"];

    // One occurrence of the series changes; the others stay.
    auto one = result(helper.ask({{"id", "one"},
                                  {"op", "save"},
                                  {"calendarId", "work"},
                                  {"eventId", "standup"},
                                  {"occurrence", "2026-01-06T09:00:00Z"},
                                  {"fields", {{"title", "Demo day"}, {"alarmMinutes", nullptr}}}}));
    EXPECT_EQ(one["before"]["event"]["title"], "Standup");
    EXPECT_EQ(one["after"]["event"]["title"], "Demo day");
    // alarmMinutes null removes the occurrence's alarms.
    EXPECT_EQ(one["after"]["alarms"], json::array());
    // From the ninth on, the series moves half an hour later.
    auto future =
        result(helper.ask({{"id", "fut"},
                           {"op", "save"},
                           {"calendarId", "work"},
                           {"eventId", "standup"},
                           {"occurrence", "2026-01-13T09:00:00Z"},
                           {"span", "future"},
                           {"fields", {{"start", "2026-01-13T09:30:00Z"}, {"end", "2026-01-13T09:45:00Z"}}}}));
    // Editing from the ninth occurrence on moves the rest of the series half an hour. The answer
    // describes the moved part, whose id is used by the last removal below.
    EXPECT_EQ(future["after"]["event"]["start"], "2026-01-13T09:30:00Z");
    // Remove one plain event, one occurrence, and the rest of the moved series.
    EXPECT_EQ(result(helper.ask({{"id", "rm1"},
                                 {"op", "remove"},
                                 {"eventId", newId},
                                 {"start", "2026-01-08T14:00:00Z"},
                                 {"span", "future"}})),
              (json{{"removed", true}}));
    EXPECT_EQ(result(helper.ask(
                  {{"id", "rm2"}, {"op", "remove"}, {"eventId", "standup"}, {"start", "2026-01-07T09:00:00Z"}})),
              (json{{"removed", true}}));
    std::string movedId = future["after"]["event"]["id"];
    // Removing with span future from the tenth occurrence ends the moved series, leaving only its
    // first occurrence at 09:30.
    EXPECT_EQ(result(helper.ask({{"id", "rm3"},
                                 {"op", "remove"},
                                 {"eventId", movedId},
                                 {"start", "2026-01-14T09:30:00Z"},
                                 {"span", "future"}})),
              (json{{"removed", true}}));

    auto all =
        result(helper.ask(eventsRequest("2026-01-05T00:00:00Z", "2026-02-01T00:00:00Z", {{"calendarIds", {"work"}}})));
    std::vector<std::string> titles;
    for (const auto& e : all["events"])
        titles.push_back(e["start"].get<std::string>() + " " + e["title"].get<std::string>());
    // The seventh's occurrence was removed alone, the created review is gone, and the moved series
    // keeps only its first occurrence. The untouched occurrences stay at 09:00.
    EXPECT_EQ(titles, (std::vector<std::string>{"2026-01-05T09:00:00Z Standup", "2026-01-06T09:00:00Z Demo day",
                                                "2026-01-08T09:00:00Z Standup", "2026-01-09T09:00:00Z Standup",
                                                "2026-01-10T09:00:00Z Standup", "2026-01-11T09:00:00Z Standup",
                                                "2026-01-12T09:00:00Z Standup", "2026-01-13T09:30:00Z Standup"}));

    // The holiday's calendar is stored as not writable, so removal is refused as invalid.
    EXPECT_EQ(withoutId(helper.ask(
                  {{"id", "ro"}, {"op", "remove"}, {"eventId", "holiday"}, {"start", "2026-01-07T00:00:00Z"}})),
              failure("invalid", "that calendar is read-only"));
    // A save that names a calendar other than the event's is refused instead of moving the event.
    EXPECT_EQ(withoutId(helper.ask({{"id", "mv"},
                                    {"op", "save"},
                                    {"calendarId", "team"},
                                    {"eventId", "standup"},
                                    {"occurrence", "2026-01-05T09:00:00Z"},
                                    {"fields", json::object()}})),
              failure("invalid", "that event is on another calendar"));
}

// The trigger makes the title update fail. The alarm change in the same save must not remain
// either, so the event reads back with its old title and no alarms.
TEST_F(HelperTest, ARefusedSaveShowsNoEdit) {
    db.exec(
        "CREATE TRIGGER locked BEFORE UPDATE OF title ON events BEGIN SELECT RAISE(ABORT, 'the event is locked'); END");
    Helper helper(db);
    EXPECT_EQ(withoutId(helper.ask({{"id", "s"},
                                    {"op", "save"},
                                    {"calendarId", "team"},
                                    {"eventId", "lunch"},
                                    {"occurrence", "2026-01-06T12:00:00Z"},
                                    {"fields", {{"title", "Brunch"}, {"alarmMinutes", 30}}}})),
              failure("failed", "Calendar refused the change: the event is locked"));
    auto detail =
        result(helper.ask({{"id", "e"}, {"op", "event"}, {"eventId", "lunch"}, {"start", "2026-01-06T12:00:00Z"}}));
    EXPECT_EQ(detail["event"]["title"], "Lunch");
    EXPECT_EQ(detail["alarms"], json::array());
}

// Each line is sent raw and each answer is compared as exact text, so key order matters as well as
// content. nlohmann dumps object keys sorted, which fixes the expected order. An empty id is
// answered with id null, a title of only spaces counts as missing, and an alarmMinutes of 40321 is
// refused.
TEST_F(HelperTest, RefusesBadRequestsWithTheirMessages) {
    Helper helper(db);
    struct Case {
        std::string line;
        json expected;
    };
    for (
        const auto& c : std::vector<Case>{
            {"{not json",
             {{"code", "invalid"}, {"id", nullptr}, {"message", "the line is not a JSON object"}, {"ok", false}}},
            {R"({"id":"","op":"status"})",
             {{"code", "invalid"}, {"id", nullptr}, {"message", "the request has no valid id"}, {"ok", false}}},
            {R"({"id":"a","op":"nap"})", {{"code", "invalid"}, {"id", "a"}, {"message", "unknown op"}, {"ok", false}}},
            {R"({"id":"b","op":"events","from":"2026-01-02T00:00:00Z","to":"2026-01-01T00:00:00Z"})",
             {{"code", "invalid"}, {"id", "b"}, {"message", "to must be after from"}, {"ok", false}}},
            {R"({"id":"c","op":"save","calendarId":"work","fields":{"title":"   ","start":"2026-01-01T00:00:00Z","end":"2026-01-01T01:00:00Z"}})",
             {{"code", "invalid"},
              {"id", "c"},
              {"message", "a new event needs a title, start and end"},
              {"ok", false}}},
            {R"({"id":"d","op":"save","calendarId":"work","fields":{"title":"x","start":"2026-01-01T00:00:00Z","end":"2026-01-01T00:00:00Z"}})",
             {{"code", "invalid"}, {"id", "d"}, {"message", "the end must be after the start"}, {"ok", false}}},
            {R"({"id":"e","op":"save","calendarId":"nowhere","fields":{}})",
             {{"code", "not_found"}, {"id", "e"}, {"message", "no calendar with that id"}, {"ok", false}}},
            {R"({"id":"f","op":"remove","eventId":"lunch","start":"2026-01-06T12:00:00Z","span":"all"})",
             {{"code", "invalid"}, {"id", "f"}, {"message", "invalid span"}, {"ok", false}}},
            {R"({"id":"g","op":"save","calendarId":"work","fields":{"alarmMinutes":40321}})",
             {{"code", "invalid"}, {"id", "g"}, {"message", "invalid alarmMinutes"}, {"ok", false}}},
        }) {
        // One line is read per request, so any request that gave no answer or gave two would shift
        // every later comparison.
        helper.process().send(c.line);
        auto line = helper.process().readLine();
        ASSERT_TRUE(line) << c.line;
        EXPECT_EQ(*line, c.expected.dump()) << c.line;
    }
}

// The invalid byte 0xFF in the id comes back as U+FFFD, bytes EF BF BD, and the request still
// succeeds.
TEST_F(HelperTest, ReadsBytesThatAreNotUtf8AsReplacementCharacters) {
    Helper helper(db);
    helper.process().send("{\"id\":\"r\xFF\",\"op\":\"calendars\"}");
    auto line = helper.process().readLine();
    ASSERT_TRUE(line);
    const json answer = json::parse(*line);
    EXPECT_EQ(answer["id"], "r\xEF\xBF\xBD");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["result"]["calendars"].size(), 4u);
}

// Texts are clipped without splitting a character. The title's 999 letters and four-byte emoji are
// too long, and the cut falls before the emoji, not inside it. A location of 2001 letters gives
// 2000, a 301-letter attendee name gives 300, and a 299-letter calendar title loses its trailing
// emoji.
TEST_F(HelperTest, ClipsTextsOnWholeCharacters) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    std::string longTitle(999, 't');
    longTitle += emoji;
    db.exec("UPDATE events SET title = '" + longTitle +
            "', location = printf('%.2001c', 'l') WHERE id = 'lunch';"
            "UPDATE attendees SET name = printf('%.301c', 'n') WHERE name = 'Bob';"
            "UPDATE calendars SET title = printf('%.299c', 'c') || '" +
            emoji + "' WHERE id = 'team';");
    Helper helper(db);
    auto lunch =
        result(helper.ask({{"id", "e"}, {"op", "event"}, {"eventId", "lunch"}, {"start", "2026-01-06T12:00:00Z"}}));
    EXPECT_EQ(lunch["event"]["title"], std::string(999, 't'));
    EXPECT_EQ(lunch["event"]["location"], std::string(2000, 'l'));
    auto standup =
        result(helper.ask({{"id", "s"}, {"op", "event"}, {"eventId", "standup"}, {"start", "2026-01-05T09:00:00Z"}}));
    EXPECT_EQ(standup["attendees"][1]["name"], std::string(300, 'n'));
    auto calendars = result(helper.ask({{"id", "c"}, {"op", "calendars"}}))["calendars"];
    EXPECT_EQ(calendars[3]["title"], std::string(299, 'c'));
}

// A daily event with no end repeats through the six-year range, so the list is cut at 2000 events
// and marked truncated. The answer line is far larger than readLine's 64 KiB read buffer, so it is
// reassembled from many reads.
TEST_F(HelperTest, WritesLongAnswersAsWholeLines) {
    // Another 2100 daily occurrences with long titles: over a megabyte on one line.
    db.exec("INSERT INTO events (id, calendar_id, title, start, end, repeat) VALUES "
            "('daily', 'team', printf('%.900c', 'd'), 1767225600, 1767229200, 'daily')");
    Helper helper(db);
    auto listed = result(helper.ask(eventsRequest("2026-01-01T00:00:00Z", "2032-01-01T00:00:00Z")));
    EXPECT_EQ(listed["events"].size(), 2000u);
    EXPECT_EQ(listed["truncated"], true);
    EXPECT_EQ(listed["events"][0]["start"], "2026-01-01T00:00:00Z");
}

// Three writes 400 ms apart form one burst. The notice comes once, roughly two seconds after the
// last write, and no second notice follows.
TEST_F(HelperTest, AnnouncesOutsideChangesOnceAfterTwoQuietSeconds) {
    Helper helper(db);
    EXPECT_EQ(result(helper.ask({{"id", "s"}, {"op", "status"}})), (json{{"authorization", "fullAccess"}}));
    for (int i = 0; i < 3; ++i) {
        db.exec("UPDATE events SET title = 'Lunch " + std::to_string(i) + "' WHERE id = 'lunch'");
        std::this_thread::sleep_for(400ms);
    }
    // The last write happened before the final 400 ms sleep, so the clock is started that far
    // back.
    auto lastWrite = std::chrono::steady_clock::now() - 400ms;
    auto line = helper.process().readLine(10s);
    auto waited = std::chrono::steady_clock::now() - lastWrite;
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"event":"changed"})");
    // The lower bound is 200 ms under two seconds, leaving room for timing differences between the
    // two processes.
    EXPECT_GE(waited, 1800ms);
    EXPECT_LE(waited, 6s);
    EXPECT_FALSE(helper.process().readLine(2500ms)) << "a burst gives one line";
}

// A blank line gets no answer. All twenty requests sent before end of input are answered, in
// order, before the program exits with 0.
TEST_F(HelperTest, SkipsBlankLinesAndExitsAfterAnsweringAtEndOfInput) {
    Helper helper(db);
    auto& process = helper.process();
    process.send(" \t ");
    for (int i = 0; i < 20; ++i) process.send(json{{"id", std::to_string(i)}, {"op", "status"}}.dump());
    process.closeInput();
    for (int i = 0; i < 20; ++i) {
        auto line = process.readLine();
        ASSERT_TRUE(line);
        EXPECT_EQ(json::parse(*line)["id"], std::to_string(i));
    }
    EXPECT_EQ(process.wait(), 0);
}

// Output follows TZ: lunch at 12:00 UTC prints as 17:30 with +05:30.
TEST_F(HelperTest, WritesTimesInTheLocalZone) {
    Helper india(db, "Asia/Kolkata");
    auto lunch =
        result(india.ask({{"id", "e"}, {"op", "event"}, {"eventId", "lunch"}, {"start", "2026-01-06T12:00:00Z"}}));
    EXPECT_EQ(lunch["event"]["start"], "2026-01-06T17:30:00+05:30");

    // Each instant carries the offset in force at that instant.
    db.exec("INSERT INTO events (id, calendar_id, title, start, end) VALUES ('summer', 'work', 'Picnic', 1783252800, "
            "1783256400)");
    Helper newYork(db, "America/New_York");
    auto listed = result(newYork.ask(
        eventsRequest("2026-01-06T00:00:00-05:00", "2026-12-31T00:00:00Z", {{"calendarIds", {"team", "work"}}})));
    auto events = listed["events"];
    ASSERT_GE(events.size(), 2u);
    // The standup at 09:00 UTC prints as 04:00 at -05:00 in winter, while the summer picnic at
    // 12:00 UTC prints with -04:00.
    EXPECT_EQ(events[0]["start"], "2026-01-06T04:00:00-05:00");
    EXPECT_EQ(events.back()["start"], "2026-07-05T08:00:00-04:00");
}

// The zone's historical offset had seconds, but the written offset is cut to whole minutes and the
// local time adjusted to match. 00:53 at +00:53 still names 00:00 UTC, so sending the text back
// finds the same event.
TEST_F(HelperTest, WritesTimesOfZonesWhoseOffsetHasSecondsSoThatTheyReadBack) {
    // Berlin kept its local mean time, +00:53:28, until 1893; the text's offset has whole minutes.
    db.exec("INSERT INTO events (id, calendar_id, title, start, end) VALUES ('founding', 'work', 'Founding', "
            "-2524521600, -2524518000)"); // 1890-01-01T00:00:00Z
    Helper berlin(db, "Europe/Berlin");
    auto listed = result(berlin.ask(eventsRequest("1889-12-31T00:00:00Z", "1890-01-02T00:00:00Z")));
    ASSERT_EQ(listed["events"].size(), 1u);
    const std::string start = listed["events"][0]["start"];
    EXPECT_EQ(start, "1890-01-01T00:53:00+00:53");
    auto detail = result(berlin.ask({{"id", "e"}, {"op", "event"}, {"eventId", "founding"}, {"start", start}}));
    EXPECT_EQ(detail["event"]["title"], "Founding");
    EXPECT_EQ(detail["event"]["start"], start);
}

// Three paths that cannot serve as the database: a folder, a text file, and a file in a missing
// folder. Each ends with status 1, no output, and a message on standard error naming the path.
TEST(HelperStartUp, EndsWithAMessageNamingTheDatabaseItCannotUse) {
    TestDatabase db;
    auto folder = std::filesystem::path(db.path()).parent_path();
    std::ofstream(folder / "notes.txt") << "not a calendar database, just some text that is long enough\n";
    for (const auto& path : {folder.string(), (folder / "notes.txt").string(), (folder / "gone" / "c.db").string()}) {
        SCOPED_TRACE(path);
        HelperProcess process({{"ORVIK_CALENDAR_DB", path}});
        EXPECT_EQ(process.wait(), 1);
        EXPECT_FALSE(process.readLine(100ms));
        auto message = process.errorOutput();
        EXPECT_NE(message.find("orvik-calendar: cannot use the calendar database " + path + " (set ORVIK_CALENDAR_DB"),
                  std::string::npos)
            << message;
    }
}

// While another connection holds an exclusive lock past the busy timeout, the request fails with a
// general message and the program keeps serving. The cause is written to standard error as one
// line.
TEST_F(HelperTest, KeepsServingWhileAnotherProcessHoldsTheDatabaseAndSaysWhyOnStandardError) {
    Helper helper(db);
    EXPECT_EQ(result(helper.ask({{"id", "s0"}, {"op", "status"}})), (json{{"authorization", "fullAccess"}}));
    {
        // Scoped so the connection closes right after the rollback.
        orvik::calendar::sqlite::Connection other(db.path());
        other.exec("BEGIN EXCLUSIVE");
        EXPECT_EQ(withoutId(helper.ask({{"id", "s"}, {"op", "status"}})),
                  failure("failed", "the calendar request failed"));
        other.exec("ROLLBACK");
    }
    EXPECT_EQ(result(helper.ask({{"id", "s2"}, {"op", "status"}})), (json{{"authorization", "fullAccess"}}));
    helper.process().closeInput();
    EXPECT_EQ(helper.process().wait(), 0);
    EXPECT_EQ(helper.process().errorOutput(), "orvik-calendar: the calendar request failed: database is locked\n");
}

// A database the helper makes itself is usable through the protocol at once: full access and one
// writable default calendar that takes a new event; a second start keeps what the first made.
TEST(HelperNewStore, StartsWithFullAccessAndOneWritableCalendar) {
    // mkdtemp fills in the XXXXXX of a writable buffer. The folder starts empty, so the program
    // must create the database file itself.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvik-calendar-new-XXXXXX").string();
    const std::string folder = ::mkdtemp(pattern.data());
    const std::string path = folder + "/calendar.sqlite3";
    {
        HelperProcess process({{"ORVIK_CALENDAR_DB", path}, {"TZ", "UTC"}});
        auto ask = [&](const json& request) {
            process.send(request.dump());
            auto line = process.readLine(10s);
            return line ? json::parse(*line) : json();
        };
        // A new database starts with full access, so request answers at once with the same status.
        EXPECT_EQ(result(ask({{"id", "s"}, {"op", "status"}})), (json{{"authorization", "fullAccess"}}));
        EXPECT_EQ(result(ask({{"id", "r"}, {"op", "request"}})), (json{{"authorization", "fullAccess"}}));
        auto calendars = result(ask({{"id", "c"}, {"op", "calendars"}}))["calendars"];
        ASSERT_EQ(calendars.size(), 1u);
        EXPECT_EQ(calendars[0]["id"], "local-calendar");
        EXPECT_EQ(calendars[0]["title"], "Calendar");
        EXPECT_EQ(calendars[0]["writable"], true);
        auto saved = result(ask({{"id", "n"},
                                 {"op", "save"},
                                 {"calendarId", "local-calendar"},
                                 {"fields", {{"title", "Lunch"}, {"start", "2026-03-02T12:00:00Z"}, {"end", "2026-03-02T13:00:00Z"}}}}));
        EXPECT_EQ(saved["after"]["event"]["title"], "Lunch");
    }
    // Read after the first process has ended, through the static helper, to check what was written
    // to disk.
    EXPECT_EQ(TestDatabase::scalarIn(path, "SELECT count(*) FROM calendars"), "1");
    EXPECT_EQ(TestDatabase::scalarIn(path, "SELECT count(*) FROM events"), "1");
    {
        HelperProcess again({{"ORVIK_CALENDAR_DB", path}, {"TZ", "UTC"}});
        again.send(json{{"id", "c"}, {"op", "calendars"}}.dump());
        auto line = again.readLine(10s);
        ASSERT_TRUE(line);
        // The second start reuses the existing database and does not add another calendar.
        EXPECT_EQ(json::parse(*line)["result"]["calendars"].size(), 1u);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// A lock held at start-up makes the program wait rather than exit. It is still running after three
// seconds and answers once the lock is gone.
TEST(HelperStartUp, WaitsForAnotherProcessToReleaseTheDatabase) {
    TestDatabase db;
    db.exec("UPDATE access SET status = 3");
    std::optional<orvik::calendar::sqlite::Connection> other(std::in_place, db.path());
    other->exec("BEGIN EXCLUSIVE");
    HelperProcess process({{"ORVIK_CALENDAR_DB", db.path()}});
    // Longer than one busy wait of the helper's connection.
    EXPECT_FALSE(process.wait(3s));
    // Destroying the connection ends its open exclusive transaction and releases the lock.
    other.reset();
    process.send(json{{"id", "s"}, {"op", "status"}}.dump());
    auto line = process.readLine();
    ASSERT_TRUE(line) << process.errorOutput();
    EXPECT_EQ(json::parse(*line), (json{{"id", "s"}, {"ok", true}, {"result", {{"authorization", "fullAccess"}}}}));
    process.closeInput();
    EXPECT_EQ(process.wait(), 0);
}
