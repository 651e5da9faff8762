#pragma once

#include "MacControlCore/Sources.hpp"
#include "Platform.hpp"

namespace orvik::mac {

// An accessibility element; equal handles stand for the same on-screen element.
struct AXHandle : Element::Handle {
    explicit AXHandle(platform::UIElementRef element) : element(std::move(element)) {}
    bool sameElement(const Handle& other) const override;
    std::size_t hashValue() const override;
    platform::UIElementRef element;
};

// The accessibility seam over the platform's accessibility calls. Reads turn every failure into
// an absent value; text is repaired to valid UTF-8 on the way in, so one bad title cannot fail a
// whole answer.
class RealAXSource : public AXSource {
public:
    // Every accessibility call to an application gives up after this long.
    static constexpr float messagingTimeoutSeconds = 1.0f;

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
};

// How the value attribute is shown as text: texts as they are, booleans and numbers written out,
// anything else none.
std::optional<std::string> renderValue(const platform::AttributeValue& value);

}  // namespace orvik::mac
