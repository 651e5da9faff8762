#include "EngineFixture.hpp"

#include "MacControlCore/Text.hpp"

namespace orvik::mac {
namespace {

using testing::EngineTest;

const Identity okButton("AXButton", std::nullopt, std::string("OK"));

TEST_F(EngineTest, WithoutTrustOnlyTheSessionRequestsRun) {
    sys.trusted = false;
    sys.launches["com.example.a"] = 5;
    sys.apps = {RunningApp(5, std::string("A"), std::nullopt, std::nullopt, false, Signature())};
    ax.window(5, std::string("Hidden"));
    ax.calls = 0;
    run(request::Status{});
    run(request::Prompt{});
    run(request::Open{"com.example.a"});
    const auto apps = std::get<OpResult::Apps>(run(request::Apps{}).value).apps;
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_TRUE(apps[0].windows.empty());
    EXPECT_EQ(ax.calls, 0);

    const Request gated[] = {
        request::Read{99, std::nullopt, std::nullopt, std::nullopt}, request::Target{99, "ax_1", true},
        request::Focused{99}, request::Menu{99, {"File"}}, request::Press{99, "ax_1", okButton},
        request::Key{99, "ax_1", HelperKey::enter, okButton}, request::Scroll{99, std::nullopt, ScrollDirection::up},
    };
    for (const Request& request : gated)
        EXPECT_EQ(fails(request), OpError(ErrorCode::notTrusted, "Accessibility access is not granted"));
    const int asked = sys.trustQuestions;
    fails(request::Focused{99});
    EXPECT_EQ(sys.trustQuestions, asked + 1);  // never cached
}

TEST_F(EngineTest, AppsListDropsBadPidsBeforeCuttingAndBoundsWindows) {
    sys.apps.push_back(RunningApp(0, std::string("zero"), std::nullopt, std::nullopt, false, Signature()));
    sys.apps.push_back(RunningApp(-1, std::string("negative"), std::nullopt, std::nullopt, false, Signature()));
    for (int pid = 1; pid <= 205; ++pid)
        sys.apps.push_back(RunningApp(pid, std::nullopt, std::nullopt, std::nullopt, pid == 2, Signature()));
    for (int i = 0; i < 60; ++i) {
        std::string title = i == 0 ? "" : "W";
        if (i > 0) title += std::to_string(i);
        ax.window(1, title);
    }
    const auto apps = std::get<OpResult::Apps>(run(request::Apps{}).value).apps;
    ASSERT_EQ(apps.size(), 200u);
    EXPECT_EQ(apps.front().app.pid, 1);
    EXPECT_EQ(apps.back().app.pid, 200);
    ASSERT_EQ(apps.front().windows.size(), 50u);
    EXPECT_EQ(apps.front().windows[0], WindowInfo(0, std::nullopt));
    EXPECT_EQ(apps.front().windows[49], WindowInfo(49, std::string("W49")));
}

TEST_F(EngineTest, OpenAnswersThePidOrNotFound) {
    sys.launches["com.example.a"] = 41;
    sys.launches["com.example.zero"] = 0;
    EXPECT_EQ(std::get<OpResult::Pid>(run(request::Open{"com.example.a"}).value).pid, 41);
    EXPECT_EQ(fails(request::Open{"com.example.none"}), OpError(ErrorCode::notFound, "no app with bundle id com.example.none"));
    EXPECT_EQ(fails(request::Open{"com.example.zero"}).code, ErrorCode::notFound);
}

TEST_F(EngineTest, RequestsForAProcessThatIsNotRunningFail) {
    EXPECT_EQ(fails(request::Read{4242, std::nullopt, std::nullopt, std::nullopt}),
              OpError(ErrorCode::noApp, "no running app with pid 4242"));
}

TEST_F(EngineTest, ReferenceLookupsTellUnknownGoneAndForeign) {
    const auto app = simpleApp(7);
    simpleApp(8);
    const std::string ok = refOf(read(7), "OK");
    const Identity expect = okButton;
    EXPECT_EQ(fails(request::Press{7, "ax_77", expect}), OpError(ErrorCode::gone, "ax_77 is not known"));
    EXPECT_EQ(fails(request::Press{8, ok, expect}), OpError(ErrorCode::invalid, ok + " belongs to another app"));

    ax.kill(app.button);
    EXPECT_EQ(fails(request::Press{7, ok, expect}), OpError(ErrorCode::gone, ok + " is gone"));
}

TEST_F(EngineTest, ClosedWindowOrQuitProcessMakesAReferenceGone) {
    const auto app = simpleApp(7);
    const std::string ok = refOf(read(7), "OK");
    ax.item(app.app).windows.clear();  // closed but the element still answers
    EXPECT_EQ(fails(request::Press{7, ok, okButton}), OpError(ErrorCode::gone, ok + " is gone"));
    ax.item(app.app).windows = {app.window};
    run(request::Press{7, ok, okButton});
    sys.running.erase(7);
    EXPECT_EQ(fails(request::Press{7, ok, okButton}), OpError(ErrorCode::gone, ok + " is gone"));
}

TEST_F(EngineTest, ElementsOutsideWindowsLiveAsLongAsTheirProcess) {
    sys.running.insert(7);
    const int app = ax.app(7);
    const int menuBar = ax.add("AXMenuBar", std::nullopt, app);
    ax.item(app).links[ElementAttribute::menuBar] = menuBar;
    const int file = ax.add("AXMenuBarItem", std::string("File"), menuBar);
    ax.item(file).actions = {"AXPress"};
    const Target item = std::get<OpResult::Targeted>(run(request::Menu{7, {"File"}}).value).target;
    EXPECT_EQ(item.window, std::nullopt);
    run(request::Press{7, item.ref, Identity("AXMenuBarItem", std::nullopt, std::string("File"))});
    EXPECT_EQ(ax.performed.back(), std::make_pair(std::string("AXPress"), file));
    sys.running.erase(7);
    EXPECT_EQ(fails(request::Press{7, item.ref, Identity("AXMenuBarItem", std::nullopt, std::string("File"))}).code,
              ErrorCode::gone);
}

TEST_F(EngineTest, DefaultWindowFallsBackFromMainToFocusedToFirst) {
    sys.running.insert(7);
    const int app = ax.app(7);
    const int first = ax.window(7, std::string("First"));
    const int focused = ax.window(7, std::string("Focused"));
    const int main = ax.window(7, std::string("Main"));
    EXPECT_EQ(read(7).window, WindowInfo(0, std::string("First")));
    ax.item(app).links[ElementAttribute::focusedWindow] = focused;
    EXPECT_EQ(read(7).window, WindowInfo(1, std::string("Focused")));
    ax.item(app).links[ElementAttribute::mainWindow] = main;
    EXPECT_EQ(read(7).window, WindowInfo(2, std::string("Main")));
    (void)first;
}

TEST_F(EngineTest, TargetsReportTheirWindowInTheCurrentListAndAtMostTwentyActions) {
    const auto app = simpleApp(7);
    for (int i = 0; i < 30; ++i) ax.item(app.button).actions.push_back("AXAction" + std::to_string(i));
    const std::string ok = refOf(read(7), "OK");
    const int other = ax.window(7, std::string("Other"));
    ax.item(app.app).windows = {other, app.window};
    Target alive = target(7, ok, false);
    EXPECT_EQ(alive.window, WindowInfo(1, std::string("Main")));
    EXPECT_EQ(alive.actions.size(), 20u);
    EXPECT_EQ(alive.ancestors, (std::vector<std::string>{"Main", "App 7"}));
}

TEST_F(EngineTest, FocusedRemembersTheSameElementUnderOneReference) {
    const auto app = simpleApp(7);
    EXPECT_EQ(std::get<OpResult::Focused>(run(request::Focused{7}).value).target, std::nullopt);
    ax.item(app.app).links[ElementAttribute::focusedElement] = app.button;
    const auto first = std::get<OpResult::Focused>(run(request::Focused{7}).value).target;
    const auto second = std::get<OpResult::Focused>(run(request::Focused{7}).value).target;
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->ref, "ax_1");
    EXPECT_EQ(second->ref, "ax_1");
    EXPECT_EQ(first->state, TargetState::alive);
    EXPECT_EQ(first->window, WindowInfo(0, std::string("Main")));
    EXPECT_EQ(refOf(read(7), "OK"), "ax_1");
}

}  // namespace
}  // namespace orvik::mac
