#pragma once

#include "MacControlCore/Models.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik::mac {

// One user-interface element of one application. Equality is the source's own: two values that
// stand for the same on-screen element are equal and hash alike, however they were obtained.
class Element {
public:
    class Handle {
    public:
        virtual ~Handle() = default;
        virtual bool sameElement(const Handle& other) const = 0;
        virtual std::size_t hashValue() const = 0;
    };

    explicit Element(std::shared_ptr<const Handle> handle) : handle_(std::move(handle)) {}

    const Handle& handle() const { return *handle_; }

    template <class T>
    const T* as() const {
        return dynamic_cast<const T*>(handle_.get());
    }

    friend bool operator==(const Element& a, const Element& b) {
        return a.handle_ == b.handle_ || a.handle_->sameElement(*b.handle_);
    }

private:
    std::shared_ptr<const Handle> handle_;
};

struct ElementHash {
    std::size_t operator()(const Element& element) const { return element.handle().hashValue(); }
};

enum class TextAttribute { role, subrole, title, description, identifier };
enum class FlagAttribute { enabled, focused };
enum class ElementAttribute { parent, mainWindow, focusedWindow, menuBar, focusedElement, verticalScrollBar, horizontalScrollBar };
enum class ListAttribute { children, windows };

inline constexpr TextAttribute allTextAttributes[] = {TextAttribute::role, TextAttribute::subrole, TextAttribute::title,
                                                      TextAttribute::description, TextAttribute::identifier};

// The accessibility attribute each case stands for.
const char* attributeName(TextAttribute attribute);
const char* attributeName(FlagAttribute attribute);
const char* attributeName(ElementAttribute attribute);
const char* attributeName(ListAttribute attribute);

namespace AXName {
inline constexpr const char* window = "AXWindow";
inline constexpr const char* sheet = "AXSheet";
inline constexpr const char* menuBar = "AXMenuBar";
inline constexpr const char* menu = "AXMenu";
inline constexpr const char* scrollArea = "AXScrollArea";
inline constexpr const char* secureTextField = "AXSecureTextField";
inline constexpr const char* dialog = "AXDialog";
inline constexpr const char* systemDialog = "AXSystemDialog";
inline constexpr const char* unknownRole = "AXUnknown";
inline constexpr const char* press = "AXPress";
inline constexpr const char* confirm = "AXConfirm";
inline constexpr const char* pick = "AXPick";
}  // namespace AXName

// The one error an accessibility source raises, from a failed action or value write.
class AXFailure : public std::runtime_error {
public:
    explicit AXFailure(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

enum class KeyCode : std::uint16_t { returnKey = 36, enterKey = 76 };
std::optional<KeyCode> keyCodeFrom(std::uint16_t rawValue);

// The accessibility tree of other applications. Reads never raise: failures come back as none,
// an empty list, or (for isAlive) true.
class AXSource {
public:
    virtual ~AXSource() = default;
    virtual Element application(std::int32_t pid) = 0;
    virtual std::optional<std::string> text(TextAttribute attribute, const Element& of) = 0;
    virtual std::optional<std::string> valueText(const Element& of) = 0;
    virtual std::optional<bool> flag(FlagAttribute attribute, const Element& of) = 0;
    virtual std::optional<Element> element(ElementAttribute attribute, const Element& of) = 0;
    virtual std::vector<Element> elements(ListAttribute attribute, const Element& of) = 0;
    virtual std::vector<std::string> actionNames(const Element& of) = 0;
    virtual bool isAlive(const Element& element) = 0;
    virtual std::optional<double> numberValue(const Element& of) = 0;
    virtual void perform(const std::string& action, const Element& on) = 0;  // may throw AXFailure
    virtual void setNumberValue(double value, const Element& of) = 0;       // may throw AXFailure
};

// The login session, running applications, launching and posted keys. Raises nothing.
class SystemSource {
public:
    virtual ~SystemSource() = default;
    virtual bool isTrusted() = 0;
    virtual bool promptForTrust() = 0;
    virtual SessionStatus status() = 0;
    virtual std::vector<RunningApp> runningApps() = 0;
    virtual bool isRunning(std::int32_t pid) = 0;
    virtual std::optional<std::int32_t> open(const std::string& bundleId) = 0;
    virtual void postKey(KeyCode key, std::int32_t toPid) = 0;
};

}  // namespace orvik::mac
