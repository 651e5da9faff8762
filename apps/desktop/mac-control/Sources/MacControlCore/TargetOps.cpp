#include "MacControlCore/Engine.hpp"
#include "MacControlCore/Failures.hpp"

#include "MacControlCore/Text.hpp"

#include <algorithm>

namespace orvik::mac {

namespace {

bool titlesMatch(const std::optional<std::string>& itemTitle, const std::string& pathTitle) {
    return itemTitle && titlesMatchLoosely(*itemTitle, pathTitle);
}

}  // namespace

Target Engine::target(std::int32_t pid, const std::string& ref, bool refind) {
    RefRecord record = ownedRecord(ref, pid);
    const bool windowOpen = isOpen(record.placement.window, record.pid);
    if (windowOpen && source_.isAlive(record.element)) {
        record.identity = identity(source_, record.element);
        refs_.rebind(ref, record);
        return liveTarget(ref, record, TargetState::alive);
    }
    if (windowOpen && refind && !sheetClosed(record)) {
        if (auto match = refindMatch(record)) {
            refs_.rebind(ref, *match);
            return liveTarget(ref, *match, TargetState::refound);
        }
    }
    return goneTarget(ref, record, windowOpen);
}

bool Engine::sheetClosed(const RefRecord& record) {
    return record.placement.sheet && !source_.isAlive(*record.placement.sheet);
}

std::optional<RefRecord> Engine::refindMatch(const RefRecord& record) {
    const auto& window = record.placement.window;
    if (!window) return std::nullopt;
    const Identity& stored = record.identity;
    if (!stored.title && !stored.identifier) return std::nullopt;
    std::vector<RefRecord> candidates;
    walker_.walk(*window, lineage(source_, *window), [&](const Visit& visit) {
        const Identity& found = visit.identity;
        const bool matches = sameText(found.role, stored.role) &&
                             (!stored.title || (found.title && sameText(*found.title, *stored.title))) &&
                             (!stored.identifier || (found.identifier && sameText(*found.identifier, *stored.identifier))) &&
                             sameTextLists(visit.placement.ancestors, record.placement.ancestors);
        if (matches) candidates.push_back(RefRecord{visit.element, record.pid, found, visit.placement});
        return candidates.size() < 2;
    });
    if (candidates.size() != 1) return std::nullopt;
    return candidates.front();
}

Target Engine::goneTarget(const std::string& ref, const RefRecord& record, bool windowOpen) {
    Target target;
    target.ref = ref;
    target.state = TargetState::gone;
    target.pid = record.pid;
    if (windowOpen && record.placement.window) target.window = windowInfo(*record.placement.window, windows(record.pid));
    target.identity = record.identity;
    target.ancestors = record.placement.ancestors;
    target.secure = record.identity.isSecure();
    return target;
}

std::optional<Target> Engine::focused(std::int32_t pid) {
    const Element app = requireApp(pid);
    const auto element = source_.element(ElementAttribute::focusedElement, app);
    if (!element) return std::nullopt;
    const auto [ref, record] = remember(*element, pid);
    return liveTarget(ref, record, TargetState::alive);
}

Target Engine::menuItem(std::int32_t pid, const std::vector<std::string>& path) {
    const Element app = requireApp(pid);
    const auto menuBar = source_.element(ElementAttribute::menuBar, app);
    if (!menuBar) throw failures::noMenuBar();
    Element current = *menuBar;
    for (const std::string& title : path) {
        const std::vector<Element> items = menuItems(current);
        const auto match = std::find_if(items.begin(), items.end(), [&](const Element& item) {
            return titlesMatch(source_.text(TextAttribute::title, item), title);
        });
        if (match == items.end())
            throw OpError(ErrorCode::notFound, "no menu item \"" + clip(title, menuTitleMax) + "\"");
        current = *match;
    }
    const auto [ref, record] = remember(current, pid);
    return liveTarget(ref, record, TargetState::alive);
}

std::vector<Element> Engine::menuItems(const Element& element) {
    const auto role = source_.text(TextAttribute::role, element);
    if (role && (*role == AXName::menuBar || *role == AXName::menu))
        return source_.elements(ListAttribute::children, element);
    for (const Element& child : source_.elements(ListAttribute::children, element)) {
        const auto childRole = source_.text(TextAttribute::role, child);
        if (childRole && *childRole == AXName::menu) return source_.elements(ListAttribute::children, child);
    }
    return {};
}

}  // namespace orvik::mac
