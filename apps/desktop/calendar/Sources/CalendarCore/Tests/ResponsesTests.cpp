/*
 * Tests how request lines become JSON response lines. The helper pushes one line through `respond`
 * with an Engine over a ScriptedStore and collects what comes out, while the other tests call
 * `successLine`, `failureLine` and `encode` directly. The expected strings pin the exact output:
 * keys sorted inside the result, failures with code, id and message, long messages clipped without
 * splitting a character, and results or errors that cannot be encoded swapped for fixed failure
 * lines.
 */
#include "CalendarCore/Responses.hpp"

#include "ScriptedStore.hpp"

#include <gtest/gtest.h>

using namespace orvik::calendar;
using namespace orvik::calendar::testing;

namespace {

// Builds a new Engine over the store for each request line and returns every line `respond` emits,
// in order, so a test can check both the content and the number of lines.
std::vector<std::string> answers(ScriptedStore& store, const std::string& line) {
    Engine engine(store);
    std::vector<std::string> lines;
    respond(line, engine, [&](const std::string& l) { lines.push_back(l); });
    return lines;
}

} // namespace

TEST(Responses, RefusedLinesStartWithCodeAndKeepTheIdWhenUsable) {
    ScriptedStore store;
    // A line that is not JSON has no usable id, so the failure carries null; the second case
    // parses, so its id "a/b" is echoed back even though the op is refused.
    EXPECT_EQ(answers(store, "hello"),
              std::vector<std::string>{
                  R"({"code":"invalid","id":null,"message":"the line is not a JSON object","ok":false})"});
    EXPECT_EQ(answers(store, R"({"id":"a/b","op":"dance"})"),
              std::vector<std::string>{R"({"code":"invalid","id":"a/b","message":"unknown op","ok":false})"});
}

TEST(Responses, SuccessLinesSortKeysInsideTheResultToo) {
    ScriptedStore store;
    EXPECT_EQ(answers(store, R"({"id":"1","op":"status"})"),
              std::vector<std::string>{R"({"id":"1","ok":true,"result":{"authorization":"fullAccess"}})"});
    // The event helper defaults to a one hour "Meeting" in "cal", which is where the expected end
    // 11:00 and the title come from.
    store.eventList = {event("e", "2026-01-01T10:00:00Z")};
    store.eventList[0].url = "https://example.com/a/b";
    auto lines = answers(store, R"({"id":"2","op":"event","eventId":"e","start":"2026-01-01T10:00:00Z"})");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              R"({"id":"2","ok":true,"result":{"alarms":[],"attendees":[],"event":{"allDay":false,"attendeeCount":0,)"
              R"("availability":"busy","calendarId":"cal","end":"2026-01-01T11:00:00Z","hasNotes":false,"id":"e",)"
              R"("location":null,"myStatus":"none","noteLinks":[],"othersInvited":false,"recurring":false,)"
              R"("start":"2026-01-01T10:00:00Z","title":"Meeting","uid":null,"url":"https://example.com/a/b"},)"
              R"("notes":"","organizerIsMe":false}})");
}

// The emoji takes two UTF-16 units, 500 and 501, and the expected message keeps only the 499 m's,
// so clipping drops the whole character and everything after it.
TEST(Responses, LongMessagesAreClippedOnACharacterBoundary) {
    std::string message(499, 'm');
    message += "\xF0\x9F\x98\x80"; // would end at unit 501
    message += std::string(100, 'n');
    auto line = failureLine(std::string("x"), OpError(ErrorCode::failed, message));
    EXPECT_EQ(line, R"({"code":"failed","id":"x","message":")" + std::string(499, 'm') + R"(","ok":false})");
}

TEST(Responses, ResultsThatCannotBeEncodedBecomeFailures) {
    // The title carries a byte that is not valid UTF-8, so encoding the result fails and a failure
    // line with the same id replaces it.
    OpResult bad{OpResult::Calendars{{HelperCalendar{.id = "c", .title = "bad \xFF byte"}}}};
    EXPECT_EQ(successLine("i", bad),
              R"({"code":"failed","id":"i","message":"could not encode the result","ok":false})");
    // When even the error cannot be encoded, the fallback line drops the id to null and its keys
    // are not sorted, so it depends on nothing from the request.
    EXPECT_EQ(failureLine(std::string("i"), OpError(ErrorCode::failed, "\xC3")),
              R"({"id":null,"ok":false,"code":"failed","message":"could not encode the error"})");
}

// An attendee without an email loses the "email" key instead of getting null, while a missing
// "before" in Saved encodes as null.
TEST(Responses, ResultShapes) {
    HelperEventDetail detail;
    detail.event.id = "e";
    detail.attendees = {HelperAttendee{.name = "A"}, HelperAttendee{.name = "B", .email = "b@x"}};
    auto encoded = encode(OpResult{OpResult::Saved{std::nullopt, detail}});
    EXPECT_TRUE(encoded["before"].is_null());
    EXPECT_EQ(encoded["after"]["event"]["id"], "e");
    EXPECT_FALSE(encoded["after"]["attendees"][0].contains("email"));
    EXPECT_EQ(encoded["after"]["attendees"][1]["email"], "b@x");
    EXPECT_EQ(encode(OpResult{OpResult::Removed{}}).dump(), R"({"removed":true})");
    EXPECT_EQ(encode(OpResult{OpResult::Events{{}, false}}).dump(), R"({"events":[],"truncated":false})");
    EXPECT_EQ(encode(OpResult{OpResult::Opened{true}}).dump(), R"({"opened":true})");
}
