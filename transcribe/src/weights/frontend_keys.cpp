#include "weights/frontend_keys.h"

#include <limits>
#include <utility>

#include "weights/gguf_kv.h"

namespace transcribe {

transcribe_status read_frontend_shape_keys(const gguf_context* ctx, const char* family, FrontendKeys& fe) {
    KeyReader r{ctx, family, "stt.frontend."};
    r.str("type", fe.type);
    r.u32("num_mels", fe.num_mels);
    r.u32("sample_rate", fe.sample_rate);
    r.u32("n_fft", fe.n_fft);
    r.u32("win_length", fe.win_length);
    r.u32("hop_length", fe.hop_length);
    r.str("window", fe.window);
    r.str("normalize", fe.normalize);
    return r.status;
}

transcribe_status read_frontend_band_keys(const gguf_context* ctx, const char* family, FrontendKeys& fe) {
    KeyReader r{ctx, family, "stt.frontend."};
    r.f32("dither", fe.dither);
    r.f32("pre_emphasis", fe.pre_emphasis);
    r.f32("f_min", fe.f_min);
    r.f32("f_max", fe.f_max);
    // Each reaches every sample or filter weight: one that is not a number spoils the whole run.
    // The dither is kept for the record only (no family adds noise), so any value of it loads.
    constexpr double huge = std::numeric_limits<float>::max();
    for (const auto& [key, value] : {std::pair{"pre_emphasis", fe.pre_emphasis}, std::pair{"f_min", fe.f_min},
                                     std::pair{"f_max", fe.f_max}})
        r.check_finite(key, value, -huge, huge);
    return r.status;
}

transcribe_status read_frontend_keys(const gguf_context* ctx, const char* family, FrontendKeys& fe) {
    const transcribe_status st = read_frontend_shape_keys(ctx, family, fe);
    return st != TRANSCRIBE_STATUS_OK ? st : read_frontend_band_keys(ctx, family, fe);
}

} // namespace transcribe
