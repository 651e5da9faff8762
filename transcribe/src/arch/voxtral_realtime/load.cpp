// Loading a voxtral_realtime GGUF file (capabilities, keys, tokenizer and prompt tokens, front
// end, weights, packed feed-forward), session creation and the extension kinds it accepts.
#include <memory>
#include <stdexcept>

#include "api/loader.h"
#include "arch/voxtral_realtime/model.h"
#include "backend/backend_teardown.h"
#include "debug/log.h"
#include "gguf.h"
#include "weights/gguf_kv.h"
#include "weights/model_file.h"

namespace transcribe::voxtral_realtime {
namespace {

struct GgufHandle {
    gguf_context* ctx = nullptr;
    ~GgufHandle() {
        if (ctx) gguf_free(ctx);
    }
};

transcribe_status fail(const char* message) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", message);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Every id the prompt embeds or the decoder stops on must be a row of the embedding table.
transcribe_status check_vocabulary(Model& m) {
    HParams& hp = m.hparams;
    hp.n_vocab = int32_t(m.tok.pieces.size());
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    if (hp.dec_vocab_size != hp.n_vocab) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)",
                hp.n_vocab, hp.dec_vocab_size);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    m.bos_id = hp.bos_id;
    m.pad_id = hp.streaming_pad_id;
    m.eos_id = hp.eos_id;
    m.left_pad_tokens = k_left_pad_tokens;
    if (m.bos_id < 0 || m.eos_id < 0 || m.bos_id >= hp.n_vocab || m.eos_id >= hp.n_vocab)
        return fail("voxtral_realtime: tokenizer missing bos/eos id");
    if (m.pad_id < 0 || m.pad_id >= hp.n_vocab) return fail("voxtral_realtime: invalid streaming_pad token id");
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status install_mel(const Loader& loader, Model& m) {
    const HParams& hp = m.hparams;
    MelConfig c;
    c.sample_rate = hp.fe_sample_rate;
    c.n_mels = uint32_t(hp.fe_num_mels);
    c.n_fft = hp.fe_n_fft;
    c.win_length = hp.fe_win_length;
    c.hop_length = hp.fe_hop_length;
    c.pre_emphasis = hp.fe_pre_emphasis;
    c.f_min = hp.fe_f_min;
    c.f_max = hp.fe_f_max;
    c.pad_mode = hp.fe_pad_mode;
    c.window = hp.fe_window;
    c.normalize = hp.fe_normalize;
    c.global_log_mel_max = hp.fe_log_mel_max;
    const size_t bins = hp.fe_n_fft > 0 ? size_t(hp.fe_n_fft / 2 + 1) : 0;
    const int r1 = load_common::read_f32_tensor_checked(loader.ctx, loader.path.c_str(), "frontend.mel_filterbank",
                                                        size_t(hp.fe_num_mels) * bins, k_family, c.filterbank);
    if (r1 > 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const int r2 = load_common::read_f32_tensor_checked(loader.ctx, loader.path.c_str(), "frontend.window",
                                                        size_t(hp.fe_win_length), k_family, c.window_values);
    if (r2 > 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    try {
        m.mel.emplace(c);
    } catch (const std::invalid_argument& e) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime: %s", e.what());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status pack_feed_forward(Model& m) {
    std::vector<causal_lm::GateUpEntry> entries;
    for (DecBlock& b : m.weights.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    const transcribe_status st = causal_lm::pack_gate_up(m.plan.primary, m.hparams.dec_hidden,
                                                         m.hparams.dec_intermediate, entries, m.packed, k_family);
    if (st != TRANSCRIBE_STATUS_OK) m.packed.free();
    return st;
}

} // namespace

Model::Model() { arch = &voxtral_realtime::arch; }

Model::~Model() {
    if (weight_ctx) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    storage.reset();
    packed.free();
    release_backend_plan(plan);
    mel.reset();
}

void AdaScales::free() {
    if (buffer) ggml_backend_buffer_free(buffer);
    if (ctx) ggml_free(ctx);
    buffer = nullptr;
    ctx = nullptr;
    scale_all = nullptr;
    delay = -1;
}

Session::~Session() {
    kv.free();
    kv_batched.free();
    ada.free();
}

void apply_family_invariants(Model& m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = 0;
    m.caps.translate = false;
    m.caps.streaming = true;
    m.caps.realtime = true;
    m.features |= uint64_t(1) << 3;
}

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    if (out == nullptr || loader.ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto m = std::make_unique<Model>();
    m->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    m->backend_name.clear();
    apply_family_invariants(*m);
    m->caps.n_languages = 0;
    m->caps.languages = nullptr;
    transcribe_status st = read_capability_kv(loader.ctx, m->caps);
    if (st == TRANSCRIBE_STATUS_OK) st = read_languages_kv(loader.ctx, *m);
    if (st == TRANSCRIBE_STATUS_OK) st = m->tok.load(loader.ctx);
    if (st == TRANSCRIBE_STATUS_OK) st = read_hparams(loader.ctx, m->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->caps.max_audio_ms = 0;
    st = check_vocabulary(*m);
    if (st == TRANSCRIBE_STATUS_OK) st = install_mel(loader, *m);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    GgufHandle file;
    file.ctx = open_gguf_file(loader.path.c_str(), true, &m->weight_ctx);
    if (file.ctx == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    st = build_weights(m->weight_ctx, m->hparams, m->weights);
    if (st == TRANSCRIBE_STATUS_OK)
        st = load_common::init_backends(params ? params->backend : 0, params ? params->device : nullptr, k_family,
                                        m->plan);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->backend = m->plan.primary;
    if (m->backend) {
        const char* name = ggml_backend_name(m->backend);
        m->backend_name = name ? name : "";
    }
    st = load_common::load_weights(loader.path.c_str(), file.ctx, m->weight_ctx, m->plan, params, k_family,
                                   m->storage);
    gguf_free(file.ctx);
    file.ctx = nullptr;
    if (st == TRANSCRIBE_STATUS_OK) st = pack_feed_forward(*m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->t_load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    if (model == nullptr || out == nullptr || model->arch != &voxtral_realtime::arch)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto& m = static_cast<const Model&>(*model);
    const HParams& hp = m.hparams;
    auto s = std::make_unique<Session>();
    s->model = model;
    if (params) {
        s->n_threads = params->n_threads;
        s->kv_type = params->kv_type;
        s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    s->flash_enc = true;
    s->flash_dec = true;
    flash::apply_env_overrides(s->flash_enc, s->flash_dec);
    if (!causal_lm::kv_init(s->kv, m.plan.primary, k_initial_cache, hp.dec_head_dim, hp.dec_n_kv_heads,
                            hp.dec_n_layers, kv_cache_type(s->kv_type))) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "voxtral_realtime init_context: KV cache allocation failed \xE2\x80\x94 out of memory.");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

bool accepts_ext_kind(const transcribe_model*, transcribe_ext_slot slot, uint32_t kind) {
    return slot == TRANSCRIBE_EXT_SLOT_STREAM && kind == k_stream_ext_kind;
}

} // namespace transcribe::voxtral_realtime
