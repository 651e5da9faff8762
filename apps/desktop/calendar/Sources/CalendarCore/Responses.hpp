#pragma once
// One outcome, one line of JSON for standard output.
#include "CalendarCore/Engine.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::calendar {

inline constexpr std::string_view changedLine = R"({"event":"changed"})";

std::string successLine(const std::string& id, const OpResult& result);
std::string failureLine(const std::optional<std::string>& id, const OpError& error);

// Calls `write` exactly once for the line (later, for an access request). The callback
// adds the line end.
void respond(std::string_view line, Engine& engine, const std::function<void(const std::string&)>& write);

} // namespace orvik::calendar
