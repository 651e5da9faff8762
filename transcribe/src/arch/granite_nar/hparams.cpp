// The granite_speech_nar keys, in file order, and the checks that keep every size usable.
#include <utility>

#include "arch/granite_nar/granite_nar_model.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::granite_nar {
namespace {

// Reads the granite_speech_nar hyperparameters from a GGUF context group by group (encoder,
// projector, top level, text, front end) through one KeyReader, whose status is checked between
// groups. Optional keys fall back to defaults: a blank id of 0, layer_indices {-1}, an empty
// ctc_chars list. Then come cross-checks between groups, check_sizes, and the KeyReader checks for
// layer counts, the pooling window and positive finite scales. granite_nar_max_audio_ms turns the
// text position budget into a longest audio duration.
constexpr int32_t k_max_layers = 4096;
// Frames in one BPE pooling window: far above any real model, far below a size that cannot be
// allocated.
constexpr int32_t k_max_window = 1 << 16;
// Every refusal reports a GGUF load error.
constexpr transcribe_status k_bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

// Logs and returns k_bad, so a check can end with return refuse(...).
template <typename... A> transcribe_status refuse(const char* fmt, A... args) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, fmt, args...);
    return k_bad;
}

// Extents, divisors and ids the graphs and the host loops rely on.
transcribe_status check_sizes(const GraniteNarHParams& hp) {
    if (hp.enc_n_layers < 1 || hp.enc_hidden < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 ||
        hp.enc_input_dim < 1 || hp.enc_output_dim < 1 || hp.enc_ff_mult < 1 || hp.enc_conv_kernel < 1 ||
        hp.enc_conv_expansion < 1 || hp.enc_max_pos_emb < 1 || hp.enc_context_size < 1)
        return refuse("granite_nar: encoder sizes must be positive");
    if (hp.prj_hidden < 1 || hp.prj_mlp_ratio < 1 || hp.prj_n_heads < 1 || hp.prj_encoder_dim < 1 ||
        hp.prj_block_size < 1 || hp.prj_llm_dim < 1)
        return refuse("granite_nar: projector sizes must be positive");
    if (hp.text_hidden < 1 || hp.text_intermediate < 1 || hp.text_n_heads < 1 || hp.text_n_kv_heads < 1 ||
        hp.text_head_dim < 1 || hp.text_vocab_size < 1)
        return refuse("granite_nar: language-model sizes must be positive");
    if (hp.enc_n_layers > k_max_layers || hp.prj_n_layers > k_max_layers || hp.text_n_layers > k_max_layers)
        return refuse("granite_nar: layer counts above %d are not supported", k_max_layers);
    // Keeping R within 1..B makes B / R at least one query per window.
    if (hp.prj_downsample_rate < 1 || hp.prj_downsample_rate > hp.prj_block_size)
        return refuse("granite_nar: projector downsample_rate (%d) must be between 1 and block_size (%d)",
                      hp.prj_downsample_rate, hp.prj_block_size);
    // Relative distances reach context_size - 1; e.g. context_size 200 needs max_pos_emb of at
    // least 199.
    if (hp.enc_context_size - 1 > hp.enc_max_pos_emb)
        return refuse("granite_nar: context_size (%d) needs relative distances beyond max_pos_emb (%d)",
                      hp.enc_context_size, hp.enc_max_pos_emb);
    if (hp.enc_conv_kernel % 2 == 0)
        return refuse("granite_nar: conv_kernel_size %d is even; the convolution keeps the length only with an odd "
                      "kernel",
                      hp.enc_conv_kernel);
    // Each key/value head must serve a whole number of query heads.
    if (hp.text_n_heads % hp.text_n_kv_heads != 0)
        return refuse("granite_nar: text n_heads (%d) not divisible by n_kv_heads (%d)", hp.text_n_heads,
                      hp.text_n_kv_heads);
    // E.g. 80 mels require an input_dim of 160.
    if (int64_t(hp.num_mels) * 2 != hp.enc_input_dim)
        return refuse("granite_nar: encoder.input_dim (%d) is not twice the front end's num_mels (%d)",
                      hp.enc_input_dim, hp.num_mels);
    // The projector slices its input in encoder-hidden widths.
    if (hp.prj_encoder_dim != hp.enc_hidden)
        return refuse("granite_nar: projector encoder_dim (%d) != encoder hidden (%d)", hp.prj_encoder_dim,
                      hp.enc_hidden);
    // A draft id (one below the class when the blank is 0) is a row of the token embeddings.
    if (int64_t(hp.bpe_output_dim) - (hp.bpe_blank_id == 0 ? 1 : 0) > hp.text_vocab_size)
        return refuse("granite_nar: BPE head has %d classes, more than the %d-token vocabulary", hp.bpe_output_dim,
                      hp.text_vocab_size);
    // Only a 16 kHz front end is accepted.
    if (hp.sample_rate != 16000) return refuse("granite_nar: front-end sample rate %d is not 16000", hp.sample_rate);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

transcribe_status read_granite_nar_hparams(const gguf_context* ctx, GraniteNarHParams& hp) {
    // A null context is an argument error, not a load error.
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    KeyReader r{ctx, k_family, "stt.granite_nar.encoder."};
    r.u32("n_layers", hp.enc_n_layers);
    r.u32("hidden", hp.enc_hidden);
    r.u32("n_heads", hp.enc_n_heads);
    r.u32("head_dim", hp.enc_head_dim);
    r.u32("input_dim", hp.enc_input_dim);
    r.u32("output_dim", hp.enc_output_dim);
    r.u32("bpe_output_dim", hp.bpe_output_dim);
    r.u32("bpe_pool_window", hp.bpe_pool_window);
    // Stops before the optional blank id if any encoder key above failed.
    if (r.status != TRANSCRIBE_STATUS_OK) return r.status;
    // Read like a required key, but older files go without it: the reader's line, then blank 0.
    if (read_required_u32_kv(ctx, "stt.granite_nar.encoder.bpe_blank_id", k_family, hp.bpe_blank_id) !=
        TRANSCRIBE_STATUS_OK)
        hp.bpe_blank_id = 0;
    r.u32("self_cond_layer", hp.self_cond_layer);
    r.u32("feedforward_mult", hp.enc_ff_mult);
    r.u32("conv_kernel_size", hp.enc_conv_kernel);
    r.u32("conv_expansion", hp.enc_conv_expansion);
    r.u32("max_pos_emb", hp.enc_max_pos_emb);
    r.u32("context_size", hp.enc_context_size);
    if (r.status != TRANSCRIBE_STATUS_OK) return r.status;
    // Cleared first so a reused hparams struct does not keep old entries.
    hp.layer_indices.clear();
    const KvResult li = read_int32_array_kv(ctx, "stt.granite_nar.encoder.layer_indices", hp.layer_indices);
    if (li == kv_wrong_type) return refuse("%s: encoder.layer_indices wrong type", k_family);
    // With no list, only the last encoder block (index -1) is captured.
    if (li == kv_missing) hp.layer_indices = {-1};
    r.prefix = "stt.granite_nar.projector.";
    r.u32("n_layers", hp.prj_n_layers);
    r.u32("hidden", hp.prj_hidden);
    r.u32("mlp_ratio", hp.prj_mlp_ratio);
    r.u32("n_heads", hp.prj_n_heads);
    r.u32("encoder_dim", hp.prj_encoder_dim);
    r.u32("num_encoder_layers", hp.prj_num_encoder_layers);
    r.u32("block_size", hp.prj_block_size);
    r.u32("downsample_rate", hp.prj_downsample_rate);
    r.u32("llm_dim", hp.prj_llm_dim);
    r.f32("layernorm_eps", hp.prj_layernorm_eps);
    // The bias flags default to true when absent.
    r.opt_bool("attn_bias", true, hp.prj_attn_bias);
    r.opt_bool("mlp_bias", true, hp.prj_mlp_bias);
    r.prefix = "stt.granite_nar.";
    r.opt_bool("scale_projected_embeddings", true, hp.scale_projected_embeddings);
    r.prefix = "stt.granite_nar.text.";
    r.u32("n_layers", hp.text_n_layers);
    r.u32("hidden", hp.text_hidden);
    r.u32("intermediate", hp.text_intermediate);
    r.u32("n_heads", hp.text_n_heads);
    r.u32("n_kv_heads", hp.text_n_kv_heads);
    r.u32("head_dim", hp.text_head_dim);
    r.str("hidden_act", hp.text_hidden_act);
    r.f32("rms_norm_eps", hp.text_rms_norm_eps);
    r.f32("rope_theta", hp.text_rope_theta);
    r.u32("max_position_embeddings", hp.text_max_positions);
    r.opt_bool("tie_word_embeddings", true, hp.text_tie_embeddings);
    r.u32("vocab_size", hp.text_vocab_size);
    r.f32("embedding_multiplier", hp.embedding_multiplier);
    r.f32("logits_scaling", hp.logits_scaling);
    r.f32("attention_multiplier", hp.attention_multiplier);
    r.f32("residual_multiplier", hp.residual_multiplier);
    r.u32("bos_id", hp.bos_id);
    r.u32("eos_id", hp.eos_id);
    r.u32("pad_id", hp.pad_id);
    r.prefix = "stt.frontend.";
    r.str("type", hp.fe_type);
    r.u32("sample_rate", hp.sample_rate);
    r.u32("num_mels", hp.num_mels);
    r.u32("n_fft", hp.n_fft);
    r.u32("win_length", hp.win_length);
    r.u32("hop_length", hp.hop_length);
    r.str("window", hp.window);
    r.str("normalize", hp.normalize);
    r.opt_str("pad_mode", "reflect", hp.pad_mode);
    r.opt_str("mel_norm", "htk", hp.mel_norm);
    if (r.status != TRANSCRIBE_STATUS_OK) return r.status;
    hp.ctc_chars.clear();
    // A missing ctc_chars leaves the list empty; only a wrong type is refused.
    if (read_string_array_kv(ctx, "stt.granite_nar.ctc_chars", hp.ctc_chars) == kv_wrong_type)
        return refuse("%s: ctc_chars wrong type", k_family);
    // The projector expects one normalised slice per captured layer.
    if (size_t(hp.prj_num_encoder_layers) != hp.layer_indices.size())
        return refuse("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", k_family,
                      hp.prj_num_encoder_layers, hp.layer_indices.size());
    if (hp.text_hidden != hp.prj_llm_dim)
        return refuse("%s: dec_hidden (%d) != prj_llm_dim (%d)", k_family, hp.text_hidden, hp.prj_llm_dim);
    // Positive sizes are checked before the layer counts and the scales.
    if (transcribe_status st = check_sizes(hp); st != TRANSCRIBE_STATUS_OK) return st;
    r.prefix = "stt.granite_nar.";
    r.check_layers("encoder.n_layers", hp.enc_n_layers);
    r.check_layers("projector.n_layers", hp.prj_n_layers, 0);
    r.check_layers("text.n_layers", hp.text_n_layers);
    // Every run pads its frames to whole windows: a window is far shorter than any audio.
    r.check_count("encoder.bpe_pool_window", hp.bpe_pool_window, 0, k_max_window);
    // Norm epsilons, the rotary base and the scales: finite and above zero.
    const std::initializer_list<std::pair<const char*, float>> scales = {
        {"projector.layernorm_eps", hp.prj_layernorm_eps},
        {"text.rms_norm_eps", hp.text_rms_norm_eps},
        {"text.rope_theta", hp.text_rope_theta},
        {"text.embedding_multiplier", hp.embedding_multiplier},
        {"text.logits_scaling", hp.logits_scaling},
        {"text.attention_multiplier", hp.attention_multiplier},
        {"text.residual_multiplier", hp.residual_multiplier},
    };
    // Each value must be finite and above zero.
    for (const auto& [key, value] : scales)
        r.check_eps(key, value);
    return r.status;
}

int64_t granite_nar_max_audio_ms(const GraniteNarHParams& hp) {
    const int64_t B = hp.prj_block_size, R = hp.prj_downsample_rate;
    // A block size below 1, or one shorter than a positive rate, yields 0.
    if (B < 1 || (R >= 1 && B < R)) return 0;
    // Queries per window; a rate below 1 falls back to 3.
    const uint32_t d = R >= 1 ? uint32_t(B / R) : 3u;
    if (hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.text_max_positions <= 256) return 0;
    // Windows that fit once 256 is subtracted from the position budget; e.g. 4352 positions with d
    // = 3 gives 1365.
    const uint32_t windows = (uint32_t(hp.text_max_positions) - 256u) / d;
    // E.g. B = 15, hop 160, 1365 windows at 16000 Hz: 15 * 160 * 1365 * 2000 / 16000 = 409500 ms.
    return B * int64_t(hp.hop_length) * int64_t(windows) * 2000 / hp.sample_rate;
}

} // namespace transcribe::granite_nar
