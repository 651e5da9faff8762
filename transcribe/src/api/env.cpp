/*
 * Reads environment variables: str treats empty as unset, and flag looks only at the first
 * character.
 */
#include "api/env.h"

#include <cstdlib>

namespace transcribe::env {

std::optional<std::string> str(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

bool flag(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && *v != '0';
}

} // namespace transcribe::env
