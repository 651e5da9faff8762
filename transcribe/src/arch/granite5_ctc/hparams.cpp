// The granite_speech5_ctc keys, in file order, and the checks on them.
#include <algorithm>

#include "arch/granite5_ctc/granite5_model.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::granite5_ctc {
namespace {

// Reads the granite_speech5_ctc hyperparameters from GGUF metadata into Granite5CtcHParams and
// refuses any configuration the rest of the family cannot run. read_granite5_ctc_hparams reads
// groups of keys through a KeyReader whose status is tested once per group, so a missing or
// mistyped key stops the load at that group's test. check runs only after every read has
// succeeded, because it compares fields against one another. It also sorts subsample_layers in
// place, and the reader's layer-count check runs last.
constexpr int32_t k_max_layers = 4096;
// Every refusal reports a GGUF load error, so a bad configuration surfaces the same way a
// malformed file does.
constexpr transcribe_status k_bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

// Logs the formatted message at error level and returns k_bad, which lets each check below be a
// single return statement.
template <typename... A> transcribe_status refuse(const char* fmt, A... args) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, fmt, args...);
    return k_bad;
}

transcribe_status check(Granite5CtcHParams& hp) {
    // The sort happens in place, so the caller keeps subsample_layers in ascending order;
    // duplicate entries are kept.
    std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
    for (int32_t e : hp.subsample_layers)
        if (e < 0 || e >= hp.n_layers)
            return refuse("granite5_ctc: subsample_layers entry %d out of range [0, %d)", e, hp.n_layers);
    if (hp.normalize != "per_utterance")
        return refuse("granite5_ctc: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                      hp.normalize.c_str());
    if (hp.window != "hann_periodic")
        return refuse("granite5_ctc: unsupported frontend window \"%s\" (only \"hann_periodic\")", hp.window.c_str());
    if (hp.mel_norm != "htk")
        return refuse("granite5_ctc: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
    if (hp.stack_factor != 2) return refuse("granite5_ctc: unsupported frontend stack_factor %d (only 2)", hp.stack_factor);
    if (hp.delta_win_length != 3)
        return refuse("granite5_ctc: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the "
                      "win_length=3 special case)",
                      hp.delta_win_length);
    // Computed in 64 bits so a large num_mels cannot overflow. Example: 80 mels with deltas give
    // 160 values per frame, and stacking two frames gives 320, which must equal input_dim.
    const int64_t per_frame = int64_t(hp.num_mels) * (hp.deltas ? 2 : 1);
    if (per_frame * 2 != hp.input_dim)
        return refuse("granite5_ctc: frontend produces %d features (%d mel x %d delta x %d stack) but encoder.input_dim "
                      "is %d",
                      int(per_frame * 2), hp.num_mels, hp.deltas ? 2 : 1, 2, hp.input_dim);
    if (hp.conv_kernel_size % 2 == 0)
        return refuse("granite5_ctc: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                      hp.conv_kernel_size);
    if (hp.context_size <= 0) return refuse("granite5_ctc: context_size must be positive, got %d", hp.context_size);
    // Unlike the subsample entries, self_cond_layer may equal n_layers, because the upper bound
    // here is inclusive.
    if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers)
        return refuse("granite5_ctc: self_cond_layer %d out of range [0, %d]", hp.self_cond_layer, hp.n_layers);
    // Sizes, divisors and ids the graph and the host loops rely on.
    if (hp.n_layers > k_max_layers) return refuse("granite5_ctc: n_layers %d is above the supported %d", hp.n_layers, k_max_layers);
    if (hp.hidden < 1 || hp.n_heads < 1 || hp.head_dim < 1 || hp.intermediate < 1 || hp.output_dim < 1 ||
        hp.conv_expansion < 1 || hp.num_mels < 1)
        return refuse("granite5_ctc: encoder sizes must be positive");
    if (hp.hop_length < 1) return refuse("granite5_ctc: hop_length must be positive, got %d", hp.hop_length);
    // The weights bind a relative position table of 2 * max_pos_emb + 1 rows, and offsets inside a
    // block reach context_size - 1 in either direction. So a context_size of 200 needs max_pos_emb
    // of at least 199.
    if (hp.max_pos_emb < hp.context_size - 1)
        return refuse("granite5_ctc: max_pos_emb (%d) is below context_size - 1 (%d): the position table cannot cover "
                      "a block",
                      hp.max_pos_emb, hp.context_size - 1);
    if (hp.blank_id >= hp.output_dim)
        return refuse("granite5_ctc: blank_id %d outside the %d-entry CTC vocabulary", hp.blank_id, hp.output_dim);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

transcribe_status read_granite5_ctc_hparams(const gguf_context* ctx, Granite5CtcHParams& hp) {
    // A null context is reported as a caller error rather than as a load error.
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    KeyReader r{ctx, k_family, ""};
    r.opt_str("stt.variant", "", hp.variant);
    const std::string e = "stt.granite5_ctc.encoder.";
    r.u32((e + "n_layers").c_str(), hp.n_layers);
    r.u32((e + "hidden").c_str(), hp.hidden);
    r.u32((e + "n_heads").c_str(), hp.n_heads);
    r.u32((e + "head_dim").c_str(), hp.head_dim);
    r.u32((e + "intermediate").c_str(), hp.intermediate);
    r.u32((e + "input_dim").c_str(), hp.input_dim);
    r.u32((e + "output_dim").c_str(), hp.output_dim);
    r.u32((e + "conv_kernel_size").c_str(), hp.conv_kernel_size);
    r.u32((e + "conv_expansion").c_str(), hp.conv_expansion);
    r.u32((e + "context_size").c_str(), hp.context_size);
    r.u32((e + "max_pos_emb").c_str(), hp.max_pos_emb);
    r.u32((e + "self_cond_layer").c_str(), hp.self_cond_layer);
    // Returns before the array read, so a missing encoder key is the error that gets reported.
    if (r.status != TRANSCRIBE_STATUS_OK) return r.status;
    // Only a wrongly typed array is refused here.
    if (read_int32_array_kv(ctx, "stt.granite5_ctc.encoder.subsample_layers", hp.subsample_layers) == kv_wrong_type)
        return refuse("granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type");
    r.u32("stt.granite5_ctc.blank_id", hp.blank_id);
    r.str("stt.frontend.type", hp.fe_type);
    r.u32("stt.frontend.sample_rate", hp.sample_rate);
    r.u32("stt.frontend.num_mels", hp.num_mels);
    r.u32("stt.frontend.n_fft", hp.n_fft);
    r.u32("stt.frontend.win_length", hp.win_length);
    r.u32("stt.frontend.hop_length", hp.hop_length);
    r.u32("stt.frontend.delta_win_length", hp.delta_win_length);
    r.u32("stt.frontend.stack_factor", hp.stack_factor);
    r.str("stt.frontend.window", hp.window);
    r.str("stt.frontend.normalize", hp.normalize);
    // pad_mode, mel_norm and deltas may be absent and default to reflect, htk and true; every
    // other front-end key read here is required.
    r.opt_str("stt.frontend.pad_mode", "reflect", hp.pad_mode);
    r.opt_str("stt.frontend.mel_norm", "htk", hp.mel_norm);
    r.f32("stt.frontend.dither", hp.dither);
    r.f32("stt.frontend.logmel_floor_db", hp.logmel_floor_db);
    r.opt_bool("stt.frontend.deltas", true, hp.deltas);
    // The assignment inside the condition stores check's result in r.status, so a refusal from
    // check is what the function returns.
    if (r.status != TRANSCRIBE_STATUS_OK || (r.status = check(hp)) != TRANSCRIBE_STATUS_OK) return r.status;
    // The dither and the decibel floor are kept for the record; no computation reads them, so
    // any value loads.
    r.check_layers("stt.granite5_ctc.encoder.n_layers", hp.n_layers);
    return r.status;
}

} // namespace transcribe::granite5_ctc
