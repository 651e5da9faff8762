#include "RealAXSource.hpp"

#include "orvik/text.h"

#include <charconv>
#include <cmath>

namespace orvik::mac {

namespace {

using platform::AttributeValue;
constexpr const char* valueAttribute = "AXValue";

const platform::UIElementRef& handleOf(const Element& element) {
    return element.as<AXHandle>()->element;
}

Element wrap(platform::UIElementRef element) {
    return Element(std::make_shared<AXHandle>(std::move(element)));
}

std::optional<AttributeValue> read(const Element& element, const char* attribute) {
    AttributeValue value;
    if (platform::copyAttributeValue(handleOf(element), attribute, value) != platform::AXResult::success)
        return std::nullopt;
    return value;
}

// The number written the way the platform's number objects write themselves.
std::string numberText(const AttributeValue::Number& number) {
    const double value = number.value;
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, written.ptr);
}

}  // namespace

bool AXHandle::sameElement(const Handle& other) const {
    const auto* that = dynamic_cast<const AXHandle*>(&other);
    return that && platform::elementsEqual(element, that->element);
}

std::size_t AXHandle::hashValue() const {
    return platform::elementHash(element);
}

std::optional<std::string> renderValue(const AttributeValue& value) {
    if (const auto* text = std::get_if<std::string>(&value.value)) return orvik::text::repairUtf8(*text);
    if (const auto* flag = std::get_if<bool>(&value.value)) return std::string(*flag ? "true" : "false");
    if (const auto* number = std::get_if<AttributeValue::Number>(&value.value)) return numberText(*number);
    return std::nullopt;
}

Element RealAXSource::application(std::int32_t pid) {
    platform::UIElementRef app = platform::createApplication(pid);
    platform::setMessagingTimeout(app, messagingTimeoutSeconds);
    return wrap(std::move(app));
}

std::optional<std::string> RealAXSource::text(TextAttribute attribute, const Element& of) {
    const auto value = read(of, attributeName(attribute));
    if (!value) return std::nullopt;
    const auto* text = std::get_if<std::string>(&value->value);
    if (!text) return std::nullopt;
    return orvik::text::repairUtf8(*text);
}

std::optional<std::string> RealAXSource::valueText(const Element& of) {
    const auto value = read(of, valueAttribute);
    return value ? renderValue(*value) : std::nullopt;
}

std::optional<bool> RealAXSource::flag(FlagAttribute attribute, const Element& of) {
    const auto value = read(of, attributeName(attribute));
    if (!value) return std::nullopt;
    if (const auto* flag = std::get_if<bool>(&value->value)) return *flag;
    if (const auto* number = std::get_if<AttributeValue::Number>(&value->value)) {
        if (number->value == 0) return false;
        if (number->value == 1) return true;
    }
    return std::nullopt;
}

std::optional<Element> RealAXSource::element(ElementAttribute attribute, const Element& of) {
    const auto value = read(of, attributeName(attribute));
    if (!value) return std::nullopt;
    const auto* element = std::get_if<platform::UIElementRef>(&value->value);
    if (!element || !*element) return std::nullopt;
    return wrap(*element);
}

std::vector<Element> RealAXSource::elements(ListAttribute attribute, const Element& of) {
    std::vector<Element> out;
    const auto value = read(of, attributeName(attribute));
    if (!value) return out;
    const auto* list = std::get_if<platform::AttributeList>(&value->value);
    if (!list) return out;
    for (const AttributeValue& item : *list) {
        const auto* element = std::get_if<platform::UIElementRef>(&item.value);
        if (element && *element) out.push_back(wrap(*element));
    }
    return out;
}

std::vector<std::string> RealAXSource::actionNames(const Element& of) {
    AttributeValue value;
    if (platform::copyActionNames(handleOf(of), value) != platform::AXResult::success) return {};
    const auto* list = std::get_if<platform::AttributeList>(&value.value);
    if (!list) return {};
    std::vector<std::string> names;
    for (const AttributeValue& item : *list) {
        const auto* name = std::get_if<std::string>(&item.value);
        if (!name) return {};
        names.push_back(orvik::text::repairUtf8(*name));
    }
    return names;
}

bool RealAXSource::isAlive(const Element& element) {
    AttributeValue ignored;
    return platform::copyAttributeValue(handleOf(element), attributeName(TextAttribute::role), ignored) != platform::AXResult::invalidUIElement;
}

std::optional<double> RealAXSource::numberValue(const Element& of) {
    const auto value = read(of, valueAttribute);
    if (!value) return std::nullopt;
    const auto* number = std::get_if<AttributeValue::Number>(&value->value);
    if (!number) return std::nullopt;
    return number->value;
}

void RealAXSource::perform(const std::string& action, const Element& on) {
    const platform::AXError result = platform::performAction(handleOf(on), action);
    if (result != platform::AXResult::success)
        throw AXFailure(action + " failed (AX error " + std::to_string(result) + ")");
}

void RealAXSource::setNumberValue(double value, const Element& of) {
    const platform::AXError result =
        platform::setAttributeValue(handleOf(of), valueAttribute, AttributeValue{AttributeValue::Number{value, false}});
    if (result != platform::AXResult::success)
        throw AXFailure("setting the scroll position failed (AX error " + std::to_string(result) + ")");
}

}  // namespace orvik::mac
