/*
 * Checks the line-protocol codec in both directions. parseRequest turns one JSON text line into an
 * Envelope of id and operation, or into a ParseFailure that keeps the id when one could be read.
 * encode writes a message as compact JSON with sorted keys. Parameterised tables hold one case per
 * behaviour, each named after the rule it checks. A last test checks that enum string names
 * round-trip and that near-misses are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "VoiceCore/protocol/Codec.h"

namespace voicecore {
namespace {

// Builds long ids, hints and texts by repeating a unit, which may be several bytes long.
std::string repeat(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// "e" + combining acute: one character, three bytes.
const std::string kAccented = "e\xCC\x81";

// One parse case: a readable test name, the raw line, and the Envelope or ParseFailure expected
// back.
struct ParseCase {
  std::string name;
  std::string line;
  ParseResult expected;
};
// Test names show the case, not its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Mirrors the defaults a listen request gets when fields are absent: language en, an empty hint
// and no file.
ListenRequest listenOf(Purpose purpose, std::string language = "en", std::string hint = "",
                       std::optional<std::string> file = std::nullopt) {
  return ListenRequest{purpose, std::move(language), std::move(hint), std::move(file)};
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesTheExpectedEnvelopeOrFailure) {
  // Streams the raw line on failure so its bytes can be seen next to the mismatch.
  EXPECT_EQ(parseRequest(GetParam().line), GetParam().expected) << GetParam().line;
}

// A failure with no id: the line is not an object with a usable string id, so a reply cannot name
// the request.
const ParseFailure kNoId{};
// A failure that keeps the id: the id was read but the rest of the request was wrong, so the error
// can still be addressed to it.
ParseFailure failWith(std::string id) { return ParseFailure{std::move(id)}; }

// Ids may hold up to 100 user-perceived characters, not 100 bytes: 100 accented letters (300
// bytes) pass and 101 fail. Op names must match exactly in case and spacing. Unknown keys such as
// extra are ignored, and a null language falls back to en. The digest is lower-cased beyond ASCII
// too. A hint that is not a string is dropped, hints are cut to 600 characters and speak text to
// 4000. Empty text fails, but a single space is kept. The string true does not set a boolean key.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseTable,
    ::testing::Values(
        ParseCase{"EmptyObject", "{}", kNoId}, ParseCase{"EmptyArray", "[]", kNoId},
        ParseCase{"ArrayOfNumber", "[1]", kNoId}, ParseCase{"BareString", R"("status")", kNoId},
        ParseCase{"NotJson", "hello", kNoId}, ParseCase{"TrailingGarbage", R"({"id":"a","op":"status"} x)", kNoId},
        ParseCase{"NotUtf8", "{\"id\":\"a\xff\",\"op\":\"status\"}", kNoId},
        ParseCase{"IdMissing", R"({"op":"status"})", kNoId}, ParseCase{"IdNumber", R"({"id":7,"op":"status"})", kNoId},
        ParseCase{"IdEmpty", R"({"id":"","op":"status"})", kNoId},
        ParseCase{"Id100", R"({"id":")" + repeat("a", 100) + R"(","op":"status"})",
                  Envelope{repeat("a", 100), op::Status{}}},
        ParseCase{"Id101", R"({"id":")" + repeat("a", 101) + R"(","op":"status"})", kNoId},
        ParseCase{"Id100Combining", R"({"id":")" + repeat(kAccented, 100) + R"(","op":"status"})",
                  Envelope{repeat(kAccented, 100), op::Status{}}},
        ParseCase{"Id101Combining", R"({"id":")" + repeat(kAccented, 101) + R"(","op":"status"})", kNoId},
        ParseCase{"OpMissing", R"({"id":"a"})", kNoId}, ParseCase{"OpNumber", R"({"id":"a","op":3})", kNoId},
        ParseCase{"OpCase", R"({"id":"a","op":"Status"})", failWith("a")},
        ParseCase{"OpSpaced", R"({"id":"a","op":" status"})", failWith("a")},
        ParseCase{"OpUnknown", R"({"id":"a","op":"dance"})", failWith("a")},
        ParseCase{"Status", R"({"id":"a","op":"status","extra":[1,2]})", Envelope{"a", op::Status{}}},
        ParseCase{"Stop", R"({"id":"a","op":"stop"})", Envelope{"a", op::Stop{}}},
        ParseCase{"Cancel", R"({"id":"a","op":"cancel"})", Envelope{"a", op::Cancel{}}},
        ParseCase{"Hush", R"({"id":"a","op":"hush"})", Envelope{"a", op::Hush{}}},
        ParseCase{"MeetingStop", R"({"id":"a","op":"meeting.stop"})", Envelope{"a", op::MeetingStop{}}},
        ParseCase{"MeetingStartNullLanguage", R"({"id":"a","op":"meeting.start","language":null})",
                  Envelope{"a", op::MeetingStart{MeetingRequest{"en", std::nullopt, std::nullopt}}}},
        ParseCase{"MeetingStartFiles",
                  R"({"id":"a","op":"meeting.start","language":"de","file":"m.wav","systemFile":"s.wav"})",
                  Envelope{"a", op::MeetingStart{MeetingRequest{"de", "m.wav", "s.wav"}}}},
        ParseCase{"LoadUpperDigest", R"({"id":"a","op":"load","path":"","sha256":"ABCdef","vad":"v"})",
                  Envelope{"a", op::Load{"", "abcdef", "v"}}},
        ParseCase{"LoadDigestLowerCasedBeyondAscii",
                  "{\"id\":\"a\",\"op\":\"load\",\"path\":\"p\",\"sha256\":\"\xC3\x80\xCE\xA3" "F\",\"vad\":\"v\"}",
                  Envelope{"a", op::Load{"p", "\xC3\xA0\xCF\x83" "f", "v"}}},
        ParseCase{"LoadVadMissing", R"({"id":"a","op":"load","path":"p","sha256":"x"})", failWith("a")},
        ParseCase{"LoadPathNumber", R"({"id":"a","op":"load","path":1,"sha256":"x","vad":"v"})", failWith("a")},
        ParseCase{"ListenConfirmDefaults", R"({"id":"a","op":"listen","purpose":"confirm"})",
                  Envelope{"a", op::Listen{listenOf(Purpose::confirm)}}},
        ParseCase{"ListenAllFields",
                  R"({"id":"a","op":"listen","purpose":"dictation","language":"fr","hint":"Orvik","file":"x.wav"})",
                  Envelope{"a", op::Listen{listenOf(Purpose::dictation, "fr", "Orvik", "x.wav")}}},
        ParseCase{"ListenPurposeCapitals", R"({"id":"a","op":"listen","purpose":"COMMAND"})", failWith("a")},
        ParseCase{"ListenNoPurpose", R"({"id":"a","op":"listen"})", failWith("a")},
        ParseCase{"ListenHintNumber", R"({"id":"a","op":"listen","purpose":"command","hint":5})",
                  Envelope{"a", op::Listen{listenOf(Purpose::command)}}},
        ParseCase{"ListenHint700",
                  R"({"id":"a","op":"listen","purpose":"command","hint":")" + repeat(kAccented, 700) + R"("})",
                  Envelope{"a", op::Listen{listenOf(Purpose::command, "en", repeat(kAccented, 600))}}},
        ParseCase{"SpeakEmpty", R"({"id":"a","op":"speak","text":""})", failWith("a")},
        ParseCase{"SpeakMissing", R"({"id":"a","op":"speak"})", failWith("a")},
        ParseCase{"SpeakSpace", R"({"id":"a","op":"speak","text":" ","voice":"v1"})",
                  Envelope{"a", op::Speak{" ", "v1"}}},
        ParseCase{"Speak5000", R"({"id":"a","op":"speak","text":")" + repeat("\xF0\x9F\x91\x8D", 5000) + R"("})",
                  Envelope{"a", op::Speak{repeat("\xF0\x9F\x91\x8D", 4000), std::nullopt}}},
        ParseCase{"KeysDefaults", R"({"id":"a","op":"keys"})", Envelope{"a", op::Keys{false, false}}},
        ParseCase{"KeysFnString", R"({"id":"a","op":"keys","fn":"true","hold":true})",
                  Envelope{"a", op::Keys{false, true}}}),
    [](const auto& info) { return info.param.name; });

// 100000 levels of nesting under an ignored key still leave a valid status request. Unclosed
// nesting on its own gives a failure with no id.
TEST(ParseRequest, DeeplyNestedLineFailsWithoutCrashing) {
  const std::string line = R"({"id":"a","op":"status","x":)" + repeat("[", 100000) + repeat("]", 100000) + "}";
  EXPECT_EQ(parseRequest(line), (ParseResult{Envelope{"a", op::Status{}}}));
  EXPECT_EQ(parseRequest(repeat("[", 100000)), ParseResult{ParseFailure{}});
}

// One encode case. The id is optional and is written as null when absent.
struct EncodeCase {
  std::string name;
  std::optional<std::string> id;
  Message message;
  std::string expected;
};
// Test names show the case, not its bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTable, WritesSortedCompactJson) {
  EXPECT_EQ(encode(GetParam().id, GetParam().message), GetParam().expected);
}

// Levels are rounded to two decimals, half up, then written as the float's full double expansion.
// So 0.123 becomes 0.12, printed as 0.11999999731779099; 0.125 becomes 0.13; and 1.0 keeps its
// decimal point. Text keeps non-ASCII bytes and escapes quotes, and invalid UTF-8 is replaced with
// a three-byte substitute. Key events use the key's name as the event name. Meeting times are
// written as given, even when negative.
INSTANTIATE_TEST_SUITE_P(
    Messages, EncodeTable,
    ::testing::Values(
        EncodeCase{"Status", "s", msg::Status{HelperStatus{"granted", true, false, "do_nothing", "arm64", true}},
                   R"({"arch":"arm64","event":"status","fnSetting":"do_nothing","id":"s","inputMonitoring":true,)"
                   R"("mic":"granted","model":false,"systemAudio":true})"},
        EncodeCase{"LevelRoundsDown", "l", msg::Level{0.123f},
                   R"({"event":"level","id":"l","level":0.11999999731779099})"},
        EncodeCase{"LevelHalfRoundsUp", "l", msg::Level{0.125f},
                   R"({"event":"level","id":"l","level":0.12999999523162842})"},
        EncodeCase{"LevelOne", "l", msg::Level{1.0f}, R"({"event":"level","id":"l","level":1.0})"},
        EncodeCase{"Partial", "p", msg::Partial{"h\xC3\xA9llo \"you\""},
                   "{\"event\":\"partial\",\"id\":\"p\",\"text\":\"h\xC3\xA9llo \\\"you\\\"\"}"},
        EncodeCase{"Final", "f", msg::Final{"done", EndReason::paused},
                   R"({"event":"final","id":"f","reason":"paused","text":"done"})"},
        EncodeCase{"FinalBadUtf8Repaired", "f", msg::Final{"a\xff", EndReason::silence},
                   "{\"event\":\"final\",\"id\":\"f\",\"reason\":\"silence\",\"text\":\"a\xEF\xBF\xBD\"}"},
        EncodeCase{"KeyFnTwice", "k", msg::Key{KeyEvent::fnTwice}, R"({"event":"fn_twice","id":"k"})"},
        EncodeCase{"KeyDown", "k", msg::Key{KeyEvent::keyDown}, R"({"event":"key_down","id":"k"})"},
        EncodeCase{"KeyUp", "k", msg::Key{KeyEvent::keyUp}, R"({"event":"key_up","id":"k"})"},
        EncodeCase{"MeetingSystem", "m", msg::MeetingSystem{false},
                   R"({"event":"meeting_system","id":"m","on":false})"},
        EncodeCase{"MeetingLine", "m", msg::MeetingLine{MeetingSource::others, "hi", 120, -5},
                   R"({"endMs":-5,"event":"meeting_line","id":"m","source":"others","startMs":120,"text":"hi"})"},
        EncodeCase{"MeetingPartial", "m", msg::MeetingPartial{MeetingSource::you, "hi", 7},
                   R"({"event":"meeting_partial","id":"m","source":"you","startMs":7,"text":"hi"})"},
        EncodeCase{"ErrorWithoutId", std::nullopt, msg::Error{ErrorCode::invalid, "not a request this helper knows"},
                   R"({"detail":"not a request this helper knows","error":"invalid","event":"error","id":null})"},
        EncodeCase{"ErrorNoInputDevice", "e", msg::Error{ErrorCode::noInputDevice, "x"},
                   R"({"detail":"x","error":"no_input_device","event":"error","id":"e"})"},
        EncodeCase{"Loaded", "a", msg::Loaded{}, R"({"event":"loaded","id":"a"})"},
        EncodeCase{"Speech", "a", msg::Speech{}, R"({"event":"speech","id":"a"})"},
        EncodeCase{"Cancelled", "a", msg::Cancelled{}, R"({"event":"cancelled","id":"a"})"},
        EncodeCase{"Spoken", "a", msg::Spoken{}, R"({"event":"spoken","id":"a"})"},
        EncodeCase{"Interrupted", "a", msg::Interrupted{}, R"({"event":"interrupted","id":"a"})"},
        EncodeCase{"Hushed", "a", msg::Hushed{}, R"({"event":"hushed","id":"a"})"},
        EncodeCase{"Keys", "a", msg::Keys{}, R"({"event":"keys","id":"a"})"},
        EncodeCase{"MeetingStarted", "a", msg::MeetingStarted{}, R"({"event":"meeting_started","id":"a"})"},
        EncodeCase{"MeetingEnded", "a", msg::MeetingEnded{}, R"({"event":"meeting_ended","id":"a"})"}),
    [](const auto& info) { return info.param.name; });

// Every error code maps to its raw string and back. Lookups are exact, so a capital letter or a
// trailing space finds nothing.
TEST(Vocabulary, RawValuesRoundTripAndUnknownsYieldNothing) {
  for (auto code : {ErrorCode::invalid, ErrorCode::micDenied, ErrorCode::noInputDevice, ErrorCode::modelMissing,
                    ErrorCode::badModel, ErrorCode::busy, ErrorCode::fileInputOff, ErrorCode::failed})
    EXPECT_EQ(errorCodeFrom(rawValue(code)), code);
  EXPECT_EQ(rawValue(ErrorCode::fileInputOff), "file_input_off");
  EXPECT_EQ(endReasonFrom("silence"), EndReason::silence);
  EXPECT_EQ(keyEventFrom("fn_twice"), KeyEvent::fnTwice);
  EXPECT_EQ(meetingSourceFrom("others"), MeetingSource::others);
  EXPECT_FALSE(purposeFrom("Dictation"));
  EXPECT_FALSE(errorCodeFrom("busy "));
}

}  // namespace
}  // namespace voicecore
