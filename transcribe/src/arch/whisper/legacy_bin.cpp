// Legacy single-file whisper models: the parsed container becomes the same WhisperModel as a
// GGUF load, with the fixed whisper settings the file does not state.
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>

#include "arch/whisper/whisper_model.h"
#include "backend/host_memory.h"
#include "weights/legacy_bin.h"
#include "debug/log.h"

namespace transcribe::whisper {
namespace {

// Turns a parsed legacy whisper container into a WhisperModel with the same tensor names,
// hyper-parameters, tokenizer and mel tables that a GGUF load gives. Legacy tensor names are
// mapped to canonical ones through a fixed table plus per-layer tables. Each match creates an
// unallocated ggml tensor and records where its bytes lie in the file, and any unmatched tensor
// fails the load. Settings the file lacks (special ids, suppress lists, front end) are filled from
// fixed values that depend on whether the vocabulary is multilingual. load_from_bin orders the
// steps: parse, fill settings, build the tokenizer, declare tensors, validate, allocate on the
// backend, stream the weights, then upload the filterbank and window.
constexpr const char* k_bin_label = "whisper-bin";

// When flatten is set, the tensor is declared 1-D with all of its elements; only the two conv
// biases in the table use it.
struct StaticRename {
    const char* legacy;
    const char* canonical;
    bool flatten;
};

constexpr StaticRename k_static_renames[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight", false},
    {"encoder.conv1.weight", "enc.conv.0.weight", false},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight", false},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight", false},
    {"encoder.ln_post.bias", "enc.final_norm.bias", false},
    {"decoder.positional_embedding", "dec.pos_emb.weight", false},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
    {"decoder.ln.weight", "dec.final_norm.weight", false},
    {"decoder.ln.bias", "dec.final_norm.bias", false},
};

// Both patterns take one %d, which rename_layer fills with the layer index.
struct LayeredRename {
    const char* legacy;
    const char* canonical;
};

constexpr LayeredRename k_encoder_renames[] = {
    {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight"},
    {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias"},
    {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight"},
    {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias"},
    {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight"},
    {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight"},
    {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias"},
    {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight"},
    {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias"},
    {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight"},
    {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias"},
    {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight"},
    {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias"},
    {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight"},
    {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias"},
};

constexpr LayeredRename k_decoder_renames[] = {
    {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight"},
    {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias"},
    {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight"},
    {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias"},
    {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight"},
    {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight"},
    {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias"},
    {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight"},
    {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias"},
    {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight"},
    {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias"},
    {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight"},
    {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias"},
    {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight"},
    {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight"},
    {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias"},
    {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight"},
    {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias"},
    {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight"},
    {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias"},
    {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight"},
    {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias"},
    {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight"},
    {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias"},
};

constexpr const char* k_whisper_lang_codes[100] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

// Copied whole into suppress_tokens for multilingual files; the values are used as given.
constexpr int32_t k_multilingual_non_speech[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,
    918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,
    4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650,
    32302, 32470, 36865, 42863, 47425, 49870, 50254};

constexpr int32_t k_english_non_speech[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,
    930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,
    3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709,
    11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007,
    30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};

// Fixed ids of the two vocabulary kinds.
struct SpecialIds {
    int32_t eot, sot, translate, transcribe, solm, prev, nospeech, notimestamps, first_ts;
};

// English-only files use fixed ids. Multilingual ids count back from the vocabulary size: with
// n_vocab 51865, translate is 50358, transcribe 50359 and first_ts 50364, so 1501 ids remain from
// first_ts to the last token.
SpecialIds special_ids(int32_t n_vocab, bool multilingual) {
    if (!multilingual) return {50256, 50257, -1, -1, 50359, 50360, 50361, 50362, 50363};
    const int32_t n = n_vocab;
    return {50257, 50258, n - 1507, n - 1506, n - 1505, n - 1504, n - 1503, n - 1502, n - 1501};
}

// The 32-layer case is split by 4 text layers first, then by 128 mel bins; English-only files get
// a ".en" suffix.
std::string variant_name(const bin_loader::WhisperBinModel& bin) {
    const auto& hp = bin.hparams;
    std::string v;
    switch (hp.n_audio_layer) {
    case 4: v = "whisper-tiny"; break;
    case 6: v = "whisper-base"; break;
    case 12: v = "whisper-small"; break;
    case 24: v = "whisper-medium"; break;
    case 32:
        v = hp.n_text_layer == 4 ? "whisper-large-v3-turbo" : hp.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
        break;
    default: v = "whisper";
    }
    if (!bin.multilingual) v += ".en";
    return v;
}

// The feed-forward width is four times the model width; a hostile header can make that
// product overflow int, so it is formed in 64 bits and refused when it does not fit.
transcribe_status ffn_width(const char* field, int32_t state, int32_t& out) {
    const int64_t width = 4 * int64_t(state);
    // A negative state gives a negative width that passes here; validate_whisper_hparams later
    // refuses it as non-positive. Example: state 1280 gives 5120.
    if (width > std::numeric_limits<int32_t>::max()) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: %s=%d is out of range (feed-forward width %lld exceeds %d)",
                k_bin_label, field, state, static_cast<long long>(width), std::numeric_limits<int32_t>::max());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    out = int32_t(width);
    return TRANSCRIBE_STATUS_OK;
}

// The feed-forward widths come first, so an overflowing header fails before any other field is
// written.
transcribe_status fill_hparams(const bin_loader::WhisperBinModel& bin, const SpecialIds& ids, WhisperHParams& h) {
    const auto& b = bin.hparams;
    transcribe_status st = ffn_width("n_audio_state", b.n_audio_state, h.enc_ffn_dim);
    if (st == TRANSCRIBE_STATUS_OK) st = ffn_width("n_text_state", b.n_text_state, h.dec_ffn_dim);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    h.enc_n_layers = b.n_audio_layer;
    h.enc_d_model = b.n_audio_state;
    h.enc_n_heads = b.n_audio_head;
    h.enc_num_mel_bins = b.n_mels;
    h.enc_max_source_positions = b.n_audio_ctx;
    h.enc_activation = "gelu";
    h.dec_n_layers = b.n_text_layer;
    h.dec_d_model = b.n_text_state;
    h.dec_n_heads = b.n_text_head;
    h.dec_max_target_positions = b.n_text_ctx;
    h.dec_vocab_size = b.n_vocab;
    h.dec_activation = "gelu";
    h.tie_word_embeddings = true;
    h.scale_embedding = false;
    // decoder_start and sot get the same id; for English-only files translate and transcribe are
    // -1.
    h.decoder_start_token_id = h.sot_token_id = ids.sot;
    h.no_timestamps_token_id = ids.notimestamps;
    h.prev_sot_token_id = ids.prev;
    h.transcribe_token_id = ids.transcribe;
    h.translate_token_id = ids.translate;
    if (bin.multilingual) {
        h.suppress_tokens.assign(std::begin(k_multilingual_non_speech), std::end(k_multilingual_non_speech));
        // Multilingual files append the special ids from special_ids, while the English list
        // appends fixed literal ids instead.
        h.suppress_tokens.insert(h.suppress_tokens.end(),
                                 {ids.sot, ids.translate, ids.transcribe, ids.solm, ids.prev, ids.nospeech});
    } else {
        h.suppress_tokens.assign(std::begin(k_english_non_speech), std::end(k_english_non_speech));
        h.suppress_tokens.insert(h.suppress_tokens.end(), {50257, 50357, 50358, 50359, 50360, 50361});
    }
    h.begin_suppress_tokens = {220, ids.eot};
    // The front end is fixed for this format: 480000 samples is 30 s at 16000 Hz, and 3000 frames
    // at hop 160 cover exactly those samples, which meets the window check in validation.
    h.fe.type = "mel";
    h.fe.num_mels = b.n_mels;
    h.fe.sample_rate = 16000;
    h.fe.n_fft = 400;
    h.fe.win_length = 400;
    h.fe.hop_length = 160;
    h.fe.window = "hann_periodic";
    h.fe.normalize = "whisper_logmel";
    h.fe.dither = 0.0f;
    h.fe.pre_emphasis = 0.0f;
    h.fe.f_min = 0.0f;
    h.fe.f_max = 8000.0f;
    h.fe.pad_mode = "reflect";
    h.fe.center = true;
    h.fe.mel_norm = "slaney";
    h.fe.chunk_length = 30;
    h.fe.n_samples = 480000;
    h.fe.nb_max_frames = 3000;
    // Timestamps are always advertised; language detection and translation only for multilingual
    // files.
    h.cap_lang_detect = h.cap_translate = bin.multilingual;
    h.cap_timestamps = true;
    return TRANSCRIBE_STATUS_OK;
}

// BOS and EOS both map to the end-of-text id, with no unknown or blank id. Special pieces are
// added after the raw-byte vocabulary is loaded, so it must be loaded first.
transcribe_status install_tokenizer(const bin_loader::WhisperBinModel& bin, const SpecialIds& ids, Tokenizer& tok) {
    Tokenizer::DecodeOnlySpecials sp;
    sp.unknown_id = -1;
    sp.bos_id = sp.eos_id = ids.eot;
    sp.blank_id = -1;
    transcribe_status st = tok.load_decode_only_raw_bytes(bin.vocab, sp);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    tok.add_special_piece("<|endoftext|>", ids.eot);
    tok.add_special_piece("<|startoftranscript|>", ids.sot);
    tok.add_special_piece("<|startofprev|>", ids.prev);
    tok.add_special_piece("<|nospeech|>", ids.nospeech);
    tok.add_special_piece("<|notimestamps|>", ids.notimestamps);
    if (bin.multilingual) {
        tok.add_special_piece("<|translate|>", ids.translate);
        tok.add_special_piece("<|transcribe|>", ids.transcribe);
        // Language pieces take the ids right after sot, capped at the 100 codes in the table even
        // if the file claims more languages.
        for (int i = 0; i < std::min(bin.n_langs, 100); ++i)
            tok.add_special_piece(std::string("<|") + k_whisper_lang_codes[i] + "|>", ids.sot + 1 + i);
    }
    char buf[32];
    // Adds 1501 timestamp pieces, from "<|0.00|>" at first_ts to "<|30.00|>" at first_ts + 1500,
    // in steps of 0.02.
    for (int i = 0; i <= 1500; ++i) {
        std::snprintf(buf, sizeof buf, "<|%.2f|>", double(i) * 0.02);
        tok.add_special_piece(buf, ids.first_ts + i);
    }
    return TRANSCRIBE_STATUS_OK;
}

// Maps legacy names to file entries and turns each mapped entry into a named, unallocated tensor
// plus a stream slot. index() must run before any rename, and check_all_consumed() runs last.
class TensorResolver {
public:
    TensorResolver(const bin_loader::WhisperBinModel& bin, ggml_context* ctx, std::vector<bin_loader::BinStreamSlot>& slots)
        : bin_(bin), ctx_(ctx), slots_(slots) {}

    // A name seen twice fails the load, because the map can hold only one index per name.
    transcribe_status index() {
        for (size_t i = 0; i < bin_.tensors.size(); ++i) {
            if (!by_name_.emplace(bin_.tensors[i].name, i).second) {
                log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: duplicate tensor \"%s\" in .bin", k_bin_label,
                        bin_.tensors[i].name.c_str());
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            }
        }
        slots_.reserve(bin_.tensors.size());
        return TRANSCRIBE_STATUS_OK;
    }

    // The dimension count is clamped to 1..4, and a type id outside ggml's range leaves t null and
    // is reported the same way as a failed allocation. On success the slot records the tensor,
    // file offset and byte count for streaming, and the entry index is marked consumed.
    transcribe_status rename(const char* legacy, const char* canonical, bool flatten) {
        auto it = by_name_.find(legacy);
        if (it == by_name_.end()) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                    "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
                    k_bin_label, legacy, canonical);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        const bin_loader::BinTensorEntry& e = bin_.tensors[it->second];
        int64_t ne[4] = {e.ne[0], e.ne[1], e.ne[2], e.ne[3]};
        int n_dims = e.n_dims < 1 ? 1 : (e.n_dims > 4 ? 4 : e.n_dims);
        if (flatten) {
            // The extent becomes the product of all four stored extents.
            ne[0] = e.ne[0] * e.ne[1] * e.ne[2] * e.ne[3];
            n_dims = 1;
        }
        ggml_tensor* t = nullptr;
        if (e.type >= 0 && e.type < GGML_TYPE_COUNT) t = ggml_new_tensor(ctx_, ggml_type(e.type), n_dims, ne);
        if (t == nullptr) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: ggml_new_tensor failed for \"%s\"", k_bin_label, canonical);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_set_name(t, canonical);
        slots_.push_back({t, e.offset, e.nbytes});
        consumed_.insert(it->second);
        return TRANSCRIBE_STATUS_OK;
    }

    transcribe_status rename_layer(const LayeredRename& r, int layer) {
        char legacy[160], canonical[160];
        std::snprintf(legacy, sizeof legacy, r.legacy, layer);
        std::snprintf(canonical, sizeof canonical, r.canonical, layer);
        return rename(legacy, canonical, false);
    }

    // Since consumed_ holds distinct indices below the tensor count, equal sizes mean every entry
    // was used. Otherwise each leftover is logged before the load fails.
    transcribe_status check_all_consumed() const {
        if (consumed_.size() == bin_.tensors.size()) return TRANSCRIBE_STATUS_OK;
        for (size_t i = 0; i < bin_.tensors.size(); ++i)
            if (!consumed_.count(i))
                log_msg(TRANSCRIBE_LOG_LEVEL_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it",
                        k_bin_label, bin_.tensors[i].name.c_str());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }

private:
    const bin_loader::WhisperBinModel& bin_;
    ggml_context* ctx_;
    std::vector<bin_loader::BinStreamSlot>& slots_;
    std::unordered_map<std::string, size_t> by_name_;
    std::set<size_t> consumed_;
};

// Stops at the first missing tensor. Per-layer names are tried for exactly the layer counts in the
// header, so a file with more blocks is caught by check_all_consumed.
transcribe_status resolve_tensors(const bin_loader::WhisperBinModel& bin, ggml_context* ctx,
                                  std::vector<bin_loader::BinStreamSlot>& slots) {
    TensorResolver r(bin, ctx, slots);
    transcribe_status st = r.index();
    if (st != TRANSCRIBE_STATUS_OK) return st;
    for (const auto& s : k_static_renames)
        if ((st = r.rename(s.legacy, s.canonical, s.flatten)) != TRANSCRIBE_STATUS_OK) return st;
    for (int i = 0; i < bin.hparams.n_audio_layer; ++i)
        for (const auto& p : k_encoder_renames)
            if ((st = r.rename_layer(p, i)) != TRANSCRIBE_STATUS_OK) return st;
    for (int i = 0; i < bin.hparams.n_text_layer; ++i)
        for (const auto& p : k_decoder_renames)
            if ((st = r.rename_layer(p, i)) != TRANSCRIBE_STATUS_OK) return st;
    return r.check_all_consumed();
}

// The byte sizes must match exactly; the format receives the label, then the have and expected
// counts as size_t.
transcribe_status upload_table(ggml_tensor* t, const std::vector<float>& values, const char* mismatch_format) {
    const size_t have = values.size() * sizeof(float), expected = ggml_nbytes(t);
    if (have != expected) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, mismatch_format, k_bin_label, have, expected);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(t, values.data(), 0, have);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Divides by n rather than n - 1, so the window is periodic. Example: n = 4 gives 0, 0.5, 1, 0.5;
// n of zero or less gives an empty vector.
std::vector<float> hann_periodic(int n) {
    std::vector<float> w(size_t(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i) w[size_t(i)] = float(0.5 * (1.0 - std::cos(2.0 * M_PI * double(i) / double(n))));
    return w;
}

transcribe_status load_from_bin(const char* path, const transcribe_model_load_params* params, transcribe_model** out) {
    if (path == nullptr || params == nullptr || out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t start = ggml_time_us();
    bin_loader::WhisperBinModel bin;
    transcribe_status st = bin_loader::parse_whisper_bin(path, bin);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    auto m = std::make_unique<WhisperModel>();
    m->variant = variant_name(bin);
    m->backend_name.clear();
    const SpecialIds ids = special_ids(bin.hparams.n_vocab, bin.multilingual);
    st = fill_hparams(bin, ids, m->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const WhisperHParams& hp = m->hparams;
    st = install_tokenizer(bin, ids, m->tok);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The English-only override below comes after apply_family_invariants so it is not undone.
    apply_family_invariants(*m);
    if (!bin.multilingual) m->caps.lang_detect = m->caps.translate = false;
    if (bin.multilingual) {
        for (int i = 0; i < std::min(bin.n_langs, 100); ++i) {
            m->lang_codes.emplace_back(k_whisper_lang_codes[i]);
            // For multilingual files sot is 50258, so 50259 + i equals the sot + 1 + i id that
            // install_tokenizer gave the same language piece.
            m->lang_token_ids.push_back(50259 + i);
        }
    } else {
        m->lang_codes = {"en"};
    }
    m->set_languages(m->lang_codes);

    // The per-layer counts match the 15 encoder and 24 decoder renames; the fixed term must cover
    // at least the 11 static tensors and the two front-end tables.
    const size_t n_tensors = size_t(15 * int64_t(hp.enc_n_layers) + 24 * int64_t(hp.dec_n_layers) + 111);
    // The third field is no_alloc, so this context holds tensor metadata only; the data is
    // allocated later by allocate_copied_weights.
    ggml_init_params ip{n_tensors * ggml_tensor_overhead(), nullptr, true};
    m->weight_ctx = checked_ggml_init(ip);
    if (m->weight_ctx == nullptr) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    // One row per mel bin of n_fft / 2 + 1 frequency bins, which is 201 for n_fft 400.
    ggml_tensor* fb = ggml_new_tensor_2d(m->weight_ctx, GGML_TYPE_F32, hp.fe.n_fft / 2 + 1, hp.fe.num_mels);
    ggml_tensor* win = ggml_new_tensor_1d(m->weight_ctx, GGML_TYPE_F32, hp.fe.n_fft);
    if (fb == nullptr || win == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_set_name(fb, "frontend.mel_filterbank");
    ggml_set_name(win, "frontend.window");
    std::vector<bin_loader::BinStreamSlot> slots;
    st = resolve_tensors(bin, m->weight_ctx, slots);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = build_whisper_weights(m->weight_ctx, hp, m->weights);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The file states no keys, so nothing vouches for its geometry but the checks of a GGUF
    // load; the decoder also needs its fixed special ids inside the vocabulary.
    st = validate_whisper_hparams(hp);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // For multilingual files first_ts is n_vocab - 1501, so this holds whenever the vocabulary has
    // more than 1501 tokens. English-only files need more than 50363 tokens.
    if (ids.first_ts >= hp.dec_vocab_size) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: vocabulary of %d tokens has no room for the timestamp tokens",
                k_bin_label, hp.dec_vocab_size);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    st = load_common::init_backends(params->backend, params->device, k_family, m->plan);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->backend = m->plan.primary;
    if (m->backend) {
        const char* name = ggml_backend_name(m->backend);
        m->backend_name = name ? name : "";
    }
    st = load_common::allocate_copied_weights(m->weight_ctx, m->plan, k_bin_label, m->storage);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Streaming happens only after allocate_copied_weights, because the slots point at tensors
    // that have no storage until then.
    st = bin_loader::stream_tensor_data_from_bin(path, slots, k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    std::vector<float> filterbank = bin.mel_filters;
    std::vector<float> window = hann_periodic(hp.fe.n_fft);
    // The filterbank is copied, not moved, from the parsed file so that bin stays intact.
    if ((st = upload_table(fb, filterbank, "%s: mel filterbank size mismatch (have %zu bytes, expected %zu)")) != TRANSCRIBE_STATUS_OK) return st;
    if ((st = upload_table(win, window, "%s: hann window size mismatch (have %zu bytes, expected %zu)")) != TRANSCRIBE_STATUS_OK) return st;
    // The host copies go to the mel front end after the same values are uploaded to the backend
    // tensors.
    st = install_mel_from_buffers(hp, std::move(filterbank), std::move(window), m->mel);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->t_load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::whisper
