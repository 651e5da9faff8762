#pragma once

#include "MacControlCore/Models.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace orvik::mac {

struct Node {
    std::string ref;
    std::int64_t depth = 0;
    Identity identity;
    std::optional<std::string> value;
    bool enabled = true;
    bool focused = false;
    bool secure = false;
    std::vector<std::string> actions;

    friend bool operator==(const Node& a, const Node& b);
};

enum class ReadScope { window, sheet, menu, ref };
const char* wireText(ReadScope scope);
std::optional<ReadScope> readScopeFrom(std::string_view text);

struct ReadResult {
    WindowInfo window;
    ReadScope scope = ReadScope::window;
    std::string rootRef;
    std::vector<Node> nodes;
    bool truncated = false;

    friend bool operator==(const ReadResult& a, const ReadResult& b);
};

enum class TargetState { alive, gone, refound };
const char* wireText(TargetState state);
std::optional<TargetState> targetStateFrom(std::string_view text);

struct Target {
    std::string ref;
    TargetState state = TargetState::alive;
    std::int32_t pid = 0;
    std::optional<WindowInfo> window;
    Identity identity;
    std::vector<std::string> ancestors;
    std::vector<std::string> actions;
    bool secure = false;

    friend bool operator==(const Target& a, const Target& b);
};

// The result of one operation; each case is written as the protocol's `result`.
struct OpResult {
    struct Status { SessionStatus status; };
    struct Trusted { bool trusted; };
    struct Apps { std::vector<AppEntry> apps; };
    struct Read { ReadResult read; };
    struct Targeted { Target target; };
    struct Focused { std::optional<Target> target; };
    struct Pid { std::int32_t pid; };
    struct Done {};

    std::variant<Status, Trusted, Apps, Read, Targeted, Focused, Pid, Done> value;
};

enum class ErrorCode { notTrusted, noApp, noWindow, gone, changed, notPressable, notFound, axFailed, invalid };
const char* wireText(ErrorCode code);
std::optional<ErrorCode> errorCodeFrom(std::string_view text);

// Raised by the engine and the operations; the response layer turns it into a failure line.
class OpError : public std::runtime_error {
public:
    OpError(ErrorCode code, const std::string& message) : std::runtime_error(message), code(code) {}
    std::string message() const { return what(); }
    ErrorCode code;

    friend bool operator==(const OpError& a, const OpError& b) {
        return a.code == b.code && a.message() == b.message();
    }
};

Json toJson(const Node& node);
Json toJson(const ReadResult& result);
Json toJson(const Target& target);
Json toJson(const OpResult& result);

}  // namespace orvik::mac
