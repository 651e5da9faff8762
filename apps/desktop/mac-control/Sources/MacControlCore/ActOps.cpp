#include "MacControlCore/Engine.hpp"
#include "MacControlCore/Failures.hpp"

#include <algorithm>
#include <cmath>

namespace orvik::mac {

namespace {

constexpr double scrollStep = 0.2;
// Parent climbs are bounded like lineage so a looping chain cannot hold a request.
constexpr int scrollAreaSearchSteps = 64;

bool offers(const std::vector<std::string>& actions, const char* name) {
    return std::find(actions.begin(), actions.end(), name) != actions.end();
}

}  // namespace

RefRecord Engine::checkedRecord(const std::string& ref, std::int32_t pid, const Identity& expect) {
    ownedRecord(ref, pid);
    RefRecord record = liveRecord(ref);
    if (!(identity(source_, record.element) == expect))
        throw OpError(ErrorCode::changed, ref + " no longer matches the expected element");
    return record;
}

void Engine::press(std::int32_t pid, const std::string& ref, const Identity& expect) {
    const RefRecord record = checkedRecord(ref, pid, expect);
    const std::vector<std::string> actions = source_.actionNames(record.element);
    for (const char* action : {AXName::press, AXName::confirm, AXName::pick}) {
        if (offers(actions, action)) {
            source_.perform(action, record.element);
            return;
        }
    }
    throw failures::offersNoPressAction(ref);
}

void Engine::pressKey(std::int32_t pid, const std::string& ref, HelperKey key, const Identity& expect) {
    const RefRecord record = checkedRecord(ref, pid, expect);
    const bool pressable = offers(source_.actionNames(record.element), AXName::press);
    switch (key) {
        case HelperKey::space:
            if (!pressable) throw failures::offersNoPressAction(ref);
            source_.perform(AXName::press, record.element);
            return;
        case HelperKey::returnKey:
            if (pressable)
                source_.perform(AXName::press, record.element);
            else
                system_.postKey(KeyCode::returnKey, record.pid);
            return;
        case HelperKey::enter:
            system_.postKey(KeyCode::enterKey, record.pid);
            return;
    }
}

void Engine::scroll(std::int32_t pid, const std::optional<std::string>& ref, ScrollDirection direction) {
    const Element app = requireApp(pid);
    std::optional<Element> area;
    if (ref) {
        const RefRecord record = liveRecord(*ref);
        if (record.pid != pid) throw failures::belongsToAnotherApp(*ref);
        area = enclosingScrollArea(record.element);
    }
    if (!area) area = firstScrollArea(app, pid);
    if (!area) throw OpError(ErrorCode::notFound, "no scroll area");
    move(*area, direction);
}

std::optional<Element> Engine::enclosingScrollArea(const Element& element) {
    std::optional<Element> current = element;
    for (int step = 0; current && step < scrollAreaSearchSteps; ++step) {
        const auto role = source_.text(TextAttribute::role, *current);
        if (role && *role == AXName::scrollArea) return current;
        current = source_.element(ElementAttribute::parent, *current);
    }
    return std::nullopt;
}

std::optional<Element> Engine::firstScrollArea(const Element& app, std::int32_t pid) {
    const auto window = defaultWindow(app, windows(pid));
    if (!window) return std::nullopt;
    std::optional<Element> found;
    walker_.walk(*window, Placement::top, [&](const Visit& visit) {
        if (visit.identity.role == AXName::scrollArea) {
            found = visit.element;
            return false;
        }
        return true;
    });
    return found;
}

void Engine::move(const Element& area, ScrollDirection direction) {
    const bool vertical = direction == ScrollDirection::up || direction == ScrollDirection::down;
    const auto bar = source_.element(vertical ? ElementAttribute::verticalScrollBar : ElementAttribute::horizontalScrollBar, area);
    if (!bar) throw OpError(ErrorCode::notFound, vertical ? "no vertical scroll bar" : "no horizontal scroll bar");
    const auto value = source_.numberValue(*bar);
    if (!value) throw OpError(ErrorCode::axFailed, "the scroll bar has no value");
    const bool backwards = direction == ScrollDirection::up || direction == ScrollDirection::left;
    double next = *value + (backwards ? -scrollStep : scrollStep);
    next = std::isnan(next) ? 0.0 : std::clamp(next, 0.0, 1.0);
    source_.setNumberValue(next, *bar);
}

}  // namespace orvik::mac
