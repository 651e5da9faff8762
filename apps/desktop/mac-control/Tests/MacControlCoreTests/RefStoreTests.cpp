#include "MacControlCore/RefStore.hpp"
#include "MacControlCore/Text.hpp"

#include "ScriptedSources.hpp"

#include <gtest/gtest.h>

namespace orvik::mac {
namespace {

using testing::ScriptedAX;

TEST(IsValidRef, AcceptsOnlyAxAndOneToNineDigits) {
    for (const char* bad : {"ax_0", "ax_01", "ax_", "AX_1", "ax_1a", "ax_-1", "ax_+1", "ax_1234567890", "ax_\xD9\xA1", "x_1", ""})
        EXPECT_FALSE(isValidRef(bad)) << bad;
    for (const char* good : {"ax_1", "ax_42", "ax_999999999"}) EXPECT_TRUE(isValidRef(good)) << good;
    EXPECT_EQ(RefStore::number("ax_999999999"), Limits::refNumberMax);
    EXPECT_EQ(RefStore::number("ax_01"), std::nullopt);
    EXPECT_EQ(RefStore::name(42), "ax_42");
}

struct RefStoreTest : ::testing::Test {
    ScriptedAX ax;
    RefStore store;
    RefRecord record(int id, std::int32_t pid = 1, const std::string& role = "AXButton") {
        return RefRecord{ax.el(id), pid, Identity(role), Placement::top};
    }
};

TEST_F(RefStoreTest, NumbersInOrderOfFirstSightingAndLatestSightingWins) {
    EXPECT_EQ(store.ref(record(10)), "ax_1");
    EXPECT_EQ(store.ref(record(11)), "ax_2");
    EXPECT_EQ(store.ref(record(10, 5, "AXLink")), "ax_1");
    const auto stored = store.record("ax_1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pid, 5);
    EXPECT_EQ(stored->identity.role, "AXLink");
    EXPECT_FALSE(store.record("ax_7"));
    EXPECT_FALSE(store.record("ax_01"));
}

TEST_F(RefStoreTest, RebindMovesTheNumberToTheNewElement) {
    for (int id = 1; id <= 5; ++id) store.ref(record(100 + id));
    store.rebind("ax_3", record(105, 9));
    EXPECT_EQ(store.ref(record(105)), "ax_3");
    EXPECT_EQ(ScriptedAX::idOf(store.record("ax_5")->element), 105);
    // The old element lost its number and gets a fresh one when seen again.
    EXPECT_EQ(store.ref(record(103)), "ax_6");
}

TEST_F(RefStoreTest, RebindOfUnknownOrInvalidRefsChangesNothing) {
    store.ref(record(1));
    store.rebind("ax_2", record(2));
    store.rebind("ax_x", record(2));
    EXPECT_FALSE(store.record("ax_2"));
    EXPECT_EQ(store.ref(record(2)), "ax_2");
}

TEST_F(RefStoreTest, PlacementHandsDownTitlesAndMarksWindowsAndSheets) {
    Placement base;
    base.ancestors = {"B", "A", "Z"};
    EXPECT_EQ(base.lineageForChildren(std::string("C")).ancestors, (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(base.lineageForChildren(std::nullopt).ancestors, base.ancestors);
    const Placement inWindow = Placement::top.placing(ax.el(1), "AXWindow");
    EXPECT_EQ(inWindow.placing(ax.el(2), "AXWindow").window, ax.el(2));
    EXPECT_EQ(inWindow.placing(ax.el(3), "AXSheet").sheet, ax.el(3));
    EXPECT_EQ(inWindow.placing(ax.el(3), "axwindow"), inWindow);
}

}  // namespace
}  // namespace orvik::mac
