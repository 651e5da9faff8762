#pragma once

#include "MacControlCore/Models.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvik::mac {

// A menu path names one to eight titles of at most 200 UTF-16 code units each.
inline constexpr std::size_t menuPathItemsMax = 8;
inline constexpr std::int64_t menuTitleMax = 200;

enum class RequestedScope { window, sheet, menu };
enum class HelperKey { space, returnKey, enter };
enum class ScrollDirection { up, down, left, right };

namespace request {
struct Read {
    std::int32_t pid;
    std::optional<std::int64_t> window;
    std::optional<std::string> ref;
    std::optional<RequestedScope> scope;
    friend bool operator==(const Read&, const Read&) = default;
};
struct Target {
    std::int32_t pid;
    std::string ref;
    bool refind;
    friend bool operator==(const Target&, const Target&) = default;
};
struct Focused {
    std::int32_t pid;
    friend bool operator==(const Focused&, const Focused&) = default;
};
struct Menu {
    std::int32_t pid;
    std::vector<std::string> path;
    friend bool operator==(const Menu&, const Menu&) = default;
};
struct Press {
    std::int32_t pid;
    std::string ref;
    Identity expect;
    friend bool operator==(const Press&, const Press&) = default;
};
struct Key {
    std::int32_t pid;
    std::string ref;
    HelperKey key;
    Identity expect;
    friend bool operator==(const Key&, const Key&) = default;
};
struct Scroll {
    std::int32_t pid;
    std::optional<std::string> ref;
    ScrollDirection direction;
    friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Open {
    std::string bundleId;
    friend bool operator==(const Open&, const Open&) = default;
};
struct Status {
    friend bool operator==(const Status&, const Status&) = default;
};
struct Prompt {
    friend bool operator==(const Prompt&, const Prompt&) = default;
};
struct Apps {
    friend bool operator==(const Apps&, const Apps&) = default;
};
}  // namespace request

using Request = std::variant<request::Read, request::Target, request::Focused, request::Menu, request::Press,
                             request::Key, request::Scroll, request::Open, request::Status, request::Prompt,
                             request::Apps>;

namespace parsed {
struct Valid {
    std::string id;
    Request request;
    friend bool operator==(const Valid&, const Valid&) = default;
};
struct Invalid {
    std::string id;
    std::string message;
    friend bool operator==(const Invalid&, const Invalid&) = default;
};
// No readable string id: the line is not answered at all.
struct Ignored {
    friend bool operator==(const Ignored&, const Ignored&) = default;
};
}  // namespace parsed

using ParsedLine = std::variant<parsed::Valid, parsed::Invalid, parsed::Ignored>;

ParsedLine parseRequestLine(std::string_view line);

}  // namespace orvik::mac
