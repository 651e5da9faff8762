// Loading a GGUF file: keys and labels, the front end, the tensors (Q8_0 widened), their
// memory and data, and the derived weight.
#include <memory>
#include <new>

#include "api/loader.h"
#include "arch/ecapa_tdnn/ecapa_model.h"
#include "debug/log.h"
#include "gguf.h"
#include "weights/gguf_kv.h"
#include "weights/model_file.h"

namespace transcribe::ecapa_tdnn {
namespace {

// The loader's GGUF context has keys only; this second one gives the tensor descriptors.
struct GgufHandle {
    // Frees the tensor-descriptor context on every return from load_model, failures included.
    gguf_context* ctx = nullptr;
    ~GgufHandle() {
        if (ctx) gguf_free(ctx);
    }
};

// Codes and names are required; aliases may be absent, but a present aliases key of the wrong type
// is refused. n_labels is taken from the built code table.
transcribe_status read_labels(const gguf_context* ctx, Model& m) {
    std::vector<std::string> codes, names, aliases;
    if (read_string_array_kv(ctx, "stt.langid.labels.codes", codes) != kv_found ||
        read_string_array_kv(ctx, "stt.langid.labels.names", names) != kv_found) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: stt.langid.labels.codes / names missing or not string arrays",
                k_family);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (read_string_array_kv(ctx, "stt.langid.labels.aliases", aliases) == kv_wrong_type) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: stt.langid.labels.aliases is not a string array", k_family);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const transcribe_status st = build_langid_labels(std::move(codes), std::move(names), aliases, k_family, m.labels);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m.hparams.n_labels = int32_t(m.labels.codes.size());
    return TRANSCRIBE_STATUS_OK;
}

// Pre-emphasis off and a band of 0 to 8000 Hz, half the only sample rate check() accepts. The
// filterbank holds n_fft/2 + 1 bins per mel; n_fft 400 with 80 mels needs 201·80 = 16080 values.
transcribe_status make_frontend(const gguf_context* ctx, const std::string& path, Model& m) {
    const HParams& hp = m.hparams;
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = uint32_t(hp.num_mels);
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    c.log_clamp_min = hp.log_clamp_min;
    c.top_db = hp.top_db;
    const size_t count = size_t(hp.n_fft / 2 + 1) * size_t(hp.num_mels);
    if (load_common::read_f32_tensor_checked(ctx, path.c_str(), "frontend.mel_filterbank", count, k_family,
                                             c.filterbank) != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: frontend.mel_filterbank missing or unreadable (expected %zu f32 values)",
                k_family, count);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // An odd FFT size passes the family's checks but not the front end's.
    const transcribe_status st = validate_mel_config(c, k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m.mel = std::make_unique<MelFrontend>(c);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_storage(Model& m, const transcribe_model_load_params* params, const char* path,
                               const gguf_context* gguf) {
    // Without params the backend is chosen automatically with no device.
    const int32_t request = params ? params->backend : TRANSCRIBE_BACKEND_AUTO;
    ggml_backend_dev_t device = params ? params->device : nullptr;
    transcribe_status st = load_common::init_backends(request, device, k_family, m.plan);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m.backend = m.plan.primary;
    // The name is empty when no primary backend was chosen.
    m.backend_name = m.plan.primary ? ggml_backend_name(m.plan.primary) : "";
    return load_common::allocate_weights(path, gguf, m.weights_ctx, m.plan, params, k_family, m.storage);
}

// Keys come first since every size depends on them, then labels and front end; the file is
// reopened for tensor descriptors, tensors are bound and Q8_0 retyped before memory is sized, data
// is streamed, and only then is the unfolded weight built from it.
transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params, Model& m) {
    m.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    transcribe_status st = read_hparams(loader.ctx, m.hparams);
    if (st == TRANSCRIBE_STATUS_OK) st = read_labels(loader.ctx, m);
    if (st == TRANSCRIBE_STATUS_OK) st = make_frontend(loader.ctx, loader.path, m);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    GgufHandle file;
    file.ctx = open_gguf_file(loader.path.c_str(), true, &m.weights_ctx);
    if (file.ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: failed to reopen \"%s\" for tensor data", k_family,
                loader.path.c_str());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    st = build_weights(m.weights_ctx, m.hparams, m.weights);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Must come before init_storage, which sizes memory from the tensors' current types.
    if (const int widened = widen_q8_0_weights(m.weights_ctx); widened > 0)
        log_msg(TRANSCRIBE_LOG_LEVEL_INFO, "%s: %d Q8_0 weights widened to F16 at load", k_family, widened);
    st = init_storage(m, params, loader.path.c_str(), file.ctx);
    if (st == TRANSCRIBE_STATUS_OK) st = stream_weights(loader.path.c_str(), file.ctx, m.weights_ctx, m.storage);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = build_derived_weights(m);
    if (st != TRANSCRIBE_STATUS_OK) log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: derived weight allocation failed", k_family);
    return st;
}

} // namespace

// The model is held by a unique_ptr, so any failure, or an out-of-memory exception caught here,
// destroys it and releases its weights; roles, the feature bit and the load time are set only on
// success, before ownership passes to out.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<Model>();
    transcribe_status st;
    try {
        st = load_model(loader, params, *model);
    } catch (const std::bad_alloc&) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: out of memory while loading", k_family);
        st = TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    if (st != TRANSCRIBE_STATUS_OK) return st;
    model->roles = k_role_langid;
    model->features |= uint64_t(1) << k_feature_bit;
    model->t_load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::ecapa_tdnn
