#pragma once

#include "MacControlCore/Engine.hpp"

#include "ScriptedSources.hpp"

#include <gtest/gtest.h>

namespace orvik::mac::testing {

struct EngineTest : ::testing::Test {
    ScriptedAX ax;
    ScriptedSystem sys;
    Engine engine{sys, ax};

    OpResult run(const Request& request) { return engine.handle(request); }

    OpError fails(const Request& request) {
        try {
            engine.handle(request);
        } catch (const OpError& error) {
            return error;
        }
        ADD_FAILURE() << "the request succeeded";
        return OpError(ErrorCode::axFailed, "no error");
    }

    ReadResult read(std::int32_t pid, std::optional<std::int64_t> window = std::nullopt,
                    std::optional<std::string> ref = std::nullopt, std::optional<RequestedScope> scope = std::nullopt) {
        return std::get<OpResult::Read>(run(request::Read{pid, window, std::move(ref), scope}).value).read;
    }

    Target target(std::int32_t pid, const std::string& ref, bool refind) {
        return std::get<OpResult::Targeted>(run(request::Target{pid, ref, refind}).value).target;
    }

    // The reference of the first node of a read with that title.
    static std::string refOf(const ReadResult& result, const std::string& title) {
        for (const Node& node : result.nodes)
            if (node.identity.title == title) return node.ref;
        ADD_FAILURE() << title << " was not read";
        return "";
    }

    // A running application with one window "Main" holding a titled button "OK".
    struct Simple {
        int app, window, button;
    };
    Simple simpleApp(std::int32_t pid) {
        sys.running.insert(pid);
        Simple s{};
        s.app = ax.app(pid);
        s.window = ax.window(pid, std::string("Main"));
        s.button = ax.add("AXButton", std::string("OK"), s.window);
        ax.item(s.button).actions = {"AXPress"};
        return s;
    }
};

}  // namespace orvik::mac::testing

namespace orvik::mac {
inline void PrintTo(const OpError& error, std::ostream* out) {
    *out << wireText(error.code) << ": " << error.message();
}
}  // namespace orvik::mac
