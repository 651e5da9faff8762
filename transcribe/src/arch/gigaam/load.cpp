// Loading a gigaam file: keys, tokenizer, tensors for the file's head, back-ends, weights, host
// copies of the head and the front-end tables.
#include <cstdio>
#include <memory>

#include "api/loader.h"
#include "arch/arch.h"
#include "arch/gigaam/gigaam_model.h"
#include "arch/moonshine/family_load.h"
#include "debug/log.h"
#include "ggml-backend.h"

namespace transcribe::gigaam {
namespace {

using weights::k_f32;
using weights::k_f32_f16;
using weights::k_matrix;
// Buffers whose capacity is above this many bytes (4 × 1024 × 1024 = 4,194,304, i.e. 1,048,576
// floats) are freed when scratch is released. Smaller ones keep their memory for the next run.
constexpr size_t k_keep_bytes = size_t(4) * 1024 * 1024;

// Binds named tensors one at a time. The first failed lookup leaves ok false, and from then on
// every later call does nothing. A caller therefore only needs to check ok once at the end.
struct Binder {
    ggml_context* ctx;
    bool ok = true;
    void operator()(ggml_tensor*& out, const char* name, std::initializer_list<ggml_type> types,
                    std::initializer_list<int64_t> shape) {
        // The lookup runs only while ok is still true. A failed lookup stores nullptr in out.
        // Outputs after the first failure are never touched.
        if (ok) ok = (out = weights::find_tensor(ctx, name, types, shape, k_family)) != nullptr;
    }
};

// Swapping with an empty vector gives the memory back. clear() would keep the capacity.
void release_if_large(std::vector<float>& v) {
    if (v.capacity() * sizeof(float) > k_keep_bytes) std::vector<float>().swap(v);
}

} // namespace

// The weight context, storage and plan are released together by the shared moonshine helper.
GigaamModel::~GigaamModel() { moonshine::release_model_parts(weight_ctx, storage, plan); }

// Only the session buffers that grew past k_keep_bytes lose their memory. Smaller mel, slice and
// encoded buffers keep their capacity, so the next run does not reallocate them.
void GigaamSession::on_scratch_released() {
    release_if_large(mel);
    release_if_large(slice);
    release_if_large(encoded);
}

// Passed to read_common_keys as a callback. It fixes the sample rate at 16000, turns translation
// off and sets token-level timestamps, whatever the file's keys say. It also ORs fixed bits into
// the feature flags.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    model.features |= 0xC;
}

// Binds every tensor by name, allowed types and shape, in a fixed order: front-end tables,
// subsampling convolutions, encoder blocks, then either the CTC head or the predictor and joint.
// It returns GGUF_LOAD_ERROR at the first missing or mismatched tensor. With n_fft = 400, the
// filterbank's first dimension must be 400 / 2 + 1 = 201.
transcribe_status build_gigaam_weights(ggml_context* ctx, const GigaamHParams& hp, GigaamWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    Binder bind{ctx};
    const int64_t d = hp.d_model, ff = hp.d_ff, k = hp.conv_kernel, sk = hp.subs_kernel_size;
    bind(w.mel_filterbank, "frontend.mel_filterbank", k_f32, {hp.fe.n_fft / 2 + 1, hp.fe.num_mels});
    bind(w.window, "frontend.window", k_f32, {hp.fe.win_length});
    bind(w.conv0_w, "enc.pre_encode.conv.0.weight", k_f32_f16, {sk, hp.feat_in, d});
    bind(w.conv0_b, "enc.pre_encode.conv.0.bias", k_f32, {d});
    bind(w.conv2_w, "enc.pre_encode.conv.2.weight", k_f32_f16, {sk, d, d});
    bind(w.conv2_b, "enc.pre_encode.conv.2.bias", k_f32, {d});
    // The block vector is sized before the loop, so b stays a valid reference. The loop also stops
    // as soon as bind.ok turns false.
    w.blocks.assign(size_t(hp.n_layers), GigaamBlock{});
    // One buffer holds the generated names for both the encoder blocks and the predictor layers.
    // snprintf cuts longer names to fit 128 bytes.
    char name[128];
    for (int i = 0; bind.ok && i < hp.n_layers; ++i) {
        GigaamBlock& b = w.blocks[size_t(i)];
        // Builds the per-block name. For i = 3 and suffix "norm_ff1.weight" it looks up
        // "enc.blocks.3.norm_ff1.weight".
        auto t = [&](ggml_tensor*& out, const char* suffix, std::initializer_list<ggml_type> types,
                     std::initializer_list<int64_t> shape) {
            std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, suffix);
            bind(out, name, types, shape);
        };
        t(b.norm_ff1_w, "norm_ff1.weight", k_f32, {d});
        t(b.norm_ff1_b, "norm_ff1.bias", k_f32, {d});
        t(b.ff1_w1, "ff1.linear1.weight", k_matrix, {d, ff});
        t(b.ff1_b1, "ff1.linear1.bias", k_f32, {ff});
        t(b.ff1_w2, "ff1.linear2.weight", k_matrix, {ff, d});
        t(b.ff1_b2, "ff1.linear2.bias", k_f32, {d});
        t(b.norm_conv_w, "norm_conv.weight", k_f32, {d});
        t(b.norm_conv_b, "norm_conv.bias", k_f32, {d});
        // The first pointwise convolution has 2 * d output channels, so d = 768 gives 1536. The
        // second one maps back to d.
        t(b.pw1_w, "conv.pointwise1.weight", k_f32_f16, {1, d, 2 * d});
        t(b.pw1_b, "conv.pointwise1.bias", k_f32, {2 * d});
        // The depthwise kernel has shape {k, 1, d}: one input channel per output channel.
        t(b.dw_w, "conv.depthwise.weight", k_f32_f16, {k, 1, d});
        t(b.dw_b, "conv.depthwise.bias", k_f32, {d});
        t(b.conv_ln_w, "conv.ln.weight", k_f32, {d});
        t(b.conv_ln_b, "conv.ln.bias", k_f32, {d});
        t(b.pw2_w, "conv.pointwise2.weight", k_f32_f16, {1, d, d});
        t(b.pw2_b, "conv.pointwise2.bias", k_f32, {d});
        t(b.norm_attn_w, "norm_attn.weight", k_f32, {d});
        t(b.norm_attn_b, "norm_attn.bias", k_f32, {d});
        t(b.q_w, "attn.linear_q.weight", k_matrix, {d, d});
        t(b.q_b, "attn.linear_q.bias", k_f32, {d});
        t(b.k_w, "attn.linear_k.weight", k_matrix, {d, d});
        t(b.k_b, "attn.linear_k.bias", k_f32, {d});
        t(b.v_w, "attn.linear_v.weight", k_matrix, {d, d});
        t(b.v_b, "attn.linear_v.bias", k_f32, {d});
        t(b.out_w, "attn.linear_out.weight", k_matrix, {d, d});
        t(b.out_b, "attn.linear_out.bias", k_f32, {d});
        t(b.norm_ff2_w, "norm_ff2.weight", k_f32, {d});
        t(b.norm_ff2_b, "norm_ff2.bias", k_f32, {d});
        t(b.ff2_w1, "ff2.linear1.weight", k_matrix, {d, ff});
        t(b.ff2_b1, "ff2.linear1.bias", k_f32, {ff});
        t(b.ff2_w2, "ff2.linear2.weight", k_matrix, {ff, d});
        t(b.ff2_b2, "ff2.linear2.bias", k_f32, {d});
        t(b.norm_out_w, "norm_out.weight", k_f32, {d});
        t(b.norm_out_b, "norm_out.bias", k_f32, {d});
    }
    // Only one head is bound. Tensors of the other head stay as they were in w, and
    // build_host_decoder_weights reads only the head that matches is_ctc.
    if (hp.is_ctc) {
        bind(w.ctc_w, "head.ctc.weight", k_f32_f16, {1, d, hp.ctc_classes});
        bind(w.ctc_b, "head.ctc.bias", k_f32, {hp.ctc_classes});
    } else {
        const int64_t h = hp.pred_hidden, j = hp.joint_hidden, c = hp.joint_classes;
        bind(w.predictor.embed, "pred.embed.weight", k_matrix, {h, hp.pred_vocab});
        w.predictor.layers.assign(size_t(hp.pred_layers), GigaamPredictor::LstmLayer{});
        // Each predictor layer's Wx and Wh map h to 4 * h, and the bias has 4 * h values. For h =
        // 320 that is 1280.
        for (int i = 0; bind.ok && i < hp.pred_layers; ++i) {
            auto& l = w.predictor.layers[size_t(i)];
            std::snprintf(name, sizeof name, "pred.lstm.%d.Wx", i);
            bind(l.wx, name, k_matrix, {h, 4 * h});
            std::snprintf(name, sizeof name, "pred.lstm.%d.Wh", i);
            bind(l.wh, name, k_matrix, {h, 4 * h});
            std::snprintf(name, sizeof name, "pred.lstm.%d.bias", i);
            bind(l.bias, name, k_f32, {4 * h});
        }
        bind(w.joint_enc_w, "joint.enc.weight", k_matrix, {d, j});
        bind(w.joint_enc_b, "joint.enc.bias", k_f32, {j});
        bind(w.joint_pred_w, "joint.pred.weight", k_matrix, {h, j});
        bind(w.joint_pred_b, "joint.pred.bias", k_f32, {j});
        bind(w.joint_out_w, "joint.out.weight", k_matrix, {j, c});
        bind(w.joint_out_b, "joint.out.bias", k_f32, {c});
    }
    return bind.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Copies a backend tensor into host floats. F32 is copied directly. Other types are fetched as raw
// bytes and converted with the type's to_float. A null tensor, zero elements or a type with no
// converter leave out empty.
void readback_f32(const ggml_tensor* t, std::vector<float>& out) {
    out.clear();
    if (t == nullptr) return;
    out.assign(size_t(ggml_nelements(t)), 0.0f);
    if (out.empty()) return;
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
        return;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", ggml_get_name(t),
                ggml_type_name(t->type));
        // The error is only logged. The caller still gets OK-path control and sees an empty
        // vector.
        out.clear();
        return;
    }
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    traits->to_float(raw.data(), out.data(), int64_t(out.size()));
}

// Makes host copies of the decoder head for the greedy decoders. CTC needs only its weight and
// bias. RNN-T needs the embedding, each LSTM layer and the joint. It returns OK even when a
// readback came back empty.
transcribe_status build_host_decoder_weights(const GigaamWeights& w, const GigaamHParams& hp, HostDecoderWeights& h) {
    if (hp.is_ctc) {
        readback_f32(w.ctc_w, h.ctc_w);
        readback_f32(w.ctc_b, h.ctc_b);
        return TRANSCRIBE_STATUS_OK;
    }
    readback_f32(w.predictor.embed, h.embed);
    const size_t n = w.predictor.layers.size();
    // The three per-layer vectors are resized to the layer count, so index i matches
    // predictor.layers[i].
    h.wx.resize(n);
    h.wh.resize(n);
    h.bias.resize(n);
    for (size_t i = 0; i < n; ++i) {
        readback_f32(w.predictor.layers[i].wx, h.wx[i]);
        readback_f32(w.predictor.layers[i].wh, h.wh[i]);
        readback_f32(w.predictor.layers[i].bias, h.bias[i]);
    }
    readback_f32(w.joint_enc_w, h.joint_enc_w);
    readback_f32(w.joint_enc_b, h.joint_enc_b);
    readback_f32(w.joint_pred_w, h.joint_pred_w);
    readback_f32(w.joint_pred_b, h.joint_pred_b);
    readback_f32(w.joint_out_w, h.joint_out_w);
    readback_f32(w.joint_out_b, h.joint_out_b);
    return TRANSCRIBE_STATUS_OK;
}

// Steps run in a fixed order: common keys and tokenizer, hyperparameters, tensors, host head
// copies, packing, front end. Each step needs the ones before it. The model lives in a unique_ptr,
// so any early return destroys it, and the destructor releases its parts. *out is set only on full
// success.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<GigaamModel>();
    model->arch = &arch;
    transcribe_status st =
        moonshine::read_common_keys(loader, *model, model->tok, k_default_variant, apply_family_invariants);
    if (st == TRANSCRIBE_STATUS_OK) st = read_gigaam_hparams(loader.ctx, model->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Set after the common keys are read, so it overrides whatever value they gave.
    model->caps.max_audio_ms = 0;
    st = moonshine::load_tensors(
        loader, params, k_family, *model, model->weight_ctx, model->plan, model->storage,
        [&](ggml_context* ctx) { return build_gigaam_weights(ctx, model->hparams, model->weights); });
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = build_host_decoder_weights(model->weights, model->hparams, model->host);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Works on the host copies, so it must follow build_host_decoder_weights.
    pack_host_heads(model->host, model->hparams);
    // Reads the bound front-end tensors (filterbank and window), so it must follow load_tensors.
    model->frontend.init(model->hparams, model->weights);
    model->t_load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    // The arch pointer comparison rejects models loaded by another family.
    if (model == nullptr || model->arch != &arch || out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<GigaamSession>();
    session->model = model;
    // params is optional. Without it the session keeps GigaamSession's default thread count and KV
    // type.
    if (params) {
        session->n_threads = params->n_threads;
        session->kv_type = params->kv_type;
    }
    *out = session.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::gigaam
