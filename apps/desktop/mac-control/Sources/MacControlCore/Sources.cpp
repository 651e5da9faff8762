#include "MacControlCore/Sources.hpp"

namespace orvik::mac {

const char* attributeName(TextAttribute attribute) {
    switch (attribute) {
        case TextAttribute::role: return "AXRole";
        case TextAttribute::subrole: return "AXSubrole";
        case TextAttribute::title: return "AXTitle";
        case TextAttribute::description: return "AXDescription";
        case TextAttribute::identifier: return "AXIdentifier";
    }
    return "";
}

const char* attributeName(FlagAttribute attribute) {
    switch (attribute) {
        case FlagAttribute::enabled: return "AXEnabled";
        case FlagAttribute::focused: return "AXFocused";
    }
    return "";
}

const char* attributeName(ElementAttribute attribute) {
    switch (attribute) {
        case ElementAttribute::parent: return "AXParent";
        case ElementAttribute::mainWindow: return "AXMainWindow";
        case ElementAttribute::focusedWindow: return "AXFocusedWindow";
        case ElementAttribute::menuBar: return "AXMenuBar";
        case ElementAttribute::focusedElement: return "AXFocusedUIElement";
        case ElementAttribute::verticalScrollBar: return "AXVerticalScrollBar";
        case ElementAttribute::horizontalScrollBar: return "AXHorizontalScrollBar";
    }
    return "";
}

const char* attributeName(ListAttribute attribute) {
    switch (attribute) {
        case ListAttribute::children: return "AXChildren";
        case ListAttribute::windows: return "AXWindows";
    }
    return "";
}

std::optional<KeyCode> keyCodeFrom(std::uint16_t rawValue) {
    switch (rawValue) {
        case static_cast<std::uint16_t>(KeyCode::returnKey): return KeyCode::returnKey;
        case static_cast<std::uint16_t>(KeyCode::enterKey): return KeyCode::enterKey;
        default: return std::nullopt;
    }
}

}  // namespace orvik::mac
