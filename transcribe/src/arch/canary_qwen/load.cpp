// Loading a canary_qwen GGUF file into a CanaryQwenModel (capabilities, keys, tokenizer and
// chat pieces, the fixed prompt around the audio, front end, weights and their load-time
// rewrites, packed feed-forward), and session creation.
#include <memory>

#include "api/loader.h"
#include "api/mel_install.h"
#include "arch/canary_qwen/canary_qwen_model.h"
#include "backend/host_memory.h"
#include "blocks/audio_lm/load_steps.h"
#include "blocks/flash_attention_env.h"
#include "debug/log.h"
#include "gguf.h"
#include "weights/gguf_kv.h"
#include "weights/model_file.h"

namespace transcribe::canary_qwen {
namespace {

// OR-ed into the model's feature mask in apply_family_invariants.
constexpr uint64_t k_feature_bits = uint64_t(1) << 3;

// Frees the GGUF context on every return path out of load_tensors.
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

// The tokenizer must describe the embedding rows, and every id the graphs embed or stop on
// must be one of them.
transcribe_status check_vocabulary(CanaryQwenModel& m) {
    CanaryQwenHParams& hp = m.hparams;
    // The vocabulary size is the tokenizer's piece count. BOS and EOS are copied from the
    // tokenizer into the hyper-parameters.
    hp.n_vocab = int32_t(m.tok.pieces.size());
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    // The logits are reshaped to dec_vocab_size and come from token_embd, so the tokenizer must
    // cover exactly those rows.
    if (hp.dec_vocab_size != hp.n_vocab) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab,
                hp.dec_vocab_size);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Decoding stops on EOS, so it must exist and must index a vocabulary row.
    if (hp.eos_id < 0) return fail("canary_qwen: GGUF tokenizer has no eos_token_id");
    if (hp.eos_id >= hp.n_vocab) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen: eos id (%d) outside the vocabulary (%d)", hp.eos_id,
                hp.n_vocab);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.audio_locator_id >= hp.n_vocab) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen: audio_locator_id (%d) outside the vocabulary (%d)",
                hp.audio_locator_id, hp.n_vocab);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Looks up each of the four chat pieces as a single token and fails on the first one that is
// missing.
transcribe_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& c) {
    const std::pair<const char*, int32_t*> pieces[] = {
        {"<|im_start|>", &c.im_start}, {"<|im_end|>", &c.im_end}, {"user", &c.user}, {"assistant", &c.assistant}};
    for (const auto& [piece, slot] : pieces) {
        *slot = tok.find(piece);
        if (*slot < 0) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen: chat-template piece \"%s\" not in tokenizer", piece);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// The prompt around the audio placeholders is the same for every run, so it is encoded once.
transcribe_status build_static_prompt_segments(CanaryQwenModel& m) {
    if (!m.tok.has_encoder())
        return fail("canary_qwen: tokenizer has no BPE encoder \xE2\x80\x94 cannot tokenize chat template at load time");
    std::vector<int32_t> ids;
    // The prefix is im_start followed by the encoded instruction text.
    transcribe_status st = m.tok.encode("user\nTranscribe the following: ", ids);
    if (st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen: prefix BPE encode failed");
        return st;
    }
    m.prompt_prefix = {m.chat.im_start};
    m.prompt_prefix.insert(m.prompt_prefix.end(), ids.begin(), ids.end());
    // The suffix becomes [im_end, ids("\n"), im_start, ids("assistant\n")]. im_start is pushed
    // only after the newline piece.
    m.prompt_suffix = {m.chat.im_end};
    for (const char* text : {"\n", "assistant\n"}) {
        ids.clear();
        st = m.tok.encode(text, ids);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        m.prompt_suffix.insert(m.prompt_suffix.end(), ids.begin(), ids.end());
        if (text[0] == '\n') m.prompt_suffix.push_back(m.chat.im_start);
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status install_mel(const Loader& loader, CanaryQwenModel& m) {
    const CanaryQwenHParams& hp = m.hparams;
    MelConfig c = frontend_mel_config(hp.fe);
    // The window is fixed for the family, and the normalization is taken from the file.
    c.window = "hann_symmetric";
    c.normalize = hp.fe.normalize;
    return install_mel_frontend(loader, c, k_family, m.mel);
}

// Packs the gate and up weights of each decoder block into `packed` on the primary backend. If
// packing fails part-way, whatever was allocated is released.
transcribe_status pack_feed_forward(CanaryQwenModel& m) {
    const transcribe_status st =
        causal_lm::pack_gate_up(m.plan.primary, m.hparams.dec_hidden, m.hparams.dec_intermediate,
                                audio_lm::gate_up_entries(m.weights.dec_blocks), m.packed, k_family);
    if (st != TRANSCRIBE_STATUS_OK) m.packed.free();
    return st;
}

// Opens the file, creates the weight tensors in weight_ctx, sets up the backends, then loads the
// tensor data. With null params the backend is 0 and the device is null.
transcribe_status load_tensors(Loader& loader, const transcribe_model_load_params* params, CanaryQwenModel& m) {
    GgufHandle file;
    file.ctx = open_gguf_file(loader.path.c_str(), true, &m.weight_ctx);
    if (file.ctx == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    transcribe_status st = build_canary_qwen_weights(m.weight_ctx, m.hparams, m.weights);
    if (st == TRANSCRIBE_STATUS_OK)
        st = load_common::init_backends(params ? params->backend : 0, params ? params->device : nullptr, k_family,
                                        m.plan);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The primary backend is kept as the model's backend. Its name stays empty when there is none
    // or the name is null.
    m.backend = m.plan.primary;
    if (m.backend) {
        const char* name = ggml_backend_name(m.backend);
        m.backend_name = name ? name : "";
    }
    return load_common::load_weights(loader.path.c_str(), file.ctx, m.weight_ctx, m.plan, params, k_family,
                                     m.storage);
}

} // namespace

// init_context compares against this pointer before treating a model as canary_qwen.
CanaryQwenModel::CanaryQwenModel() { arch = &canary_qwen::arch; }

// Releases the weight context and storage first, then the buffers made by the load-time rewrites
// and packing, then the backend plan, then the mel front end.
CanaryQwenModel::~CanaryQwenModel() {
    if (weight_ctx) free_ggml_context(weight_ctx);
    weight_ctx = nullptr;
    storage.reset();
    folded_bn.free();
    promoted_conv.free();
    promoted_linear.free();
    packed.free();
    release_backend_plan(plan);
    mel.reset();
}

CanaryQwenSession::~CanaryQwenSession() {
    kv.free();
    kv_batched.free();
}

// These capabilities are set before the file's capability keys are read.
void apply_family_invariants(CanaryQwenModel& m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = 0;
    m.caps.translate = false;
    m.features |= k_feature_bits;
}

// Each step runs only while the status is OK. The unique_ptr frees a partly built model on any
// early return, and ownership passes to *out only on success.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    if (out == nullptr || loader.ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto m = std::make_unique<CanaryQwenModel>();
    m->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    m->backend_name.clear();
    apply_family_invariants(*m);
    m->caps.n_languages = 0;
    m->caps.languages = nullptr;
    transcribe_status st = read_capability_kv(loader.ctx, m->caps);
    if (st == TRANSCRIBE_STATUS_OK) st = read_languages_kv(loader.ctx, *m);
    if (st == TRANSCRIBE_STATUS_OK) st = m->tok.load(loader.ctx);
    if (st == TRANSCRIBE_STATUS_OK) st = read_canary_qwen_hparams(loader.ctx, m->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The limits are derived from the hyper-parameters alone, before the tokenizer checks.
    m->caps.max_audio_ms = canary_qwen_max_audio_ms(m->hparams);
    fill_decoder_budget(m->hparams, m->decoder_profile);
    // The order matters. The vocabulary and chat tokens must be valid before the prompt segments
    // are encoded. The batch-norm fusion, promotions and packing rewrite weights, so they run only
    // after load_tensors, with packing last.
    st = check_vocabulary(*m);
    if (st == TRANSCRIBE_STATUS_OK) st = resolve_chat_tokens(m->tok, m->chat);
    if (st == TRANSCRIBE_STATUS_OK) st = build_static_prompt_segments(*m);
    if (st == TRANSCRIBE_STATUS_OK) st = install_mel(loader, *m);
    if (st == TRANSCRIBE_STATUS_OK) st = load_tensors(loader, params, *m);
    if (st == TRANSCRIBE_STATUS_OK) st = fuse_batch_norm(*m);
    if (st == TRANSCRIBE_STATUS_OK) st = promote_conv_pw_to_f32_on_cpu(*m);
    if (st == TRANSCRIBE_STATUS_OK) st = promote_linears_bf16_to_f32_on_cpu(*m);
    if (st == TRANSCRIBE_STATUS_OK) st = pack_feed_forward(*m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->t_load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    // The arch pointer check makes the static_cast below valid.
    if (model == nullptr || out == nullptr || model->arch != &canary_qwen::arch)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto& m = static_cast<const CanaryQwenModel&>(*model);
    const CanaryQwenHParams& hp = m.hparams;
    auto s = std::make_unique<CanaryQwenSession>();
    s->model = model;
    audio_lm::apply_session_params(*s, params);
    // The defaults are encoder flash off and decoder flash on; environment overrides may change
    // either one.
    s->flash_enc = false;
    s->flash_dec = true;
    flash::apply_env_overrides(s->flash_enc, s->flash_dec);
    // The first cache is sized by k_initial_cache rows with the session's kv_type. If it cannot be
    // created the session is not returned.
    if (!audio_lm::first_session_cache(s->kv, m.plan.primary, k_initial_cache, hp.dec_head_dim, hp.dec_n_kv_heads,
                                       hp.dec_n_layers, s->kv_type, k_family))
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::canary_qwen
