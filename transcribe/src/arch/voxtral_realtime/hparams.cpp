// Hyper-parameters of a voxtral_realtime file: every stt.voxtral_realtime.* and stt.frontend.*
// key and the checks that keep the graphs, the prompt and the stream arithmetic within range.
#include "arch/voxtral_realtime/model.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::voxtral_realtime {
namespace {

// Logs the formatted message at error level and returns a GGUF load error from the enclosing
// function. The do/while(0) wrapper makes it one statement, so it works as the body of an unbraced
// if.
#define VRT_FAIL(...)                                     \
    do {                                                  \
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, __VA_ARGS__); \
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;         \
    } while (0)

// Only the exact strings "silu" and "swish" pass, both taken as the same activation. Any other
// spelling, including a different letter case, makes validate refuse the file.
bool silu_like(const std::string& act) { return act == "silu" || act == "swish"; }

// Runs once every key has been read. The checks run in the order written; the first one that fails
// logs its line and returns, and OK comes back only when every check passes.
transcribe_status validate(const HParams& h) {
    if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_head_dim < 1 || h.enc_ffn_dim < 1 ||
        h.enc_num_mel_bins < 1 || h.enc_sliding_window < 1)
        VRT_FAIL("voxtral_realtime: encoder hparams must be positive");
    // The encoder has no grouped key/value path, so it needs the same number of key/value heads as
    // query heads.
    if (h.enc_n_heads != h.enc_n_kv_heads) VRT_FAIL("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    // The stacking factor, the samples per audio token and the clock of the stream all divide by
    // these; zero would fault and a huge value would overflow the padding arithmetic.
    if (h.proj_downsample < 1 || h.proj_downsample > 64)
        VRT_FAIL("voxtral_realtime: projector downsample_factor (%d) must be 1..64", h.proj_downsample);
    // Both sides are widened to 64 bits so the product of two large 32-bit values cannot wrap
    // before the compare. For example, a d_model of 1280 with a downsample of 4 requires an
    // input_dim of 5120, the width of 4 stacked frames.
    if (int64_t(h.proj_input_dim) != int64_t(h.enc_d_model) * h.proj_downsample)
        VRT_FAIL("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%d)", h.proj_input_dim,
                 int(int64_t(h.enc_d_model) * h.proj_downsample));
    if (h.dec_n_layers < 1 || h.dec_hidden < 1 || h.dec_n_heads < 1 || h.dec_n_kv_heads < 1 || h.dec_head_dim < 1 ||
        h.dec_intermediate < 1)
        VRT_FAIL("voxtral_realtime: decoder hparams must be positive");
    // Each key/value head serves n_heads / n_kv_heads query heads, so the division must be exact.
    // For example, 32 and 8 give 4 query heads per group, while 32 and 6 are refused.
    if (h.dec_n_heads % h.dec_n_kv_heads != 0)
        VRT_FAIL("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", h.dec_n_heads, h.dec_n_kv_heads);
    // No separate output head is read. The decoder's logits come from the token embedding, which
    // is why the tokenizer's vocabulary must match its row count.
    if (!h.dec_tie_embeddings) VRT_FAIL("voxtral_realtime: decoder expects tied lm_head");
    if (!silu_like(h.dec_hidden_act))
        VRT_FAIL("voxtral_realtime: unsupported decoder hidden_act \"%s\"", h.dec_hidden_act.c_str());
    if (!silu_like(h.enc_hidden_act))
        VRT_FAIL("voxtral_realtime: unsupported encoder hidden_act \"%s\"", h.enc_hidden_act.c_str());
    if (h.proj_hidden_act != "gelu")
        VRT_FAIL("voxtral_realtime: unsupported projector hidden_act \"%s\"", h.proj_hidden_act.c_str());
    if (h.time_embed_dim != h.dec_hidden)
        VRT_FAIL("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", h.time_embed_dim, h.dec_hidden);
    if (h.fe.type != "mel") VRT_FAIL("voxtral_realtime: unsupported frontend type \"%s\"", h.fe.type.c_str());
    // Bounded to 1..64 like the downsample factor above, so products built from it stay small.
    if (h.audio_length_per_tok < 1 || h.audio_length_per_tok > 64)
        VRT_FAIL("voxtral_realtime: audio_length_per_tok (%d) must be 1..64", h.audio_length_per_tok);
    if (h.fe.hop_length < 1 || h.fe.hop_length > 16000)
        VRT_FAIL("voxtral_realtime: frontend hop_length (%d) must be 1..16000", h.fe.hop_length);
    // Only positivity is checked here. run() also guards its millisecond arithmetic with max(1,
    // sample_rate).
    if (h.fe.sample_rate < 1) VRT_FAIL("voxtral_realtime: frontend sample_rate must be positive");
    return TRANSCRIBE_STATUS_OK;
}

// Optional u32 with its own message for a value of another type.
transcribe_status read_pad_id(const gguf_context* ctx, int32_t& out) {
    // A missing key returns OK and leaves out unchanged, so HParams keeps k_default_pad_id. A
    // found value is cast to int32_t, and check_vocabulary later rejects it if it lands below 0 or
    // at or past the vocabulary size. Any other result, such as a key of another type, fails the
    // load.
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, "stt.voxtral_realtime.streaming_pad_token_id", v)) {
    case kv_missing: return TRANSCRIBE_STATUS_OK;
    case kv_found: out = int32_t(v); return TRANSCRIBE_STATUS_OK;
    default: VRT_FAIL("voxtral_realtime: streaming_pad_token_id wrong type");
    }
}

} // namespace

// A null context is refused before any key is touched. st is a reference to the reader's own
// status, so the free-function reads below and the r.* calls share one failure slot.
transcribe_status read_hparams(const gguf_context* ctx, HParams& h) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    KeyReader r{ctx, k_family, ""};
    transcribe_status& st = r.status;
    r.u32("stt.voxtral_realtime.encoder.n_layers", h.enc_n_layers);
    r.u32("stt.voxtral_realtime.encoder.d_model", h.enc_d_model);
    r.u32("stt.voxtral_realtime.encoder.n_heads", h.enc_n_heads);
    r.u32("stt.voxtral_realtime.encoder.n_kv_heads", h.enc_n_kv_heads);
    r.u32("stt.voxtral_realtime.encoder.head_dim", h.enc_head_dim);
    r.u32("stt.voxtral_realtime.encoder.ffn_dim", h.enc_ffn_dim);
    r.u32("stt.voxtral_realtime.encoder.num_mel_bins", h.enc_num_mel_bins);
    r.u32("stt.voxtral_realtime.encoder.max_position_embeddings", h.enc_max_positions);
    r.u32("stt.voxtral_realtime.encoder.sliding_window", h.enc_sliding_window);
    r.f32("stt.voxtral_realtime.encoder.rope_theta", h.enc_rope_theta);
    r.f32("stt.voxtral_realtime.encoder.rms_norm_eps", h.enc_rms_eps);
    r.str("stt.voxtral_realtime.encoder.hidden_act", h.enc_hidden_act);
    r.u32("stt.voxtral_realtime.projector.downsample_factor", h.proj_downsample);
    r.u32("stt.voxtral_realtime.projector.input_dim", h.proj_input_dim);
    r.str("stt.voxtral_realtime.projector.hidden_act", h.proj_hidden_act);
    r.u32("stt.voxtral_realtime.projector.audio_length_per_tok", h.audio_length_per_tok);
    r.u32("stt.voxtral_realtime.decoder.n_layers", h.dec_n_layers);
    r.u32("stt.voxtral_realtime.decoder.hidden_size", h.dec_hidden);
    r.u32("stt.voxtral_realtime.decoder.intermediate_size", h.dec_intermediate);
    r.u32("stt.voxtral_realtime.decoder.n_heads", h.dec_n_heads);
    r.u32("stt.voxtral_realtime.decoder.n_kv_heads", h.dec_n_kv_heads);
    r.u32("stt.voxtral_realtime.decoder.head_dim", h.dec_head_dim);
    r.str("stt.voxtral_realtime.decoder.hidden_act", h.dec_hidden_act);
    r.f32("stt.voxtral_realtime.decoder.rms_norm_eps", h.dec_rms_eps);
    r.f32("stt.voxtral_realtime.decoder.rope_theta", h.dec_rope_theta);
    r.u32("stt.voxtral_realtime.decoder.sliding_window", h.dec_sliding_window);
    r.u32("stt.voxtral_realtime.decoder.max_position_embeddings", h.dec_max_positions);
    // When the key is absent the default is true, which is the only value validate accepts.
    r.opt_bool("stt.voxtral_realtime.decoder.tie_word_embeddings", true, h.dec_tie_embeddings);
    r.u32("stt.voxtral_realtime.decoder.vocab_size", h.dec_vocab_size);
    r.u32("stt.voxtral_realtime.time.default_num_delay_tokens", h.default_delay_tokens);
    r.f32("stt.voxtral_realtime.time.embed_theta", h.time_embed_theta);
    r.u32("stt.voxtral_realtime.time.embed_dim", h.time_embed_dim);
    r.u32("stt.voxtral_realtime.time.ada_hidden", h.ada_hidden);
    // The free-function reads are guarded so that a later successful read cannot overwrite an
    // earlier failure held in st.
    if (st == TRANSCRIBE_STATUS_OK) st = read_pad_id(ctx, h.streaming_pad_id);
    if (st == TRANSCRIBE_STATUS_OK) st = read_frontend_shape_keys(ctx, k_family, h.fe);
    r.f32("stt.frontend.global_log_mel_max", h.fe_log_mel_max);
    if (st == TRANSCRIBE_STATUS_OK) st = read_frontend_band_keys(ctx, k_family, h.fe);
    // If absent, these frontend options fall back to reflect padding, slaney mel normalisation and
    // centred frames.
    r.opt_str("stt.frontend.pad_mode", "reflect", h.fe.pad_mode);
    r.opt_str("stt.frontend.mel_norm", "slaney", h.fe.mel_norm);
    r.opt_bool("stt.frontend.center", true, h.fe.center);
    // validate runs only if every read succeeded, since after a failed read the fields may still
    // be zero. Its result is stored in st, which is the reader's status.
    if (st != TRANSCRIBE_STATUS_OK || (st = validate(h)) != TRANSCRIBE_STATUS_OK) return st;
    // These range checks run only on validated values and report through r.status, which st
    // returns below. The same check_eps test is also applied to the three theta values.
    r.check_layers("stt.voxtral_realtime.encoder.n_layers", h.enc_n_layers);
    r.check_layers("stt.voxtral_realtime.decoder.n_layers", h.dec_n_layers);
    r.check_eps("stt.voxtral_realtime.encoder.rms_norm_eps", h.enc_rms_eps);
    r.check_eps("stt.voxtral_realtime.decoder.rms_norm_eps", h.dec_rms_eps);
    r.check_eps("stt.voxtral_realtime.encoder.rope_theta", h.enc_rope_theta);
    r.check_eps("stt.voxtral_realtime.decoder.rope_theta", h.dec_rope_theta);
    r.check_eps("stt.voxtral_realtime.time.embed_theta", h.time_embed_theta);
    return st;
}

} // namespace transcribe::voxtral_realtime
