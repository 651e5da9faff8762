// The medasr keys, in file order, and the checks that keep every size and divisor usable.
#include <cfloat>

#include "arch/medasr/medasr_model.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::medasr {
namespace {

// Upper bound for n_layers, enforced by check_sizes before build_medasr_weights and
// fuse_batch_norm size their per-block vectors from it.
constexpr int32_t k_max_layers = 4096;
// Every validation failure here reports this same load-error status, so callers can tell failures
// apart only by the logged message.
constexpr transcribe_status k_bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

// Logs an error with up to two integer arguments and returns the load-error status, so each check
// fails in one statement; b defaults to 0 for messages that use one value.
transcribe_status refuse(const char* fmt, int a, int b = 0) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, fmt, a, b);
    return k_bad;
}

// Runs right after the encoder keys, before the CTC and front-end keys are read. n_heads ≥ 1 is
// tested first so the modulo never divides by zero. Only two stride-2 subsampling layers pass,
// which is the shape encoder_frames builds in as two nested convolutions.
transcribe_status check_encoder_shape(const MedAsrHParams& hp) {
    if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0)
        return refuse("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
    if (hp.sub_n_layers != 2 || hp.sub_stride != 2)
        return refuse("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) \xE2\x80\x94 only 2 stride-2 convs "
                      "implemented",
                      hp.sub_n_layers, hp.sub_stride);
    // rope_type is a string, so it is logged directly rather than through refuse's integer
    // arguments.
    if (hp.rope_type != "default") {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
        return k_bad;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Sizes and ids the graph and the decoder rely on.
transcribe_status check_sizes(const MedAsrHParams& hp) {
    if (hp.n_layers > k_max_layers) return refuse("medasr: n_layers %d is above the supported %d", hp.n_layers, k_max_layers);
    // These sizes become tensor dimensions when the weights are bound, so zero or negative values
    // are refused here.
    if (hp.hidden < 1 || hp.intermediate < 1 || hp.conv_kernel < 1 || hp.sub_kernel < 1 || hp.sub_channels < 1 ||
        hp.num_mel_bins < 1 || hp.vocab_size < 1)
        return refuse("medasr: encoder sizes must be positive (hidden=%d, vocab=%d)", hp.hidden, hp.vocab_size);
    // The division is safe because check_encoder_shape, which runs earlier, required n_heads ≥ 1.
    // Rotary positions work on pairs of dimensions: hidden 512 with 8 heads gives width 64 and
    // passes, while hidden 72 with 8 heads gives 9 and fails.
    if ((hp.hidden / hp.n_heads) % 2 != 0)
        return refuse("medasr: head width %d must be even for rotary positions", hp.hidden / hp.n_heads);
    // blank_id must name a column of the logits, so a vocabulary of 512 allows ids up to 511.
    if (hp.blank_id >= hp.vocab_size)
        return refuse("medasr: ctc.blank_id %d outside the %d-entry vocabulary", hp.blank_id, hp.vocab_size);
    // The first dense layer of the subsampler is bound with num_mel_bins inputs, and the front end
    // produces num_mels values per frame, so the two counts must agree.
    if (hp.num_mel_bins != hp.num_mels)
        return refuse("medasr: encoder.num_mel_bins (%d) differs from the front end's num_mels (%d)", hp.num_mel_bins,
                      hp.num_mels);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Returns INVALID_ARGUMENT for a null context. Otherwise it returns the first non-OK status from
// reading or checking, filling hp in place. The reads come in two groups so the encoder shape is
// judged before the CTC and front-end keys are read.
transcribe_status read_medasr_hparams(const gguf_context* ctx, MedAsrHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    KeyReader r{ctx, k_family, ""};
    r.u32("stt.medasr.encoder.n_layers", hp.n_layers);
    r.u32("stt.medasr.encoder.hidden", hp.hidden);
    r.u32("stt.medasr.encoder.n_heads", hp.n_heads);
    r.u32("stt.medasr.encoder.n_kv_heads", hp.n_kv_heads);
    r.u32("stt.medasr.encoder.head_dim", hp.head_dim);
    r.u32("stt.medasr.encoder.intermediate", hp.intermediate);
    r.str("stt.medasr.encoder.hidden_act", hp.hidden_act);
    r.u32("stt.medasr.encoder.conv_kernel", hp.conv_kernel);
    r.f32("stt.medasr.encoder.conv_residual_w0", hp.conv_residual_w0);
    r.f32("stt.medasr.encoder.conv_residual_w1", hp.conv_residual_w1);
    r.f32("stt.medasr.encoder.ff_residual_w0", hp.ff_residual_w0);
    r.f32("stt.medasr.encoder.ff_residual_w1", hp.ff_residual_w1);
    r.f32("stt.medasr.encoder.layer_norm_eps", hp.layer_norm_eps);
    r.u32("stt.medasr.encoder.max_pos_emb", hp.max_pos_emb);
    r.f32("stt.medasr.encoder.batch_norm_momentum", hp.batch_norm_momentum);
    r.f32("stt.medasr.encoder.rope_theta", hp.rope_theta);
    r.str("stt.medasr.encoder.rope_type", hp.rope_type);
    r.u32("stt.medasr.encoder.num_mel_bins", hp.num_mel_bins);
    r.u32("stt.medasr.encoder.sub_kernel", hp.sub_kernel);
    r.u32("stt.medasr.encoder.sub_stride", hp.sub_stride);
    r.u32("stt.medasr.encoder.sub_channels", hp.sub_channels);
    r.u32("stt.medasr.encoder.sub_n_layers", hp.sub_n_layers);
    // The encoder shape is checked only while the reader's status is still OK after all the
    // encoder keys.
    if (r.status != TRANSCRIBE_STATUS_OK) return r.status;
    if (transcribe_status st = check_encoder_shape(hp); st != TRANSCRIBE_STATUS_OK) return st;

    r.u32("stt.medasr.ctc.vocab_size", hp.vocab_size);
    r.u32("stt.medasr.ctc.blank_id", hp.blank_id);
    r.str("stt.frontend.type", hp.fe_type);
    r.u32("stt.frontend.sample_rate", hp.sample_rate);
    r.u32("stt.frontend.num_mels", hp.num_mels);
    r.u32("stt.frontend.n_fft", hp.n_fft);
    r.u32("stt.frontend.win_length", hp.win_length);
    r.u32("stt.frontend.hop_length", hp.hop_length);
    r.str("stt.frontend.window", hp.window);
    r.str("stt.frontend.normalize", hp.normalize);
    r.str("stt.frontend.pad_mode", hp.pad_mode);
    r.str("stt.frontend.mel_norm", hp.mel_norm);
    r.f32("stt.frontend.log_clamp_min", hp.log_clamp_min);
    r.f32("stt.frontend.mel_lower_hz", hp.mel_lower_hz);
    r.f32("stt.frontend.mel_upper_hz", hp.mel_upper_hz);
    // The assignment stores check_sizes' result in r.status, so one return covers both a failed
    // read and a failed size check. The range checks below run only when both passed.
    if (r.status != TRANSCRIBE_STATUS_OK || (r.status = check_sizes(hp)) != TRANSCRIBE_STATUS_OK) return r.status;
    // The checks below name their keys relative to this prefix.
    r.prefix = "stt.medasr.encoder.";
    r.check_layers("n_layers", hp.n_layers, 0);
    r.check_eps("layer_norm_eps", hp.layer_norm_eps);
    r.check_eps("rope_theta", hp.rope_theta);
    // Residual weights scale whole branches: any finite value.
    r.check_finite("conv_residual_w0", hp.conv_residual_w0, -FLT_MAX, FLT_MAX);
    r.check_finite("conv_residual_w1", hp.conv_residual_w1, -FLT_MAX, FLT_MAX);
    r.check_finite("ff_residual_w0", hp.ff_residual_w0, -FLT_MAX, FLT_MAX);
    r.check_finite("ff_residual_w1", hp.ff_residual_w1, -FLT_MAX, FLT_MAX);
    return r.status;
}

// Example: hop_length 160 at 16000 Hz with two stride-2 layers gives f = 4 and 160·4·1000/16000 =
// 40 ms. Returns 0 when the hop or the rate is not positive.
int64_t medasr_ms_per_encoder_frame(const MedAsrHParams& hp) {
    if (hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
    // A factor of 4 is used when the stride keys give no usable value.
    int64_t f = 4;
    if (hp.sub_stride >= 1 && hp.sub_n_layers >= 1) {
        f = 1;
        // The loop stops once the product reaches 2^20, which keeps it far from int64 overflow for
        // large strides or layer counts.
        for (int i = 0; i < hp.sub_n_layers && f < (int64_t(1) << 20); ++i) f *= hp.sub_stride;
    }
    // Integer division truncates: hop 150 at 16000 Hz with f = 4 gives 37.5, returned as 37.
    return int64_t(hp.hop_length) * f * 1000 / hp.sample_rate;
}

// Longest audio that the rotary position range covers, found as milliseconds per frame times
// max_pos_emb. For example, 40 ms × 1500 gives 60000 ms. Returns 0 when either value is unknown,
// and load stores the result in caps.max_audio_ms.
int64_t medasr_max_audio_ms(const MedAsrHParams& hp) {
    const int64_t per_frame = medasr_ms_per_encoder_frame(hp);
    if (per_frame < 1 || hp.max_pos_emb < 1) return 0;
    return per_frame * hp.max_pos_emb;
}

// Mirrors two valid, unpadded convolutions, each mapping x frames to (x − kernel)/stride + 1, or
// to 0 when x is shorter than the kernel. With kernel 3 and stride 2, 100 mel frames give 49 and
// then 24 encoder frames.
int32_t encoder_frames(const MedAsrHParams& hp, int64_t mel_frames) {
    auto conv = [&](int64_t x) -> int64_t {
        return x < hp.sub_kernel ? 0 : (x - hp.sub_kernel) / hp.sub_stride + 1;
    };
    return static_cast<int32_t>(conv(conv(mel_frames)));
}

} // namespace transcribe::medasr
