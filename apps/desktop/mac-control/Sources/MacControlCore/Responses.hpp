#pragma once

#include "MacControlCore/Engine.hpp"
#include "MacControlCore/Results.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvik::mac {

// One answer line (without its line end) for one input line, or none when the line has no
// readable id. Never throws.
std::optional<std::string> responseLine(std::string_view line, Engine& engine);

std::string successLine(const std::string& id, const OpResult& result);
std::string failureLine(const std::string& id, const OpError& error);

}  // namespace orvik::mac
