/*
 * Checks parseRequestLine, which turns one line of text into either a valid id with its Request or
 * a refusal carrying a message and, when one could be read, the id. The refusal table fixes both
 * the wording and the order of checks. The other tests cover each op, the calendarIds cases, save
 * fields and alarm cases, and deeply nested input.
 */
#include "CalendarCore/Requests.hpp"

#include "ScriptedStore.hpp"

#include <gtest/gtest.h>

using namespace orvik::calendar;
using orvik::calendar::testing::at;

namespace {

ParsedLine invalid(std::optional<std::string> id, std::string message) {
    return {ParsedLine::Invalid{std::move(id), std::move(message)}};
}

// On a refusal this records the message and returns a default Request, so a failing case shows why
// it was refused.
Request requestOf(const std::string& line) {
    auto parsed = parseRequestLine(line);
    auto* valid = std::get_if<ParsedLine::Valid>(&parsed.value);
    if (!valid) {
        ADD_FAILURE() << line << " -> " << std::get<ParsedLine::Invalid>(parsed.value).message;
        return {};
    }
    return valid->request;
}

// If the line is refused or is another op, std::get throws and gtest reports the test as failed.
SaveRequest saveOf(const std::string& line) { return std::get<Request::Save>(requestOf(line).value).request; }

std::string repeat(const std::string& unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
}

} // namespace

// Until a usable id is read, refusals carry none. The id must be a non-empty string of at most 100
// UTF-16 units, so 99 x's plus a 2-unit emoji is refused, while 98 plus the emoji is accepted in
// ReadsEveryOp.
TEST(Requests, RefusalsCarryTheirMessageAndTheIdOnceItIsUsable) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    // ev and save prefix events and save requests, so each case adds only the fields under test.
    const std::string ev = R"("id":"r","op":"events",)";
    const std::string save = R"("id":"r","op":"save","calendarId":"c",)";
    struct Case {
        std::string line;
        ParsedLine expected;
    };
    // Anything that is not a JSON object, including text with a 0xFF byte, is refused with no id.
    // Refusals follow the order of checks: from before the bad to, calendarId before fields,
    // eventId before occurrence. A to equal to from, here 01:00+01:00 against 00:00Z, is refused.
    // Null counts as missing for eventId and the start field but as invalid for span and notes. op
    // names are case-sensitive, alarmMinutes must be a whole number from 0 to 40320, and eventId
    // over 500 characters, title over 1000 and calendar ids over 300 are refused.
    for (const auto& c : std::vector<Case>{
             {"not json", invalid(std::nullopt, "the line is not a JSON object")},
             {"[1,2]", invalid(std::nullopt, "the line is not a JSON object")},
             {R"("status")", invalid(std::nullopt, "the line is not a JSON object")},
             {"42", invalid(std::nullopt, "the line is not a JSON object")},
             {"{\"id\":\"a\xFF\",\"op\":\"status\"}", invalid(std::nullopt, "the line is not a JSON object")},
             {R"({"id":7,"op":"status"})", invalid(std::nullopt, "the request has no valid id")},
             {R"({"op":"status"})", invalid(std::nullopt, "the request has no valid id")},
             {R"({"id":"","op":"status"})", invalid(std::nullopt, "the request has no valid id")},
             {R"({"id":")" + repeat("x", 101) + R"(","op":"status"})",
              invalid(std::nullopt, "the request has no valid id")},
             {R"({"id":")" + repeat("x", 99) + emoji + R"(","op":"status"})",
              invalid(std::nullopt, "the request has no valid id")},
             {R"({"id":"r"})", invalid("r", "missing op")},
             {R"({"id":"r","op":1})", invalid("r", "missing op")},
             {R"({"id":"r","op":"Status"})", invalid("r", "unknown op")},
             {R"({"id":"r","op":"event","start":"2026-01-01T00:00:00Z"})", invalid("r", "missing eventId")},
             {R"({"id":"r","op":"event","eventId":null})", invalid("r", "missing eventId")},
             {R"({"id":"r","op":"event","eventId":""})", invalid("r", "invalid eventId")},
             {R"({"id":"r","op":"open","eventId":")" + repeat("e", 501) + R"("})", invalid("r", "invalid eventId")},
             {R"({"id":"r","op":"event","eventId":"e"})", invalid("r", "missing start")},
             {R"({"id":"r","op":"event","eventId":"e","start":"soon"})", invalid("r", "invalid start")},
             {"{" + ev + R"("from":"bad","to":7})", invalid("r", "invalid from")},
             {"{" + ev + R"("from":"2026-01-01T00:00:00Z"})", invalid("r", "missing to")},
             {"{" + ev + R"("from":"2026-01-01T00:00:00Z","to":"2026-01-01T01:00:00+01:00"})",
              invalid("r", "to must be after from")},
             {"{" + ev + R"("from":"2026-01-01T00:00:00Z","to":"2026-01-02T00:00:00Z","calendarIds":["a",1]})",
              invalid("r", "invalid calendarIds")},
             {"{" + ev + R"("from":"2026-01-01T00:00:00Z","to":"2026-01-02T00:00:00Z","calendarIds":"a"})",
              invalid("r", "invalid calendarIds")},
             {"{" + ev + R"("from":"2026-01-01T00:00:00Z","to":"2026-01-02T00:00:00Z","calendarIds":[")" +
                  repeat("c", 301) + R"("]})",
              invalid("r", "invalid calendarIds")},
             {R"({"id":"r","op":"remove","eventId":"e","start":"2026-01-01T00:00:00Z","span":"FUTURE"})",
              invalid("r", "invalid span")},
             {R"({"id":"r","op":"remove","eventId":"e","start":"2026-01-01T00:00:00Z","span":null})",
              invalid("r", "invalid span")},
             {R"({"id":"r","op":"save"})", invalid("r", "invalid calendarId")},
             {R"({"id":"r","op":"save","calendarId":"","fields":{}})", invalid("r", "invalid calendarId")},
             {R"({"id":"r","op":"save","calendarId":")" + repeat("c", 301) + R"(","fields":{}})",
              invalid("r", "invalid calendarId")},
             {"{" + save + R"("fields":[]})", invalid("r", "missing fields")},
             {"{" + save + R"("fields":{},"eventId":null})", invalid("r", "missing eventId")},
             {"{" + save + R"("fields":{},"eventId":"e"})", invalid("r", "missing occurrence")},
             {"{" + save + R"("fields":{"title":")" + repeat("t", 1001) + R"("}})", invalid("r", "invalid title")},
             {"{" + save + R"("fields":{"notes":null}})", invalid("r", "invalid notes")},
             {"{" + save + R"("fields":{"location":5}})", invalid("r", "invalid location")},
             {"{" + save + R"("fields":{"allDay":"yes"}})", invalid("r", "invalid allDay")},
             {"{" + save + R"("fields":{"start":null}})", invalid("r", "missing start")},
             {"{" + save + R"("fields":{"end":"later"}})", invalid("r", "invalid end")},
             {"{" + save + R"("fields":{"alarmMinutes":40321}})", invalid("r", "invalid alarmMinutes")},
             {"{" + save + R"("fields":{"alarmMinutes":-1}})", invalid("r", "invalid alarmMinutes")},
             {"{" + save + R"("fields":{"alarmMinutes":1.5}})", invalid("r", "invalid alarmMinutes")},
             {"{" + save + R"("fields":{"alarmMinutes":"5"}})", invalid("r", "invalid alarmMinutes")},
             {"{" + save + R"("fields":{},"span":"sometimes"})", invalid("r", "invalid span")},
         }) {
        EXPECT_EQ(parseRequestLine(c.line), c.expected) << c.line;
    }
}

TEST(Requests, ReadsEveryOp) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    // Unknown keys such as extra are ignored, and an id of exactly 100 UTF-16 units is accepted.
    EXPECT_EQ(parseRequestLine(R"({"id":")" + repeat("x", 98) + emoji + R"(","op":"status","extra":1})"),
              (ParsedLine{ParsedLine::Valid{repeat("x", 98) + emoji, {Request::Status{}}}}));
    // The op text request maps to RequestAccess.
    EXPECT_EQ(requestOf(R"({"id":"r","op":"request"})"), Request{Request::RequestAccess{}});
    EXPECT_EQ(requestOf(R"({"id":"r","op":"calendars"})"), Request{Request::Calendars{}});
    EXPECT_EQ(requestOf(R"({"id":"r","op":"open","eventId":"e","start":"2026-01-01T00:00:00.5Z"})"),
              (Request{Request::Open{"e", at("2026-01-01T00:00:00.5Z")}}));
    // Without span, remove uses thisEvent.
    EXPECT_EQ(requestOf(R"({"id":"r","op":"remove","eventId":"e","start":"2026-01-01T00:00:00Z"})"),
              (Request{Request::Remove{"e", at("2026-01-01T00:00:00Z"), EditSpan::thisEvent}}));
    EXPECT_EQ(requestOf(R"({"id":"r","op":"remove","eventId":"e","start":"2026-01-01T00:00:00Z","span":"future"})"),
              (Request{Request::Remove{"e", at("2026-01-01T00:00:00Z"), EditSpan::future}}));
}

TEST(Requests, CalendarIdsMayBeAbsentNullOrEmpty) {
    const std::string head = R"({"id":"r","op":"events","from":"2026-01-01T00:00:00Z","to":"2026-01-02T00:00:00Z")";
    auto ids = [&](const std::string& tail) {
        return std::get<Request::Events>(requestOf(head + tail).value).calendarIds;
    };
    // Absent and null both give nullopt, while [] stays an empty list, which Engine answers with
    // no events; empty strings inside the list are kept, unlike an empty calendarId on save.
    EXPECT_EQ(ids("}"), std::nullopt);
    EXPECT_EQ(ids(R"(,"calendarIds":null})"), std::nullopt);
    EXPECT_EQ(ids(R"(,"calendarIds":[]})"), std::vector<std::string>{});
    EXPECT_EQ(ids(R"(,"calendarIds":["b","","a"]})"), (std::vector<std::string>{"b", "", "a"}));
}

TEST(Requests, SaveReadsFieldsAndAlarmCases) {
    // A create has no eventId or occurrence; the title keeps its spaces, the span defaults to
    // thisEvent and alarmMinutes 0 becomes minutesBefore(0).
    auto create = saveOf(
        R"({"id":"r","op":"save","calendarId":"c","fields":{"title":" T ","start":"2026-01-01T10:00:00Z","end":"2026-01-01T11:00:00Z","allDay":false,"notes":"","location":"Room","alarmMinutes":0}})");
    EXPECT_EQ(create.calendarId, "c");
    EXPECT_FALSE(create.eventId);
    EXPECT_FALSE(create.occurrence);
    EXPECT_EQ(create.change, (EventChange{" T ", at("2026-01-01T10:00:00Z"), at("2026-01-01T11:00:00Z"), false, "",
                                          "Room", AlarmChange::minutesBefore(0)}));
    EXPECT_EQ(create.span, EditSpan::thisEvent);

    // alarmMinutes null gives AlarmChange::none and an absent key gives keep; 40320 is the largest
    // value accepted.
    auto change = saveOf(
        R"({"id":"r","op":"save","calendarId":"c","eventId":"e","occurrence":"2026-01-01T10:00:00Z","span":"future","fields":{"alarmMinutes":null}})");
    EXPECT_EQ(change.eventId, "e");
    EXPECT_EQ(change.occurrence, at("2026-01-01T10:00:00Z"));
    EXPECT_EQ(change.change, EventChange{.alarm = AlarmChange::none()});
    EXPECT_EQ(change.span, EditSpan::future);

    const std::string head = R"({"id":"r","op":"save","calendarId":"c","fields":)";
    EXPECT_EQ(saveOf(head + "{}}").change.alarm, AlarmChange::keep());
    EXPECT_EQ(saveOf(head + R"({"alarmMinutes":40320}})").change.alarm, AlarmChange::minutesBefore(40320));
}

TEST(Requests, SurvivesHostileNesting) {
    // 100000 nested arrays under an ignored key still leave a valid status request, and 100000
    // unclosed objects give the ordinary not-an-object refusal.
    const std::string deep = repeat("[", 100000) + repeat("]", 100000);
    EXPECT_EQ(parseRequestLine(R"({"id":"r","op":"status","x":)" + deep + "}"),
              (ParsedLine{ParsedLine::Valid{"r", {Request::Status{}}}}));
    EXPECT_EQ(parseRequestLine(repeat("{\"a\":", 100000)), invalid(std::nullopt, "the line is not a JSON object"));
}
