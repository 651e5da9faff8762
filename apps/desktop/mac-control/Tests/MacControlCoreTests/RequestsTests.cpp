#include "MacControlCore/Requests.hpp"

#include <gtest/gtest.h>

namespace orvik::mac {
namespace parsed {
void PrintTo(const Invalid& invalid, std::ostream* out) { *out << invalid.id << ": " << invalid.message; }
}  // namespace parsed
namespace {

std::string path(int items, int units) {
    std::string out = "[";
    for (int i = 0; i < items; ++i) out += (i ? ",\"" : "\"") + std::string(static_cast<std::size_t>(units), 'm') + "\"";
    return out + "]";
}

TEST(ParseRequestLine, LinesWithoutAStringIdAreIgnored) {
    for (const char* line : {"not json", "[1,2]", R"({"op":"status"})", R"({"id":5,"op":"status"})",
                             R"({"id":null,"op":"status"})", "{\"id\":\"\xff\",\"op\":\"status\"}", ""}) {
        EXPECT_TRUE(std::holds_alternative<parsed::Ignored>(parseRequestLine(line))) << line;
    }
}

TEST(ParseRequestLine, RefusalsCarryTheIdAndTheirMessage) {
    const std::string expect = R"("expect":{"role":"AXButton"})";
    struct Case {
        std::string line;
        std::string message;
    } cases[] = {
        {R"({"id":"a"})", "malformed request"},
        {R"({"id":"a","op":7})", "malformed request"},
        {R"({"id":"a","op":"status","pid":"7"})", "malformed request"},
        {R"({"id":"a","op":"target","pid":7,"ref":"ax_1","refind":1})", "malformed request"},
        {R"({"id":"a","op":"read","pid":18446744073709551615})", "malformed request"},
        {R"({"id":"a","op":"read","pid":1.5})", "malformed request"},
        {R"({"id":"a","op":"press","pid":7,"ref":"ax_1","expect":{"title":"x"}})", "malformed request"},
        {R"({"id":"a","op":"menu","pid":7,"path":["a",1]})", "malformed request"},
        {R"({"id":"a","op":"status","scope":{"x":1}})", "malformed request"},
        {R"({"id":"a","op":"Status"})", "unknown op"},
        {R"({"id":"a","op":"read"})", "missing pid"},
        {R"({"id":"a","op":"read","pid":0})", "invalid pid"},
        {R"({"id":"a","op":"read","pid":-4})", "invalid pid"},
        {R"({"id":"a","op":"read","pid":2147483648})", "invalid pid"},
        {R"({"id":"a","op":"read","pid":4294967297})", "invalid pid"},
        {R"({"id":"a","op":"read","pid":7,"window":-1})", "invalid window"},
        {R"({"id":"a","op":"read","pid":7,"ref":"ax_01"})", "invalid ref"},
        {R"({"id":"a","op":"read","pid":7,"ref":"ax_1234567890"})", "invalid ref"},
        {R"({"id":"a","op":"read","pid":7,"scope":"Window"})", "invalid scope"},
        {R"({"id":"a","op":"target","pid":7})", "missing ref"},
        {R"({"id":"a","op":"target","pid":7,"ref":"ax_1"})", "missing refind"},
        {R"({"id":"a","op":"menu","pid":7})", "missing path"},
        {R"({"id":"a","op":"menu","pid":7,"path":[]})", "invalid path"},
        {R"({"id":"a","op":"menu","pid":7,"path":)" + path(9, 1) + "}", "invalid path"},
        {R"({"id":"a","op":"menu","pid":7,"path":["File",""]})", "invalid path"},
        {R"({"id":"a","op":"menu","pid":7,"path":)" + path(1, 201) + "}", "invalid path"},
        {R"({"id":"a","op":"press","pid":7,"ref":"ax_1"})", "missing expect"},
        {R"({"id":"a","op":"press","pid":7,)" + expect + "}", "missing ref"},
        {R"({"id":"a","op":"key","pid":7,"ref":"ax_1"})", "missing key"},
        {R"({"id":"a","op":"key","pid":7,"ref":"ax_1","key":"Return",)" + expect + "}", "invalid key"},
        {R"({"id":"a","op":"key","pid":7,"ref":"ax_1","key":"enter"})", "missing expect"},
        {R"({"id":"a","op":"scroll","pid":7})", "missing direction"},
        {R"({"id":"a","op":"scroll","pid":7,"direction":"sideways"})", "invalid direction"},
        {R"({"id":"a","op":"scroll","pid":7,"ref":"ax_0","direction":"up"})", "invalid ref"},
        {R"({"id":"a","op":"open"})", "missing bundleId"},
        {R"({"id":"a","op":"open","bundleId":""})", "invalid bundleId"},
        {R"({"id":"a","op":"open","bundleId":")" + std::string(201, 'b') + "\"}", "invalid bundleId"},
    };
    for (const Case& c : cases) {
        const ParsedLine parsedLine = parseRequestLine(c.line);
        ASSERT_TRUE(std::holds_alternative<parsed::Invalid>(parsedLine)) << c.line;
        EXPECT_EQ(std::get<parsed::Invalid>(parsedLine), (parsed::Invalid{"a", c.message})) << c.line;
    }
}

TEST(ParseRequestLine, ValidRequests) {
    const Identity button("AXButton", std::nullopt, std::string("OK"));
    struct Case {
        std::string line;
        Request request;
    } cases[] = {
        {R"({"id":"a","op":"status","scope":"nowhere","window":-3})", request::Status{}},
        {R"({"id":"a","op":"read","pid":7,"window":0})", request::Read{7, 0, std::nullopt, std::nullopt}},
        {R"({"id":"a","op":"read","pid":2147483647,"ref":"ax_999999999","scope":"menu","window":null})",
         request::Read{2147483647, std::nullopt, std::string("ax_999999999"), RequestedScope::menu}},
        {R"({"id":"a","op":"target","pid":7,"ref":"ax_3","refind":false})", request::Target{7, "ax_3", false}},
        {R"({"id":"a","op":"focused","pid":7,"scope":"nowhere"})", request::Focused{7}},
        {R"({"id":"a","op":"menu","pid":7,"path":)" + path(8, 200) + "}",
         request::Menu{7, std::vector<std::string>(8, std::string(200, 'm'))}},
        {R"({"id":"a","op":"menu","pid":7,"path":[" file "]})", request::Menu{7, {" file "}}},
        {R"({"id":"a","op":"press","pid":7,"ref":"ax_2","expect":{"role":"AXButton","title":"OK","subrole":""}})",
         request::Press{7, "ax_2", button}},
        {R"({"id":"a","op":"key","pid":7,"ref":"ax_2","key":"return","expect":{"role":"AXButton","title":"OK"}})",
         request::Key{7, "ax_2", HelperKey::returnKey, button}},
        {R"({"id":"a","op":"scroll","pid":7,"direction":"up"})", request::Scroll{7, std::nullopt, ScrollDirection::up}},
        {R"({"id":"a","op":"open","bundleId":" com.example.notes"})", request::Open{" com.example.notes"}},
    };
    for (const Case& c : cases) {
        const ParsedLine parsedLine = parseRequestLine(c.line);
        ASSERT_TRUE(std::holds_alternative<parsed::Valid>(parsedLine)) << c.line;
        EXPECT_EQ(std::get<parsed::Valid>(parsedLine).request, c.request) << c.line;
    }
}

TEST(ParseRequestLine, AnyStringIdIsKeptWhole) {
    const std::string longId(10000, 'i');
    const auto parsedLine = parseRequestLine(R"({"id":")" + longId + R"(","op":"apps"})");
    ASSERT_TRUE(std::holds_alternative<parsed::Valid>(parsedLine));
    EXPECT_EQ(std::get<parsed::Valid>(parsedLine).id, longId);
    const auto empty = parseRequestLine(R"({"id":"","op":"nope"})");
    EXPECT_EQ(std::get<parsed::Invalid>(empty), (parsed::Invalid{"", "unknown op"}));
}

TEST(ParseRequestLine, DeeplyNestedInputDoesNotCrash) {
    const std::string deep = R"({"id":"a","op":"status","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_TRUE(std::holds_alternative<parsed::Valid>(parseRequestLine(deep)));
    EXPECT_TRUE(std::holds_alternative<parsed::Ignored>(parseRequestLine(std::string(100000, '['))));
}

}  // namespace
}  // namespace orvik::mac
