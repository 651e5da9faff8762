// Binding the parakeet tensors: the shared encoder, then the head the file declares.
#include <cstdio>
#include <string>

#include "arch/parakeet/parakeet_model.h"
#include "debug/log.h"

namespace transcribe::parakeet {
namespace {

constexpr auto& k_f32 = fastconformer::k_types_f32;
constexpr auto& k_f32_f16 = fastconformer::k_types_f32_f16;
constexpr auto& k_matrix = fastconformer::k_types_matrix;

// Finder latches failure: once a lookup returns nullptr, ok stays false and every later call
// returns nullptr without searching. Callers can therefore issue a whole run of lookups and test
// ok once at the end.
struct Finder {
    ggml_context* ctx;
    bool ok = true;
    ggml_tensor* operator()(const std::string& name, std::initializer_list<ggml_type> types,
                            std::initializer_list<int64_t> ne) {
        // Skipping the search after a miss leaves the remaining pointers null.
        if (!ok) return nullptr;
        ggml_tensor* t = weights::find_tensor(ctx, name.c_str(), types, ne, k_family);
        ok = t != nullptr;
        return t;
    }
};

// Formats one int into a printf pattern through a 96-byte buffer; snprintf cuts off longer
// results.
std::string fmt(const char* f, int i) {
    char buf[96];
    std::snprintf(buf, sizeof(buf), f, i);
    return buf;
}

// The expected shape depends on the vocabulary size, so it is first read from the raw tensor's
// third dimension without any check. Both tensors are then validated through Finder against {1,
// d_model, k}. hp.ctc_vocab is written only if both are found.
transcribe_status bind_ctc(ggml_context* ctx, ParakeetHParams& hp, ParakeetWeights& w, Finder& get) {
    ggml_tensor* raw = ggml_get_tensor(ctx, "head.ctc.weight");
    if (!raw) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet: missing tensor \"head.ctc.weight\"");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t k = raw->ne[2];
    // k must be at least 2 and below 2^31 so that the int32 cast below keeps its value; for
    // example, k = 1025 passes and sets ctc_vocab to 1025.
    if (k <= 1 || k >= (int64_t(1) << 31)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1",
                static_cast<long long>(k));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t d = hp.encoder.d_model;
    w.ctc_w = get("head.ctc.weight", k_matrix, {1, d, k});
    w.ctc_b = get("head.ctc.bias", k_f32, {k});
    if (!get.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    hp.ctc_vocab = static_cast<int32_t>(k);
    return TRANSCRIBE_STATUS_OK;
}

// Binds the predictor embedding, the LSTM layers and the joint network. It returns nothing; any
// miss is recorded only in get.ok. Each LSTM matrix has 4*h columns, and the joint output has v +
// e columns, so v = 1024 and e = 5 give 1029.
void bind_transducer(const ParakeetHParams& hp, ParakeetWeights& w, Finder& get) {
    const int64_t h = hp.predictor.hidden, v = hp.predictor.vocab, j = hp.joint.hidden, e = hp.joint.num_extra_outputs;
    const int64_t d = hp.encoder.d_model;
    w.predictor.embed = get("pred.embed.weight", k_matrix, {h, v});
    // assign replaces any earlier layer entries with n_layers fresh ones; n_layers = 0 leaves the
    // vector empty.
    w.predictor.layers.assign(static_cast<size_t>(hp.predictor.n_layers), {});
    for (int l = 0; l < hp.predictor.n_layers; ++l) {
        auto& layer = w.predictor.layers[static_cast<size_t>(l)];
        layer.wx = get(fmt("pred.lstm.%d.Wx", l), k_matrix, {h, 4 * h});
        layer.wh = get(fmt("pred.lstm.%d.Wh", l), k_matrix, {h, 4 * h});
        layer.bias = get(fmt("pred.lstm.%d.bias", l), k_f32, {4 * h});
    }
    w.joint_enc_w = get("joint.enc.weight", k_matrix, {d, j});
    w.joint_enc_b = get("joint.enc.bias", k_f32, {j});
    w.joint_pred_w = get("joint.pred.weight", k_matrix, {h, j});
    w.joint_pred_b = get("joint.pred.bias", k_f32, {j});
    w.joint_out_w = get("joint.out.weight", k_matrix, {j, v + e});
    w.joint_out_b = get("joint.out.bias", k_f32, {v + e});
}

// Each optional part is bound only when its hparam flag is set, and misses only clear get.ok. The
// prompt MLP's first layer takes d_model + num_prompts inputs.
void bind_extras(const ParakeetHParams& hp, ParakeetWeights& w, Finder& get) {
    const int64_t d = hp.encoder.d_model;
    if (hp.has_prompt) {
        const int64_t ph = hp.prompt.hidden;
        w.prompt_w0 = get("prompt.mlp.0.weight", k_matrix, {d + hp.prompt.num_prompts, ph});
        w.prompt_b0 = get("prompt.mlp.0.bias", k_f32, {ph});
        w.prompt_w2 = get("prompt.mlp.2.weight", k_matrix, {ph, d});
        w.prompt_b2 = get("prompt.mlp.2.bias", k_f32, {d});
    }
    if (hp.has_spk_kernel) {
        // Clearing first keeps a repeated bind from appending a second set of kernels.
        w.spk_kernels.clear();
        w.spk_kernels.reserve(hp.spk_kernel_layers.size());
        for (int32_t layer : hp.spk_kernel_layers) {
            ParakeetSpkKernel k;
            k.layer = layer;
            k.w0 = get(fmt("enc.spk_kernel.%d.0.weight", layer), k_matrix, {d, d});
            k.b0 = get(fmt("enc.spk_kernel.%d.0.bias", layer), k_f32, {d});
            k.w3 = get(fmt("enc.spk_kernel.%d.3.weight", layer), k_matrix, {d, d});
            k.b3 = get(fmt("enc.spk_kernel.%d.3.bias", layer), k_f32, {d});
            // Background kernels are looked up only when add_bg_spk_kernel is set; otherwise those
            // fields stay at their defaults.
            if (hp.add_bg_spk_kernel) {
                k.background = true;
                k.bg_w0 = get(fmt("enc.bg_spk_kernel.%d.0.weight", layer), k_matrix, {d, d});
                k.bg_b0 = get(fmt("enc.bg_spk_kernel.%d.0.bias", layer), k_f32, {d});
                k.bg_w3 = get(fmt("enc.bg_spk_kernel.%d.3.weight", layer), k_matrix, {d, d});
                k.bg_b3 = get(fmt("enc.bg_spk_kernel.%d.3.bias", layer), k_f32, {d});
            }
            w.spk_kernels.push_back(k);
        }
    }
    if (hp.has_vad) {
        const int64_t vh = hp.vad.hidden, kc = hp.vad.context_kernel;
        // The VAD weights accept either f32 or f16; their 3-D shapes put 1 or kc in the first
        // dimension.
        w.vad_proj_w = get("vad.proj.weight", k_f32_f16, {1, d, vh});
        w.vad_proj_b = get("vad.proj.bias", k_f32, {vh});
        w.vad_ctx_w = get("vad.ctx.weight", k_f32_f16, {kc, vh, vh});
        w.vad_ctx_b = get("vad.ctx.bias", k_f32, {vh});
        w.vad_out_w = get("vad.out.weight", k_f32_f16, {1, vh, 1});
        w.vad_out_b = get("vad.out.bias", k_f32, {1});
    }
}

} // namespace

// Binds in a fixed order: the shared encoder with an empty name prefix, then the head chosen by
// head_kind, then the optional extras. A CTC error returns at once. Transducer and extra misses
// surface only through get.ok in the final status.
transcribe_status build_parakeet_weights(ggml_context* ctx, ParakeetHParams& hp, ParakeetWeights& w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_status st = fastconformer::bind_encoder_weights(ctx, hp.encoder, hp.fe.num_mels, "", k_family, w.enc);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    Finder get{ctx};
    if (hp.head_kind == kHeadCtc) {
        st = bind_ctc(ctx, hp, w, get);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    } else {
        bind_transducer(hp, w, get);
    }
    bind_extras(hp, w, get);
    return get.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::parakeet
