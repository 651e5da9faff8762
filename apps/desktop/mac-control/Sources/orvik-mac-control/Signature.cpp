#include "RealSystemSource.hpp"

#include "orvik/text.h"

namespace orvik::mac {

namespace {
constexpr const char* appleAnchor = "anchor apple";
}  // namespace

Signature signature(std::int32_t pid) {
    platform::Code code;
    if (platform::copyGuestWithPid(pid, code) != platform::errSecSuccess) return Signature(false, false, std::nullopt);
    const bool valid = platform::checkValidity(code, nullptr) == platform::errSecSuccess;
    platform::Requirement requirement;
    const bool apple = platform::createRequirement(appleAnchor, requirement) == platform::errSecSuccess &&
                       platform::checkValidity(code, &requirement) == platform::errSecSuccess;
    return Signature(valid, apple, teamIdentifier(code));
}

std::optional<std::string> teamIdentifier(const platform::Code& code) {
    platform::StaticCode staticCode;
    if (platform::copyStaticCode(code, staticCode) != platform::errSecSuccess) return std::nullopt;
    std::optional<platform::SigningInformation> information;
    if (platform::copySigningInformation(staticCode, information) != platform::errSecSuccess || !information)
        return std::nullopt;
    const auto found = information->find(platform::codeInfoTeamIdentifier);
    if (found == information->end()) return std::nullopt;
    const auto* team = std::get_if<std::string>(&found->second);
    if (!team) return std::nullopt;
    return orvik::text::repairUtf8(*team);
}

}  // namespace orvik::mac
