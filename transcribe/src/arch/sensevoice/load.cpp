// Loading a sensevoice file: keys, tokenizer, tensors, back-ends, weights and the filter bank
// with the file's CMVN statistics.
#include <memory>

#include "api/loader.h"
#include "arch/arch.h"
#include "arch/moonshine/family_load.h"
#include "arch/sensevoice/sensevoice_model.h"
#include "debug/log.h"
#include "ggml-backend.h"

namespace transcribe::sensevoice {
namespace {

constexpr const std::initializer_list<ggml_type>& k_matrix_types = weights::k_matrix;

// Copies the whole tensor from its backend into host floats, so it needs F32 data, which the finds
// for the CMVN tensors require.
std::vector<float> read_back(const ggml_tensor* t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

} // namespace

SenseVoiceModel::~SenseVoiceModel() { moonshine::release_model_parts(weight_ctx, storage, plan); }

// These capability values override whatever read_common_keys set from the file. Two feature bits
// are added: bit 3 and the ITN bit.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.features |= (uint64_t(1) << 3) | (uint64_t(1) << TRANSCRIBE_FEATURE_ITN);
    model.caps.max_audio_ms = k_trained_window_ms;
}

// `vocab_size` comes from the tokenizer, so this must run after load has set it; otherwise the CTC
// head shape cannot be checked.
transcribe_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& hp, SenseVoiceWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (hp.vocab_size < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)", hp.vocab_size);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t in = hp.encoder.dims.d_input, d = hp.encoder.dims.d_model, v = hp.vocab_size;
    const std::initializer_list<ggml_type> f32 = {GGML_TYPE_F32};
    auto find = [&](const char* name, std::initializer_list<ggml_type> types, std::initializer_list<int64_t> shape) {
        return weights::find_tensor(ctx, name, types, shape, k_family);
    };
    // Each find assigns before the next is tried, and the first miss stops the chain. The prefix
    // embedding's k_prefix_rows extent is the bound hparams checks the query rows against.
    if (!(w.cmvn_shift = find("frontend.cmvn.shift", f32, {in})) ||
        !(w.cmvn_scale = find("frontend.cmvn.scale", f32, {in})) ||
        !(w.prefix_embed = find("enc.embed.weight", f32, {in, k_prefix_rows})))
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    transcribe_status st = sanm_family::load_sanm_encoder(ctx, hp.encoder.dims, w.encoder, k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!(w.ctc_w = find("ctc.head.weight", k_matrix_types, {d, v})) || !(w.ctc_b = find("ctc.head.bias", f32, {v})))
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    return TRANSCRIBE_STATUS_OK;
}

// The steps run in this order: common keys and tokenizer, family keys, vocabulary size, tensors,
// then the filter bank built from the loaded CMVN tensors. Any failure returns early, and the
// unique_ptr frees the partly built model.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<SenseVoiceModel>();
    model->arch = &arch;
    transcribe_status st =
        moonshine::read_common_keys(loader, *model, model->tok, k_default_variant, apply_family_invariants);
    if (st == TRANSCRIBE_STATUS_OK) st = read_sensevoice_hparams(loader.ctx, model->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    model->hparams.vocab_size = int32_t(model->tok.pieces.size());
    // The window cap is written again after the key reading.
    model->caps.max_audio_ms = k_trained_window_ms;

    st = moonshine::load_tensors(
        loader, params, k_family, *model, model->weight_ctx, model->plan, model->storage,
        [&](ggml_context* ctx) { return build_sensevoice_weights(ctx, model->hparams, model->weights); });
    if (st != TRANSCRIBE_STATUS_OK) return st;

    const SenseVoiceHParams& hp = model->hparams;
    KaldiFbankParams fb = sanm_family::kaldi_params(hp.frontend, hp.encoder.dims.d_input);
    fb.apply_cmvn = true;
    // The CMVN statistics are read from the loaded tensors, so this needs load_tensors to have
    // placed their data first.
    fb.cmvn_shift = read_back(model->weights.cmvn_shift);
    fb.cmvn_scale = read_back(model->weights.cmvn_scale);
    st = validate_kaldi_fbank_params(fb, k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    model->frontend = std::make_unique<KaldiFbankFrontend>(std::move(fb));
    model->t_load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    // A model loaded by another architecture is rejected by comparing its arch pointer.
    if (model == nullptr || model->arch != &arch || out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<SenseVoiceSession>();
    session->model = model;
    // Null params leave the session's default thread count and KV type.
    if (params) {
        session->n_threads = params->n_threads;
        session->kv_type = params->kv_type;
    }
    *out = session.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::sensevoice
