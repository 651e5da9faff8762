#include "DesktopFixture.hpp"
#include "RealAXSource.hpp"

namespace orvik::mac {
namespace {

using nlohmann::json;
using testing::DesktopTest;

struct RealAXSourceTest : DesktopTest {
    RealAXSource source;

    void SetUp() override {
        DesktopTest::SetUp();
        describe({{"trusted", true},
                  {"elements",
                   {{"app:7", {{"AXRole", "AXApplication"}, {"AXWindows", json::array({{{"ref", "w"}}})}}},
                    {"w",
                     {{"AXRole", "AXWindow"},
                      {"AXTitle", ""},
                      {"AXChildren", json::array({{{"ref", "a"}}, 3, "text", {{"ref", "b"}}})},
                      {"AXMainWindow", "not an element"}}},
                    {"a",
                     {{"AXRole", "AXCheckBox"},
                      {"AXTitle", {{"bytes", "426164ff"}}},
                      {"AXValue", true},
                      {"AXEnabled", 0},
                      {"AXFocused", 2},
                      {"actions", json::array({"AXPress", "AXShowMenu"})},
                      {"actionErrors", {{"AXShowMenu", -25204}}}}},
                    {"b",
                     {{"AXRole", {{"error", -25204}}},
                      {"AXValue", 3},
                      {"AXDescription", 5},
                      {"actions", json::array({"AXPress", 1})},
                      {"setError", -25200}}}}}});
    }

    Element child(std::size_t index) { return source.elements(ListAttribute::children, window())[index]; }
    Element window() { return source.elements(ListAttribute::windows, source.application(7)).at(0); }
};

TEST_F(RealAXSourceTest, ListsKeepOnlyElementsInOrderAndElementsAreEqualAcrossReads) {
    const auto children = source.elements(ListAttribute::children, window());
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(source.text(TextAttribute::role, children[0]), "AXCheckBox");
    const auto again = source.elements(ListAttribute::children, window());
    EXPECT_EQ(children[1], again[1]);
    EXPECT_EQ(ElementHash()(children[1]), ElementHash()(again[1]));
    EXPECT_FALSE(children[0] == again[1]);
    EXPECT_EQ(source.element(ElementAttribute::parent, children[0]), window());
    EXPECT_EQ(source.element(ElementAttribute::mainWindow, window()), std::nullopt);
    EXPECT_TRUE(source.elements(ListAttribute::windows, window()).empty());
}

TEST_F(RealAXSourceTest, TextsValuesAndFlags) {
    const Element box = child(0);
    const Element other = child(1);
    EXPECT_EQ(source.text(TextAttribute::title, box), "Bad\xEF\xBF\xBD");  // repaired on the way in
    EXPECT_EQ(source.text(TextAttribute::title, window()), "");
    EXPECT_EQ(source.text(TextAttribute::description, other), std::nullopt);
    EXPECT_EQ(source.text(TextAttribute::subrole, box), std::nullopt);
    EXPECT_EQ(source.valueText(box), "true");
    EXPECT_EQ(source.valueText(other), "3");
    EXPECT_EQ(source.numberValue(other), 3.0);
    EXPECT_EQ(source.numberValue(box), std::nullopt);
    EXPECT_EQ(source.flag(FlagAttribute::enabled, box), false);
    EXPECT_EQ(source.flag(FlagAttribute::focused, box), std::nullopt);
    EXPECT_EQ(source.flag(FlagAttribute::enabled, other), std::nullopt);
}

TEST_F(RealAXSourceTest, ValuesRenderAsTheirKind) {
    using platform::AttributeValue;
    EXPECT_EQ(renderValue(AttributeValue{true}), "true");
    EXPECT_EQ(renderValue(AttributeValue{AttributeValue::Number{3, true}}), "3");
    EXPECT_EQ(renderValue(AttributeValue{AttributeValue::Number{0.5, false}}), "0.5");
    EXPECT_EQ(renderValue(AttributeValue{AttributeValue::Number{-2, false}}), "-2");
    EXPECT_EQ(renderValue(AttributeValue{platform::Point{1, 2}}), std::nullopt);
    EXPECT_EQ(renderValue(AttributeValue{platform::AttributeList{}}), std::nullopt);
    EXPECT_EQ(renderValue(AttributeValue{std::string("x\xC3")}), "x\xEF\xBF\xBD");
}

TEST_F(RealAXSourceTest, ActionNamesAreEmptyUnlessAllAreTexts) {
    EXPECT_EQ(source.actionNames(child(0)), (std::vector<std::string>{"AXPress", "AXShowMenu"}));
    EXPECT_TRUE(source.actionNames(child(1)).empty());
}

TEST_F(RealAXSourceTest, OnlyAnInvalidElementIsDead) {
    EXPECT_TRUE(source.isAlive(child(1)));  // its role read fails with a time-out
    describe({{"elements",
               {{"app:7", {{"AXWindows", json::array({{{"ref", "dead"}}, {{"ref", "slow"}}})}}},
                {"dead", {{"gone", true}, {"AXRole", "AXButton"}}},
                {"slow", {{"timeout", true}}}}}});
    const auto windows = source.elements(ListAttribute::windows, source.application(7));
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_FALSE(source.isAlive(windows[0]));
    EXPECT_TRUE(source.isAlive(windows[1]));
    EXPECT_EQ(source.text(TextAttribute::role, windows[0]), std::nullopt);
    EXPECT_TRUE(source.actionNames(windows[0]).empty());
}

TEST_F(RealAXSourceTest, AnAppThatQuitAnswersNothing) {
    const Element box = child(0);
    describe(json::object());
    EXPECT_EQ(source.text(TextAttribute::role, box), std::nullopt);
    EXPECT_EQ(source.valueText(box), std::nullopt);
    EXPECT_EQ(source.flag(FlagAttribute::enabled, box), std::nullopt);
    EXPECT_EQ(source.element(ElementAttribute::parent, box), std::nullopt);
    EXPECT_EQ(source.numberValue(box), std::nullopt);
    EXPECT_TRUE(source.elements(ListAttribute::children, box).empty());
    EXPECT_TRUE(source.actionNames(box).empty());
    EXPECT_FALSE(source.isAlive(box));
}

TEST_F(RealAXSourceTest, ActionsAndValueWritesReportPlatformErrors) {
    source.perform("AXPress", child(0));
    EXPECT_EQ(journal("perform"), (std::vector<json>{{{"call", "perform"}, {"element", "a"}, {"action", "AXPress"}}}));
    const auto failure = [&](auto&& call) {
        try {
            call();
        } catch (const AXFailure& error) {
            return error.message();
        }
        return std::string("no failure");
    };
    EXPECT_EQ(failure([&] { source.perform("AXShowMenu", child(0)); }), "AXShowMenu failed (AX error -25204)");
    EXPECT_EQ(failure([&] { source.perform("AXPick", child(0)); }), "AXPick failed (AX error -25206)");
    EXPECT_EQ(failure([&] { source.setNumberValue(0.3, child(1)); }),
              "setting the scroll position failed (AX error -25200)");
    source.setNumberValue(0.25, child(0));
    EXPECT_EQ(source.numberValue(child(0)), 0.25);
    EXPECT_EQ(journal("setValue").at(0)["value"], 0.25);
}

TEST_F(RealAXSourceTest, ApplicationsGetAOneSecondMessagingTimeout) {
    source.application(7);
    const auto timeouts = journal("messagingTimeout");
    ASSERT_FALSE(timeouts.empty());
    EXPECT_EQ(timeouts.back()["element"], "app:7");
    EXPECT_EQ(timeouts.back()["seconds"], 1.0);
}

}  // namespace
}  // namespace orvik::mac
