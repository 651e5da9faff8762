#include "MacControlCore/Engine.hpp"
#include "MacControlCore/Failures.hpp"

#include "MacControlCore/Text.hpp"
#include "orvik/overloaded.h"

#include <algorithm>
#include <stdexcept>

namespace orvik::mac {

namespace {
constexpr const char* notTrustedMessage = "Accessibility access is not granted";

using orvik::Overloaded;
}  // namespace

Engine::Engine(SystemSource& system, AXSource& source)
    : system_(system), source_(source), walker_{source, Limits::readNodes, Limits::readDepth} {}

OpResult Engine::handle(const Request& request) {
    return std::visit(
        Overloaded{
            [&](const request::Open& open) { return OpResult{OpResult::Pid{this->open(open.bundleId)}}; },
            [&](const request::Status&) { return OpResult{OpResult::Status{system_.status()}}; },
            [&](const request::Prompt&) { return OpResult{OpResult::Trusted{system_.promptForTrust()}}; },
            [&](const request::Apps&) { return OpResult{OpResult::Apps{listApps()}}; },
            [&](const auto&) {
                if (!system_.isTrusted()) throw OpError(ErrorCode::notTrusted, notTrustedMessage);
                return handleTrusted(request);
            },
        },
        request);
}

OpResult Engine::handleTrusted(const Request& request) {
    return std::visit(
        Overloaded{
            [&](const request::Read& r) { return OpResult{OpResult::Read{read(r.pid, r.window, r.ref, r.scope)}}; },
            [&](const request::Target& r) { return OpResult{OpResult::Targeted{target(r.pid, r.ref, r.refind)}}; },
            [&](const request::Focused& r) { return OpResult{OpResult::Focused{focused(r.pid)}}; },
            [&](const request::Menu& r) { return OpResult{OpResult::Targeted{menuItem(r.pid, r.path)}}; },
            [&](const request::Press& r) {
                press(r.pid, r.ref, r.expect);
                return OpResult{OpResult::Done{}};
            },
            [&](const request::Key& r) {
                pressKey(r.pid, r.ref, r.key, r.expect);
                return OpResult{OpResult::Done{}};
            },
            [&](const request::Scroll& r) {
                scroll(r.pid, r.ref, r.direction);
                return OpResult{OpResult::Done{}};
            },
            [&](const auto&) -> OpResult { throw std::logic_error("a session request needs no trust"); },
        },
        request);
}

std::vector<AppEntry> Engine::listApps() {
    const bool trusted = system_.isTrusted();
    std::vector<AppEntry> entries;
    for (RunningApp& app : system_.runningApps()) {
        if (app.pid <= 0) continue;
        if (static_cast<std::int64_t>(entries.size()) == Limits::apps) break;
        std::vector<WindowInfo> windows = trusted ? windowList(app.pid) : std::vector<WindowInfo>{};
        entries.emplace_back(std::move(app), std::move(windows));
    }
    return entries;
}

std::vector<WindowInfo> Engine::windowList(std::int32_t pid) {
    const std::vector<Element> all = windows(pid);
    std::vector<WindowInfo> infos;
    for (std::size_t i = 0; i < all.size() && static_cast<std::int64_t>(i) < Limits::windows; ++i)
        infos.emplace_back(static_cast<std::int64_t>(i), source_.text(TextAttribute::title, all[i]));
    return infos;
}

std::int32_t Engine::open(const std::string& bundleId) {
    const auto pid = system_.open(bundleId);
    if (!pid || *pid < 1) throw OpError(ErrorCode::notFound, "no app with bundle id " + bundleId);
    return *pid;
}

Element Engine::requireApp(std::int32_t pid) {
    if (!system_.isRunning(pid)) throw OpError(ErrorCode::noApp, "no running app with pid " + std::to_string(pid));
    return source_.application(pid);
}

RefRecord Engine::storedRecord(const std::string& ref) {
    auto record = refs_.record(ref);
    if (!record) throw OpError(ErrorCode::gone, ref + " is not known");
    return std::move(*record);
}

RefRecord Engine::liveRecord(const std::string& ref) {
    RefRecord record = storedRecord(ref);
    if (!source_.isAlive(record.element) || !isOpen(record.placement.window, record.pid))
        throw OpError(ErrorCode::gone, ref + " is gone");
    return record;
}

RefRecord Engine::ownedRecord(const std::string& ref, std::int32_t pid) {
    RefRecord record = storedRecord(ref);
    if (record.pid != pid) throw failures::belongsToAnotherApp(ref);
    return record;
}

std::vector<Element> Engine::windows(std::int32_t pid) {
    return source_.elements(ListAttribute::windows, source_.application(pid));
}

std::optional<Element> Engine::defaultWindow(const Element& app, const std::vector<Element>& windows) {
    if (auto main = source_.element(ElementAttribute::mainWindow, app)) return main;
    if (auto focused = source_.element(ElementAttribute::focusedWindow, app)) return focused;
    if (!windows.empty()) return windows.front();
    return std::nullopt;
}

WindowInfo Engine::windowInfo(const Element& window, const std::vector<Element>& windows) {
    const auto found = std::find(windows.begin(), windows.end(), window);
    const std::int64_t index = found == windows.end() ? 0 : found - windows.begin();
    return WindowInfo(index, source_.text(TextAttribute::title, window));
}

WindowInfo Engine::mainWindowInfo(std::int32_t pid) {
    const Element app = source_.application(pid);
    const std::vector<Element> all = source_.elements(ListAttribute::windows, app);
    if (auto window = defaultWindow(app, all)) return windowInfo(*window, all);
    return WindowInfo(0, std::nullopt);
}

bool Engine::isOpen(const std::optional<Element>& window, std::int32_t pid) {
    if (!system_.isRunning(pid)) return false;
    if (!window) return true;
    if (!source_.isAlive(*window)) return false;
    const std::vector<Element> all = windows(pid);
    return std::find(all.begin(), all.end(), *window) != all.end();
}

std::pair<std::string, RefRecord> Engine::remember(const Element& element, std::int32_t pid) {
    Identity id = identity(source_, element);
    Placement placement = lineage(source_, element).placing(element, id.role);
    RefRecord record{element, pid, std::move(id), std::move(placement)};
    std::string ref = refs_.ref(record);
    return {std::move(ref), std::move(record)};
}

Target Engine::liveTarget(const std::string& ref, const RefRecord& record, TargetState state) {
    Target target;
    target.ref = ref;
    target.state = state;
    target.pid = record.pid;
    if (record.placement.window) target.window = windowInfo(*record.placement.window, windows(record.pid));
    target.identity = record.identity;
    target.ancestors = record.placement.ancestors;
    target.actions = clippedActions(source_.actionNames(record.element));
    target.secure = record.identity.isSecure();
    return target;
}

}  // namespace orvik::mac
