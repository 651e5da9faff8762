/*
 * Provides an in-memory accessibility tree behind the AXSource interface for tests. Elements are
 * integer ids in items_, wrapped in Element objects through IdHandle, so two Elements are the same
 * element exactly when their ids match. Every query first goes through live, which counts the call
 * and answers nothing for an unknown or dead id. add, app and window build the tree by linking
 * parent, children and window lists, and destroy unlinks an element and kills its subtree. perform
 * and setNumberValue either throw a scripted AXFailure or record the call for the test to inspect.
 */
#include "ScriptedSources.hpp"

#include <algorithm>
#include <functional>

namespace orvik::mac::testing {

namespace {
// The handle carries only the item id. It equals only another IdHandle with the same id, and its
// hash is the id's hash.
struct IdHandle : Element::Handle {
    explicit IdHandle(int id) : id(id) {}
    bool sameElement(const Handle& other) const override {
        const auto* that = dynamic_cast<const IdHandle*>(&other);
        return that && that->id == id;
    }
    std::size_t hashValue() const override { return std::hash<int>()(id); }
    int id;
};
}  // namespace

int ScriptedAX::add(const std::string& role, const std::optional<std::string>& title, int parent) {
    // Ids start at 1, so a parent of 0 means "no parent".
    const int id = next_++;
    Item& item = items_[id];
    // An empty role leaves the role unset, so text(role) answers nullopt for this element.
    if (!role.empty()) item.texts[TextAttribute::role] = role;
    if (title) item.texts[TextAttribute::title] = *title;
    // The parent must already exist, because items_.at throws out_of_range for an unknown id.
    if (parent) {
        item.links[ElementAttribute::parent] = parent;
        items_.at(parent).children.push_back(id);
    }
    return id;
}

int ScriptedAX::app(std::int32_t pid) {
    // There is one application element per pid, so every window of a pid shares the same owner.
    const auto found = apps_.find(pid);
    if (found != apps_.end()) return found->second;
    // The title is "App " plus the pid, for example "App 7" for pid 7, which tests see as the
    // outermost ancestor.
    const int id = add("AXApplication", "App " + std::to_string(pid));
    apps_[pid] = id;
    return id;
}

int ScriptedAX::window(std::int32_t pid, const std::optional<std::string>& title) {
    const int owner = app(pid);
    // The window becomes a child through add and is also listed in windows, so both list
    // attributes reach it.
    const int id = add("AXWindow", title, owner);
    items_.at(owner).windows.push_back(id);
    return id;
}

Element ScriptedAX::el(int id) const {
    return Element(std::make_shared<IdHandle>(id));
}

int ScriptedAX::idOf(const Element& element) {
    // Precondition: the element was made by el, since only IdHandle carries an id.
    return element.as<IdHandle>()->id;
}

void ScriptedAX::destroy(int id) {
    // The id is first removed from every children and windows list. Its own children list is left
    // intact, so killAll can still reach the subtree. The items stay in items_, so old Elements
    // see a dead item rather than an unknown one.
    for (auto& [owner, item] : items_) {
        std::erase(item.children, id);
        std::erase(item.windows, id);
    }
    std::function<void(int)> killAll = [&](int node) {
        items_.at(node).alive = false;
        for (int child : items_.at(node).children) killAll(child);
    };
    killAll(id);
}

const ScriptedAX::Item* ScriptedAX::live(const Element& element) {
    // calls counts every query, including those on dead or unknown elements, which lets tests
    // bound how many reads an operation makes.
    ++calls;
    const auto found = items_.find(idOf(element));
    // Unknown and dead ids both yield null, so every accessor answers as if the element had
    // nothing.
    if (found == items_.end() || !found->second.alive) return nullptr;
    return &found->second;
}

Element ScriptedAX::application(std::int32_t pid) {
    return el(app(pid));
}

std::optional<std::string> ScriptedAX::text(TextAttribute attribute, const Element& of) {
    const Item* item = live(of);
    if (!item) return std::nullopt;
    const auto found = item->texts.find(attribute);
    if (found == item->texts.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> ScriptedAX::valueText(const Element& of) {
    const Item* item = live(of);
    return item ? item->value : std::nullopt;
}

std::optional<bool> ScriptedAX::flag(FlagAttribute attribute, const Element& of) {
    const Item* item = live(of);
    if (!item) return std::nullopt;
    const auto found = item->flags.find(attribute);
    if (found == item->flags.end()) return std::nullopt;
    return found->second;
}

std::optional<Element> ScriptedAX::element(ElementAttribute attribute, const Element& of) {
    const Item* item = live(of);
    if (!item) return std::nullopt;
    const auto found = item->links.find(attribute);
    if (found == item->links.end()) return std::nullopt;
    return el(found->second);
}

std::vector<Element> ScriptedAX::elements(ListAttribute attribute, const Element& of) {
    const Item* item = live(of);
    std::vector<Element> out;
    if (!item) return out;
    // Any attribute other than children reads the windows list.
    for (int id : attribute == ListAttribute::children ? item->children : item->windows) out.push_back(el(id));
    return out;
}

std::vector<std::string> ScriptedAX::actionNames(const Element& of) {
    const Item* item = live(of);
    return item ? item->actions : std::vector<std::string>{};
}

bool ScriptedAX::isAlive(const Element& element) {
    return live(element) != nullptr;
}

std::optional<double> ScriptedAX::numberValue(const Element& of) {
    const Item* item = live(of);
    return item ? item->number : std::nullopt;
}

void ScriptedAX::perform(const std::string& action, const Element& on) {
    const Item* item = live(on);
    // A scripted failure applies only to a live item. Otherwise the action and target id are
    // recorded.
    if (item && item->performFailure) throw AXFailure(*item->performFailure);
    performed.emplace_back(action, idOf(on));
}

void ScriptedAX::setNumberValue(double value, const Element& of) {
    const Item* item = live(of);
    if (item && item->setFailure) throw AXFailure(*item->setFailure);
    // This works like perform: setFailure throws when scripted, and otherwise the value and target
    // id are recorded.
    setValues.emplace_back(value, idOf(of));
}

}  // namespace orvik::mac::testing
