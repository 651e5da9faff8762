#include "EngineFixture.hpp"

namespace orvik::mac {
namespace {

using testing::EngineTest;

struct ReadOpTest : EngineTest {
    int app = 0, window = 0;
    void SetUp() override {
        sys.running.insert(7);
        app = ax.app(7);
        window = ax.window(7, std::string("Doc"));
    }
    void addMenuBar() {
        const int bar = ax.add("AXMenuBar", std::nullopt, app);
        ax.item(app).links[ElementAttribute::menuBar] = bar;
        ax.add("AXMenuBarItem", std::string("File"), bar);
    }
};

TEST_F(ReadOpTest, NodesCarryTheirFieldsInPreOrder) {
    const int secure = ax.add("AXTextField", std::string("Password"), window);
    ax.item(secure).texts[TextAttribute::subrole] = "AXSecureTextField";
    ax.item(secure).value = "hunter2";
    const int field = ax.add("AXTextField", std::string("Name"), window);
    ax.item(field).value = std::string(390, 'v') + std::string(20, 'w');
    ax.item(field).flags = {{FlagAttribute::enabled, false}, {FlagAttribute::focused, true}};
    const int empty = ax.add("AXStaticText", std::string("Empty"), window);
    ax.item(empty).value = "";

    const ReadResult result = read(7);
    EXPECT_EQ(result.window, WindowInfo(0, std::string("Doc")));
    EXPECT_EQ(result.scope, ReadScope::window);
    EXPECT_EQ(result.rootRef, "ax_1");
    EXPECT_FALSE(result.truncated);
    ASSERT_EQ(result.nodes.size(), 4u);
    const Node& doc = result.nodes[0];
    EXPECT_TRUE(doc.enabled);
    EXPECT_FALSE(doc.focused);
    EXPECT_EQ(doc.value, std::nullopt);
    const Node& password = result.nodes[1];
    EXPECT_EQ(password.ref, "ax_2");
    EXPECT_EQ(password.depth, 1);
    EXPECT_TRUE(password.secure);
    EXPECT_EQ(password.value, std::nullopt);
    const Node& name = result.nodes[2];
    EXPECT_EQ(name.value, std::string(390, 'v') + std::string(10, 'w'));
    EXPECT_FALSE(name.enabled);
    EXPECT_TRUE(name.focused);
    EXPECT_EQ(result.nodes[3].value, std::string());
    EXPECT_EQ(toJson(password).dump(),
              R"({"role":"AXTextField","subrole":"AXSecureTextField","title":"Password","description":null,)"
              R"("identifier":null,"ref":"ax_2","depth":1,"value":null,"enabled":true,"focused":false,"secure":true,"actions":[]})");
}

TEST_F(ReadOpTest, ReadingTwiceGivesTheSameReferences) {
    ax.add("AXButton", std::string("A"), window);
    ax.add("AXButton", std::string("B"), window);
    const ReadResult first = read(7);
    const ReadResult second = read(7);
    ASSERT_EQ(first.nodes.size(), second.nodes.size());
    for (std::size_t i = 0; i < first.nodes.size(); ++i) EXPECT_EQ(first.nodes[i].ref, second.nodes[i].ref);
}

TEST_F(ReadOpTest, SheetsAndDialogs) {
    EXPECT_EQ(read(7, std::nullopt, std::nullopt, RequestedScope::sheet).scope, ReadScope::window);
    const int first = ax.add("AXSheet", std::string("First"), window);
    const int second = ax.add("AXSheet", std::string("Second"), window);
    const ReadResult sheet = read(7, std::nullopt, std::nullopt, RequestedScope::sheet);
    EXPECT_EQ(sheet.scope, ReadScope::sheet);
    EXPECT_EQ(sheet.nodes[0].identity.title, "Second");
    EXPECT_EQ(sheet.window, WindowInfo(0, std::string("Doc")));
    EXPECT_EQ(read(7).scope, ReadScope::sheet);
    EXPECT_EQ(read(7, std::nullopt, std::nullopt, RequestedScope::window).nodes[0].identity.title, "Doc");

    const int dialog = ax.window(7, std::string("Alert"));
    ax.item(dialog).texts[TextAttribute::subrole] = "AXSystemDialog";
    const ReadResult alert = read(7, 1);
    EXPECT_EQ(alert.scope, ReadScope::sheet);
    EXPECT_EQ(alert.nodes[0].identity.title, "Alert");
    EXPECT_EQ(alert.window, WindowInfo(1, std::string("Alert")));
    (void)first;
    (void)second;
}

TEST_F(ReadOpTest, MenuScopeIgnoresTheWindowIndex) {
    EXPECT_EQ(fails(request::Read{7, std::nullopt, std::nullopt, RequestedScope::menu}),
              OpError(ErrorCode::notFound, "the app has no menu bar"));
    addMenuBar();
    const ReadResult menu = read(7, 9, std::nullopt, RequestedScope::menu);
    EXPECT_EQ(menu.scope, ReadScope::menu);
    EXPECT_EQ(menu.nodes.size(), 2u);
    EXPECT_EQ(menu.window, WindowInfo(0, std::string("Doc")));
    ax.item(app).windows.clear();
    EXPECT_EQ(read(7, std::nullopt, std::nullopt, RequestedScope::menu).window, WindowInfo(0, std::nullopt));
}

TEST_F(ReadOpTest, MissingWindows) {
    EXPECT_EQ(fails(request::Read{7, 1, std::nullopt, std::nullopt}), OpError(ErrorCode::noWindow, "no window 1"));
    ax.item(app).windows.clear();
    EXPECT_EQ(fails(request::Read{7, 0, std::nullopt, std::nullopt}), OpError(ErrorCode::noWindow, "no window 0"));
    EXPECT_EQ(fails(request::Read{7, std::nullopt, std::nullopt, std::nullopt}),
              OpError(ErrorCode::noWindow, "the app has no window"));
}

TEST_F(ReadOpTest, ReadByReference) {
    const int group = ax.add("AXGroup", std::string("Group"), window);
    ax.add("AXButton", std::string("Inner"), group);
    addMenuBar();
    const std::string ref = EngineTest::refOf(read(7), "Group");
    const ReadResult sub = read(7, 3, ref, RequestedScope::menu);
    EXPECT_EQ(sub.scope, ReadScope::ref);
    EXPECT_EQ(sub.rootRef, ref);
    ASSERT_EQ(sub.nodes.size(), 2u);
    EXPECT_EQ(sub.nodes[1].depth, 1);
    EXPECT_EQ(sub.window, WindowInfo(0, std::string("Doc")));

    sys.running.insert(8);
    EXPECT_EQ(fails(request::Read{8, std::nullopt, ref, std::nullopt}),
              OpError(ErrorCode::invalid, ref + " belongs to another app"));
    EXPECT_EQ(fails(request::Read{7, std::nullopt, std::string("ax_500"), std::nullopt}),
              OpError(ErrorCode::gone, "ax_500 is not known"));
    ax.destroy(group);
    EXPECT_EQ(fails(request::Read{7, std::nullopt, ref, std::nullopt}), OpError(ErrorCode::gone, ref + " is gone"));
}

TEST_F(ReadOpTest, DeepTreesAreTruncatedAtDepthThirty) {
    int parent = window;
    for (int depth = 1; depth <= 31; ++depth) parent = ax.add("AXGroup", std::nullopt, parent);
    const ReadResult result = read(7);
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.nodes.size(), 31u);
    EXPECT_EQ(result.nodes.back().depth, 30);
}

TEST_F(ReadOpTest, WideTreesAreTruncatedAtFiveThousandNodes) {
    for (int i = 0; i < 5000; ++i) ax.add("AXCell", std::nullopt, window);
    const ReadResult result = read(7);
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.nodes.size(), 5000u);
    EXPECT_EQ(result.nodes.back().ref, "ax_5000");
}

}  // namespace
}  // namespace orvik::mac
