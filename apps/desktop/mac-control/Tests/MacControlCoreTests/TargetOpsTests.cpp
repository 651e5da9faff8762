/*
 * Tests the engine's target and menu operations on the EngineTest fixture. TargetOpsTest reads app
 * 7 in SetUp so the OK button has a ref, then changes the tree and asks target for that ref, with
 * or without refind, checking state, window, identity and actions. replaceButton models an app
 * rebuilding its button, which is what refind has to recover from: it succeeds only when one equal
 * candidate exists in the same still-open container. MenuTest builds a menu bar with File > Save
 * As and resolves title paths through the menu op.
 */
#include "EngineFixture.hpp"

namespace orvik::mac {
namespace {

using testing::EngineTest;

struct TargetOpsTest : EngineTest {
    Simple app{};
    std::string ok;
    void SetUp() override {
        app = simpleApp(7);
        // The identifier is set before the read, so the identity recorded with the ref includes it
        // and refind can match on it.
        ax.item(app.button).texts[TextAttribute::identifier] = "ok-button";
        ok = refOf(read(7), "OK");
    }
    // The application rebuilt its button: the old one is destroyed, an equal one takes its place.
    int replaceButton() {
        // The old id stays in the tree but dead, so the ref recorded in SetUp now points at a dead
        // element.
        ax.destroy(app.button);
        const int fresh = ax.add("AXButton", std::string("OK"), app.window);
        ax.item(fresh).texts[TextAttribute::identifier] = "ok-button";
        ax.item(fresh).actions = {"AXPress"};
        return fresh;
    }
};

TEST_F(TargetOpsTest, ALiveElementIsReportedWithItsCurrentIdentity) {
    ax.item(app.button).texts[TextAttribute::title] = "Okay";
    // With the element alive, the ref and state are kept and the identity is read again from the
    // element, not taken from the earlier read.
    const Target alive = target(7, ok, true);
    EXPECT_EQ(alive.ref, ok);
    EXPECT_EQ(alive.state, TargetState::alive);
    EXPECT_EQ(alive.identity.title, "Okay");
    EXPECT_EQ(alive.actions, (std::vector<std::string>{"AXPress"}));
    // The refreshed identity is what press now expects.
    run(request::Press{7, ok, Identity("AXButton", std::nullopt, std::string("Okay"), std::nullopt, std::string("ok-button"))});
}

TEST_F(TargetOpsTest, ADeadElementWithoutRefindIsGoneInItsOpenWindow) {
    replaceButton();
    // Without refind the dead element stays gone. Its window and title come from what the read
    // recorded, and no actions are reported.
    const Target gone = target(7, ok, false);
    EXPECT_EQ(gone.state, TargetState::gone);
    EXPECT_EQ(gone.window, WindowInfo(0, std::string("Main")));
    EXPECT_EQ(gone.identity.title, "OK");
    EXPECT_TRUE(gone.actions.empty());
}

TEST_F(TargetOpsTest, RefindTakesTheOneEqualElementUnderTheSameReference) {
    const int fresh = replaceButton();
    // After a refind the old ref is kept. A later read maps the fresh button to that same ref, and
    // press acts on the fresh id.
    const Target found = target(7, ok, true);
    EXPECT_EQ(found.state, TargetState::refound);
    EXPECT_EQ(found.ref, ok);
    EXPECT_EQ(found.actions, (std::vector<std::string>{"AXPress"}));
    const ReadResult again = read(7);
    EXPECT_EQ(refOf(again, "OK"), ok);
    run(request::Press{7, ok, Identity("AXButton", std::nullopt, std::string("OK"), std::nullopt, std::string("ok-button"))});
    EXPECT_EQ(ax.performed.back().second, fresh);
}

TEST_F(TargetOpsTest, RefindGivesUpOnTwoCandidates) {
    // replaceButton always destroys the original and adds a new button, so after two calls and the
    // twin there are three equal buttons. With more than one candidate, refind reports gone.
    replaceButton();
    replaceButton();
    const int twin = ax.add("AXButton", std::string("OK"), app.window);
    ax.item(twin).texts[TextAttribute::identifier] = "ok-button";
    EXPECT_EQ(target(7, ok, true).state, TargetState::gone);
}

TEST_F(TargetOpsTest, RefindNeedsATitleOrIdentifierAndAnOpenSheet) {
    // The group has neither a title nor an identifier, so refind has nothing to match it by, even
    // against an equal group.
    const int plain = ax.add("AXGroup", std::nullopt, app.window);
    const int sheet = ax.add("AXSheet", std::nullopt, app.window);
    const int inSheet = ax.add("AXButton", std::string("Save"), sheet);
    const ReadResult result = read(7, 0, std::nullopt, RequestedScope::window);
    const std::string plainRef = result.nodes[2].ref;
    const std::string saveRef = refOf(result, "Save");
    ax.destroy(plain);
    ax.add("AXGroup", std::nullopt, app.window);
    EXPECT_EQ(target(7, plainRef, true).state, TargetState::gone);
    // The sheet closed; an equal button in the window behind it is not the same thing.
    ax.destroy(sheet);
    ax.add("AXButton", std::string("Save"), app.window);
    EXPECT_EQ(target(7, saveRef, true).state, TargetState::gone);
    (void)inSheet;
}

TEST_F(TargetOpsTest, AfterTheAppQuitTheTargetIsGoneWithoutWindow) {
    // Once pid 7 is no longer running, the target is reported as gone with a null window rather
    // than failing.
    sys.running.erase(7);
    const Target gone = target(7, ok, true);
    EXPECT_EQ(gone.state, TargetState::gone);
    EXPECT_EQ(gone.window, std::nullopt);
    EXPECT_EQ(toJson(gone)["window"], nullptr);
    // An unknown ref fails as gone. A ref handed out for pid 7 but asked for under pid 8 fails as
    // invalid.
    EXPECT_EQ(fails(request::Target{7, "ax_99", true}), OpError(ErrorCode::gone, "ax_99 is not known"));
    EXPECT_EQ(fails(request::Target{8, ok, true}), OpError(ErrorCode::invalid, ok + " belongs to another app"));
}

struct MenuTest : EngineTest {
    int bar = 0, saveAs = 0;
    void SetUp() override {
        sys.running.insert(7);
        const int app = ax.app(7);
        bar = ax.add("AXMenuBar", std::nullopt, app);
        // The menu op starts from the application's menuBar link. An untitled item comes before
        // Save, and Save As has two actions.
        ax.item(app).links[ElementAttribute::menuBar] = bar;
        ax.add("AXMenuBarItem", std::string("Apple"), bar);
        const int file = ax.add("AXMenuBarItem", std::string("File"), bar);
        const int menu = ax.add("AXMenu", std::nullopt, file);
        ax.add("AXMenuItem", std::nullopt, menu);
        ax.add("AXMenuItem", std::string("Save"), menu);
        saveAs = ax.add("AXMenuItem", std::string("Save As"), menu);
        ax.item(saveAs).actions = {"AXPress", "AXCancel"};
    }
    Target menu(std::vector<std::string> path) {
        // This helper returns the target from a successful Menu run.
        return std::get<OpResult::Targeted>(run(request::Menu{7, std::move(path)}).value).target;
    }
};

TEST_F(MenuTest, PathTitlesMatchTrimmedAndCaseInsensitively) {
    const Target item = menu({" file ", "SAVE AS"});
    EXPECT_EQ(item.state, TargetState::alive);
    EXPECT_EQ(item.identity.title, "Save As");
    // The untitled AXMenu and menu bar are left out of the ancestors, leaving only "File" and "App
    // 7".
    EXPECT_EQ(item.ancestors, (std::vector<std::string>{"File", "App 7"}));
    EXPECT_EQ(item.actions, (std::vector<std::string>{"AXPress", "AXCancel"}));
    // Resolving the same element again yields the same ref.
    EXPECT_EQ(menu({"File", "Save As"}).ref, item.ref);
}

TEST_F(MenuTest, MissingItemsAreNamedInTheError) {
    // The error quotes the requested title exactly as given, spaces included.
    EXPECT_EQ(fails(request::Menu{7, {"File", " Export "}}), OpError(ErrorCode::notFound, "no menu item \" Export \""));
    // Paths are matched level by level from the bar, so "Save" is not found at the top.
    EXPECT_EQ(fails(request::Menu{7, {"Save"}}), OpError(ErrorCode::notFound, "no menu item \"Save\""));
    const std::string longTitle = std::string(199, 'x') + "\xF0\x9F\x98\x80";
    // The quoted title is clipped: 199 units fit, and the two-unit character that would pass the
    // limit is dropped whole.
    EXPECT_EQ(fails(request::Menu{7, {longTitle}}).message(), "no menu item \"" + std::string(199, 'x') + "\"");
    // Without a menuBar link the op fails as notFound with a fixed message.
    ax.item(ax.app(7)).links.erase(ElementAttribute::menuBar);
    EXPECT_EQ(fails(request::Menu{7, {"File"}}), OpError(ErrorCode::notFound, "the app has no menu bar"));
    // Pid 9 is not running, so the failure is noApp.
    EXPECT_EQ(fails(request::Menu{9, {"File"}}).code, ErrorCode::noApp);
}

}  // namespace
}  // namespace orvik::mac
