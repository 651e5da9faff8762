/*
 * Fills a mel configuration's filterbank and window from the model file's tensors, then builds the
 * front end in the caller's optional, turning a failed read or a constructor's invalid_argument
 * into a load error.
 */
#include "api/mel_install.h"

#include <stdexcept>

#include "debug/log.h"
#include "weights/weights.h"

namespace transcribe {

transcribe_status install_mel_frontend(const Loader& loader, MelConfig c, const char* label,
                                       std::optional<MelFrontend>& out) {
    // The expected filterbank size is n_mels × (n_fft/2 + 1) floats, so n_fft 400 with 80 mels
    // gives 80 × 201 = 16080; a non-positive n_fft expects zero bins.
    const size_t bins = c.n_fft > 0 ? size_t(c.n_fft / 2 + 1) : 0;
    if (load_common::read_f32_tensor_checked(loader.ctx, loader.path.c_str(), "frontend.mel_filterbank",
                                             size_t(c.n_mels) * bins, label, c.filterbank) > 1)
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // A non-positive win_length asks for zero window values.
    if (load_common::read_f32_tensor_checked(loader.ctx, loader.path.c_str(), "frontend.window",
                                             size_t(c.win_length > 0 ? c.win_length : 0), label, c.window_values) > 1)
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    try {
        // Reached only after both reads pass, so a failed read leaves `out` untouched.
        out.emplace(c);
    } catch (const std::invalid_argument& e) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: %s", label, e.what());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe
