// Loading a voxtral_realtime GGUF file (capabilities, keys, tokenizer and prompt tokens, front
// end, weights, packed feed-forward), session creation and the extension kinds it accepts.
#include <memory>

#include "api/family_load.h"
#include "api/loader.h"
#include "api/mel_install.h"
#include "arch/voxtral/mel_config.h"
#include "arch/voxtral_realtime/model.h"
#include "arch/voxtral_realtime/run_support.h"
#include "backend/host_memory.h"
#include "blocks/audio_lm/load_steps.h"
#include "blocks/flash_attention_env.h"
#include "debug/log.h"

namespace transcribe::voxtral_realtime {
namespace {

// The message is passed through "%s" so that any percent sign in the text is printed rather than
// read as a format directive.
transcribe_status fail(const char* message) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", message);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Every id the prompt embeds or the decoder stops on must be a row of the embedding table.
transcribe_status check_vocabulary(Model& m) {
    HParams& hp = m.hparams;
    // The vocabulary size is the tokenizer's piece count. It must equal the decoder's vocab_size
    // because logits and the tied embedding are both dec_vocab_size wide.
    hp.n_vocab = int32_t(m.tok.pieces.size());
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    if (hp.dec_vocab_size != hp.n_vocab) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)",
                hp.n_vocab, hp.dec_vocab_size);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    m.bos_id = hp.bos_id;
    // The padding id comes from the file's streaming_pad_token_id, or k_default_pad_id when that
    // key is absent. It is range-checked below like bos and eos.
    m.pad_id = hp.streaming_pad_id;
    m.eos_id = hp.eos_id;
    m.left_pad_tokens = k_left_pad_tokens;
    if (m.bos_id < 0 || m.eos_id < 0 || m.bos_id >= hp.n_vocab || m.eos_id >= hp.n_vocab)
        return fail("voxtral_realtime: tokenizer missing bos/eos id");
    if (m.pad_id < 0 || m.pad_id >= hp.n_vocab) return fail("voxtral_realtime: invalid streaming_pad token id");
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status install_mel(const Loader& loader, Model& m) {
    // Starts from the voxtral family's mel configuration built from these hyper-parameters, then
    // overrides its log-mel ceiling with this file's stt.frontend.global_log_mel_max.
    MelConfig c = voxtral::mel_config(m.hparams);
    c.global_log_mel_max = m.hparams.fe_log_mel_max;
    return install_mel_frontend(loader, c, k_family, m.mel);
}

// Collects each decoder block's gate and up weights together with the slot that receives the
// packed tensor. If packing fails, the partial handles are freed so the model is left holding
// none.
transcribe_status pack_feed_forward(Model& m) {
    std::vector<causal_lm::GateUpEntry> entries;
    for (DecBlock& b : m.weights.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    const transcribe_status st = causal_lm::pack_gate_up(m.plan.primary, m.hparams.dec_hidden,
                                                         m.hparams.dec_intermediate, entries, m.packed, k_family);
    if (st != TRANSCRIBE_STATUS_OK) m.packed.free();
    return st;
}

} // namespace

// init_context compares a model's arch pointer with this one to reject models of other families.
Model::Model() { arch = &voxtral_realtime::arch; }

// The packed feed-forward handles are released first, then the weight context, storage and backend
// plan, and finally the mel frontend.
Model::~Model() {
    packed.free();
    load_common::release_model_parts(weight_ctx, storage, plan);
    mel.reset();
}

// Frees the buffer before the context its tensor lives in. It returns delay to -1, the value a
// fresh AdaScales starts with, so the object can be filled again.
void AdaScales::free() {
    if (buffer) ggml_backend_buffer_free(buffer);
    if (ctx) free_ggml_context(ctx);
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

// Capabilities that hold for every file of this family regardless of its keys: 16 kHz input, no
// timestamps, no translation, and streaming plus realtime operation.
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
    // Each load step runs only if the previous one returned OK. On any early return the unique_ptr
    // destroys the partial model, and its destructor releases whatever was created; only on
    // success does ownership pass to *out.
    auto m = std::make_unique<Model>();
    transcribe_status st = load_common::read_common_keys(
        loader, *m, m->tok, k_default_variant,
        [](transcribe_model& model) { apply_family_invariants(static_cast<Model&>(model)); });
    if (st == TRANSCRIBE_STATUS_OK) st = read_hparams(loader.ctx, m->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // What the decoder's positions hold once a run has padded the audio.
    m->caps.max_audio_ms = max_audio_ms(m->hparams, k_left_pad_tokens, k_run_delay);
    st = check_vocabulary(*m);
    if (st == TRANSCRIBE_STATUS_OK) st = install_mel(loader, *m);
    if (st == TRANSCRIBE_STATUS_OK)
        st = load_common::load_tensors(loader, params, k_family, *m, m->weight_ctx, m->plan, m->storage,
                                       [&](ggml_context* ctx) { return build_weights(ctx, m->hparams, m->weights); });
    if (st == TRANSCRIBE_STATUS_OK) st = pack_feed_forward(*m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->t_load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    // Rejects a model from another family, which could not safely be cast to this Model.
    if (model == nullptr || out == nullptr || model->arch != &voxtral_realtime::arch)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto& m = static_cast<const Model&>(*model);
    const HParams& hp = m.hparams;
    auto s = std::make_unique<Session>();
    s->model = model;
    audio_lm::apply_session_params(*s, params);
    // Flash attention is on for both encoder and decoder unless the environment overrides turn it
    // off.
    s->flash_enc = true;
    s->flash_dec = true;
    flash::apply_env_overrides(s->flash_enc, s->flash_dec);
    // The single-run cache starts with k_initial_cache positions. forward_buffer replaces it with
    // a larger one when a clip needs more rows.
    if (!causal_lm::kv_init(s->kv, m.plan.primary, k_initial_cache, hp.dec_head_dim, hp.dec_n_kv_heads,
                            hp.dec_n_layers, kv_cache_type(s->kv_type))) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "voxtral_realtime init_context: KV cache allocation failed \xE2\x80\x94 out of memory.");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

// The model is not consulted. Only the stream slot with the "VRST" kind constant is accepted.
bool accepts_ext_kind(const transcribe_model*, transcribe_ext_slot slot, uint32_t kind) {
    return slot == TRANSCRIBE_EXT_SLOT_STREAM && kind == k_stream_ext_kind;
}

} // namespace transcribe::voxtral_realtime
