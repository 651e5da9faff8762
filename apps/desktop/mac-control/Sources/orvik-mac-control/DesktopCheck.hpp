#pragma once

// The stand-in reads every member of a description leniently: a member of the wrong type counts
// as absent. That keeps a half-edited description usable, but a user who wrote "trusted": "yes"
// or "apps": {...} would only see an untrusted or empty desktop; this names the members that were
// ignored so the helper can say so.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace orvik::mac::standin {

// The members of `root` (a description, see DesktopStandIn.hpp) whose type the stand-in cannot
// use, each as its path and the type it needs, e.g. `apps[0].pid (an integer)`; the top-level members come first.
std::vector<std::string> mistypedMembers(const nlohmann::json& root);

}  // namespace orvik::mac::standin
