/*
 * Maps accessibility elements to "ax_<n>" reference strings and back, and computes where an
 * element sits. The store keeps two maps that are updated together: element to number, for reusing
 * a number when an element is seen again, and number to record, for resolving a ref. Numbers come
 * from a counter starting at 1. Placement helpers copy and extend a parent's placement as the
 * walker descends.
 */
#include "MacControlCore/RefStore.hpp"

#include "MacControlCore/Text.hpp"

namespace orvik::mac {

namespace {
constexpr std::string_view refPrefix = "ax_";
// Nine digits keep every valid ref at or below 999999999, so number() cannot overflow its 64-bit
// accumulator.
constexpr std::size_t refDigitsMax = 9;
}  // namespace

// No window, no sheet and no ancestor titles.
const Placement Placement::top{};

Placement Placement::placing(const Element& element, std::string_view role) const {
    Placement placed = *this;
    // An element counts as its own window or sheet; any other role leaves the copy unchanged.
    if (role == AXName::window) placed.window = element;
    if (role == AXName::sheet) placed.sheet = element;
    return placed;
}

Placement Placement::lineageForChildren(const std::optional<std::string>& title) const {
    // Untitled elements hand on the placement unchanged.
    if (!title) return *this;
    Placement handed = *this;
    handed.ancestors.insert(handed.ancestors.begin(), *title);
    // The new title goes in front, and the farthest titles are dropped; with a limit of 3,
    // ancestors B, C, D and title A give A, B, C.
    if (static_cast<std::int64_t>(handed.ancestors.size()) > Limits::ancestors) handed.ancestors.resize(Limits::ancestors);
    return handed;
}

bool isValidRef(std::string_view text) {
    if (text.substr(0, refPrefix.size()) != refPrefix) return false;
    const std::string_view digits = text.substr(refPrefix.size());
    // A prefix with no digits, a leading zero or a tenth digit is rejected, so "ax_", "ax_0" and
    // "ax_01" fail while "ax_12" passes.
    if (digits.empty() || digits.front() == '0' || digits.size() > refDigitsMax) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::int64_t> RefStore::number(std::string_view text) {
    if (!isValidRef(text)) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text.substr(refPrefix.size())) value = value * 10 + (c - '0');
    return value;
}

std::string RefStore::name(std::int64_t number) {
    return std::string(refPrefix) + std::to_string(number);
}

// The same element always gets the same number, and each call overwrites that number's record with
// the one passed in.
std::string RefStore::ref(const RefRecord& record) {
    auto bound = numbersByElement_.find(record.element);
    std::int64_t number;
    if (bound == numbersByElement_.end()) {
        number = nextNumber_++;
        numbersByElement_.emplace(record.element, number);
    } else {
        number = bound->second;
    }
    records_.insert_or_assign(number, record);
    return name(number);
}

// Returns nullopt both for malformed text and for a well-formed number never handed out.
std::optional<RefRecord> RefStore::record(std::string_view text) const {
    const auto number = RefStore::number(text);
    if (!number) return std::nullopt;
    const auto found = records_.find(*number);
    if (found == records_.end()) return std::nullopt;
    return found->second;
}

// Points an existing number at a new element; an invalid or unknown ref is ignored without any
// error.
void RefStore::rebind(std::string_view text, const RefRecord& record) {
    const auto number = RefStore::number(text);
    if (!number) return;
    const auto stored = records_.find(*number);
    if (stored == records_.end()) return;
    const auto binding = numbersByElement_.find(stored->second.element);
    // The old element's binding is erased only if it still points to this number, so a binding
    // moved elsewhere survives.
    if (binding != numbersByElement_.end() && binding->second == *number) numbersByElement_.erase(binding);
    // If the new element already had another number, that mapping is replaced, and later ref()
    // calls for it return this number.
    numbersByElement_.insert_or_assign(record.element, *number);
    stored->second = record;
}

}  // namespace orvik::mac
