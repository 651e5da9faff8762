#include "MacControlCore/Walker.hpp"

#include "MacControlCore/Text.hpp"

#include <vector>

namespace orvik::mac {

namespace {
// Parent chains are cut here so that a looping or absurdly deep chain cannot hold a request.
constexpr int lineageSteps = 64;
}  // namespace

Identity identity(AXSource& source, const Element& element) {
    auto role = source.text(TextAttribute::role, element);
    auto subrole = source.text(TextAttribute::subrole, element);
    auto title = source.text(TextAttribute::title, element);
    auto description = source.text(TextAttribute::description, element);
    auto identifier = source.text(TextAttribute::identifier, element);
    return Identity(role ? *role : std::string(AXName::unknownRole), subrole, title, description, identifier);
}

Placement lineage(AXSource& source, const Element& element) {
    Placement placement = Placement::top;
    std::optional<Element> ancestor = source.element(ElementAttribute::parent, element);
    for (int step = 0; ancestor && step < lineageSteps; ++step) {
        const auto role = source.text(TextAttribute::role, *ancestor);
        if (role && *role == AXName::window && !placement.window) placement.window = *ancestor;
        if (role && *role == AXName::sheet && !placement.sheet) placement.sheet = *ancestor;
        const auto title = source.text(TextAttribute::title, *ancestor);
        if (title && !title->empty() && static_cast<std::int64_t>(placement.ancestors.size()) < Limits::ancestors)
            placement.ancestors.push_back(clip(*title, Limits::title));
        ancestor = source.element(ElementAttribute::parent, *ancestor);
    }
    return placement;
}

bool Walker::walk(const Element& start, const Placement& lineage, const std::function<bool(const Visit&)>& visit) const {
    struct Pending {
        Element element;
        std::int64_t depth;
        Placement surroundings;
    };
    std::vector<Pending> stack;
    stack.push_back({start, 0, lineage});
    bool truncated = false;
    std::int64_t visits = 0;
    while (!stack.empty()) {
        Pending pending = std::move(stack.back());
        stack.pop_back();
        if (visits == nodeLimit) return true;
        Identity id = identity(source, pending.element);
        Placement placement = pending.surroundings.placing(pending.element, id.role);
        ++visits;
        if (!visit(Visit{pending.element, pending.depth, id, placement})) return truncated;
        std::vector<Element> children = source.elements(ListAttribute::children, pending.element);
        if (children.empty()) continue;
        if (pending.depth == depthLimit) {
            truncated = true;
            continue;
        }
        const Placement handed = placement.lineageForChildren(id.title);
        for (auto child = children.rbegin(); child != children.rend(); ++child)
            stack.push_back({*child, pending.depth + 1, handed});
    }
    return truncated;
}

}  // namespace orvik::mac
