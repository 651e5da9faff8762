/*
 * Tests Walker, which visits a subtree in pre-order under a node limit and a depth limit, and
 * lineage, which builds an element's Placement by climbing its parents. The order helper wraps
 * walk: it records each visited id, always continues, and can hand back walk's result, which is
 * true when a limit left something unvisited. The later tests check what each Visit carries:
 * identity, depth, and the window, sheet and titled ancestors of its placement.
 */
#include "MacControlCore/Walker.hpp"

#include "ScriptedSources.hpp"

#include <gtest/gtest.h>

namespace orvik::mac {
namespace {

using testing::ScriptedAX;

struct WalkerTest : ::testing::Test {
    ScriptedAX ax;

    std::vector<int> order(int root, std::int64_t nodes, std::int64_t depth, bool* truncated = nullptr) {
        std::vector<int> seen;
        // The root starts from Placement::top, so no window or ancestors are known above it.
        const bool cut = Walker{ax, nodes, depth}.walk(ax.el(root), Placement::top, [&](const Visit& v) {
            seen.push_back(ScriptedAX::idOf(v.element));
            return true;
        });
        if (truncated) *truncated = cut;
        return seen;
    }
};

TEST_F(WalkerTest, VisitsInPreOrder) {
    const int root = ax.add("AXGroup");
    const int a = ax.add("AXGroup", std::nullopt, root);
    const int a1 = ax.add("AXButton", std::nullopt, a);
    const int b = ax.add("AXButton", std::nullopt, root);
    const int c = ax.add("AXButton", std::nullopt, root);
    bool truncated = true;
    EXPECT_EQ(order(root, 100, 30, &truncated), (std::vector<int>{root, a, a1, b, c}));
    EXPECT_FALSE(truncated);
    const int leaf = ax.add("AXButton");
    EXPECT_EQ(order(leaf, 100, 30, &truncated), (std::vector<int>{leaf}));
    EXPECT_FALSE(truncated);
}

TEST_F(WalkerTest, NodeLimitTruncatesOnlyWhenANodeIsLeftWaiting) {
    const int root = ax.add("AXGroup");
    for (int i = 0; i < 4; ++i) ax.add("AXButton", std::nullopt, root);
    bool truncated = true;
    // Six nodes exist in all, and exactly five are visited.
    EXPECT_EQ(order(root, 5, 30, &truncated).size(), 5u);
    EXPECT_FALSE(truncated);
    ax.add("AXButton", std::nullopt, root);
    // With a sixth node the limit leaves one node waiting, so the walk reports truncation.
    EXPECT_EQ(order(root, 5, 30, &truncated).size(), 5u);
    EXPECT_TRUE(truncated);
}

TEST_F(WalkerTest, DepthLimitSkipsChildrenButNotLaterSiblings) {
    const int root = ax.add("AXGroup");
    const int deep = ax.add("AXGroup", std::nullopt, root);
    const int hidden = ax.add("AXButton", std::nullopt, deep);
    const int sibling = ax.add("AXGroup", std::nullopt, root);
    bool truncated = false;
    // With a depth limit of 1, deep (depth 1) is visited but its child (depth 2) is not. The
    // sibling is still visited, and the skip counts as truncation.
    const auto seen = order(root, 100, 1, &truncated);
    EXPECT_EQ(seen, (std::vector<int>{root, deep, sibling}));
    EXPECT_TRUE(truncated);
    (void)hidden;
}

TEST_F(WalkerTest, StoppingIsNotTruncation) {
    const int root = ax.add("AXGroup");
    ax.add("AXButton", std::nullopt, root);
    int visits = 0;
    // The comma expression counts the visit and returns false, so the walk stops after the root.
    // Stopping early is not reported as truncation.
    const bool cut = Walker{ax, 1, 0}.walk(ax.el(root), Placement::top, [&](const Visit&) { return ++visits, false; });
    EXPECT_EQ(visits, 1);
    EXPECT_FALSE(cut);
}

TEST_F(WalkerTest, VisitsCarryIdentityAndPlacement) {
    const int window = ax.window(7, std::string("Doc"));
    // An empty title is reported as absent (visits[1]). The empty role of field leaves it without
    // a role, which is reported as "AXUnknown".
    const int sheet = ax.add("AXSheet", std::string(""), window);
    const int field = ax.add("", std::string("Name"), sheet);
    std::vector<Visit> visits;
    // Starting from lineage of the window seeds the ancestors with "App 7".
    Walker{ax, 100, 30}.walk(ax.el(window), lineage(ax, ax.el(window)), [&](const Visit& v) {
        visits.push_back(v);
        return true;
    });
    ASSERT_EQ(visits.size(), 3u);
    EXPECT_EQ(visits[0].placement.window, ax.el(window));
    EXPECT_EQ(visits[0].placement.ancestors, (std::vector<std::string>{"App 7"}));
    EXPECT_EQ(visits[1].identity.title, std::nullopt);
    EXPECT_EQ(visits[2].identity.role, "AXUnknown");
    // Depth counts from the walk's root at 0.
    EXPECT_EQ(visits[2].depth, 2);
    EXPECT_EQ(visits[2].placement.window, ax.el(window));
    EXPECT_EQ(visits[2].placement.sheet, ax.el(sheet));
    // Inside the sheet, the ancestors list the window title and then the app. The untitled sheet
    // itself is not listed.
    EXPECT_EQ(visits[2].placement.ancestors, (std::vector<std::string>{"Doc", "App 7"}));
    (void)field;
}

TEST_F(WalkerTest, LineageClimbsAtMostSixtyFourParents) {
    const int window = ax.window(7, std::string("W"));
    const int button = ax.add("AXButton", std::string("OK"), window);
    const Placement placed = lineage(ax, ax.el(button));
    EXPECT_EQ(placed.window, ax.el(window));
    EXPECT_EQ(placed.sheet, std::nullopt);
    EXPECT_EQ(placed.ancestors, (std::vector<std::string>{"W", "App 7"}));
    // An element with no parent gets Placement::top.
    EXPECT_EQ(lineage(ax, ax.el(ax.add("AXGroup"))), Placement::top);

    const int a = ax.add("AXGroup");
    const int b = ax.add("AXGroup", std::nullopt, a);
    // a and b are each other's parent, so without a bound the climb would never end.
    ax.item(a).links[ElementAttribute::parent] = b;  // a loop
    ax.calls = 0;
    lineage(ax, ax.el(a));
    EXPECT_EQ(ax.calls, 1 + 64 * 3);  // first parent, then role, title and parent of 64 ancestors

    // Nested 65 levels below its window, an element gets no window.
    int parent = ax.window(8);
    // After the loop, parent sits 64 levels below the window and still finds it. One level deeper,
    // the climb runs out before reaching the window.
    for (int i = 0; i < 64; ++i) parent = ax.add("AXGroup", std::nullopt, parent);
    EXPECT_EQ(lineage(ax, ax.el(parent)).window.has_value(), true);
    EXPECT_EQ(lineage(ax, ax.el(ax.add("AXButton", std::nullopt, parent))).window, std::nullopt);
}

}  // namespace
}  // namespace orvik::mac
