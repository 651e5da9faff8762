// Reading and checking the parakeet keys.
#include <cmath>
#include <string>

#include "arch/parakeet/parakeet_model.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::parakeet {
namespace {

// Every refusal in this file carries this status, so a malformed or inconsistent key looks the
// same to the caller as a failed GGUF load.
constexpr transcribe_status k_bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

// Logs the formatted message at error level and returns `k_bad`, so each check can log and fail in
// one `return refuse(...)`.
template <typename... A> transcribe_status refuse(const char* fmt, A... a) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, fmt, a...);
    return k_bad;
}

// Keeps a sticky status. Each reader method does nothing once `st` holds an error, so a caller can
// issue a run of reads and test `ok()` once at the end. The first failing key's status is the one
// reported, and any fields after it keep their prior values.
struct Reader {
    const gguf_context* ctx;
    transcribe_status st = TRANSCRIBE_STATUS_OK;

    void u32(const char* key, int32_t& out) {
        if (st == TRANSCRIBE_STATUS_OK) st = read_required_u32_kv(ctx, key, k_family, out);
    }
    void f32(const char* key, float& out) {
        if (st == TRANSCRIBE_STATUS_OK) st = read_required_f32_kv(ctx, key, k_family, out);
    }
    void str(const char* key, std::string& out) {
        if (st == TRANSCRIBE_STATUS_OK) st = read_required_string_kv(ctx, key, k_family, out);
    }
    // For the optional readers, `def` is the value given for a missing key. Only a read that
    // fails, such as a wrong type, leaves `st` non-OK.
    void opt_bool(const char* key, bool def, bool& out) {
        if (st == TRANSCRIBE_STATUS_OK) st = read_optional_bool_kv(ctx, key, k_family, def, out);
    }
    void opt_i32(const char* key, int32_t def, int32_t& out) {
        if (st == TRANSCRIBE_STATUS_OK) st = read_optional_int32_kv(ctx, key, k_family, def, out);
    }
    void opt_str(const char* key, const char* def, std::string& out) {
        if (st == TRANSCRIBE_STATUS_OK) st = read_optional_string_kv(ctx, key, k_family, def, out);
    }
    bool ok() const { return st == TRANSCRIBE_STATUS_OK; }
};

// Tests for a key by trying a string read and treating only `kv_missing` as absent. A key of
// another type counts as present.
bool is_present(const gguf_context* ctx, const char* key) {
    std::string unused;
    return read_string_kv(ctx, key, unused) != kv_missing;
}

// Reads the required encoder sizes first, then the optional flags and context bounds. The -1
// defaults for the attention context mean no bound was given, which `read_parakeet_hparams` may
// later replace.
transcribe_status read_encoder(Reader& r, fastconformer::EncoderHParams& e) {
    r.u32("stt.parakeet.encoder.n_layers", e.n_layers);
    r.u32("stt.parakeet.encoder.d_model", e.d_model);
    r.u32("stt.parakeet.encoder.n_heads", e.n_heads);
    r.u32("stt.parakeet.encoder.d_ff", e.d_ff);
    r.u32("stt.parakeet.encoder.conv_kernel", e.conv_kernel);
    r.u32("stt.parakeet.encoder.subsampling_factor", e.subsampling_factor);
    r.u32("stt.parakeet.encoder.subsampling_channels", e.subsampling_channels);
    r.u32("stt.parakeet.encoder.pos_emb_max_len", e.pos_emb_max_len);
    r.opt_bool("stt.parakeet.encoder.use_bias", false, e.use_bias);
    r.opt_bool("stt.parakeet.encoder.xscaling", false, e.xscaling);
    r.opt_i32("stt.parakeet.encoder.att_context_left", -1, e.att_context_left);
    r.opt_i32("stt.parakeet.encoder.att_context_right", -1, e.att_context_right);
    // The choice list below compares against `att_context_left/right`, so any failed read has to
    // stop here before those values are used.
    if (!r.ok()) return r.st;

    std::vector<int32_t> flat;
    switch (read_int32_array_kv(r.ctx, "stt.parakeet.encoder.att_context_size_choices", flat)) {
    case kv_missing:
        // Without an explicit list, the only choice is the configured pair, which keeps the
        // invariant that choice 0 equals left/right.
        e.att_context_size_choices = {{e.att_context_left, e.att_context_right}};
        break;
    case kv_wrong_type:
        return refuse("parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)");
    case kv_found:
        // The flat array holds (left, right) pairs. For example, {70, 13, -1, -1} becomes (70, 13)
        // and (-1, -1), and a 3-element array is refused.
        if (flat.empty() || flat.size() % 2 != 0)
            return refuse("parakeet: stt.parakeet.encoder.att_context_size_choices has odd length %zu (expected pairs)",
                          flat.size());
        e.att_context_size_choices.clear();
        for (size_t i = 0; i < flat.size(); i += 2) e.att_context_size_choices.emplace_back(flat[i], flat[i + 1]);
        // Choice 0 must repeat the standalone left/right keys. With left=70 and right=13, a list
        // starting (64, 13) is refused.
        if (e.att_context_size_choices[0].first != e.att_context_left ||
            e.att_context_size_choices[0].second != e.att_context_right)
            return refuse("parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); "
                          "GGUF is inconsistent",
                          flat[0], flat[1], e.att_context_left, e.att_context_right);
        break;
    }
    // The three chunk-choice arrays share one read loop. A missing array is cleared rather than
    // left with stale contents, and a wrong type is refused.
    struct ChoiceKey {
        const char* key;
        std::vector<int32_t>* out;
    };
    for (const ChoiceKey& c : {ChoiceKey{"stt.parakeet.encoder.att_chunk_left_choices", &e.att_chunk_left_choices},
                               ChoiceKey{"stt.parakeet.encoder.att_chunk_chunk_choices", &e.att_chunk_chunk_choices},
                               ChoiceKey{"stt.parakeet.encoder.att_chunk_right_choices", &e.att_chunk_right_choices}}) {
        switch (read_int32_array_kv(r.ctx, c.key, *c.out)) {
        case kv_missing:
            c.out->clear();
            break;
        case kv_wrong_type:
            return refuse("parakeet: %s has wrong type (expected int32 array)", c.key);
        case kv_found:
            break;
        }
    }

    // The style defaults to "regular". It is read only after the chunk arrays, because the rc
    // style checks that they are filled.
    std::string style;
    r.opt_str("stt.parakeet.encoder.att_context_style", "regular", style);
    if (!r.ok()) return r.st;
    if (style == "regular") {
        e.att_context_style = fastconformer::kRegular;
    } else if (style == "chunked_limited") {
        e.att_context_style = fastconformer::kChunkedLimited;
    } else if (style == "chunked_limited_with_rc") {
        e.att_context_style = fastconformer::kChunkedLimitedWithRc;
        // Only the style with right context needs the chunk arrays. The other styles accept them
        // empty.
        if (e.att_chunk_left_choices.empty() || e.att_chunk_chunk_choices.empty() || e.att_chunk_right_choices.empty())
            return refuse("parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                          "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                          e.att_chunk_left_choices.size(), e.att_chunk_chunk_choices.size(),
                          e.att_chunk_right_choices.size());
    } else {
        return refuse("parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                      "chunked_limited_with_rc)",
                      style.c_str());
    }

    // These optional reads and `conv_norm_type` share the single `ok()` check below. Because the
    // reads are sticky, a failure in any of them is caught there.
    r.opt_i32("stt.parakeet.encoder.conv_context_left", -1, e.conv_context_left);
    r.opt_i32("stt.parakeet.encoder.conv_context_right", -1, e.conv_context_right);
    std::string norm;
    r.opt_str("stt.parakeet.encoder.conv_norm_type", "batch_norm", norm);
    if (!r.ok()) return r.st;
    if (norm == "batch_norm")
        e.conv_norm_type = fastconformer::kBatchNorm;
    else if (norm == "layer_norm")
        e.conv_norm_type = fastconformer::kLayerNorm;
    else
        return refuse("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", norm.c_str());
    // The streaming cache values default to 0. Their status goes out through `r.st` with no
    // further check here.
    r.opt_i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 0, e.streaming.pre_encode_cache_size);
    r.opt_i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 0, e.streaming.drop_extra_pre_encoded);
    r.opt_i32("stt.parakeet.encoder.streaming.sampling_frames_first", 0, e.streaming.sampling_frames_first);
    return r.st;
}

// Maps the head name to a kind, then reads only the keys that head needs. CTC reads nothing more,
// RNNT reads the predictor and joint, and TDT also reads durations and `max_symbols`.
transcribe_status read_head(Reader& r, ParakeetHParams& hp) {
    std::string head;
    r.opt_str("stt.parakeet.head_kind", "tdt", head);
    if (!r.ok()) return r.st;
    if (head == "tdt")
        hp.head_kind = kHeadTdt;
    else if (head == "rnnt")
        hp.head_kind = kHeadRnnt;
    else if (head == "ctc")
        hp.head_kind = kHeadCtc;
    else
        return refuse("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());

    // CTC has no predictor or joint, so its TDT fields are zeroed and those keys are never
    // required.
    if (hp.head_kind == kHeadCtc) {
        hp.tdt.durations.clear();
        hp.tdt.max_symbols = 0;
        return TRANSCRIBE_STATUS_OK;
    }
    r.u32("stt.parakeet.predictor.hidden", hp.predictor.hidden);
    r.u32("stt.parakeet.predictor.n_layers", hp.predictor.n_layers);
    r.u32("stt.parakeet.predictor.vocab", hp.predictor.vocab);
    r.u32("stt.parakeet.joint.hidden", hp.joint.hidden);
    r.u32("stt.parakeet.joint.num_extra_outputs", hp.joint.num_extra_outputs);
    r.str("stt.parakeet.joint.activation", hp.joint.activation);
    if (!r.ok()) return r.st;
    // RNNT has no duration outputs. Its symbol limit is fixed at 10 and is not read from the file.
    if (hp.head_kind == kHeadRnnt) {
        hp.tdt.durations.clear();
        hp.tdt.max_symbols = 10;
        return TRANSCRIBE_STATUS_OK;
    }
    // TDT requires the durations array. Both a missing key and a wrong type are refused with the
    // same message.
    if (read_int32_array_kv(r.ctx, "stt.parakeet.tdt.durations", hp.tdt.durations) != kv_found)
        return refuse("parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
    // Starts at 10, and only a wrong type is refused. Because the value is read as uint32, a value
    // above INT32_MAX turns negative in the cast below, and `validate` then rejects it through its
    // `max_symbols < 0` check.
    uint32_t max_symbols = 10;
    if (read_uint32_kv(r.ctx, "stt.parakeet.tdt.max_symbols", max_symbols) == kv_wrong_type)
        return refuse("parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
    hp.tdt.max_symbols = static_cast<int32_t>(max_symbols);
    return TRANSCRIBE_STATUS_OK;
}

// Fills the frontend fields through the shared frontend reader, keeping the sticky status: nothing
// is read once an earlier read has failed.
void read_frontend(Reader& r, ParakeetHParams& hp) {
    if (r.ok()) r.st = read_frontend_keys(r.ctx, k_family, hp.fe);
}

// Prompt support exists only when `num_prompts` is present and positive. A count of zero returns
// OK with `has_prompt` still false and the other prompt keys unread.
transcribe_status read_prompt(Reader& r, ParakeetHParams& hp) {
    if (!is_present(r.ctx, "stt.parakeet.prompt.num_prompts")) return TRANSCRIBE_STATUS_OK;
    ParakeetHParams::Prompt& p = hp.prompt;
    r.u32("stt.parakeet.prompt.num_prompts", p.num_prompts);
    if (!r.ok() || p.num_prompts <= 0) return r.st;
    hp.has_prompt = true;
    r.u32("stt.parakeet.prompt.hidden", p.hidden);
    r.str("stt.parakeet.prompt.field", p.field);
    r.str("stt.parakeet.prompt.activation", p.activation);
    if (!r.ok()) return r.st;
    // Locales and indices are parallel arrays. Both are required once prompts are enabled, and the
    // check below makes them equal in length.
    switch (read_string_array_kv(r.ctx, "stt.parakeet.prompt.dictionary.locales", p.locales)) {
    case kv_wrong_type:
        return refuse("parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
    case kv_missing:
        return refuse("parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
    case kv_found:
        break;
    }
    switch (read_int32_array_kv(r.ctx, "stt.parakeet.prompt.dictionary.indices", p.indices)) {
    case kv_wrong_type:
        return refuse("parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
    case kv_missing:
        return refuse("parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
    case kv_found:
        break;
    }
    if (p.locales.size() != p.indices.size())
        return refuse("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)", p.locales.size(),
                      p.indices.size());
    // -1 marks that no auto id key was given. The range check further down tests only the upper
    // bound, so -1 passes.
    p.auto_id = -1;
    if (is_present(r.ctx, "stt.parakeet.prompt.auto_id")) r.u32("stt.parakeet.prompt.auto_id", p.auto_id);
    if (!r.ok()) return r.st;
    if (p.activation != "relu")
        return refuse("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                      p.activation.c_str());
    if (p.hidden < 1) return refuse("parakeet: prompt.hidden must be > 0 (got %d)", p.hidden);
    // Each dictionary index must name one of the prompts. With `num_prompts` 4, the values 0 to 3
    // pass and 4 is refused.
    for (int32_t idx : p.indices) {
        if (idx < 0 || idx >= p.num_prompts)
            return refuse("parakeet: prompt dictionary index %d out of range [0, %d)", idx, p.num_prompts);
    }
    if (p.auto_id >= p.num_prompts)
        return refuse("parakeet: prompt.auto_id %d out of range [0, %d)", p.auto_id, p.num_prompts);
    return TRANSCRIBE_STATUS_OK;
}

// `isfinite` rejects NaN and both infinities, so only a real number above zero passes.
bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

// The presence of `vad.hidden` alone turns on the VAD head and makes every other VAD and segmenter
// key required.
transcribe_status read_vad(Reader& r, ParakeetHParams& hp) {
    if (!is_present(r.ctx, "stt.parakeet.vad.hidden")) return TRANSCRIBE_STATUS_OK;
    hp.has_vad = true;
    std::string activation;
    r.u32("stt.parakeet.vad.hidden", hp.vad.hidden);
    r.u32("stt.parakeet.vad.context_kernel", hp.vad.context_kernel);
    r.str("stt.parakeet.vad.activation", activation);
    r.f32("stt.parakeet.vad.speech_threshold", hp.vad.speech_threshold);
    r.f32("stt.parakeet.vad.min_speech_seconds", hp.vad.min_speech_seconds);
    r.f32("stt.parakeet.vad.min_gap_seconds", hp.vad.min_gap_seconds);
    r.f32("stt.parakeet.segmenter.max_segment_seconds", hp.segmenter.max_segment_seconds);
    r.f32("stt.parakeet.segmenter.min_segment_seconds", hp.segmenter.min_segment_seconds);
    r.f32("stt.parakeet.segmenter.min_pause_seconds", hp.segmenter.min_pause_seconds);
    r.f32("stt.parakeet.segmenter.scan_block_seconds", hp.segmenter.scan_block_seconds);
    if (!r.ok()) return r.st;
    const auto& s = hp.segmenter;
    const auto& v = hp.vad;
    // The kernel must be odd and positive, and the sizes must satisfy min_segment < max_segment <=
    // scan_block. The comparisons are negated so that a NaN in any of them fails too. For example,
    // 0.5 < 20 <= 30 passes.
    if (activation != "silu" || v.hidden < 1 || v.context_kernel < 1 || v.context_kernel % 2 == 0 ||
        !(s.min_segment_seconds < s.max_segment_seconds) || !(s.max_segment_seconds <= s.scan_block_seconds))
        return refuse("parakeet: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
                      activation.c_str(), v.hidden, v.context_kernel);
    // Seconds become sample counts and loop strides: a zero, negative or non-finite value
    // would make the segmenter stall or overflow.
    if (!finite_positive(s.max_segment_seconds) || !finite_positive(s.scan_block_seconds) ||
        !finite_positive(s.min_pause_seconds) || !std::isfinite(s.min_segment_seconds) ||
        s.min_segment_seconds < 0.0f || !std::isfinite(v.min_speech_seconds) || v.min_speech_seconds < 0.0f ||
        !std::isfinite(v.min_gap_seconds) || v.min_gap_seconds < 0.0f || !std::isfinite(v.speech_threshold))
        return refuse("parakeet: vad/segmenter seconds must be finite and positive");
    return TRANSCRIBE_STATUS_OK;
}

// Speaker kernels are enabled only by a present, non-empty layer array. A missing key or an empty
// array returns OK with `has_spk_kernel` false.
transcribe_status read_spk_kernels(Reader& r, ParakeetHParams& hp) {
    switch (read_int32_array_kv(r.ctx, "stt.parakeet.encoder.spk_kernel_layers", hp.spk_kernel_layers)) {
    case kv_missing:
        return TRANSCRIBE_STATUS_OK;
    case kv_wrong_type:
        return refuse("parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)");
    case kv_found:
        break;
    }
    if (hp.spk_kernel_layers.empty()) return TRANSCRIBE_STATUS_OK;
    hp.has_spk_kernel = true;
    r.str("stt.parakeet.encoder.spk_kernel_type", hp.spk_kernel_type);
    if (!r.ok()) return r.st;
    if (hp.spk_kernel_type != "ff")
        return refuse("parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                      hp.spk_kernel_type.c_str());
    r.opt_bool("stt.parakeet.encoder.add_bg_spk_kernel", false, hp.add_bg_spk_kernel);
    if (!r.ok()) return r.st;
    // Every listed layer must be 0. A list such as {0, 0} passes, and {0, 3} is refused on 3.
    for (int32_t layer : hp.spk_kernel_layers) {
        if (layer != 0)
            return refuse("parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)",
                          layer);
    }
    return TRANSCRIBE_STATUS_OK;
}

// True for 1, 2, 4, 8 and so on. For 512, 512 & 511 is 0. The `n > 0` test keeps 0 and negatives
// out, since 0 & -1 is also 0.
bool power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Runs after every key has been read, applying the shared encoder checks first and then rules that
// span several parakeet fields.
transcribe_status validate(const gguf_context* ctx, const ParakeetHParams& hp) {
    const auto& e = hp.encoder;
    transcribe_status st = fastconformer::check_encoder_hparams(ctx, e, "stt.parakeet.encoder.", k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // A negative right context leaves chunked attention without any key in a row.
    if (e.att_context_style == fastconformer::kChunkedLimited && e.att_context_right < 0)
        return refuse("parakeet: att_context_style=chunked_limited requires att_context_right >= 0 (got %d)",
                      e.att_context_right);
    // CTC skips these checks because `read_head` never reads the predictor or joint keys for it. A
    // vocab below 2 is refused.
    if (hp.head_kind != kHeadCtc) {
        st = check_layer_count(ctx, hp.predictor.n_layers, 1, "stt.parakeet.predictor.n_layers", k_family);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        if (hp.predictor.hidden < 1 || hp.predictor.vocab < 2)
            return refuse("parakeet: predictor hparams must be positive");
        if (hp.joint.hidden < 1 || hp.joint.num_extra_outputs < 0) return refuse("parakeet: joint hparams invalid");
        const std::string& a = hp.joint.activation;
        if (a != "relu" && a != "sigmoid" && a != "tanh")
            return refuse("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                          a.c_str());
    }
    if (hp.head_kind == kHeadRnnt && hp.joint.num_extra_outputs != 0)
        return refuse("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                      hp.joint.num_extra_outputs);
    // The TDT joint emits one extra output per duration. With durations {0, 1, 2, 3, 4},
    // `num_extra_outputs` must be 5.
    if (hp.head_kind == kHeadTdt) {
        if (hp.tdt.durations.empty()) return refuse("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
        if (static_cast<int64_t>(hp.tdt.durations.size()) != hp.joint.num_extra_outputs)
            return refuse("parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                          hp.tdt.durations.size(), hp.joint.num_extra_outputs);
        for (int32_t d : hp.tdt.durations) {
            if (d < 0) return refuse("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
        }
        if (hp.tdt.max_symbols < 0)
            return refuse("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.tdt.max_symbols);
    }
    // The band check and the dither check are written as negated comparisons so that NaN values
    // fail them.
    if (hp.fe.num_mels < 1 || hp.fe.sample_rate < 1 || hp.fe.n_fft < 1 || hp.fe.win_length < 1 || hp.fe.hop_length < 1)
        return refuse("parakeet: frontend dimensions must be positive");
    if (hp.fe.win_length > hp.fe.n_fft)
        return refuse("parakeet: frontend win_length (%d) > n_fft (%d)", hp.fe.win_length, hp.fe.n_fft);
    if (!(hp.fe.f_min >= 0.0f && hp.fe.f_min < hp.fe.f_max))
        return refuse("parakeet: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.fe.f_min),
                      static_cast<double>(hp.fe.f_max));
    if (!(hp.fe.dither >= 0.0f)) return refuse("parakeet: frontend dither must be >= 0 (got %f)", static_cast<double>(hp.fe.dither));
    if (hp.fe.type != "mel") return refuse("parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.fe.type.c_str());
    if (hp.fe.window != "hann")
        return refuse("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.fe.window.c_str());
    if (hp.fe.normalize != "per_feature" && hp.fe.normalize != "none")
        return refuse("parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are "
                      "implemented)",
                      hp.fe.normalize.c_str());
    if (!power_of_two(hp.fe.n_fft))
        return refuse("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", hp.fe.n_fft);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Sets fixed capabilities for the family regardless of the loaded hyperparameters, including bit 3
// of `features`.
void apply_family_invariants(transcribe_model& m) {
    m.caps.sample_rate = 16000;
    m.caps.translate = false;
    m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    m.features |= uint64_t(1) << 3;
}

// Encoder frame length in milliseconds. With a subsampling factor of 8, a hop of 160 and 16000 Hz,
// that is 8 * 1000 * 160 / 16000 = 80. A non-positive sample rate gives 0 instead of a division by
// zero.
double ms_per_frame(const ParakeetHParams& hp) {
    if (hp.fe.sample_rate < 1) return 0.0;
    return static_cast<double>(hp.encoder.subsampling_factor) * 1000.0 * static_cast<double>(hp.fe.hop_length) /
           static_cast<double>(hp.fe.sample_rate);
}

// The order of reads matters. The masking mode must be known before the full-attention default
// below, and the VAD check must see the style after that default. `validate` runs last, over the
// complete result.
transcribe_status read_parakeet_hparams(const gguf_context* ctx, ParakeetHParams& hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    Reader r{ctx};
    transcribe_status st = read_encoder(r, hp.encoder);
    if (st == TRANSCRIBE_STATUS_OK) st = read_head(r, hp);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    read_frontend(r, hp);
    if (!r.ok()) return r.st;
    st = read_prompt(r, hp);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    std::string masking, budget;
    r.opt_str("stt.parakeet.encoder.length_masking", "none", masking);
    if (!r.ok()) return r.st;
    if (masking == "none")
        hp.encoder.length_masking = fastconformer::kMaskNone;
    else if (masking == "duzezuz")
        hp.encoder.length_masking = fastconformer::kMaskPerStage;
    else if (masking == "transformers")
        hp.encoder.length_masking = fastconformer::kMaskTransformers;
    else
        return refuse("parakeet: unsupported encoder.length_masking \"%s\"", masking.c_str());
    // Any mode other than "none" counts as enabled, and only "transformers" sets the second flag.
    hp.length_masking_enabled = masking != "none";
    hp.length_masking_transformers = masking == "transformers";

    r.opt_str("stt.parakeet.tdt.symbol_budget", "per_frame", budget);
    if (!r.ok()) return r.st;
    if (budget != "per_frame" && budget != "global")
        return refuse("parakeet: unsupported tdt.symbol_budget \"%s\"", budget.c_str());
    hp.symbol_budget_global = budget == "global";

    auto& e = hp.encoder;
    // A regular checkpoint with both contexts unset (-1, -1) and no length masking gets local
    // attention of 256 frames on each side, and its choice list is rewritten to match. With
    // masking enabled, the contexts stay at -1.
    if (e.att_context_style == fastconformer::kRegular && e.att_context_left < 0 && e.att_context_right < 0 &&
        !hp.length_masking_enabled) {
        e.att_context_left = e.att_context_right = 256;
        e.att_context_size_choices = {{256, 256}};
        log_msg(TRANSCRIBE_LOG_LEVEL_INFO, "parakeet: full-attention checkpoint; using local attention [%d, %d]", 256,
                256);
    }

    st = read_vad(r, hp);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The VAD head and length masking are accepted only with regular attention, the style checked
    // after the default above.
    if ((hp.has_vad || hp.length_masking_enabled) && e.att_context_style != fastconformer::kRegular)
        return refuse("parakeet: duzezuz masking / VAD head require regular attention");
    // The global budget applies only to TDT. An RNNT or CTC file that asks for it is refused, even
    // though their heads never read the TDT keys.
    if (hp.symbol_budget_global && hp.head_kind != kHeadTdt)
        return refuse("parakeet: tdt.symbol_budget=global requires a TDT head");
    st = read_spk_kernels(r, hp);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    return validate(ctx, hp);
}

} // namespace transcribe::parakeet
