#pragma once

#include "MacControlCore/Sources.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvik::mac::testing {

// A scripted accessibility tree. Elements are numbered; a removed (dead) element answers like a
// destroyed one: nothing to read and not alive.
class ScriptedAX : public AXSource {
public:
    struct Item {
        std::map<TextAttribute, std::string> texts;
        std::optional<std::string> value;
        std::optional<double> number;
        std::map<FlagAttribute, bool> flags;
        std::map<ElementAttribute, int> links;
        std::vector<int> children;
        std::vector<int> windows;
        std::vector<std::string> actions;
        bool alive = true;
        std::optional<std::string> performFailure;
        std::optional<std::string> setFailure;
    };

    // A new element with that role (none when empty) and title, appended to parent's children.
    int add(const std::string& role, const std::optional<std::string>& title = std::nullopt, int parent = 0);
    // The application element of a process, created on first use.
    int app(std::int32_t pid);
    // A window element listed in the application's windows and children.
    int window(std::int32_t pid, const std::optional<std::string>& title = std::nullopt);
    Item& item(int id) { return items_.at(id); }
    Element el(int id) const;
    static int idOf(const Element& element);
    void kill(int id) { items_.at(id).alive = false; }
    // Removes a child from its parent (and from window lists) and kills it with its subtree.
    void destroy(int id);

    std::vector<std::pair<std::string, int>> performed;
    std::vector<std::pair<double, int>> setValues;
    int calls = 0;

    Element application(std::int32_t pid) override;
    std::optional<std::string> text(TextAttribute attribute, const Element& of) override;
    std::optional<std::string> valueText(const Element& of) override;
    std::optional<bool> flag(FlagAttribute attribute, const Element& of) override;
    std::optional<Element> element(ElementAttribute attribute, const Element& of) override;
    std::vector<Element> elements(ListAttribute attribute, const Element& of) override;
    std::vector<std::string> actionNames(const Element& of) override;
    bool isAlive(const Element& element) override;
    std::optional<double> numberValue(const Element& of) override;
    void perform(const std::string& action, const Element& on) override;
    void setNumberValue(double value, const Element& of) override;

private:
    const Item* live(const Element& element);
    std::map<int, Item> items_;
    std::map<std::int32_t, int> apps_;
    int next_ = 1;
};

class ScriptedSystem : public SystemSource {
public:
    bool trusted = true;
    bool promptAnswer = false;
    SessionStatus session;
    std::vector<RunningApp> apps;
    std::set<std::int32_t> running;
    std::map<std::string, std::optional<std::int32_t>> launches;
    std::vector<std::pair<KeyCode, std::int32_t>> postedKeys;
    int trustQuestions = 0;

    bool isTrusted() override {
        ++trustQuestions;
        return trusted;
    }
    bool promptForTrust() override { return promptAnswer; }
    SessionStatus status() override { return session; }
    std::vector<RunningApp> runningApps() override { return apps; }
    bool isRunning(std::int32_t pid) override { return running.count(pid) > 0; }
    std::optional<std::int32_t> open(const std::string& bundleId) override {
        const auto found = launches.find(bundleId);
        return found == launches.end() ? std::nullopt : found->second;
    }
    void postKey(KeyCode key, std::int32_t toPid) override { postedKeys.emplace_back(key, toPid); }
};

}  // namespace orvik::mac::testing
