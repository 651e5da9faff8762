// Loading a funasr_nano file: keys, tokenizer and chat pieces, tensors, back-ends, weights, the
// packed gate/up projections and the filter bank; sessions with their first K/V cache.
#include <cstdio>
#include <memory>

#include "api/loader.h"
#include "arch/arch.h"
#include "arch/funasr_nano/funasr_model.h"
#include "arch/moonshine/family_load.h"
#include "blocks/audio_lm/load_steps.h"
#include "blocks/flash_attention_env.h"
#include "debug/log.h"

namespace transcribe::funasr_nano {
namespace {

using weights::k_f32;
using weights::k_matrix;
// Number of positions in each new session's first K/V cache.
constexpr int k_initial_cache = 2048;

// Binds tensors in sequence. After the first miss it stops looking, so the first failure stays the
// reported one.
struct Binder {
    ggml_context* ctx;
    bool ok = true;
    char name[96];
    void operator()(ggml_tensor*& out, std::initializer_list<ggml_type> types, std::initializer_list<int64_t> shape,
                    const char* fmt, int index = -1) {
        if (!ok) return;
        // Formats the tensor name with the index. Names without a %d ignore the extra argument,
        // and names longer than 95 characters are cut off.
        std::snprintf(name, sizeof name, fmt, index);
        // find_tensor matches both the allowed types and the shape, with the shape in ggml order
        // {input, output}.
        ok = (out = weights::find_tensor(ctx, name, types, shape, k_family)) != nullptr;
    }
};

transcribe_status chat_pieces(const Tokenizer& tok, ChatTokens& chat) {
    const struct {
        const char* piece;
        int32_t* out;
    } pieces[] = {{k_im_start, &chat.im_start}, {k_im_end, &chat.im_end}, {"\xC4\x8A", &chat.newline},
                  {"system", &chat.system},     {"user", &chat.user},     {"assistant", &chat.assistant}};
    for (const auto& p : pieces) {
        *p.out = tok.find(p.piece);
        if (*p.out < 0) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano: chat-template piece \"%s\" not in tokenizer", p.piece);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

FunAsrNanoModel::~FunAsrNanoModel() {
    // The packed gate/up buffer is freed before the weight context and storage are released.
    packed.free();
    moonshine::release_model_parts(weight_ctx, storage, plan);
}

FunAsrNanoSession::~FunAsrNanoSession() {
    kv.free();
    kv_batched.free();
}

void apply_family_invariants(transcribe_model& model) {
    // This family takes 16 kHz input, gives no timestamps and cannot translate.
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.features |= 0xA8;
}

transcribe_status build_funasr_nano_weights(ggml_context* ctx, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_status st = sanm_family::load_sanm_encoder(ctx, hp.encoder.dims, w.encoder, k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    Binder b{ctx};
    const AdaptorHParams& a = hp.adaptor;
    const int64_t e = a.encoder_dim, h = a.llm_dim, p = a.pre_ffn_dim, f = a.block_ffn_dim;
    b(w.linear1_w, k_matrix, {e, p}, "adaptor.linear1.weight");
    b(w.linear1_b, k_f32, {p}, "adaptor.linear1.bias");
    b(w.linear2_w, k_matrix, {p, h}, "adaptor.linear2.weight");
    b(w.linear2_b, k_f32, {h}, "adaptor.linear2.bias");
    // The adaptor vector is sized from n_blocks first, so every block slot exists even if binding
    // stops partway.
    w.adaptor.assign(size_t(a.n_blocks), AdaptorBlock{});
    for (int i = 0; b.ok && i < a.n_blocks; ++i) {
        AdaptorBlock& k = w.adaptor[size_t(i)];
        b(k.norm_attn_w, k_f32, {h}, "adaptor.blocks.%d.norm_attn.weight", i);
        b(k.norm_attn_b, k_f32, {h}, "adaptor.blocks.%d.norm_attn.bias", i);
        b(k.q_w, k_matrix, {h, h}, "adaptor.blocks.%d.attn.q.weight", i);
        b(k.q_b, k_f32, {h}, "adaptor.blocks.%d.attn.q.bias", i);
        b(k.k_w, k_matrix, {h, h}, "adaptor.blocks.%d.attn.k.weight", i);
        b(k.k_b, k_f32, {h}, "adaptor.blocks.%d.attn.k.bias", i);
        b(k.v_w, k_matrix, {h, h}, "adaptor.blocks.%d.attn.v.weight", i);
        b(k.v_b, k_f32, {h}, "adaptor.blocks.%d.attn.v.bias", i);
        b(k.out_w, k_matrix, {h, h}, "adaptor.blocks.%d.attn.out.weight", i);
        b(k.out_b, k_f32, {h}, "adaptor.blocks.%d.attn.out.bias", i);
        b(k.norm_ffn_w, k_f32, {h}, "adaptor.blocks.%d.norm_ffn.weight", i);
        b(k.norm_ffn_b, k_f32, {h}, "adaptor.blocks.%d.norm_ffn.bias", i);
        b(k.fc1_w, k_matrix, {h, f}, "adaptor.blocks.%d.ffn.fc1.weight", i);
        b(k.fc1_b, k_f32, {f}, "adaptor.blocks.%d.ffn.fc1.bias", i);
        b(k.fc2_w, k_matrix, {f, h}, "adaptor.blocks.%d.ffn.fc2.weight", i);
        b(k.fc2_b, k_f32, {h}, "adaptor.blocks.%d.ffn.fc2.bias", i);
    }
    if (!b.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const DecoderHParams& d = hp.decoder;
    w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (w.token_embd == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano: missing tensor \"dec.token_embd.weight\"");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // ne[0] must be hidden_size and ne[1] vocab_size; for example, a [1024, 151936] table means
    // one 1024-wide row per token.
    const int64_t want[2] = {d.hidden_size, d.vocab_size};
    for (int i = 0; i < 2; ++i) {
        if (w.token_embd->ne[i] != want[i]) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano: dec.token_embd.weight ne[%d]=%lld, expected %lld", i,
                    static_cast<long long>(w.token_embd->ne[i]), static_cast<long long>(want[i]));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    if (w.token_embd->ne[2] != 1 || w.token_embd->ne[3] != 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano: dec.token_embd.weight has more than two dimensions");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Rows are gathered by id and the output head multiplies by it.
    if (!weights::type_and_rank_ok(w.token_embd, k_matrix, 2, k_family)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const int64_t hd = d.hidden_size, qd = int64_t(d.n_heads) * d.head_dim, kvd = int64_t(d.n_kv_heads) * d.head_dim;
    const int64_t in = d.intermediate_size;
    w.layers.assign(size_t(d.n_layers), DecBlock{});
    for (int i = 0; b.ok && i < d.n_layers; ++i) {
        DecBlock& l = w.layers[size_t(i)];
        b(l.norm_attn, k_f32, {hd}, "dec.layers.%d.norm_attn.weight", i);
        b(l.norm_ffn, k_f32, {hd}, "dec.layers.%d.norm_ffn.weight", i);
        b(l.q, k_matrix, {hd, qd}, "dec.layers.%d.attn.q.weight", i);
        b(l.k, k_matrix, {hd, kvd}, "dec.layers.%d.attn.k.weight", i);
        b(l.v, k_matrix, {hd, kvd}, "dec.layers.%d.attn.v.weight", i);
        b(l.o, k_matrix, {qd, hd}, "dec.layers.%d.attn.o.weight", i);
        b(l.q_norm, k_f32, {d.head_dim}, "dec.layers.%d.attn.q_norm.weight", i);
        b(l.k_norm, k_f32, {d.head_dim}, "dec.layers.%d.attn.k_norm.weight", i);
        b(l.gate, k_matrix, {hd, in}, "dec.layers.%d.ffn.gate.weight", i);
        b(l.up, k_matrix, {hd, in}, "dec.layers.%d.ffn.up.weight", i);
        b(l.down, k_matrix, {in, hd}, "dec.layers.%d.ffn.down.weight", i);
        // The load step packs gate and up into one l.gate_up tensor, so their types must agree.
        if (b.ok && l.gate->type != l.up->type) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano: ffn gate/up dtype mismatch at layer %d", i);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    b(w.output_norm, k_f32, {hd}, "dec.output_norm.weight");
    return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<FunAsrNanoModel>();
    model->arch = &arch;
    transcribe_status st =
        moonshine::read_common_keys(loader, *model, model->tok, k_default_variant, apply_family_invariants);
    if (st == TRANSCRIBE_STATUS_OK) st = chat_pieces(model->tok, model->chat);
    if (st == TRANSCRIBE_STATUS_OK) st = read_funasr_nano_hparams(loader.ctx, model->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    FunAsrNanoHParams& hp = model->hparams;
    model->caps.max_audio_ms = funasr_nano_max_audio_ms(hp);
    const DecoderHParams& d = hp.decoder;
    const auto& fe = hp.frontend;
    // The timing and decoder profile are filled only when every input is positive, which avoids a
    // divide by zero.
    if (d.max_position_embeddings > 0 && fe.hop_length > 0 && fe.sample_rate > 0 && fe.lfr_n > 0) {
        // Milliseconds of audio per decoder token: 8 * 6 * 160 * 1000 / 16000 = 480 with the low
        // frame rate on.
        model->ms_per_audio_token =
            (hp.adaptor.use_low_frame_rate ? 8.0 : 1.0) * fe.lfr_n * fe.hop_length * 1000.0 / fe.sample_rate;
        DecoderProfile& p = model->decoder_profile;
        p.has_decoder = true;
        p.max_positions = d.max_position_embeddings;
        p.prompt_tokens = k_prompt_reserve;
        p.min_token_budget = k_generation_reserve;
        p.ms_per_frame = model->ms_per_audio_token;
        // K and V values per position across all layers: for example, 8 heads * 128 * 28 layers *
        // 2 = 57344.
        p.kv_values_per_token = int64_t(d.n_kv_heads) * d.head_dim * d.n_layers * 2;
    }
    hp.eos_id = model->tok.eos_id;
    // Token ids index the embedding rows, so the tokenizer size must equal vocab_size.
    if (int64_t(model->tok.pieces.size()) != d.vocab_size) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano: tokenizer vocab (%d) != decoder vocab_size (%d)",
                int(model->tok.pieces.size()), d.vocab_size);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.eos_id < 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano: GGUF tokenizer has no eos_token_id");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    st = moonshine::load_tensors(loader, params, k_family, *model, model->weight_ctx, model->plan, model->storage,
                                 [&](ggml_context* ctx) { return build_funasr_nano_weights(ctx, hp, model->weights); });
    if (st != TRANSCRIBE_STATUS_OK) return st;
    std::vector<causal_lm::GateUpEntry> entries;
    // Each entry links a layer's gate and up to the slot l.gate_up, which pack_gate_up fills.
    for (DecBlock& l : model->weights.layers) entries.push_back({l.gate, l.up, &l.gate_up});
    st = causal_lm::pack_gate_up(model->plan.primary, d.hidden_size, d.intermediate_size, entries, model->packed,
                                 k_family);
    // On failure, any partly packed buffer is freed before returning; the unique_ptr then frees
    // the model.
    if (st != TRANSCRIBE_STATUS_OK) {
        model->packed.free();
        return st;
    }
    KaldiFbankParams fb = sanm_family::kaldi_params(fe, hp.encoder.dims.d_input);
    st = validate_kaldi_fbank_params(fb, k_family);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    model->frontend = std::make_unique<KaldiFbankFrontend>(std::move(fb));
    model->t_load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    auto* m = dynamic_cast<FunAsrNanoModel*>(model);
    // The dynamic_cast and arch check reject a model from another family.
    if (m == nullptr || model->arch != &arch || out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto s = std::make_unique<FunAsrNanoSession>();
    s->model = model;
    if (params) {
        s->n_threads = params->n_threads;
        s->kv_type = params->kv_type;
        // n_ctx is read only when the caller's struct is at least 20 bytes, which is large enough
        // to contain it.
        if (params->struct_size >= 20) s->n_ctx = params->n_ctx;
    }
    flash::apply_env_overrides(s->flash_enc, s->flash_dec);
    const DecoderHParams& d = m->hparams.decoder;
    // The session starts with a 2048-position cache of the chosen K/V type on the primary
    // back-end. If allocation fails it returns out-of-memory, and the unique_ptr frees the
    // session.
    if (!audio_lm::first_session_cache(s->kv, m->plan.primary, k_initial_cache, d.head_dim, d.n_kv_heads, d.n_layers,
                                       s->kv_type, k_family))
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::funasr_nano
