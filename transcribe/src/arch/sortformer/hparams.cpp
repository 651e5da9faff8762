// Reading and checking the sortformer keys, and the encoder geometry they describe.
#include <string>

#include "arch/sortformer/sortformer_model.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::sortformer {
namespace {

// Every refusal made through `refuse` returns this one status, so a missing key, a mistyped key
// and an out-of-range value differ only in the logged line.
constexpr transcribe_status k_bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

// Logs the formatted message at error level and returns k_bad, so a failure can be logged and
// returned, or stored as a status, in one expression.
template <typename... A> transcribe_status refuse(const char* fmt, A... a) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, fmt, a...);
    return k_bad;
}

// Keys in order; the first failure is kept. A present key of another type (or a u32 that has
// no i32 value) is refused with 4 rather than read through the tensor library's getters.
struct Reader {
    const gguf_context* ctx;
    // Sticky status: after the first failure every later read returns at once and leaves its
    // output field as it was.
    transcribe_status st = TRANSCRIBE_STATUS_OK;

    // Turns a lookup result into the sticky status and returns true only when this key was found
    // and no earlier key failed; after an earlier failure it returns false without logging, so
    // only the first bad key is reported.
    bool check(const char* key, KvResult r) {
        if (st != TRANSCRIBE_STATUS_OK) return false;
        if (r == kv_missing) st = refuse("sortformer: missing KV %s", key);
        if (r == kv_wrong_type) st = refuse("sortformer: KV %s has the wrong type", key);
        return st == TRANSCRIBE_STATUS_OK;
    }
    // Reads the key as u32 and narrows it to int32. A found value above 0x7fffffff, e.g.
    // 0x80000000, is refused as the wrong type instead of wrapping to a negative number. On any
    // failure `out` is not written, because the read goes into the local `v`.
    void i32(const char* key, int32_t& out) {
        uint32_t v = 0;
        if (st != TRANSCRIBE_STATUS_OK) return;
        KvResult r = read_uint32_kv(ctx, key, v);
        if (r == kv_found && v > 0x7fffffffu) r = kv_wrong_type;
        if (check(key, r)) out = static_cast<int32_t>(v);
    }
    void f32(const char* key, float& out) {
        if (st == TRANSCRIBE_STATUS_OK) check(key, read_float32_kv(ctx, key, out));
    }
    void str(const char* key, std::string& out) {
        if (st == TRANSCRIBE_STATUS_OK) check(key, read_string_kv(ctx, key, out));
    }
};

// Checks rules that span several keys and that the readers cannot check on their own; it runs only
// after every key has been read.
transcribe_status validate(const SortformerHParams& hp) {
    // Reader::i32 refuses values above INT32_MAX, so every integer here is at least 0. Testing for
    // zero heads first keeps the modulo from dividing by zero.
    if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0)
        return refuse("sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model, hp.tf_n_heads);
    if (hp.tf_pre_ln) return refuse("sortformer: pre_ln=true transformer not supported (post-LN only)");
    // Every frame's prediction row and the cache compression divide by the speaker count.
    if (hp.max_speakers < 1) return refuse("sortformer: max_speakers must be positive (got %d)", hp.max_speakers);
    if (hp.sample_rate != 16000)
        return refuse("sortformer: front-end sample rate %d is not 16000", hp.sample_rate);
    if (hp.frame_hop < 1) return refuse("sortformer: frame_hop must be positive (got %d)", hp.frame_hop);
    // Zero widths are refused here, and because enc_n_heads must be at least 1, the encoder modulo
    // below cannot divide by zero.
    if (hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.enc_conv_kernel < 1 ||
        hp.enc_subsampling_channels < 1 || hp.tf_d_model < 1 || hp.tf_d_ff < 1)
        return refuse("sortformer: encoder and transformer widths must be positive");
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return refuse("sortformer: encoder d_model %d not divisible by n_heads %d", hp.enc_d_model, hp.enc_n_heads);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Returns INVALID_ARGUMENT for a null context before anything is logged. Otherwise it reads the
// keys in a fixed order and returns the first failure; hp may then be only partly filled.
transcribe_status read_sortformer_hparams(const gguf_context* ctx, SortformerHParams& hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    Reader r{ctx};
    r.i32("stt.sortformer.max_speakers", hp.max_speakers);
    r.i32("stt.sortformer.frame_hop", hp.frame_hop);
    r.i32("stt.sortformer.encoder.n_layers", hp.enc_n_layers);
    r.i32("stt.sortformer.encoder.d_model", hp.enc_d_model);
    r.i32("stt.sortformer.encoder.n_heads", hp.enc_n_heads);
    r.i32("stt.sortformer.encoder.d_ff", hp.enc_d_ff);
    r.i32("stt.sortformer.encoder.conv_kernel", hp.enc_conv_kernel);
    r.i32("stt.sortformer.encoder.subsampling_factor", hp.enc_subsampling_factor);
    r.i32("stt.sortformer.encoder.subsampling_channels", hp.enc_subsampling_channels);
    r.i32("stt.sortformer.encoder.feat_in", hp.enc_feat_in);
    r.i32("stt.sortformer.encoder.pos_emb_max_len", hp.enc_pos_emb_max_len);
    r.str("stt.sortformer.encoder.conv_norm_type", hp.enc_conv_norm_type);
    r.i32("stt.sortformer.transformer.n_layers", hp.tf_n_layers);
    r.i32("stt.sortformer.transformer.d_model", hp.tf_d_model);
    r.i32("stt.sortformer.transformer.n_heads", hp.tf_n_heads);
    r.i32("stt.sortformer.transformer.d_ff", hp.tf_d_ff);
    r.str("stt.sortformer.transformer.activation", hp.tf_activation);
    // pre_ln is optional and defaults to false. Its status replaces the sticky one, so if it
    // fails, the readers after it do nothing either.
    if (r.st == TRANSCRIBE_STATUS_OK)
        r.st = read_optional_bool_kv(ctx, "stt.sortformer.transformer.pre_ln", k_family, false, hp.tf_pre_ln);
    r.i32("stt.frontend.num_mels", hp.num_mels);
    r.i32("stt.frontend.sample_rate", hp.sample_rate);
    r.i32("stt.frontend.n_fft", hp.n_fft);
    r.i32("stt.frontend.win_length", hp.win_length);
    r.i32("stt.frontend.hop_length", hp.hop_length);
    r.str("stt.frontend.window", hp.window);
    r.str("stt.frontend.normalize", hp.normalize);
    r.f32("stt.frontend.dither", hp.dither);
    r.f32("stt.frontend.pre_emphasis", hp.pre_emphasis);
    r.i32("stt.sortformer.stream.chunk_len", hp.stream.chunk_len);
    r.i32("stt.sortformer.stream.spkcache_len", hp.stream.spkcache_len);
    r.i32("stt.sortformer.stream.fifo_len", hp.stream.fifo_len);
    r.i32("stt.sortformer.stream.spkcache_update_period", hp.stream.spkcache_update_period);
    // validate sees only a complete set of keys.
    if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
    transcribe_status st = validate(hp);
    if (st == TRANSCRIBE_STATUS_OK)
        st = fastconformer::check_encoder_hparams(ctx, encoder_geometry(hp), "stt.sortformer.encoder.", k_family);
    if (st == TRANSCRIBE_STATUS_OK)
        st = check_layer_count(ctx, hp.tf_n_layers, 0, "stt.sortformer.transformer.n_layers", k_family);
    return st;
}

// Copies the encoder sizes from the keys and fixes the rest: bias and x-scaling on, every
// attention and convolution context bound set to -1 with the single choice {-1, -1}, regular
// attention style, and batch-norm convolution normalization.
fastconformer::EncoderHParams encoder_geometry(const SortformerHParams& hp) {
    fastconformer::EncoderHParams e;
    e.n_layers = hp.enc_n_layers;
    e.d_model = hp.enc_d_model;
    e.n_heads = hp.enc_n_heads;
    e.d_ff = hp.enc_d_ff;
    e.conv_kernel = hp.enc_conv_kernel;
    e.subsampling_factor = hp.enc_subsampling_factor;
    e.subsampling_channels = hp.enc_subsampling_channels;
    e.pos_emb_max_len = hp.enc_pos_emb_max_len;
    e.use_bias = true;
    e.xscaling = true;
    e.att_context_left = -1;
    e.att_context_right = -1;
    e.att_context_size_choices = {{-1, -1}};
    e.att_context_style = fastconformer::kRegular;
    e.conv_context_left = -1;
    e.conv_context_right = -1;
    e.conv_norm_type = fastconformer::kBatchNorm;
    return e;
}

// Returns the four stream keys exactly as read.
StreamDefaults stream_defaults(const SortformerHParams& hp) { return hp.stream; }

// Preset and environment handling live in the StreamDefaults overload; this one only supplies the
// model's keys.
SortformerStreamParams resolve_stream_params(const SortformerHParams& hp, int32_t preset) {
    return resolve_stream_params(stream_defaults(hp), preset);
}

} // namespace transcribe::sortformer
