#pragma once
// The web links written in an event's notes.
#include <string>
#include <string_view>
#include <vector>

namespace orvik::calendar {

// Distinct "https" links with a host, in order of first appearance, at most Limits.noteLinks.
std::vector<std::string> noteLinks(std::string_view notes);

} // namespace orvik::calendar
