// Hyper-parameters of a voxtral file: every stt.voxtral.* and stt.frontend.* key, the checks
// that keep graphs and front end within what they support, and the limits derived from them.
#include "arch/voxtral/voxtral_model.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::voxtral {
namespace {

// Logs the message and returns a load error from the function that uses it. The do-while wrapper
// lets it stand as a single statement after an unbraced if.
#define VOXTRAL_FAIL(...)                                 \
    do {                                                  \
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, __VA_ARGS__); \
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;         \
    } while (0)

// Checks the hparams once all keys have been read. It stops at the first rule broken and returns a
// load error.
transcribe_status validate(const VoxtralHParams& h) {
    if (h.enc_n_layers <= 0 || h.enc_d_model <= 0 || h.enc_n_heads <= 0 || h.enc_ffn_dim <= 0 ||
        h.enc_num_mel_bins <= 0 || h.enc_max_source_positions <= 0)
        VOXTRAL_FAIL("voxtral: encoder hparams must be positive");
    if (h.enc_d_model % h.enc_n_heads != 0)
        VOXTRAL_FAIL("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    // The stored encoder head width has to agree with the value derived from d_model and the head
    // count.
    if (h.enc_head_dim != h.enc_d_model / h.enc_n_heads)
        VOXTRAL_FAIL("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", h.enc_head_dim,
                     h.enc_d_model / h.enc_n_heads);
    if (h.proj_downsample <= 0 || h.proj_input_dim <= 0) VOXTRAL_FAIL("voxtral: projector hparams must be positive");
    // The product is taken in 64 bits so that large dimensions cannot overflow. It must equal
    // input_dim because the encoder regroups downsample frames of d_model values into a single
    // projector row.
    if (int64_t(h.proj_input_dim) != int64_t(h.enc_d_model) * h.proj_downsample)
        VOXTRAL_FAIL("voxtral: projector input_dim (%d) != enc_d_model*downsample (%d)", h.proj_input_dim,
                     int(int64_t(h.enc_d_model) * h.proj_downsample));
    // The encoder output is split into max_source_positions / downsample rows. A remainder would
    // leave frames that fit no row.
    if (h.enc_max_source_positions % h.proj_downsample != 0)
        VOXTRAL_FAIL("voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                     h.enc_max_source_positions, h.proj_downsample);
    if (h.dec_n_layers <= 0 || h.dec_hidden <= 0 || h.dec_n_heads <= 0 || h.dec_n_kv_heads <= 0 ||
        h.dec_head_dim <= 0 || h.dec_intermediate <= 0)
        VOXTRAL_FAIL("voxtral: decoder hparams must be positive");
    // Each key/value head has to serve a whole group of query heads.
    if (h.dec_n_heads % h.dec_n_kv_heads != 0)
        VOXTRAL_FAIL("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", h.dec_n_heads, h.dec_n_kv_heads);
    // Rotary positions turn pairs of values; an odd head width has no pairing.
    if (h.dec_head_dim % 2 != 0) VOXTRAL_FAIL("voxtral: decoder head_dim (%d) must be even", h.dec_head_dim);
    if (h.dec_hidden_act != "silu" && h.dec_hidden_act != "swish")
        VOXTRAL_FAIL("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", h.dec_hidden_act.c_str());
    if (h.enc_activation != "gelu")
        VOXTRAL_FAIL("voxtral: unsupported encoder activation \"%s\" (only gelu)", h.enc_activation.c_str());
    if (h.proj_hidden_act != "gelu")
        VOXTRAL_FAIL("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", h.proj_hidden_act.c_str());
    if (h.fe.type != "mel") VOXTRAL_FAIL("voxtral: unsupported frontend type \"%s\"", h.fe.type.c_str());
    // The hop divides the chunk into frames and the rate turns samples into milliseconds.
    if (h.fe.hop_length <= 0) VOXTRAL_FAIL("voxtral: frontend hop_length must be positive");
    // The sample rate is fixed at 16000, so that the millisecond limits derived from it hold.
    if (h.fe.sample_rate != 16000)
        VOXTRAL_FAIL("voxtral: frontend sample_rate %d is not supported (only 16000)", h.fe.sample_rate);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Reads each key through one KeyReader, whose status st names directly. Assigning st therefore
// also sets the reader's status. Validation runs only when every read has succeeded, and the range
// checks run only after validation passes.
transcribe_status read_voxtral_hparams(const gguf_context* ctx, VoxtralHParams& h) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    KeyReader r{ctx, k_family, ""};
    transcribe_status& st = r.status;
    r.u32("stt.voxtral.encoder.n_layers", h.enc_n_layers);
    r.u32("stt.voxtral.encoder.d_model", h.enc_d_model);
    r.u32("stt.voxtral.encoder.n_heads", h.enc_n_heads);
    r.u32("stt.voxtral.encoder.head_dim", h.enc_head_dim);
    r.u32("stt.voxtral.encoder.ffn_dim", h.enc_ffn_dim);
    r.u32("stt.voxtral.encoder.num_mel_bins", h.enc_num_mel_bins);
    r.u32("stt.voxtral.encoder.max_source_positions", h.enc_max_source_positions);
    r.str("stt.voxtral.encoder.activation", h.enc_activation);
    r.u32("stt.voxtral.projector.downsample_factor", h.proj_downsample);
    r.u32("stt.voxtral.projector.input_dim", h.proj_input_dim);
    r.str("stt.voxtral.projector.hidden_act", h.proj_hidden_act);
    r.u32("stt.voxtral.decoder.n_layers", h.dec_n_layers);
    r.u32("stt.voxtral.decoder.hidden_size", h.dec_hidden);
    r.u32("stt.voxtral.decoder.intermediate_size", h.dec_intermediate);
    r.u32("stt.voxtral.decoder.n_heads", h.dec_n_heads);
    r.u32("stt.voxtral.decoder.n_kv_heads", h.dec_n_kv_heads);
    r.u32("stt.voxtral.decoder.head_dim", h.dec_head_dim);
    r.str("stt.voxtral.decoder.hidden_act", h.dec_hidden_act);
    r.f32("stt.voxtral.decoder.rms_norm_eps", h.dec_rms_eps);
    r.f32("stt.voxtral.decoder.rope_theta", h.dec_rope_theta);
    r.u32("stt.voxtral.decoder.max_position_embeddings", h.dec_max_positions);
    // Embeddings count as untied when the key is absent.
    r.opt_bool("stt.voxtral.decoder.tie_word_embeddings", false, h.dec_tie_embeddings);
    r.u32("stt.voxtral.decoder.vocab_size", h.dec_vocab_size);
    r.u32("stt.voxtral.audio_token_id", h.audio_token_id);
    // Shared frontend keys are read only if every model key read has succeeded.
    if (st == TRANSCRIBE_STATUS_OK) st = read_frontend_keys(ctx, k_family, h.fe);
    // These frontend keys are optional. A file without them gets the defaults named here, or the
    // field keeps its prior value where no default is given.
    r.opt_str("stt.frontend.pad_mode", "reflect", h.fe.pad_mode);
    r.opt_str("stt.frontend.mel_norm", "slaney", h.fe.mel_norm);
    r.opt_bool("stt.frontend.center", true, h.fe.center);
    r.opt_u32("stt.frontend.chunk_length", h.fe.chunk_length);
    r.opt_u32("stt.frontend.n_samples", h.fe.n_samples);
    r.opt_u32("stt.frontend.nb_max_frames", h.fe.nb_max_frames);
    if (st != TRANSCRIBE_STATUS_OK || (st = validate(h)) != TRANSCRIBE_STATUS_OK) return st;
    r.check_layers("stt.voxtral.encoder.n_layers", h.enc_n_layers);
    r.check_layers("stt.voxtral.decoder.n_layers", h.dec_n_layers);
    r.check_eps("stt.voxtral.decoder.rms_norm_eps", h.dec_rms_eps);
    r.check_eps("stt.voxtral.decoder.rope_theta", h.dec_rope_theta);
    // A chunk is encoded whole and its stride-2 frames take the position table row for row, so
    // they number exactly max_source_positions; every run pads its audio to whole chunks, so a
    // chunk holds no samples its frames do not read.
    const ChunkGeometry g = chunk_geometry(h);
    const int64_t positions = h.enc_max_source_positions;
    // Mel frames per chunk must lie between 2P-1 and 2P, where P is max_source_positions. With P=4
    // that is 7 or 8 frames.
    r.check_count("stt.frontend.nb_max_frames", g.frames, 2 * positions - 1, 2 * positions);
    // The samples in a chunk may not reach past what the frames read. With 8 frames and a hop of
    // 10, the bounds are 1 to 89 samples.
    r.check_count("stt.frontend.n_samples", g.samples, 1, (int64_t(g.frames) + 1) * h.fe.hop_length - 1);
    return st;
}

// Derives the size of one chunk, preferring explicit keys. Without n_samples it uses chunk_length
// seconds, or 30 seconds, times the rate. For example, 30 s at 16000 gives 480000 samples, and a
// hop of 160 then gives 3000 frames. tokens is the number of projector rows per chunk.
ChunkGeometry chunk_geometry(const VoxtralHParams& hp) {
    ChunkGeometry g;
    const int64_t seconds = hp.fe.chunk_length > 0 ? hp.fe.chunk_length : 30;
    g.samples = hp.fe.n_samples > 0 ? hp.fe.n_samples : seconds * hp.fe.sample_rate;
    const int64_t frames = hp.fe.nb_max_frames > 0 ? hp.fe.nb_max_frames
                           : hp.fe.hop_length > 0  ? g.samples / hp.fe.hop_length
                                                   : 0;
    // The frame count is clamped so that it fits the 32-bit field.
    g.frames = int32_t(std::min<int64_t>(frames, INT32_MAX));
    g.tokens = hp.enc_max_source_positions > 0 && hp.proj_downsample > 0
                   ? hp.enc_max_source_positions / hp.proj_downsample
                   : 0;
    return g;
}

// Gives the longest audio, in milliseconds, whose tokens fit in the decoder's positions once 464
// positions are set aside. It returns 0 when any input is unusable.
int64_t voxtral_max_audio_ms(const VoxtralHParams& hp) {
    if (hp.enc_max_source_positions <= 0 || hp.proj_downsample <= 0 || hp.fe.nb_max_frames <= 0 ||
        hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0 || hp.proj_downsample > hp.enc_max_source_positions ||
        hp.dec_max_positions <= 464)
        return 0;
    // Unsigned 64-bit arithmetic keeps the products from overflowing. For example, 3000 frames ×
    // 160 hop × 1000 / 16000 gives 30000 ms per chunk.
    const uint64_t chunk_ms = uint64_t(hp.fe.nb_max_frames) * uint64_t(hp.fe.hop_length) * 1000u /
                              uint64_t(hp.fe.sample_rate);
    const uint64_t tokens_per_chunk = uint64_t(hp.enc_max_source_positions) / uint64_t(hp.proj_downsample);
    // With 375 tokens per chunk and dec_max_positions 1000, the result is 536 × 30000 / 375 =
    // 42880 ms.
    return int64_t(uint64_t(hp.dec_max_positions - 464) * chunk_ms / tokens_per_chunk);
}

// Fills the decoder's budget profile only when every needed value is positive. Otherwise b is left
// untouched and has_decoder keeps its prior value.
void fill_decoder_budget(const VoxtralHParams& hp, DecoderProfile& b) {
    if (hp.enc_max_source_positions <= 0 || hp.proj_downsample <= 0 || hp.dec_max_positions <= 0 ||
        hp.fe.nb_max_frames <= 0 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0 ||
        hp.proj_downsample > hp.enc_max_source_positions)
        return;
    b.has_decoder = true;
    b.max_positions = hp.dec_max_positions;
    b.prompt_tokens = k_prompt_reserve;
    b.min_token_budget = k_generation_reserve;
    // This is the milliseconds of audio per decoder token, a chunk's duration divided by its
    // tokens. For example, 30000 ms over 375 tokens gives 80.
    b.ms_per_frame = double(hp.fe.nb_max_frames) * hp.fe.hop_length * 1000.0 / hp.fe.sample_rate /
                     double(hp.enc_max_source_positions / hp.proj_downsample);
    // This is the number of cache values per token, keys and values over every layer. For example,
    // 8 kv heads × 128 × 32 layers × 2 = 65536.
    b.kv_values_per_token = int64_t(hp.dec_n_kv_heads) * hp.dec_head_dim * hp.dec_n_layers * 2;
}

} // namespace transcribe::voxtral
