/*
 * Tests how one request line becomes one response line through responseLine, and checks
 * successLine and failureLine directly along with the wire text of the enumerations. The fixture
 * owns a ScriptedAX and a ScriptedSystem and builds an Engine over them. Each test scripts those
 * sources and then compares the exact JSON string that comes back, so key order, message clipping
 * and the fallback lines for output that cannot be encoded are all fixed character for character.
 */
#include "MacControlCore/Responses.hpp"

#include "ScriptedSources.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace orvik::mac {
namespace {

using testing::ScriptedAX;
using testing::ScriptedSystem;

struct ResponsesTest : ::testing::Test {
    ScriptedAX ax;
    ScriptedSystem sys;
    // Members are initialised in declaration order, so sys and ax already exist when the Engine
    // constructor receives them.
    Engine engine{sys, ax};

    // nullopt means no response line is written at all.
    std::optional<std::string> answer(const std::string& line) { return responseLine(line, engine); }
};

// Without a readable "id" there is nothing to address an answer to, so both a request with no id
// and non-JSON input produce no line.
TEST_F(ResponsesTest, UnreadableIdGetsNoAnswerAtAll) {
    EXPECT_EQ(answer(R"({"op":"status"})"), std::nullopt);
    EXPECT_EQ(answer("garbage"), std::nullopt);
}

TEST_F(ResponsesTest, ParseFailureIsAnInvalidLineWithTheId) {
    // An empty id is still readable, so the unknown op is reported as invalid and the empty id is
    // echoed back.
    EXPECT_EQ(answer(R"({"id":"","op":"nope"})"), R"({"id":"","ok":false,"code":"invalid","message":"unknown op"})");
}

TEST_F(ResponsesTest, SuccessLinesCarryTheResult) {
    // launches maps a bundle id to the pid that open returns, so 42 comes back as result.pid.
    sys.launches["com.example.a"] = 42;
    EXPECT_EQ(answer(R"({"id":"1","op":"open","bundleId":"com.example.a"})"), R"({"id":"1","ok":true,"result":{"pid":42}})");
    // promptAnswer is what promptForTrust returns, and it is reported as result.trusted.
    sys.promptAnswer = true;
    EXPECT_EQ(answer(R"({"id":"2","op":"prompt"})"), R"({"id":"2","ok":true,"result":{"trusted":true}})");
}

TEST_F(ResponsesTest, ErrorKindsBecomeCodesAndMessages) {
    // An AXFailure keeps its own message; any other exception gets the generic one.
    sys.running.insert(7);
    const int button = ax.add("AXButton", std::string("OK"), ax.window(7, std::string("W")));
    ax.item(button).actions = {"AXPress"};
    ax.item(button).performFailure = "AXPress failed (AX error -25205)";
    // The read has to come first so the engine has handed out refs; press then names its element
    // by ref and by the identity it expects.
    ASSERT_TRUE(answer(R"({"id":"r","op":"read","pid":7})"));
    // Press reaches the button's perform call, and the scripted AXFailure text comes back
    // unchanged under the code ax_failed.
    EXPECT_EQ(answer(R"({"id":"p","op":"press","pid":7,"ref":"ax_2","expect":{"role":"AXButton","title":"OK"}})"),
              R"X({"id":"p","ok":false,"code":"ax_failed","message":"AXPress failed (AX error -25205)"})X");

    // The trust check throws a plain runtime_error, not an AXFailure, so the focused op answers
    // with the generic message instead of "boom".
    struct Throwing : ScriptedSystem {
        bool isTrusted() override { throw std::runtime_error("boom"); }
    } throwing;
    Engine broken(throwing, ax);
    EXPECT_EQ(responseLine(R"({"id":"x","op":"focused","pid":7})", broken),
              R"({"id":"x","ok":false,"code":"ax_failed","message":"accessibility call failed"})");
}

TEST_F(ResponsesTest, FailureMessagesAreClippedButIdsAreNot) {
    const std::string id(1000, 'i');
    // The message is 499 ASCII units, then a character that takes two units, then 100 more. That
    // character crosses the limit, so it and everything after it are dropped, while the
    // 1000-character id is kept whole.
    const std::string message = std::string(499, 'm') + "\xF0\x9F\x98\x80" + std::string(100, 'm');
    const std::string line = failureLine(id, OpError(ErrorCode::gone, message));
    EXPECT_EQ(line, R"({"id":")" + id + R"(","ok":false,"code":"gone","message":")" + std::string(499, 'm') + "\"}");
}

TEST_F(ResponsesTest, SlashesAreNotEscaped) {
    sys.apps = {RunningApp(3, std::string("A"), std::nullopt, std::string("/Applications/A.app"), false, Signature())};
    // apps still answers while untrusted, because the path is expected in the line.
    sys.trusted = false;
    EXPECT_NE(answer(R"({"id":"a","op":"apps"})")->find(R"("path":"/Applications/A.app")"), std::string::npos);
}

TEST_F(ResponsesTest, UnwritableResultsAndErrorsFallBack) {
    OpResult::Status status{SessionStatus()};
    // NaN cannot be written as JSON, so encoding fails and successLine returns the ax_failed
    // fallback instead of throwing.
    status.status.idleSeconds = std::nan("");  // assignment bypasses the constructor's repair
    EXPECT_EQ(successLine("q", OpResult{status}),
              R"({"id":"q","ok":false,"code":"ax_failed","message":"could not encode the result"})");
    // Text that is not UTF-8 cannot be written: this is why the sources repair it on the way in.
    OpResult::Read read{ReadResult{WindowInfo(0, std::string("bad \xff title")), ReadScope::window, "ax_1", {}, false}};
    EXPECT_EQ(successLine("q", OpResult{read}),
              R"({"id":"q","ok":false,"code":"ax_failed","message":"could not encode the result"})");
    // When the id itself cannot be encoded, the fallback line carries an empty id.
    EXPECT_EQ(failureLine("\xff", OpError(ErrorCode::gone, "x")),
              R"({"id":"","ok":false,"code":"ax_failed","message":"could not encode the error"})");
}

TEST_F(ResponsesTest, ResultShapes) {
    sys.running.insert(7);
    ax.app(7);
    // When there is no focused element, the result is null rather than an error.
    EXPECT_EQ(answer(R"({"id":"f","op":"focused","pid":7})"), R"({"id":"f","ok":true,"result":null})");
    // The expected text shows that absent optionals are written as null, never left out, and that
    // keys come in a fixed order.
    const Target gone{"ax_9", TargetState::gone, 7, std::nullopt, Identity("AXButton"), {"A"}, {}, false};
    EXPECT_EQ(successLine("t", OpResult{OpResult::Targeted{gone}}),
              R"({"id":"t","ok":true,"result":{"ref":"ax_9","state":"gone","pid":7,"window":null,)"
              R"("identity":{"role":"AXButton","subrole":null,"title":null,"description":null,"identifier":null},)"
              R"("ancestors":["A"],"actions":[],"secure":false}})");
    EXPECT_EQ(successLine("d", OpResult{OpResult::Done{}}), R"({"id":"d","ok":true,"result":{"done":true}})");
}

// Every listed text maps to an enumerator and back unchanged. Matching is case-sensitive ("Gone"
// fails), and unknown or empty text gives nullopt.
TEST(WireForms, EnumerationsRoundTrip) {
    for (const char* text : {"not_trusted", "no_app", "no_window", "gone", "changed", "not_pressable", "not_found",
                             "ax_failed", "invalid"})
        EXPECT_STREQ(wireText(*errorCodeFrom(text)), text);
    for (const char* text : {"window", "sheet", "menu", "ref"}) EXPECT_STREQ(wireText(*readScopeFrom(text)), text);
    for (const char* text : {"alive", "gone", "refound"}) EXPECT_STREQ(wireText(*targetStateFrom(text)), text);
    EXPECT_FALSE(errorCodeFrom("Gone"));
    EXPECT_FALSE(readScopeFrom("dialog"));
    EXPECT_FALSE(targetStateFrom(""));
    // Only the numeric codes 36 and 76 are checked to map to a key. A neighbouring code, 37, is
    // rejected.
    EXPECT_EQ(keyCodeFrom(36), KeyCode::returnKey);
    EXPECT_EQ(keyCodeFrom(76), KeyCode::enterKey);
    EXPECT_EQ(keyCodeFrom(37), std::nullopt);
}

}  // namespace
}  // namespace orvik::mac
