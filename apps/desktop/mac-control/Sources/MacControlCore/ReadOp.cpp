/*
 * Implements the read operation, which walks one accessibility subtree and returns its nodes, each
 * with a fresh or reused ref. The root is chosen in priority order: a given ref, then the menu bar
 * when menu scope is asked for, then a window, or a sheet inside it. Whichever root is chosen,
 * readTree registers each visited element in the ref store and builds a Node from it.
 */
#include "MacControlCore/Engine.hpp"
#include "MacControlCore/Failures.hpp"

#include "MacControlCore/Text.hpp"

namespace orvik::mac {

ReadResult Engine::read(std::int32_t pid, std::optional<std::int64_t> windowIndex,
                        const std::optional<std::string>& ref, std::optional<RequestedScope> scope) {
    // Runs first on every path, including the ref path, which does not otherwise use the app
    // element.
    const Element app = requireApp(pid);
    // A ref takes precedence, and any window index or scope in the request is ignored.
    if (ref) return readRef(*ref, pid);
    // A requested sheet scope takes the same path as no scope, because readRoot only looks for a
    // sheet when window scope is not forced.
    if (scope == RequestedScope::menu) return readMenu(app, pid);
    const std::vector<Element> all = windows(pid);
    const Element window = pickWindow(app, all, windowIndex);
    const auto [root, reported] = readRoot(window, scope);
    return readTree(root, pid, windowInfo(window, all), reported);
}

ReadResult Engine::readRef(const std::string& ref, std::int32_t pid) {
    const RefRecord record = liveRecord(ref);
    // A ref recorded under another pid is rejected even when it is still live.
    if (record.pid != pid) throw failures::belongsToAnotherApp(ref);
    // Reports the ref's own window when it has one, otherwise the app's main window.
    const WindowInfo window = record.placement.window ? windowInfo(*record.placement.window, windows(record.pid))
                                                      : mainWindowInfo(pid);
    return readTree(record.element, pid, window, ReadScope::ref);
}

ReadResult Engine::readMenu(const Element& app, std::int32_t pid) {
    const auto menuBar = source_.element(ElementAttribute::menuBar, app);
    // An app without a menu bar fails with notFound instead of falling back to a window.
    if (!menuBar) throw failures::noMenuBar();
    return readTree(*menuBar, pid, mainWindowInfo(pid), ReadScope::menu);
}

Element Engine::pickWindow(const Element& app, const std::vector<Element>& windows,
                           std::optional<std::int64_t> index) {
    if (!index) {
        if (auto window = defaultWindow(app, windows)) return *window;
        throw OpError(ErrorCode::noWindow, "the app has no window");
    }
    // Validation already rejects negative indexes; the upper bound is checked only here. With
    // three windows, index 3 fails with "no window 3".
    if (*index >= 0 && *index < static_cast<std::int64_t>(windows.size())) return windows[static_cast<std::size_t>(*index)];
    throw OpError(ErrorCode::noWindow, "no window " + std::to_string(*index));
}

std::pair<Element, ReadScope> Engine::readRoot(const Element& window, std::optional<RequestedScope> scope) {
    if (scope == RequestedScope::window) return {window, ReadScope::window};
    const auto subrole = source_.text(TextAttribute::subrole, window);
    // A window that is itself a dialog is walked whole but reported as sheet scope.
    if (subrole && (*subrole == AXName::dialog || *subrole == AXName::systemDialog)) return {window, ReadScope::sheet};
    std::optional<Element> lastSheet;
    // Scans every child and keeps the last one with the sheet role, so for children sheet A,
    // button, sheet B the walk starts at sheet B.
    for (const Element& child : source_.elements(ListAttribute::children, window)) {
        const auto role = source_.text(TextAttribute::role, child);
        if (role && *role == AXName::sheet) lastSheet = child;
    }
    if (lastSheet) return {*lastSheet, ReadScope::sheet};
    return {window, ReadScope::window};
}

ReadResult Engine::readTree(const Element& root, std::int32_t pid, const WindowInfo& window, ReadScope scope) {
    ReadResult result;
    result.window = window;
    result.scope = scope;
    // The starting placement comes from the root's lineage, so refs made under a ref or sheet root
    // still know their window. An element already seen keeps its number, while its record is
    // replaced with the newest identity and placement.
    result.truncated = walker_.walk(root, lineage(source_, root), [&](const Visit& visit) {
        const std::string ref = refs_.ref(RefRecord{visit.element, pid, visit.identity, visit.placement});
        result.nodes.push_back(node(visit, ref));
        return true;
    });
    result.rootRef = result.nodes.front().ref;
    return result;
}

Node Engine::node(const Visit& visit, const std::string& ref) {
    Node node;
    // Secure fields never have their value queried, so a password never reaches the answer.
    node.secure = visit.identity.isSecure();
    if (!node.secure) {
        // Values are clipped to Limits::value before being stored.
        if (auto value = source_.valueText(visit.element)) node.value = clip(*value, Limits::value);
    }
    // A missing enabled flag counts as enabled; a missing focused flag counts as not focused.
    node.enabled = source_.flag(FlagAttribute::enabled, visit.element).value_or(true);
    node.focused = source_.flag(FlagAttribute::focused, visit.element).value_or(false);
    node.actions = clippedActions(source_.actionNames(visit.element));
    node.ref = ref;
    node.depth = visit.depth;
    node.identity = visit.identity;
    return node;
}

}  // namespace orvik::mac
