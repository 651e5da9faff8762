// The granite_speech keys, in file order, and the checks that keep every size usable.
#include <utility>

#include "arch/granite/granite_model.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::granite {
namespace {

constexpr int32_t k_max_layers = 4096;
// Encoder frames in one projector window: far above any real model, far below a size that cannot
// be allocated.
constexpr int32_t k_max_window = 1 << 16;
constexpr transcribe_status k_bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

template <typename... A> transcribe_status refuse(const char* fmt, A... args) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, fmt, args...);
    return k_bad;
}

transcribe_status check(const GraniteHParams& hp) {
    if (hp.enc_n_layers < 1 || hp.enc_hidden < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 || hp.enc_input_dim < 1 ||
        hp.enc_output_dim < 1 || hp.enc_ff_mult < 1 || hp.enc_conv_kernel < 1 || hp.enc_conv_expansion < 1 ||
        hp.enc_max_pos_emb < 1 || hp.enc_context_size < 1)
        return refuse("granite: encoder hparams must be positive");
    if (int64_t(hp.enc_n_heads) * hp.enc_head_dim != hp.enc_hidden)
        return refuse("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_n_heads, hp.enc_head_dim,
                      hp.enc_hidden);
    if (hp.enc_context_size > hp.enc_max_pos_emb)
        return refuse("granite: context_size (%d) > max_pos_emb (%d)", hp.enc_context_size, hp.enc_max_pos_emb);
    const int n_cat = int(hp.cat_hidden_layers.size());
    if (int64_t(hp.prj_encoder_hidden) != int64_t(hp.enc_hidden) * (1 + n_cat))
        return refuse("granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + "
                      "%d) = %d",
                      hp.prj_encoder_hidden, hp.enc_hidden, n_cat, hp.enc_hidden * (1 + n_cat));
    for (int32_t e : hp.cat_hidden_layers)
        if (uint32_t(e) >= uint32_t(hp.enc_n_layers))
            return refuse("granite: cat_hidden_layers entry %d out of range [0, %d)", e, hp.enc_n_layers);
    if (hp.prj_n_layers < 1 || hp.prj_hidden < 1 || hp.prj_intermediate < 1 || hp.prj_n_heads < 1 ||
        hp.prj_encoder_hidden < 1)
        return refuse("granite: projector hparams must be positive");
    if (hp.prj_hidden % hp.prj_n_heads != 0)
        return refuse("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden, hp.prj_n_heads);
    if (hp.prj_hidden_act != "gelu")
        return refuse("granite: unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
    if (hp.prj_position_embedding_type != "absolute")
        return refuse("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                      hp.prj_position_embedding_type.c_str());
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 || hp.dec_head_dim < 1 ||
        hp.dec_intermediate < 1)
        return refuse("granite: decoder hparams must be positive");
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return refuse("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
    if (int64_t(hp.dec_n_heads) * hp.dec_head_dim != hp.dec_hidden)
        return refuse("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_n_heads, hp.dec_head_dim,
                      hp.dec_hidden);
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
        return refuse("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
    if (hp.embedding_multiplier <= 0 || hp.logits_scaling <= 0 || hp.attention_multiplier <= 0 ||
        hp.residual_multiplier <= 0)
        return refuse("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                      double(hp.embedding_multiplier), double(hp.logits_scaling), double(hp.attention_multiplier),
                      double(hp.residual_multiplier));
    if (hp.fe.type != "mel") return refuse("granite: unsupported frontend type \"%s\"", hp.fe.type.c_str());
    if (hp.fe.normalize != "per_utterance")
        return refuse("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")", hp.fe.normalize.c_str());
    if (hp.fe.mel_norm != "htk")
        return refuse("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.fe.mel_norm.c_str());
    // Sizes, divisors and extents the graphs and loops rely on.
    if (hp.enc_n_layers > k_max_layers || hp.prj_n_layers > k_max_layers || hp.dec_n_layers > k_max_layers)
        return refuse("granite: layer counts above %d are not supported", k_max_layers);
    for (int32_t e : hp.cat_hidden_layers)
        if (e == 0) return refuse("granite: cat_hidden_layers entry 0 selects no block (entries count blocks from 1)");
    if (hp.window_size < 1 || hp.downsample_rate < 1 || hp.downsample_rate > hp.window_size ||
        (hp.window_size / hp.downsample_rate) % 3 != 0)
        return refuse("granite: window_size (%d) and downsample_rate (%d) must give a positive multiple of 3 queries "
                      "per window",
                      hp.window_size, hp.downsample_rate);
    if (hp.enc_conv_kernel % 2 == 0)
        return refuse("granite: conv_kernel_size %d is even; the convolution keeps the length only with an odd kernel",
                      hp.enc_conv_kernel);
    if (hp.fe.sample_rate != 16000) return refuse("granite: front-end sample rate %d is not 16000", hp.fe.sample_rate);
    if (int64_t(hp.fe.num_mels) * 2 != hp.enc_input_dim)
        return refuse("granite: encoder.input_dim (%d) is not twice the front end's num_mels (%d)", hp.enc_input_dim,
                      hp.fe.num_mels);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

transcribe_status read_granite_hparams(const gguf_context* ctx, GraniteHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    KeyReader r{ctx, k_family, ""};
    r.opt_str("stt.variant", "", hp.variant);
    r.prefix = "stt.granite.encoder.";
    r.u32("n_layers", hp.enc_n_layers);
    r.u32("hidden", hp.enc_hidden);
    r.u32("n_heads", hp.enc_n_heads);
    r.u32("head_dim", hp.enc_head_dim);
    r.u32("input_dim", hp.enc_input_dim);
    r.u32("output_dim", hp.enc_output_dim);
    r.u32("feedforward_mult", hp.enc_ff_mult);
    r.u32("conv_kernel_size", hp.enc_conv_kernel);
    r.u32("conv_expansion", hp.enc_conv_expansion);
    r.u32("max_pos_emb", hp.enc_max_pos_emb);
    r.u32("context_size", hp.enc_context_size);
    if (r.status != TRANSCRIBE_STATUS_OK) return r.status;
    if (read_int32_array_kv(ctx, "stt.granite.encoder.cat_hidden_layers", hp.cat_hidden_layers) == kv_wrong_type)
        return refuse("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
    r.prefix = "stt.granite.projector.";
    r.u32("n_layers", hp.prj_n_layers);
    r.u32("hidden", hp.prj_hidden);
    r.u32("intermediate", hp.prj_intermediate);
    r.u32("n_heads", hp.prj_n_heads);
    r.u32("encoder_hidden_size", hp.prj_encoder_hidden);
    r.u32("cross_attn_frequency", hp.prj_cross_attn_frequency);
    r.str("hidden_act", hp.prj_hidden_act);
    r.f32("layer_norm_eps", hp.prj_layer_norm_eps);
    r.u32("max_pos_emb", hp.prj_max_pos_emb);
    r.str("position_embedding_type", hp.prj_position_embedding_type);
    r.prefix = "stt.granite.decoder.";
    r.u32("n_layers", hp.dec_n_layers);
    r.u32("hidden_size", hp.dec_hidden);
    r.u32("intermediate_size", hp.dec_intermediate);
    r.u32("n_heads", hp.dec_n_heads);
    r.u32("n_kv_heads", hp.dec_n_kv_heads);
    r.u32("head_dim", hp.dec_head_dim);
    r.str("hidden_act", hp.dec_hidden_act);
    r.f32("rms_norm_eps", hp.dec_rms_norm_eps);
    r.f32("rope_theta", hp.dec_rope_theta);
    r.u32("max_position_embeddings", hp.dec_max_positions);
    r.opt_bool("tie_word_embeddings", false, hp.dec_tie_embeddings);
    r.u32("vocab_size", hp.dec_vocab_size);
    r.f32("embedding_multiplier", hp.embedding_multiplier);
    r.f32("logits_scaling", hp.logits_scaling);
    r.f32("attention_multiplier", hp.attention_multiplier);
    r.f32("residual_multiplier", hp.residual_multiplier);
    r.prefix = "stt.granite.";
    r.u32("audio_token_id", hp.audio_token_id);
    r.u32("downsample_rate", hp.downsample_rate);
    r.u32("window_size", hp.window_size);
    if (r.status == TRANSCRIBE_STATUS_OK) r.status = read_frontend_keys(ctx, k_family, hp.fe);
    r.prefix = "stt.frontend.";
    r.opt_str("pad_mode", "reflect", hp.fe.pad_mode);
    r.opt_str("mel_norm", "htk", hp.fe.mel_norm);
    r.opt_bool("center", true, hp.fe.center);
    if (r.status != TRANSCRIBE_STATUS_OK || (r.status = check(hp)) != TRANSCRIBE_STATUS_OK) return r.status;
    r.prefix = "stt.granite.";
    r.check_layers("encoder.n_layers", hp.enc_n_layers);
    r.check_layers("projector.n_layers", hp.prj_n_layers);
    r.check_layers("decoder.n_layers", hp.dec_n_layers);
    // Every run pads its frames to whole windows: a window is far shorter than any audio.
    r.check_count("window_size", hp.window_size, 1, k_max_window);
    // Norm epsilons, the rotary base and the scales: finite and above zero.
    const std::initializer_list<std::pair<const char*, float>> scales = {
        {"projector.layer_norm_eps", hp.prj_layer_norm_eps},
        {"decoder.rms_norm_eps", hp.dec_rms_norm_eps},
        {"decoder.rope_theta", hp.dec_rope_theta},
        {"decoder.embedding_multiplier", hp.embedding_multiplier},
        {"decoder.logits_scaling", hp.logits_scaling},
        {"decoder.attention_multiplier", hp.attention_multiplier},
        {"decoder.residual_multiplier", hp.residual_multiplier},
    };
    for (const auto& [key, value] : scales)
        r.check_eps(key, value);
    return r.status;
}

int32_t window_ratio(const GraniteHParams& hp) {
    if (hp.window_size > 0 && hp.downsample_rate > 0 && hp.downsample_rate <= hp.window_size)
        return hp.window_size / hp.downsample_rate;
    if (hp.downsample_rate <= 0 && hp.window_size > 0) return 3;
    return 0;
}

int64_t granite_max_audio_ms(const GraniteHParams& hp) {
    const uint64_t ratio = uint64_t(window_ratio(hp));
    if (ratio == 0 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0 || hp.dec_max_positions <= 320) return 0;
    return int64_t(uint64_t(hp.window_size) * uint64_t(hp.fe.hop_length) * ((uint64_t(hp.dec_max_positions) - 320) / ratio) *
                   2000 / uint64_t(hp.fe.sample_rate));
}

} // namespace transcribe::granite
