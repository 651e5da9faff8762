// Hyper-parameters of a canary_qwen file: every stt.canary_qwen.* and stt.frontend.* key, the
// checks that keep the graphs within what they support, and the limits derived from them.
#include <cstdint>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::canary_qwen {
namespace {

// Logs the error and returns a load error from the enclosing function. The do/while(0) wrapper
// lets it stand as a single statement after an unbraced if.
#define CQ_FAIL(...)                                      \
    do {                                                  \
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, __VA_ARGS__); \
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;         \
    } while (0)

// Cross-field checks made once every key has been read. They end with the shared encoder check,
// which gets the key prefix for its messages.
transcribe_status validate(const gguf_context* ctx, const CanaryQwenHParams& h) {
    const auto& e = h.encoder;
    // Zero head counts would be divided by below and in the tensor shapes.
    if (h.dec_n_kv_heads <= 0 || h.dec_n_heads <= 0)
        CQ_FAIL("%s: dec.n_heads (%d) and dec.n_kv_heads (%d) must be positive", k_family, h.dec_n_heads,
                h.dec_n_kv_heads);
    // Each key/value head serves a whole number of query heads, for example 16 query heads over 8
    // key/value heads gives 2 each.
    if (h.dec_n_heads % h.dec_n_kv_heads != 0)
        CQ_FAIL("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", k_family, h.dec_n_heads,
                h.dec_n_kv_heads);
    // The product is taken in 64 bits so it cannot overflow. For example, 16 heads × 128 = 2048
    // must equal the hidden width.
    if (int64_t(h.dec_n_heads) * h.dec_head_dim != h.dec_hidden)
        CQ_FAIL("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", k_family, h.dec_n_heads, h.dec_head_dim,
                h.dec_hidden);
    // Audio rows replace embedding rows directly, so the two widths must match.
    if (h.output_dim != h.dec_hidden)
        CQ_FAIL("%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream",
                k_family, h.output_dim, h.dec_hidden);
    // Only the lower bound is checked here. The bound against the vocabulary is checked after the
    // tokenizer has loaded.
    if (h.audio_locator_id < 0) CQ_FAIL("%s: audio_locator_id must be >= 0", k_family);
    if (e.subsampling_factor != 8 || h.fe.num_mels != 128)
        CQ_FAIL("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", k_family, e.subsampling_factor,
                h.fe.num_mels);
    // n_heads is tested first, so the modulus is never taken by zero.
    if (e.n_heads <= 0 || e.d_model % e.n_heads != 0)
        CQ_FAIL("%s: enc.d_model (%d) must be divisible by a positive enc.n_heads (%d)", k_family, e.d_model,
                e.n_heads);
    return fastconformer::check_encoder_hparams(ctx, e, "stt.canary_qwen.encoder.", k_family);
}

} // namespace

// `st` aliases the reader's accumulated status, so each check here sees the result of every read
// before it.
transcribe_status read_canary_qwen_hparams(const gguf_context* ctx, CanaryQwenHParams& h) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    KeyReader r{ctx, k_family, ""};
    transcribe_status& st = r.status;
    fastconformer::EncoderHParams& e = h.encoder;
    r.u32("stt.canary_qwen.encoder.n_layers", e.n_layers);
    r.u32("stt.canary_qwen.encoder.d_model", e.d_model);
    r.u32("stt.canary_qwen.encoder.n_heads", e.n_heads);
    r.u32("stt.canary_qwen.encoder.d_ff", e.d_ff);
    r.u32("stt.canary_qwen.encoder.conv_kernel", e.conv_kernel);
    r.u32("stt.canary_qwen.encoder.subsampling_factor", e.subsampling_factor);
    r.u32("stt.canary_qwen.encoder.subsampling_channels", e.subsampling_channels);
    r.u32("stt.canary_qwen.encoder.pos_emb_max_len", e.pos_emb_max_len);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // A missing width is logged by the reader and then taken from the decoder.
    if (read_required_u32_kv(ctx, "stt.canary_qwen.perception.output_dim", k_family, h.output_dim) != TRANSCRIBE_STATUS_OK)
        h.output_dim = 0;
    // Anything other than a found token id, whether missing or invalid, fails the load.
    if (read_token_id_kv(ctx, "stt.canary_qwen.perception.audio_locator_id", h.audio_locator_id) != kv_found)
        CQ_FAIL("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", k_family);
    r.u32("stt.canary_qwen.decoder.n_layers", h.dec_n_layers);
    r.u32("stt.canary_qwen.decoder.hidden_size", h.dec_hidden);
    r.u32("stt.canary_qwen.decoder.intermediate_size", h.dec_intermediate);
    r.u32("stt.canary_qwen.decoder.n_heads", h.dec_n_heads);
    r.u32("stt.canary_qwen.decoder.n_kv_heads", h.dec_n_kv_heads);
    r.u32("stt.canary_qwen.decoder.head_dim", h.dec_head_dim);
    r.u32("stt.canary_qwen.decoder.max_position_embeddings", h.dec_max_positions);
    r.u32("stt.canary_qwen.decoder.vocab_size", h.dec_vocab_size);
    r.f32("stt.canary_qwen.decoder.rms_norm_eps", h.dec_rms_eps);
    r.f32("stt.canary_qwen.decoder.rope_theta", h.dec_rope_theta);
    // The flag is optional and defaults to true. It is read only while the status is still OK, so
    // an earlier error is not overwritten.
    if (st == TRANSCRIBE_STATUS_OK)
        st = read_optional_bool_kv(ctx, "stt.canary_qwen.decoder.tie_word_embeddings", k_family, true, h.dec_tie_embeddings);
    // Falling back to the decoder width makes the output_dim == hidden check in validate hold
    // whenever the key was absent.
    if (st == TRANSCRIBE_STATUS_OK && h.output_dim == 0) h.output_dim = h.dec_hidden;
    r.u32("stt.frontend.sample_rate", h.fe.sample_rate);
    r.u32("stt.frontend.num_mels", h.fe.num_mels);
    r.u32("stt.frontend.n_fft", h.fe.n_fft);
    r.u32("stt.frontend.win_length", h.fe.win_length);
    r.u32("stt.frontend.hop_length", h.fe.hop_length);
    r.f32("stt.frontend.pre_emphasis", h.fe.pre_emphasis);
    r.f32("stt.frontend.f_min", h.fe.f_min);
    r.f32("stt.frontend.f_max", h.fe.f_max);
    r.str("stt.frontend.pad_mode", h.fe.pad_mode);
    r.str("stt.frontend.normalize", h.fe.normalize);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // These encoder settings are fixed for the family rather than read from the file. They are set
    // before validate so the shared encoder check sees them.
    e.use_bias = true;
    e.xscaling = false;
    e.att_context_style = fastconformer::kRegular;
    e.conv_norm_type = fastconformer::kBatchNorm;
    if ((st = validate(ctx, h)) != TRANSCRIBE_STATUS_OK) return st;
    // These range checks report through the reader's status, and `st` returns that status.
    r.check_layers("stt.canary_qwen.decoder.n_layers", h.dec_n_layers);
    r.check_count("stt.canary_qwen.decoder.head_dim", h.dec_head_dim, 1, INT32_MAX);
    r.check_count("stt.canary_qwen.decoder.intermediate_size", h.dec_intermediate, 1, INT32_MAX);
    r.check_eps("stt.canary_qwen.decoder.rms_norm_eps", h.dec_rms_eps);
    r.check_eps("stt.canary_qwen.decoder.rope_theta", h.dec_rope_theta);
    return st;
}

// Returns 0 when any input is non-positive or there are fewer than 289 positions. For example,
// factor 8, hop 160, 16000 Hz and 4096 positions give 8·160·3808·1000/16000 = 304640 ms.
int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams& hp) {
    const auto& e = hp.encoder;
    if (hp.dec_max_positions <= 0 || e.subsampling_factor <= 0 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0 ||
        hp.dec_max_positions < 289)
        return 0;
    // Unsigned 64-bit arithmetic keeps the product from overflowing before the division.
    return int64_t(uint64_t(e.subsampling_factor) * uint64_t(hp.fe.hop_length) *
                   uint64_t(hp.dec_max_positions - 288) * 1000u / uint64_t(hp.fe.sample_rate));
}

// When any input is non-positive the profile is left untouched, so has_decoder is not set.
void fill_decoder_budget(const CanaryQwenHParams& hp, DecoderProfile& b) {
    const auto& e = hp.encoder;
    if (hp.dec_max_positions <= 0 || e.subsampling_factor <= 0 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0)
        return;
    b.has_decoder = true;
    b.max_positions = hp.dec_max_positions;
    b.prompt_tokens = k_prompt_reserve;
    b.min_token_budget = k_generation_reserve;
    // Each encoder frame covers factor × hop samples. For example, 8·160·1000/16000 = 80 ms.
    b.ms_per_frame = double(e.subsampling_factor) * hp.fe.hop_length * 1000.0 / hp.fe.sample_rate;
    // The count covers both keys and values across every layer. For example, 8 heads × 128 × 28
    // layers × 2 = 57344.
    b.kv_values_per_token = int64_t(hp.dec_n_kv_heads) * hp.dec_head_dim * hp.dec_n_layers * 2;
}

} // namespace transcribe::canary_qwen
