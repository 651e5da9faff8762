#pragma once

#include "MacControlCore/Models.hpp"
#include "MacControlCore/Sources.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvik::mac {

// Where an element sits: its nearest window and sheet (itself included) and the titles of its
// nearest titled ancestors, nearest first.
struct Placement {
    std::optional<Element> window;
    std::optional<Element> sheet;
    std::vector<std::string> ancestors;

    static const Placement top;

    Placement placing(const Element& element, std::string_view role) const;
    Placement lineageForChildren(const std::optional<std::string>& title) const;

    friend bool operator==(const Placement& a, const Placement& b) = default;
};

struct RefRecord {
    Element element;
    std::int32_t pid;
    Identity identity;
    Placement placement;
};

bool isValidRef(std::string_view text);

// Element references "ax_<n>": handed out in the order elements are first seen, never reused and
// never forgotten.
class RefStore {
public:
    static std::optional<std::int64_t> number(std::string_view text);
    static std::string name(std::int64_t number);

    std::string ref(const RefRecord& record);
    std::optional<RefRecord> record(std::string_view text) const;
    void rebind(std::string_view text, const RefRecord& record);

private:
    std::int64_t nextNumber_ = 1;
    std::unordered_map<Element, std::int64_t, ElementHash> numbersByElement_;
    std::unordered_map<std::int64_t, RefRecord> records_;
};

}  // namespace orvik::mac
