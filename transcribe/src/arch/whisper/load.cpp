// Loading a whisper GGUF file into a WhisperModel, the family's capabilities and front end,
// and session creation.
#include <memory>
#include <stdexcept>

#include "arch/whisper/whisper_model.h"
#include "backend/backend_teardown.h"
#include "blocks/flash_attention_env.h"
#include "backend/host_memory.h"
#include "gguf.h"
#include "weights/gguf_kv.h"
#include "api/loader.h"
#include "api/mel_install.h"
#include "debug/log.h"
#include "weights/model_file.h"

namespace transcribe::whisper {
namespace {

// Feature bits 0, 1, 2, 3, 7, 8 and 10.
constexpr uint64_t k_feature_bits = 0x58f;

// Owns the gguf_context opened for the weights, so every early return in whisper_load frees it.
// whisper_load frees it itself and nulls ctx once the weight data is loaded.
struct GgufHandle {
    gguf_context* ctx = nullptr;
    ~GgufHandle() {
        if (ctx) gguf_free(ctx);
    }
};

// Rebuilds lang_codes from caps.languages, skipping null or empty codes. Only when
// caps.lang_detect is set does it look up each code's "<|code|>" token, so that lang_token_ids
// stays index-aligned with lang_codes. For {"en", "", "de"} the codes become {"en", "de"} and the
// pieces searched are "<|en|>" and "<|de|>". Any missing token fails the load; with lang_detect
// off, lang_token_ids stays empty.
transcribe_status fill_language_tokens(WhisperModel& m) {
    m.lang_codes.clear();
    m.lang_token_ids.clear();
    if (m.caps.n_languages <= 0 || m.caps.languages == nullptr) return TRANSCRIBE_STATUS_OK;
    for (int32_t i = 0; i < m.caps.n_languages; ++i) {
        const char* code = m.caps.languages[i];
        if (code == nullptr || *code == '\0') continue;
        m.lang_codes.emplace_back(code);
        if (!m.caps.lang_detect) continue;
        const std::string piece = std::string("<|") + code + "|>";
        const int32_t id = m.tok.find(piece);
        if (id < 0) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code,
                    piece.c_str());
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        m.lang_token_ids.push_back(id);
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// The arch pointer set here is what whisper_init_context compares against to accept a model.
WhisperModel::WhisperModel() { arch = &whisper::arch; }

// Frees the weight context first, then the storage, then each backend from the end of
// plan.backends back to its start, and the mel front end last. This is also what runs when
// whisper_load returns early with a half-built model.
WhisperModel::~WhisperModel() {
    if (weight_ctx) free_ggml_context(weight_ctx);
    weight_ctx = nullptr;
    storage.reset();
    for (auto it = plan.backends.rbegin(); it != plan.backends.rend(); ++it) safe_backend_free(*it);
    plan.backends.clear();
    plan.primary = nullptr;
    mel.reset();
}

// Returns the cache to an empty state: buffer and context released, every tensor pointer null,
// counters zero, n_batch back to 1 and cross_ready false.
void WhisperKvCache::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) free_ggml_context(ctx);
    ctx = nullptr;
    self_k = self_v = cross_k = cross_v = nullptr;
    n_batch = 1;
    head = n_used = n_cross = n_cross_pad = 0;
    cross_ready = false;
}

void WhisperEncOut::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) free_ggml_context(ctx);
    ctx = nullptr;
    tensor = nullptr;
    n_state = n_frames = 0;
}

WhisperSession::~WhisperSession() {
    kv.free();
    enc_out.free();
}

// Values the family fixes: 16 kHz input, language detection, translation and segment timestamps,
// plus the feature bits above. whisper_load applies them before read_capability_kv runs.
void apply_family_invariants(WhisperModel& m) {
    m.caps.sample_rate = 16000;
    m.caps.lang_detect = true;
    m.caps.translate = true;
    m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    m.features |= k_feature_bits;
}

MelConfig mel_config_of(const WhisperHParams& hp) {
    MelConfig c = frontend_mel_config(hp.fe);
    c.window = hp.fe.window;
    return c;
}

// Only the "whisper_logmel" normalisation is accepted, and it is passed on as "per_utterance". mel
// is emptied before the new front end is built, so a config that MelFrontend rejects with
// std::invalid_argument leaves no front end and fails the load. Other exception types are not
// caught here.
transcribe_status install_mel_from_buffers(const WhisperHParams& hp, std::vector<float> filterbank,
                                           std::vector<float> window, std::optional<MelFrontend>& mel) {
    MelConfig c = mel_config_of(hp);
    if (hp.fe.normalize != "whisper_logmel") {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper: unsupported fe_normalize='%s'", hp.fe.normalize.c_str());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    c.normalize = "per_utterance";
    c.filterbank = std::move(filterbank);
    c.window_values = std::move(window);
    mel.reset();
    try {
        mel.emplace(c);
    } catch (const std::invalid_argument& e) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper: %s", e.what());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Builds a model in this order: hyperparameters and tokenizer from loader.ctx, front-end size
// checks, weight tensors from a second open of the file, the mel front end from two f32 tensors,
// backends, weight data, then capabilities and languages. The model lives in a unique_ptr until
// the end, so any failing step returns its status and the destructor frees whatever exists; *out
// is written only on success.
transcribe_status whisper_load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    const int64_t start = ggml_time_us();
    auto m = std::make_unique<WhisperModel>();
    m->variant = loader.variant.empty() ? k_family : loader.variant;
    m->backend_name.clear();
    WhisperHParams& hp = m->hparams;
    transcribe_status st = read_whisper_hparams(loader.ctx, hp);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = m->tok.load(loader.ctx);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The tokenizer's pre-tokenizer name is forced to "gpt2" whatever the file stores.
    if (m->tok.pre != "gpt2") m->tok.pre = "gpt2";

    // Nothing is sized by the front end's dimensions before they are known to be sane and the
    // file's tensors to match them: the front end is built last.
    st = validate_mel_sizes(mel_config_of(hp), k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    GgufHandle file;
    file.ctx = open_gguf_file(loader.path.c_str(), true, &m->weight_ctx);
    if (file.ctx == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Each layer has its tensors in the file; a layer count the file cannot back sizes nothing.
    const int64_t needed = 15 * int64_t(hp.enc_n_layers) + 24 * int64_t(hp.dec_n_layers);
    if (needed > gguf_get_n_tensors(file.ctx)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper: %d encoder and %d decoder layers need %lld tensors, the file has %lld",
                hp.enc_n_layers, hp.dec_n_layers, static_cast<long long>(needed),
                static_cast<long long>(gguf_get_n_tensors(file.ctx)));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    st = build_whisper_weights(m->weight_ctx, hp, m->weights);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    std::vector<float> filterbank, window;
    // An n_fft of 400 gives 201 bins, so with 80 mels the filterbank must hold 80 * 201 = 16080
    // floats and the window must hold 400.
    const size_t n_bins = static_cast<size_t>(hp.fe.n_fft / 2 + 1);
    int r = load_common::read_f32_tensor_checked(loader.ctx, loader.path.c_str(), "frontend.mel_filterbank",
                                                 static_cast<size_t>(hp.fe.num_mels) * n_bins, k_family, filterbank);
    // Only a result above 1 fails the load; 0 and 1 both go on.
    if (r > 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    r = load_common::read_f32_tensor_checked(loader.ctx, loader.path.c_str(), "frontend.window",
                                             static_cast<size_t>(hp.fe.n_fft), k_family, window);
    if (r > 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    st = install_mel_from_buffers(hp, std::move(filterbank), std::move(window), m->mel);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Without params, backend 0 and no device name are used.
    st = load_common::init_backends(params ? params->backend : 0, params ? params->device : nullptr, k_family,
                                    m->plan);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // backend_name stays empty when there is no primary backend or its name is null.
    m->backend = m->plan.primary;
    if (m->backend) {
        const char* name = ggml_backend_name(m->backend);
        m->backend_name = name ? name : "";
    }
    st = load_common::load_weights(loader.path.c_str(), file.ctx, m->weight_ctx, m->plan, params, k_family,
                                   m->storage);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Freed once the weight data is in storage; nulling ctx keeps GgufHandle's destructor from
    // freeing it a second time.
    gguf_free(file.ctx);
    file.ctx = nullptr;

    apply_family_invariants(*m);
    // The language table is cleared before the capability keys are read, so fill_language_tokens
    // sees only what read_languages_kv sets; with nothing set it returns at once.
    m->caps.n_languages = 0;
    m->caps.languages = nullptr;
    st = read_capability_kv(loader.ctx, m->caps);
    if (st == TRANSCRIBE_STATUS_OK) st = read_languages_kv(loader.ctx, *m);
    if (st == TRANSCRIBE_STATUS_OK) st = fill_language_tokens(*m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->t_load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

// Only a model whose arch pointer is whisper::arch gets a session. Thread count and KV type keep
// the session's defaults when params is null. Both flash-attention switches start on, and
// flash::apply_env_overrides may change them.
transcribe_status whisper_init_context(transcribe_model* model, const transcribe_session_params* params,
                                       transcribe_session** out) {
    if (model == nullptr || out == nullptr || model->arch != &whisper::arch) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto s = std::make_unique<WhisperSession>();
    s->model = model;
    if (params) {
        s->n_threads = params->n_threads;
        s->kv_type = params->kv_type;
    }
    s->flash_enc = true;
    s->flash_dec = true;
    flash::apply_env_overrides(s->flash_enc, s->flash_dec);
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::whisper
