// Loading a parakeet model file and creating its sessions.
#include <memory>

#include "api/loader.h"
#include "api/mel_install.h"
#include "arch/arch.h"
#include "arch/parakeet/parakeet_model.h"
#include "backend/backend_teardown.h"
#include "backend/host_memory.h"
#include "debug/log.h"
#include "gguf.h"
#include "weights/gguf_kv.h"
#include "weights/model_file.h"

namespace transcribe::parakeet {
namespace {

struct GgufHandle {
    gguf_context* ctx = nullptr;
    ~GgufHandle() {
        if (ctx) gguf_free(ctx);
    }
};

// Derives capability flags from hyperparameters already read, so it must run after
// read_parakeet_hparams. Streaming is turned on in two cases and never turned off here. The first
// is chunked-limited attention with non-negative left and right context. The second is
// chunked-limited-with-right-context attention where all three chunk choice lists are non-empty.
void set_capabilities(ParakeetModel& m) {
    const auto& e = m.hparams.encoder;
    // Only bit 2 of the feature mask (value 4) is set, and only when the file declares VAD; other
    // bits keep whatever apply_family_invariants or the capability keys left.
    if (m.hparams.has_vad) m.features |= uint64_t(1) << 2;
    // A left context of -1 makes this false even when the style matches.
    const bool cache_aware = e.att_context_style == fastconformer::kChunkedLimited && e.att_context_left >= 0 &&
                             e.att_context_right >= 0;
    const bool buffered = e.att_context_style == fastconformer::kChunkedLimitedWithRc &&
                          !e.att_chunk_left_choices.empty() && !e.att_chunk_chunk_choices.empty() &&
                          !e.att_chunk_right_choices.empty();
    if (cache_aware || buffered) m.caps.streaming = true;
}

// Starts from the mel settings derived from the front-end hyperparameters, then forces constant
// padding and a symmetric Hann window and copies the normalize choice. It validates before
// constructing. On a failed validation m.frontend stays empty and the validator's status is
// returned unchanged.
transcribe_status build_frontend(ParakeetModel& m) {
    const ParakeetHParams& hp = m.hparams;
    MelConfig c = frontend_mel_config(hp.fe);
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    c.normalize = hp.fe.normalize;
    const transcribe_status st = validate_mel_config(c, k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m.frontend.emplace(c);
    return TRANSCRIBE_STATUS_OK;
}

// Opens the gguf file, builds the parakeet weight tensors in m.weight_ctx, binds the diarizer,
// picks backends, then reads tensor data into m.storage. The order matters: building and binding
// need weight_ctx, and load_weights needs the backend plan. The gguf context is freed on every
// return by GgufHandle, while weight_ctx belongs to the model and is freed in its destructor.
transcribe_status load_tensors(Loader& loader, const transcribe_model_load_params* params, const DiarizerKeys& diar,
                               ParakeetModel& m) {
    // Owns the gguf context so each early return below releases it.
    GgufHandle file;
    file.ctx = open_gguf_file(loader.path.c_str(), true, &m.weight_ctx);
    if (!file.ctx) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    transcribe_status st = build_parakeet_weights(m.weight_ctx, m.hparams, m.weights);
    if (st == TRANSCRIBE_STATUS_OK) st = bind_diarizer(m, loader.ctx, diar);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // A null params pointer selects backend 0 and no device.
    st = load_common::init_backends(params ? params->backend : 0, params ? params->device : nullptr, k_family, m.plan);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // backend mirrors the plan's primary backend; its name is filled only when a primary exists,
    // otherwise it stays as load cleared it.
    m.backend = m.plan.primary;
    if (m.plan.primary) m.backend_name = ggml_backend_name(m.plan.primary);
    return load_common::load_weights(loader.path.c_str(), file.ctx, m.weight_ctx, m.plan, params, k_family,
                                     m.storage);
}

} // namespace

// Each extra buffer is freed before the context holding its tensors: fused batch norm, promoted
// pointwise conv, then diarizer batch norm. The weight context and storage follow, and the backend
// plan is released last, after all of them.
ParakeetModel::~ParakeetModel() {
    safe_buffer_free(bn_buffer);
    if (bn_ctx) free_ggml_context(bn_ctx);
    safe_buffer_free(pw_buffer);
    if (pw_ctx) free_ggml_context(pw_ctx);
    safe_buffer_free(diar_bn_buffer);
    if (diar_bn_ctx) free_ggml_context(diar_bn_ctx);
    if (weight_ctx) free_ggml_context(weight_ctx);
    storage.reset();
    release_backend_plan(plan);
}

// Metadata steps run in a fixed chain, each only if the previous returned OK. A front-end rate
// other than 16000 is rejected before any tensor is loaded. The model sits in a unique_ptr, so
// every early return destroys it through the destructor above. Only a fully successful load hands
// ownership to *out, and t_load_us covers the whole call.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    const int64_t start = ggml_time_us();
    auto m = std::make_unique<ParakeetModel>();
    m->arch = &arch;
    // An empty variant from the loader falls back to k_default_variant.
    m->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    m->backend_name.clear();
    apply_family_invariants(*m);
    // The language list starts empty so read_languages_kv is the only thing that fills it.
    m->caps.n_languages = 0;
    m->caps.languages = nullptr;
    transcribe_status st = read_capability_kv(loader.ctx, m->caps);
    if (st == TRANSCRIBE_STATUS_OK) st = read_languages_kv(loader.ctx, *m);
    if (st == TRANSCRIBE_STATUS_OK) st = m->tok.load(loader.ctx);
    if (st == TRANSCRIBE_STATUS_OK) st = read_parakeet_hparams(loader.ctx, m->hparams);
    // The diarizer keys live only for this call; load_tensors consumes them through bind_diarizer.
    DiarizerKeys diar;
    if (st == TRANSCRIBE_STATUS_OK) st = read_diarizer_keys(loader.ctx, diar);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (m->hparams.fe.sample_rate != 16000) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet: front-end sample rate %d is not 16000", m->hparams.fe.sample_rate);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    set_capabilities(*m);
    st = build_frontend(*m);
    if (st == TRANSCRIBE_STATUS_OK) st = load_tensors(loader, params, diar, *m);
    // Fusion runs only for batch-norm convolution normalization and targets the last backend in
    // the plan; its tensors live in bn_ctx and bn_buffer, which the destructor frees.
    if (st == TRANSCRIBE_STATUS_OK && m->hparams.encoder.conv_norm_type == fastconformer::kBatchNorm)
        st = fastconformer::fuse_batch_norm(m->weights.enc.blocks, m->hparams.encoder.d_model, m->plan.backends.back(),
                                            m->bn_ctx, m->bn_buffer);
    if (st == TRANSCRIBE_STATUS_OK)
        st = load_common::promote_conv_pw_f16_to_f32_on_cpu(m->plan, fastconformer::conv_pw_f16_slots(m->weights.enc.blocks),
                                                            k_family, m->pw_ctx, m->pw_buffer);
    if (st == TRANSCRIBE_STATUS_OK) st = finish_diarizer(*m);
    // Host decoder weights are built last, after every tensor and backend step has succeeded.
    if (st == TRANSCRIBE_STATUS_OK) st = build_host_decoder_weights(*m, m->decoder);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->t_load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

// Rejects a null model or out pointer, and a model whose arch pointer is not this architecture's.
// Without params, n_threads and kv_type keep the session's default values.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    if (!model || model->arch != &arch || !out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto s = std::make_unique<ParakeetSession>();
    s->model = model;
    if (params) {
        s->n_threads = params->n_threads;
        s->kv_type = params->kv_type;
    }
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

// Returns false for a null model or any slot other than the stream slot. Otherwise it accepts
// exactly one kind constant for chunked-limited attention and a different one for
// chunked-limited-with-right-context. Any other attention style accepts nothing.
bool accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t kind) {
    if (!model || slot != TRANSCRIBE_EXT_SLOT_STREAM) return false;
    const auto* m = static_cast<const ParakeetModel*>(model);
    const int32_t style = m->hparams.encoder.att_context_style;
    return (style == fastconformer::kChunkedLimited && kind == 0x54534b50u) ||
           (style == fastconformer::kChunkedLimitedWithRc && kind == 0x53424b50u);
}

} // namespace transcribe::parakeet
