#include "EngineFixture.hpp"

namespace orvik::mac {
namespace {

using testing::EngineTest;

const Identity okButton("AXButton", std::nullopt, std::string("OK"));

struct ActOpsTest : EngineTest {
    Simple app{};
    std::string ok;
    void SetUp() override {
        app = simpleApp(7);
        ok = refOf(read(7), "OK");
    }
};

TEST_F(ActOpsTest, PressPrefersPressThenConfirmThenPick) {
    struct Case {
        std::vector<std::string> offered;
        std::string performed;
    } cases[] = {
        {{"AXConfirm", "AXPress"}, "AXPress"},
        {{"AXShowMenu", "AXConfirm", "AXPick"}, "AXConfirm"},
        {{"AXShowMenu", "AXPick"}, "AXPick"},
    };
    for (const Case& c : cases) {
        ax.item(app.button).actions = c.offered;
        run(request::Press{7, ok, okButton});
        EXPECT_EQ(ax.performed.back(), std::make_pair(c.performed, app.button));
    }
    ax.item(app.button).actions = {"AXShowMenu", "AXpress"};
    EXPECT_EQ(fails(request::Press{7, ok, okButton}), OpError(ErrorCode::notPressable, ok + " offers no press action"));
}

TEST_F(ActOpsTest, PressChecksOwnershipThenLivenessThenIdentity) {
    const Identity described("AXButton", std::nullopt, std::string("OK"), std::string("confirms"));
    EXPECT_EQ(fails(request::Press{7, ok, described}),
              OpError(ErrorCode::changed, ok + " no longer matches the expected element"));
    ax.kill(app.button);
    EXPECT_EQ(fails(request::Press{8, ok, okButton}).code, ErrorCode::invalid);
    EXPECT_EQ(fails(request::Press{7, ok, okButton}).code, ErrorCode::gone);
    EXPECT_TRUE(ax.performed.empty());
}

TEST_F(ActOpsTest, KeysPressOrPostByKeyAndOffer) {
    run(request::Key{7, ok, HelperKey::returnKey, okButton});
    run(request::Key{7, ok, HelperKey::space, okButton});
    run(request::Key{7, ok, HelperKey::enter, okButton});
    EXPECT_EQ(ax.performed.size(), 2u);
    EXPECT_EQ(sys.postedKeys, (std::vector<std::pair<KeyCode, std::int32_t>>{{KeyCode::enterKey, 7}}));

    ax.item(app.button).actions = {"AXConfirm"};
    run(request::Key{7, ok, HelperKey::returnKey, okButton});
    EXPECT_EQ(sys.postedKeys.back(), std::make_pair(KeyCode::returnKey, 7));
    EXPECT_EQ(fails(request::Key{7, ok, HelperKey::space, okButton}),
              OpError(ErrorCode::notPressable, ok + " offers no press action"));
    EXPECT_EQ(ax.performed.size(), 2u);
}

TEST_F(ActOpsTest, FailedActionsRaiseTheSourcesFailure) {
    ax.item(app.button).performFailure = "AXPress failed (AX error -25200)";
    EXPECT_THROW(run(request::Press{7, ok, okButton}), AXFailure);
}

struct ScrollTest : EngineTest {
    Simple app{};
    int area = 0, bar = 0, inside = 0;
    void SetUp() override {
        app = simpleApp(7);
        area = ax.add("AXScrollArea", std::nullopt, app.window);
        inside = ax.add("AXTextArea", std::string("Body"), area);
        bar = ax.add("AXScrollBar", std::nullopt);
        ax.item(area).links[ElementAttribute::verticalScrollBar] = bar;
    }
    void scroll(std::optional<std::string> ref, ScrollDirection direction) {
        run(request::Scroll{7, std::move(ref), direction});
    }
};

TEST_F(ScrollTest, MovesAFifthOfTheRangeWithinZeroAndOne) {
    struct Case {
        double from;
        ScrollDirection direction;
        double to;
    } cases[] = {
        {0.9, ScrollDirection::down, 1.0}, {0.1, ScrollDirection::up, 0.0}, {0.5, ScrollDirection::up, 0.3},
        {std::nan(""), ScrollDirection::down, 0.0},
    };
    for (const Case& c : cases) {
        ax.item(bar).number = c.from;
        scroll(std::nullopt, c.direction);
        EXPECT_NEAR(ax.setValues.back().first, c.to, 1e-12);
        EXPECT_EQ(ax.setValues.back().second, bar);
    }
}

TEST_F(ScrollTest, FindsTheAreaAroundTheReferenceOrTheFirstInTheWindow) {
    ax.item(bar).number = 0.5;
    const int otherArea = ax.add("AXScrollArea", std::nullopt, app.window);
    const int otherBar = ax.add("AXScrollBar");
    ax.item(otherArea).links[ElementAttribute::verticalScrollBar] = otherBar;
    ax.item(otherBar).number = 0.5;
    const ReadResult result = read(7);
    scroll(refOf(result, "Body"), ScrollDirection::down);
    EXPECT_EQ(ax.setValues.back().second, bar);
    const std::string otherRef = result.nodes.back().ref;
    scroll(otherRef, ScrollDirection::down);
    EXPECT_EQ(ax.setValues.back().second, otherBar);
    scroll(refOf(result, "OK"), ScrollDirection::down);  // outside any area: the window's first
    EXPECT_EQ(ax.setValues.back().second, bar);
}

TEST_F(ScrollTest, Failures) {
    EXPECT_EQ(fails(request::Scroll{7, std::nullopt, ScrollDirection::left}),
              OpError(ErrorCode::notFound, "no horizontal scroll bar"));
    EXPECT_EQ(fails(request::Scroll{7, std::nullopt, ScrollDirection::up}),
              OpError(ErrorCode::axFailed, "the scroll bar has no value"));
    ax.item(bar).number = 0.5;
    ax.item(bar).setFailure = "setting the scroll position failed (AX error -25200)";
    EXPECT_THROW(scroll(std::nullopt, ScrollDirection::up), AXFailure);
    EXPECT_EQ(fails(request::Scroll{9, std::nullopt, ScrollDirection::up}).code, ErrorCode::noApp);

    const std::string body = refOf(read(7), "Body");
    sys.running.insert(8);
    EXPECT_EQ(fails(request::Scroll{8, body, ScrollDirection::up}), OpError(ErrorCode::invalid, body + " belongs to another app"));
    ax.kill(inside);
    EXPECT_EQ(fails(request::Scroll{8, body, ScrollDirection::up}), OpError(ErrorCode::gone, body + " is gone"));

    ax.destroy(area);
    EXPECT_EQ(fails(request::Scroll{7, std::nullopt, ScrollDirection::up}), OpError(ErrorCode::notFound, "no scroll area"));
}

}  // namespace
}  // namespace orvik::mac
