// Loading a cohere_asr GGUF file into a CohereModel (capabilities, keys, tokenizer, front end,
// weights and their load-time rewrites) and session creation.
#include <memory>

#include "api/family_load.h"
#include "backend/host_memory.h"
#include "api/loader.h"
#include "api/mel_install.h"
#include "arch/cohere/cohere_model.h"
#include "backend/backend_teardown.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::cohere {
namespace {

constexpr uint64_t k_feature_bits = uint64_t(1) << 3;

transcribe_status take_vocabulary(CohereModel& m) {
    CohereHParams& hp = m.hparams;
    hp.vocab_size = int32_t(m.tok.pieces.size());
    hp.bos_token_id = m.tok.bos_id;
    hp.eos_token_id = m.tok.eos_id;
    if (hp.eos_token_id < 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status install_mel(const Loader& loader, CohereModel& m) {
    const CohereHParams& hp = m.hparams;
    MelConfig c = frontend_mel_config(hp.fe);
    c.window = "hann_symmetric";
    c.normalize = "per_feature";
    return install_mel_frontend(loader, c, k_family, m.mel);
}

} // namespace

void OwnedTensors::free() {
    safe_buffer_free(buf);
    buf = nullptr;
    if (ctx) free_ggml_context(ctx);
    ctx = nullptr;
}

CohereModel::CohereModel() { arch = &cohere::arch; }

CohereModel::~CohereModel() {
    folded_q_bias.free();
    folded_bn.free();
    promoted_conv.free();
    load_common::release_model_parts(weight_ctx, storage, plan);
    mel.reset();
}

void apply_family_invariants(transcribe_model& m) {
    m.caps.sample_rate = 16000;
    m.caps.translate = false;
    m.caps.timestamps = 0;
    m.features |= k_feature_bits;
}

transcribe_status fuse_batch_norm(CohereModel& m) {
    if (m.weights.enc.blocks.empty() || m.plan.backends.empty()) return TRANSCRIBE_STATUS_OK;
    return fastconformer::fuse_batch_norm(m.weights.enc.blocks, m.hparams.encoder.d_model, m.plan.backends.back(),
                                          m.folded_bn.ctx, m.folded_bn.buf);
}

transcribe_status promote_conv_pw_to_f32_on_cpu(CohereModel& m) {
    return load_common::promote_conv_pw_f16_to_f32_on_cpu(m.plan, fastconformer::conv_pw_f16_slots(m.weights.enc.blocks),
                                                          k_family, m.promoted_conv.ctx, m.promoted_conv.buf);
}

// The query bias travels inside the two position biases (u + b, v + b), so the encoder
// computes the query without it: the same scores with one addition fewer per block.
transcribe_status fuse_encoder_q_bias(CohereModel& m) {
    std::vector<fastconformer::Block>& blocks = m.weights.enc.blocks;
    if (blocks.empty()) return TRANSCRIBE_STATUS_OK;
    const int64_t D = m.hparams.encoder.d_model;
    OwnedTensors& out = m.folded_q_bias;
    out.ctx = checked_ggml_init(ggml_init_params{ggml_tensor_overhead() * blocks.size() * 2 + 256, nullptr, true});
    if (!out.ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> made;
    for (fastconformer::Block& b : blocks) {
        ggml_tensor* u = ggml_new_tensor(out.ctx, GGML_TYPE_F32, GGML_MAX_DIMS, b.pos_bias_u->ne);
        ggml_tensor* v = ggml_new_tensor(out.ctx, GGML_TYPE_F32, GGML_MAX_DIMS, b.pos_bias_v->ne);
        ggml_set_name(u, ggml_get_name(b.pos_bias_u));
        ggml_set_name(v, ggml_get_name(b.pos_bias_v));
        made.emplace_back(u, v);
    }
    out.buf = ggml_backend_alloc_ctx_tensors(out.ctx, m.plan.primary);
    if (!out.buf) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(out.buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const size_t n = static_cast<size_t>(D);
    std::vector<float> bias(n), u(n), v(n);
    for (size_t i = 0; i < blocks.size(); ++i) {
        fastconformer::Block& b = blocks[i];
        ggml_backend_tensor_get(b.linear_q_b, bias.data(), 0, bias.size() * sizeof(float));
        ggml_backend_tensor_get(b.pos_bias_u, u.data(), 0, u.size() * sizeof(float));
        ggml_backend_tensor_get(b.pos_bias_v, v.data(), 0, v.size() * sizeof(float));
        for (size_t j = 0; j < bias.size(); ++j) {
            u[j] += bias[j];
            v[j] += bias[j];
        }
        ggml_backend_tensor_set(made[i].first, u.data(), 0, u.size() * sizeof(float));
        ggml_backend_tensor_set(made[i].second, v.data(), 0, v.size() * sizeof(float));
        b.pos_bias_u = made[i].first;
        b.pos_bias_v = made[i].second;
        b.linear_q_b = nullptr;
    }
    log_msg(TRANSCRIBE_LOG_LEVEL_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", blocks.size());
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    if (out == nullptr || loader.ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto m = std::make_unique<CohereModel>();
    transcribe_status st = load_common::read_common_keys(loader, *m, m->tok, k_default_variant, &apply_family_invariants);
    if (st == TRANSCRIBE_STATUS_OK) st = read_cohere_hparams(loader.ctx, m->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->caps.max_audio_ms = cohere_max_audio_ms(m->hparams);
    fill_decoder_profile(m->hparams, m->decoder_profile);
    st = take_vocabulary(*m);
    if (st == TRANSCRIBE_STATUS_OK) st = install_mel(loader, *m);
    if (st == TRANSCRIBE_STATUS_OK)
        st = load_common::load_tensors(loader, params, k_family, *m, m->weight_ctx, m->plan, m->storage,
                                       [&](ggml_context* ctx) { return build_cohere_weights(ctx, m->hparams, m->weights); });
    if (st == TRANSCRIBE_STATUS_OK) st = fuse_batch_norm(*m);
    if (st == TRANSCRIBE_STATUS_OK) st = fuse_encoder_q_bias(*m);
    if (st == TRANSCRIBE_STATUS_OK) st = promote_conv_pw_to_f32_on_cpu(*m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->t_load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    if (model == nullptr || out == nullptr || model->arch != &cohere::arch) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto& m = static_cast<const CohereModel&>(*model);
    auto s = std::make_unique<CohereSession>();
    encdec::configure_session(*s, model, m.plan.kind, params);
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::cohere
