/*
 * Declares the engine that turns a validated Request into an OpResult by querying the system and
 * accessibility sources it is handed. A read, for example, resolves the app with requireApp, picks
 * a window with pickWindow, chooses a root with readRoot and walks it with readTree. Every element
 * the walk visits is registered in refs_, so later requests in the same process can name it by its
 * ref. The two sources are held by reference and are not owned.
 */
#pragma once

#include "MacControlCore/RefStore.hpp"
#include "MacControlCore/Requests.hpp"
#include "MacControlCore/Results.hpp"
#include "MacControlCore/Sources.hpp"
#include "MacControlCore/Walker.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvik::mac {

// Runs every request over the two seams. It keeps the element references for the life of the
// process and nothing else; it is driven by one thread at a time and has no locks.
class Engine {
public:
    // Binds references to both sources, so each must outlive the engine.
    Engine(SystemSource& system, AXSource& source);

    // Returns the result or throws OpError (or the AXFailure of a failed action).
    OpResult handle(const Request& request);

private:
    OpResult handleTrusted(const Request& request);
    std::vector<AppEntry> listApps();
    std::vector<WindowInfo> windowList(std::int32_t pid);
    std::int32_t open(const std::string& bundleId);

    // Shared by the operations.
    Element requireApp(std::int32_t pid);
    RefRecord storedRecord(const std::string& ref);
    RefRecord liveRecord(const std::string& ref);
    RefRecord ownedRecord(const std::string& ref, std::int32_t pid);
    std::vector<Element> windows(std::int32_t pid);
    std::optional<Element> defaultWindow(const Element& app, const std::vector<Element>& windows);
    WindowInfo windowInfo(const Element& window, const std::vector<Element>& windows);
    WindowInfo mainWindowInfo(std::int32_t pid);
    bool isOpen(const std::optional<Element>& window, std::int32_t pid);
    std::pair<std::string, RefRecord> remember(const Element& element, std::int32_t pid);
    Target liveTarget(const std::string& ref, const RefRecord& record, TargetState state);

    // Read.
    ReadResult read(std::int32_t pid, std::optional<std::int64_t> windowIndex, const std::optional<std::string>& ref,
                    std::optional<RequestedScope> scope);
    ReadResult readRef(const std::string& ref, std::int32_t pid);
    ReadResult readMenu(const Element& app, std::int32_t pid);
    // With no index, falls back to defaultWindow; otherwise the index must lie in 0 to size minus
    // one of the given list, else noWindow is thrown.
    Element pickWindow(const Element& app, const std::vector<Element>& windows, std::optional<std::int64_t> index);
    // Returns the root to walk together with the scope reported back, which can be sheet even when
    // no scope was requested.
    std::pair<Element, ReadScope> readRoot(const Element& window, std::optional<RequestedScope> scope);
    // Registers every visited element in refs_ and reports whether the walker truncated.
    ReadResult readTree(const Element& root, std::int32_t pid, const WindowInfo& window, ReadScope scope);
    Node node(const Visit& visit, const std::string& ref);

    // Target, focused, menu.
    Target target(std::int32_t pid, const std::string& ref, bool refind);
    std::optional<Target> focused(std::int32_t pid);
    Target menuItem(std::int32_t pid, const std::vector<std::string>& path);
    Target goneTarget(const std::string& ref, const RefRecord& record, bool windowOpen);
    bool sheetClosed(const RefRecord& record);
    std::optional<RefRecord> refindMatch(const RefRecord& record);
    std::vector<Element> menuItems(const Element& element);

    // Press, key, scroll.
    void press(std::int32_t pid, const std::string& ref, const Identity& expect);
    void pressKey(std::int32_t pid, const std::string& ref, HelperKey key, const Identity& expect);
    void scroll(std::int32_t pid, const std::optional<std::string>& ref, ScrollDirection direction);
    RefRecord checkedRecord(const std::string& ref, std::int32_t pid, const Identity& expect);
    std::optional<Element> enclosingScrollArea(const Element& element);
    std::optional<Element> firstScrollArea(const Element& app, std::int32_t pid);
    void move(const Element& area, ScrollDirection direction);

    SystemSource& system_;
    // The accessibility source that every element query in the operations goes through.
    AXSource& source_;
    // Lives as long as the engine, so refs handed out by one request stay valid for later ones.
    RefStore refs_;
    // Drives the tree traversal for readTree, which receives each visited element through a
    // callback.
    Walker walker_;
};

}  // namespace orvik::mac
