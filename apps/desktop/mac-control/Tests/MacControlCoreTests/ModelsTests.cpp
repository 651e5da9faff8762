#include "MacControlCore/Models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvik::mac {
namespace {

TEST(Identity, EmptyOptionalTextsAreWrittenAsNull) {
    const Identity id("", std::string(), std::string(), std::string(), std::string());
    EXPECT_EQ(toJson(id).dump(), R"({"role":"","subrole":null,"title":null,"description":null,"identifier":null})");
}

TEST(Identity, SecureByRoleOrSubroleOnly) {
    EXPECT_TRUE(Identity("AXSecureTextField").isSecure());
    EXPECT_TRUE(Identity("AXTextField", std::string("AXSecureTextField")).isSecure());
    EXPECT_FALSE(Identity("AXTextField", std::nullopt, std::string("AXSecureTextField")).isSecure());
}

TEST(Identity, EqualityAfterClippingAndUnderCanonicalEquivalence) {
    const std::string base(300, 'a');
    EXPECT_EQ(Identity("AXButton", std::nullopt, base + "x"), Identity("AXButton", std::nullopt, base + "y"));
    EXPECT_EQ(Identity("AXButton", std::nullopt, std::string("Caf\xC3\xA9")),
              Identity("AXButton", std::nullopt, std::string("Cafe\xCC\x81")));
    EXPECT_FALSE(Identity("AXButton", std::nullopt, std::nullopt, std::string("a")) == Identity("AXButton"));
}

TEST(Identity, ReadsFromJson) {
    using nlohmann::json;
    const auto onlyRole = Identity::fromJson(json::parse(R"({"role":"AXButton"})"));
    ASSERT_TRUE(onlyRole);
    EXPECT_EQ(*onlyRole, Identity("AXButton"));
    const auto emptyTitle = Identity::fromJson(json::parse(R"({"role":"AXButton","title":"","extra":1})"));
    ASSERT_TRUE(emptyTitle);
    EXPECT_EQ(emptyTitle->title, std::nullopt);
    EXPECT_FALSE(Identity::fromJson(json::parse(R"({"role":"AXButton","title":3})")));
    EXPECT_FALSE(Identity::fromJson(json::parse(R"({"title":"OK"})")));
    EXPECT_FALSE(Identity::fromJson(json::parse(R"("AXButton")")));
}

TEST(RunningApp, NameFallsBackToBundleIdAndTextsAreClipped) {
    const RunningApp noName(7, std::nullopt, std::string("com.example.a"), std::nullopt, false, Signature());
    EXPECT_EQ(noName.name, "com.example.a");
    const RunningApp nothing(7, std::nullopt, std::nullopt, std::string(), false, Signature());
    EXPECT_EQ(nothing.name, "");
    EXPECT_EQ(nothing.path, std::nullopt);
    const RunningApp emptyName(7, std::string(), std::string("com.example.a"), std::nullopt, false, Signature());
    EXPECT_EQ(emptyName.name, "");
    const std::string longId(250, 'b');
    const RunningApp longBundle(7, std::nullopt, longId, std::nullopt, false, Signature());
    EXPECT_EQ(longBundle.name, std::string(200, 'b'));
    EXPECT_EQ(longBundle.bundleId, std::string(200, 'b'));
}

TEST(AppEntry, KeepsFiftyWindowsAndWritesFlat) {
    std::vector<WindowInfo> windows;
    for (int i = 0; i < 60; ++i) windows.emplace_back(i, std::nullopt);
    const AppEntry entry(RunningApp(7, std::string("Notes"), std::nullopt, std::string("/Applications/Notes.app"), true,
                                    Signature(true, false, std::string())),
                         windows);
    ASSERT_EQ(entry.windows.size(), 50u);
    EXPECT_EQ(entry.windows.back().index, 49);
    const Json written = toJson(entry);
    EXPECT_TRUE(written.dump().starts_with(
              R"({"pid":7,"name":"Notes","bundleId":null,"path":"/Applications/Notes.app","frontmost":true,)"
              R"("signature":{"valid":true,"apple":false,"teamId":null},"windows":[{"index":0,"title":null},)"))
        << written.dump();
    EXPECT_EQ(written["windows"].size(), 50u);
}

TEST(Signature, TeamIdIsClippedToTwentyUnits) {
    EXPECT_EQ(Signature(true, true, std::string(25, 'T')).teamId, std::string(20, 'T'));
}

TEST(SessionStatus, IdleTimeAndFrontmostPidAreNormalised) {
    for (double idle : {-3.0, std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_EQ(SessionStatus(true, false, false, idle, 5).idleSeconds, 0.0);
    EXPECT_EQ(SessionStatus(true, false, false, 2.5, 5).idleSeconds, 2.5);
    EXPECT_EQ(SessionStatus(true, false, false, 1, 0).frontmostPid, std::nullopt);
    EXPECT_EQ(SessionStatus(true, false, false, 1, -1).frontmostPid, std::nullopt);
    EXPECT_EQ(toJson(SessionStatus(true, true, false, 1.5, std::nullopt)).dump(),
              R"({"trusted":true,"locked":true,"secureInput":false,"idleSeconds":1.5,"frontmostPid":null})");
}

}  // namespace
}  // namespace orvik::mac
