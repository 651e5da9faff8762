// Families not built into this library yet. Each family's own folder replaces its line(s)
// here with its real table; until then loading one of its files fails with status 2.
#include "arch/arch.h"
#include "api/loader.h"
#include "debug/log.h"

namespace transcribe {
namespace {

transcribe_status not_built(const char* family) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: this family is not built into this library", family);
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
}

template <const char* Name>
transcribe_status stub_load(Loader&, const transcribe_model_load_params*, transcribe_model**) {
    return not_built(Name);
}

template <const char* Name> constexpr Arch stub_arch() {
    return Arch{Name, &stub_load<Name>, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

} // namespace



} // namespace transcribe
