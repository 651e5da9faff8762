#pragma once

// Failures that more than one operation raises, worded once.

#include "MacControlCore/Results.hpp"

#include <string>

namespace orvik::mac::failures {

inline OpError belongsToAnotherApp(const std::string& ref) {
    return OpError(ErrorCode::invalid, ref + " belongs to another app");
}

inline OpError noMenuBar() {
    return OpError(ErrorCode::notFound, "the app has no menu bar");
}

inline OpError offersNoPressAction(const std::string& ref) {
    return OpError(ErrorCode::notPressable, ref + " offers no press action");
}

}  // namespace orvik::mac::failures
