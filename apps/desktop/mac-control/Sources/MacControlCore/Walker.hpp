#pragma once

#include "MacControlCore/RefStore.hpp"
#include "MacControlCore/Sources.hpp"

#include <cstdint>
#include <functional>

namespace orvik::mac {

// An element's clipped role, subrole, title, description and identifier.
Identity identity(AXSource& source, const Element& element);

// The surroundings of an element (itself not included), found by climbing at most 64 parents.
Placement lineage(AXSource& source, const Element& element);

struct Visit {
    Element element;
    std::int64_t depth;
    Identity identity;
    Placement placement;
};

// A bounded pre-order walk over an element's subtree.
struct Walker {
    AXSource& source;
    std::int64_t nodeLimit;
    std::int64_t depthLimit;

    // The visitor answers false to stop. Returns whether the limits cut the walk short.
    bool walk(const Element& start, const Placement& lineage, const std::function<bool(const Visit&)>& visit) const;
};

}  // namespace orvik::mac
