#include "DesktopFixture.hpp"
#include "DesktopStandIn.hpp"
#include "RealSystemSource.hpp"

#include <chrono>
#include <thread>

namespace orvik::mac {
namespace {

using nlohmann::json;
using testing::DesktopTest;

struct RealSystemSourceTest : DesktopTest {
    RealSystemSource system{std::chrono::milliseconds(2000)};
};

TEST_F(RealSystemSourceTest, WithoutADescriptionTheDesktopIsEmptyAndUntrusted) {
    unsetenv(standin::desktopVariable);
    EXPECT_FALSE(system.isTrusted());
    EXPECT_TRUE(system.runningApps().empty());
    EXPECT_FALSE(system.isRunning(1));
    EXPECT_EQ(system.open("com.example.any"), std::nullopt);
    EXPECT_EQ(system.status(), SessionStatus(false, false, false, 0, std::nullopt));
}

TEST_F(RealSystemSourceTest, RunningAppsAreTheRegularOnesWithTheirSignatures) {
    describe({{"frontmost", 12},
              {"apps",
               json::array({
                   {{"pid", 11}, {"name", "Plain"}, {"bundleId", "com.example.plain"}},
                   {{"pid", 12},
                    {"name", {{"bytes", "4e6f746573ff"}}},
                    {"path", "/Applications/Notes.app"},
                    {"signature", {{"valid", true}, {"apple", true}, {"teamId", "APPLETEAM1"}}}},
                   {{"pid", 13}, {"name", "Agent"}, {"policy", 1}, {"signature", json::object()}},
                   {{"pid", 14}, {"name", "Quit"}, {"terminated", true}},
                   {{"pid", 4294967297LL}, {"name", "Too big"}, {"signature", json::object()}},
                   {{"pid", 15}, {"name", "Unsigned"}, {"signature", {{"valid", false}, {"teamId", ""}}}},
               })}});
    const auto apps = system.runningApps();
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0], RunningApp(11, std::string("Plain"), std::string("com.example.plain"), std::nullopt, false,
                                  Signature(false, false, std::nullopt)));
    EXPECT_EQ(apps[1], RunningApp(12, std::string("Notes\xEF\xBF\xBD"), std::nullopt, std::string("/Applications/Notes.app"),
                                  true, Signature(true, true, std::string("APPLETEAM1"))));
    EXPECT_EQ(apps[2].signature, Signature(false, false, std::nullopt));
    EXPECT_TRUE(system.isRunning(13));
    EXPECT_FALSE(system.isRunning(14));
    EXPECT_FALSE(system.isRunning(1));  // 4294967297 must not pass for pid 1
}

TEST_F(RealSystemSourceTest, SessionStatus) {
    describe({{"trusted", true}, {"secureInput", true}, {"idleSeconds", 42.5}, {"frontmost", 3},
              {"apps", json::array({{{"pid", 3}}})}, {"session", {{"kCGSSessionOnConsoleKey", true}}}});
    EXPECT_EQ(system.status(), SessionStatus(true, false, true, 42.5, 3));
    for (const json& idle : {json("nan"), json(-3), json("inf")}) {
        describe({{"idleSeconds", idle}, {"frontmost", 99}});
        EXPECT_EQ(system.status(), SessionStatus(false, false, false, 0, std::nullopt)) << idle;
    }
}

TEST_F(RealSystemSourceTest, LockedWhenOffConsoleLockedScreenSaverOrAsleep) {
    const json locking[] = {
        {{"session", {{"kCGSSessionOnConsoleKey", false}}}},
        {{"session", {{"CGSSessionScreenIsLocked", true}}}},
        {{"apps", json::array({{{"pid", 9}, {"bundleId", "com.apple.ScreenSaver.Engine"}, {"policy", 2}}})}},
        {{"displayAsleep", true}},
    };
    for (const json& description : locking) {
        describe(description);
        EXPECT_TRUE(isScreenLocked()) << description;
    }
    describe({{"session", {{"kCGSSessionOnConsoleKey", 0}, {"CGSSessionScreenIsLocked", "yes"}}}});
    EXPECT_FALSE(isScreenLocked());
}

TEST_F(RealSystemSourceTest, OpenLaunchesWithoutActivatingAndReportsThePid) {
    describe({{"apps", json::array({{{"pid", 20}, {"bundleId", "com.example.running"}, {"path", "/Applications/Running.app"}}})},
              {"installed", json::array({{{"bundleId", "com.example.new"}, {"launch", {{"pid", 21}, {"delayMs", 10}}}},
                                         {{"bundleId", "com.example.broken"}},
                                         {{"bundleId", "com.example.huge"}, {"launch", {{"pid", 4294967297LL}}}}})}});
    EXPECT_EQ(system.open("com.example.none"), std::nullopt);
    EXPECT_TRUE(journal("open").empty());
    EXPECT_EQ(system.open("com.example.running"), 20);
    EXPECT_EQ(system.open("com.example.new"), 21);
    EXPECT_TRUE(system.isRunning(21));
    EXPECT_EQ(system.open("com.example.broken"), std::nullopt);
    EXPECT_EQ(system.open("com.example.huge"), std::nullopt);
    const auto opens = journal("open");
    ASSERT_EQ(opens.size(), 4u);
    EXPECT_EQ(opens[1]["url"], "/Applications/com.example.new.app");
    EXPECT_EQ(opens[1]["activates"], false);
}

TEST_F(RealSystemSourceTest, ACompletionAfterTheWaitGaveUpIsIgnoredSafely) {
    describe({{"installed", json::array({{{"bundleId", "com.example.slow"}, {"launch", {{"pid", 30}, {"delayMs", 500}}}}})}});
    {
        RealSystemSource impatient(std::chrono::milliseconds(10));
        EXPECT_EQ(impatient.open("com.example.slow"), std::nullopt);
    }  // the source and the wait are gone before the system answers
    for (int i = 0; i < 300 && journal("launched").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(journal("launched").size(), 1u);
    EXPECT_TRUE(system.isRunning(30));
}

TEST_F(RealSystemSourceTest, PostedKeysGoDownThenUp) {
    system.postKey(KeyCode::enterKey, 5);
    EXPECT_EQ(journal("postKey"),
              (std::vector<json>{{{"call", "postKey"}, {"pid", 5}, {"keyCode", 76}, {"keyDown", true}},
                                 {{"call", "postKey"}, {"pid", 5}, {"keyCode", 76}, {"keyDown", false}}}));
    describe({{"keyEventsFail", true}});
    system.postKey(KeyCode::returnKey, 5);
    EXPECT_EQ(journal("postKey").size(), 2u);  // nothing could be created, nothing was posted
}

TEST_F(RealSystemSourceTest, PromptShowsOnlyWhenNotTrusted) {
    EXPECT_FALSE(system.promptForTrust());
    EXPECT_EQ(journal("prompt").size(), 1u);
    describe({{"trusted", true}});
    EXPECT_TRUE(system.promptForTrust());
    EXPECT_EQ(journal("prompt").size(), 1u);
}

}  // namespace
}  // namespace orvik::mac
