// A single-utterance run: log-mel features, one encoder pass, then the shared encoder-decoder
// run with the ten-token prompt and greedy decoding (argmax inside the graph) until the end
// token, the token budget, the decoder context or the repetition guard stops it.
#include <cstdio>
#include <tuple>

#include "arch/cohere/run.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/graph_session.h"

namespace transcribe::cohere {
namespace {

constexpr const char* k_label = "cohere run";
constexpr size_t k_encoder_scratch = size_t(8) << 20;

void dump_encoder(const CohereModel& m, const CohereEncoderBuild& g) {
    const fastconformer::EncoderBuild& e = g.enc;
    const int n = m.hparams.encoder.n_layers;
    char mid[64], last[64];
    std::snprintf(mid, sizeof mid, "enc.block.%d.out", n / 2 - 1);
    std::snprintf(last, sizeof last, "enc.block.%d.out", n - 1);
    const std::tuple<const char*, ggml_tensor*, const char*> points[] = {
        {"enc.pre_encode.out", e.pre_encode_out, "encoder.pre_encode"},
        {"enc.block.0.out", e.block0_out, "encoder.block0.out"},
        {mid, e.mid_block_out, "encoder.block_mid.out"},
        {last, e.last_block_out, "encoder.block_last.out"},
        {"enc.final", e.enc_final, "encoder.final"},
        {"enc_dec_proj.out", g.proj_out, "encoder.enc_dec_proj"}};
    for (const auto& [name, t, stage] : points)
        if (t) debug::dump_tensor(name, t, stage);
}

void dump_prompt(const encdec::DecoderBuild& b) {
    const std::tuple<const char*, ggml_tensor*, const char*> points[] = {
        {"dec.token_emb", b.token_emb, "decoder.embedding"},
        {"dec.pos_emb", b.pos_emb, "decoder.position_embedding"},
        {"dec.embed_norm", b.embed_norm, "decoder.embed_norm"}};
    for (const auto& [name, t, stage] : points)
        if (t) debug::dump_tensor(name, t, stage);
    for (int l = 0; l < encdec::kMaxRecordedLayers; ++l) {
        if (!b.layer_out[l]) continue;
        char name[32], stage[48];
        std::snprintf(name, sizeof name, "dec.block.%d.out", l);
        std::snprintf(stage, sizeof stage, "decoder.block%d.out", l);
        debug::dump_tensor(name, b.layer_out[l], stage);
    }
    const std::tuple<const char*, ggml_tensor*, const char*> tail[] = {
        {"dec.out_before_head", b.out_before_head, "decoder.out_before_head"},
        {"dec.logits_raw", b.logits_raw, "decoder.logits_raw"},
        {"dec.logits", b.logits, "decoder.logits"}};
    for (const auto& [name, t, stage] : tail)
        if (t) debug::dump_tensor(name, t, stage);
}

encdec::RunTexts run_texts() {
    encdec::RunTexts t;
    t.label = k_label;
    t.cache_failed = "cohere run: KV cache allocation failed \xE2\x80\x94 out of memory. Lower "
                     "transcribe_session_params.n_ctx or shorten the audio.";
    t.cross_no_context = "cohere run: ggml_init for cross_kv failed \xE2\x80\x94 out of memory.";
    t.cross_build_failed = "cohere run: build_cross_kv_graph failed";
    t.cross_alloc_failed = "cohere run: cross_kv graph allocation failed \xE2\x80\x94 out of memory.";
    t.cross_compute_failed = "cohere run: cross_kv compute failed (%d)";
    t.prompt_no_context = "cohere run: ggml_init for decoder prompt failed \xE2\x80\x94 out of memory.";
    t.prompt_build_failed = "cohere run: build_decoder_graph_kv (prompt) failed";
    t.prompt_alloc_failed = "cohere run: decoder prompt graph allocation failed \xE2\x80\x94 out of memory.";
    t.prompt_compute_failed = "cohere run: decoder prompt compute failed (%d)";
    t.step_no_context = "cohere run: decoder step ggml_init failed";
    t.step_build_failed = "cohere run: decoder step graph build failed";
    t.step_alloc_failed = "cohere run: step graph allocation failed \xE2\x80\x94 out of memory.";
    t.step_compute_failed = "cohere run: decoder step compute failed (%d)";
    t.graph_no_context = "cohere run: new_compute_ctx failed (step) \xE2\x80\x94 out of memory.";
    t.graph_build_failed = "cohere run: build_step_graph failed";
    t.graph_alloc_failed = "cohere run: step graph allocation failed \xE2\x80\x94 out of memory.";
    t.graph_compute_failed = "cohere run: step compute failed (%d, n_past=%d)";
    t.truncated = "cohere run: output truncated at %d tokens \xE2\x80\x94 decode reached the context/budget before "
                  "end-of-stream; transcript may be incomplete.";
    t.status_codes = true;
    return t;
}

transcribe_status refuse_too_long(const CohereModel& m, int32_t t_enc) {
    return encdec::refuse_too_long("cohere run: input too long \xE2\x80\x94 %d encoder frames exceed the %d the model "
                                   "supports (~%.0f s max). See transcribe_capabilities.max_audio_ms.",
                                   t_enc, m.hparams.encoder.pos_emb_max_len, m.caps.max_audio_ms);
}

transcribe_status encode(CohereSession& s, const CohereModel& m, const float* samples, int count, int32_t& t_enc) {
    if (!m.mel) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // Audio the limit rules out is refused from its frame count before any feature is made.
    if (const int32_t too_long = too_long_encoder_frames(m, int(m.mel->frames(size_t(count)))))
        return refuse_too_long(m, too_long);
    int n_mels = 0, n_frames = 0;
    const int64_t t0 = ggml_time_us();
    const int rc = m.mel->compute(samples, size_t(count), s.mel, n_mels, n_frames, 0, 0);
    s.t_frontend_us = ggml_time_us() - t0;
    if (rc != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere run: MelFrontend::compute failed (%s)",
                transcribe_status_string(unsigned(rc)));
        return transcribe_status(rc);
    }
    if (const int32_t too_long = too_long_encoder_frames(m, n_frames)) return refuse_too_long(m, too_long);
    const EncodeMessages msg{"cohere run: ggml_init for compute_ctx failed \xE2\x80\x94 out of memory.",
                             "cohere run: encoder graph allocation failed \xE2\x80\x94 out of memory.",
                             "cohere run: encoder graph compute failed (%d)"};
    return encode_to_host(s, m, s.mel.data(), n_frames, debug::enabled(), msg, t_enc, s.t_encoder_us);
}

transcribe_status run_one(CohereSession& s, const CohereModel& m, const float* samples, int count,
                          const transcribe_run_params* params) {
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();
    int32_t t_enc = 0;
    transcribe_status st = encode(s, m, samples, count, t_enc);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    std::vector<int32_t> prompt;
    st = prompt_ids(m, params ? params->language : nullptr, k_label, prompt);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int32_t n_ctx = decoder_context(m, s.n_ctx);
    if (n_ctx < k_prompt_tokens) {
        // The prompt would be written past the end of the self-attention cache.
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere run: decoder context of %d positions is shorter than the %d-token prompt",
                n_ctx, k_prompt_tokens);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    static const encdec::RunTexts texts = run_texts();
    encdec::RunHooks hooks;
    hooks.budget = [&](int32_t cache_ctx) { return token_budget(m, t_enc, cache_ctx); };
    hooks.dump_prompt = dump_prompt;
    hooks.write_result = [&](const std::vector<int32_t>& tokens) { write_result(s, m, tokens); };
    return encdec::decode_single(s, decoder_of(m, s.kv_type), texts, hooks, prompt, t_enc, n_ctx, debug::enabled());
}

} // namespace

encdec::Decoder decoder_of(const CohereModel& m, int32_t kv_option) {
    return encdec::Decoder{m.weights.dec, decoder_shape(m.hparams), m.plan.primary, m.plan.kind,
                           m.hparams.dec_n_layers, m.hparams.eos_token_id, kv_cache_type(kv_option)};
}

int32_t too_long_encoder_frames(const CohereModel& m, int n_frames) {
    const int32_t max_len = m.hparams.encoder.pos_emb_max_len;
    if (max_len <= 0) return 0;
    const int32_t t = cohere_predict_t_enc(n_frames, m.hparams.encoder.subsampling_factor);
    return uint32_t(t) > uint32_t(max_len) ? t : 0;
}

transcribe_status encode_to_host(CohereSession& s, const CohereModel& m, const float* features, int n_frames,
                                 bool dumps, const EncodeMessages& msg, int32_t& t_enc, int64_t& compute_us) {
    if (!encdec::new_scratch(s, k_encoder_scratch)) return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY, msg.no_context);
    const CohereHParams& hp = m.hparams;
    const CohereEncoderBuild g = build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames, attention_type(s.kv_type),
                                                     m.backend_name.c_str(), s.flash_encoder);
    if (!g.graph || !g.enc.mel_in || !g.proj_out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    transcribe_status st = ensure_session_sched(s, m.plan.backends, 16384, "cohere run: ggml_backend_sched_new failed");
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!alloc_session_graph(s, g.graph, k_family)) return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY, msg.alloc_failed);
    std::vector<float> mask_unused;
    fastconformer::upload_encoder_inputs(g.enc, hp.encoder, features, s.pos_table, s.pos_freq, mask_unused);
    if (dumps) {
        debug::dump_tensor("enc.mel.in", g.enc.mel_in, "encoder.mel");
        if (g.enc.pos_emb) debug::dump_tensor("enc.pos_emb", g.enc.pos_emb, "encoder.pos_emb");
    }
    const int64_t t0 = ggml_time_us();
    const bool ok = compute_session_graph(s, g.graph);
    compute_us += ggml_time_us() - t0;
    if (!ok) {
        if (msg.compute_failed)
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, msg.compute_failed, int(TRANSCRIBE_STATUS_BACKEND_ERROR));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.encoder_out = g.proj_out;
    if (dumps) dump_encoder(m, g);
    const int64_t width = g.proj_out->ne[0], frames = g.proj_out->ne[1];
    if (width < 1 || frames < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere run: encoder output has degenerate shape [%d, %d]", int(width),
                int(frames));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    s.enc_host.resize(size_t(width * frames));
    ggml_backend_tensor_get(g.proj_out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    t_enc = int32_t(frames);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int count,
                      const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || count <= 0 || session->model == nullptr ||
        session->model->arch != &cohere::arch)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<CohereSession&>(*session);
    const auto& m = static_cast<const CohereModel&>(*session->model);
    if (m.plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    s.last_tokens.clear();
    return run_one(s, m, samples, count, params);
}

} // namespace transcribe::cohere
