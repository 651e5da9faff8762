// The decoder half of a single run, on the shared encoder-decoder run: canary's prompt, token
// budget, result texts and log lines.
#include "arch/canary/run_decode.h"

#include <algorithm>
#include <cstdio>

#include "blocks/encdec_run.h"
#include "debug/debug_dump.h"

namespace transcribe::canary {
namespace {

// These messages are used by the shared encoder-decoder run. Its %d placeholders are filled there,
// so each placeholder's order must match the arguments that run passes.
encdec::RunTexts run_texts() {
    encdec::RunTexts t;
    t.label = "canary run";
    // Four placeholders, in order: n_ctx, encoder frames, decoder d_model and decoder layer count.
    t.cache_failed = "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) \xE2\x80\x94 "
                     "out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.";
    t.cross_no_context = "canary run: cross-KV compute context allocation failed \xE2\x80\x94 out of memory.";
    t.cross_build_failed = "canary run: build_cross_kv_graph failed";
    t.cross_alloc_failed = "canary run: cross-KV graph allocation failed \xE2\x80\x94 out of memory.";
    t.cross_compute_failed = "canary run: cross_kv compute failed (%d)";
    t.prompt_no_context = "canary run: decoder-prompt compute context allocation failed \xE2\x80\x94 out of memory.";
    t.prompt_build_failed = "canary run: build_decoder_graph_kv (prompt) failed";
    t.prompt_alloc_failed = "canary run: decoder-prompt graph allocation failed \xE2\x80\x94 out of memory.";
    t.prompt_compute_failed = "canary run: decoder prompt compute failed (%d)";
    t.step_no_context = "canary run: decoder step ggml_init failed";
    t.step_build_failed = "canary run: decoder step graph build failed";
    t.step_alloc_failed = "canary run: step graph allocation failed \xE2\x80\x94 out of memory.";
    t.step_compute_failed = "canary run: decoder step compute failed (%d)";
    t.graph_no_context = "canary run: step compute context allocation failed \xE2\x80\x94 out of memory.";
    t.graph_build_failed = "canary run: build_step_graph failed";
    t.graph_alloc_failed = "canary run: step graph allocation failed \xE2\x80\x94 out of memory.";
    t.graph_compute_failed = "canary run: decoder step compute failed (%d)";
    t.cache_full = "canary run: KV cache full at n_past=%d";
    t.view_full = "canary run: hit max_n_kv=%d at n_past=%d";
    t.truncated = "canary run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget / "
                  "decoder context (%d) before end-of-stream; the transcript may be incomplete.";
    t.partial_is_truncated = true;
    return t;
}

// Dumps the per-layer outputs of the prompt pass only for the first, middle and last layers, and
// never for a layer at or past kMaxRecordedLayers. For 24 layers that is layers 0, 12 and 23.
void dump_prompt(const encdec::DecoderBuild& b, int n_layers) {
    const char* parts[] = {"self_attn", "cross_attn", "ffn"};
    for (int l = 0; l < n_layers && l < encdec::kMaxRecordedLayers; ++l) {
        // With 1 layer only layer 0 is dumped; with 2 layers, n_layers/2 and n_layers-1 are both
        // 1, so layers 0 and 1.
        if (l != 0 && l != n_layers / 2 && l != n_layers - 1) continue;
        ggml_tensor* const t[] = {b.self_attn_out[l], b.cross_attn_out[l], b.ffn_out[l]};
        for (int k = 0; k < 3; ++k) {
            char name[64], stage[64];
            // Names longer than the 64-byte buffers are cut off by snprintf.
            std::snprintf(name, sizeof name, "dec.layer.%d.%s.out", l, parts[k]);
            std::snprintf(stage, sizeof stage, "decoder.layer%d.%s", l, parts[k]);
            // A sub-layer whose tensor was not recorded (null) is skipped.
            if (t[k]) debug::dump_tensor(name, t[k], stage);
        }
    }
}

} // namespace

// Passes the model's decoder ms_per_frame and the family minimum k_min_token_budget to the shared
// budget rule.
int32_t token_budget(const CanaryModel& m, int32_t T, int32_t n_ctx, int32_t n_prompt) {
    return encdec::token_budget(m.decoder_profile.ms_per_frame, T, n_ctx, n_prompt, k_min_token_budget);
}

// ReLU is used only when the activation string is exactly "relu". Log-softmax is always on, and
// dumps are taken per sub-layer.
encdec::DecoderShape decoder_shape(const CanaryHParams& hp) {
    encdec::DecoderShape shape;
    shape.hidden = hp.dec_d_model;
    shape.n_heads = hp.dec_n_heads;
    shape.relu = hp.dec_activation == "relu";
    shape.log_softmax = true;
    shape.dumps = encdec::LayerDumps::sub_layers;
    shape.family = k_family;
    return shape;
}

// The raw text always keeps special tokens and starts with the prefix; the filter applies only to
// the transcript text.
void transcript_texts(const CanaryModel& m, bool keep_special, const std::vector<int32_t>& prefix,
                      const std::vector<int>& tokens, std::string& text, std::string& raw) {
    std::vector<int32_t> kept;
    for (int t : tokens)
        if (keep_special || !m.tok.is_strippable_special(t)) kept.push_back(t);
    text = m.tok.decode(kept.data(), int(kept.size()));
    // Only one leading space is erased: " hello" becomes "hello", and "  hi" becomes " hi".
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    std::vector<int32_t> all = prefix;
    all.insert(all.end(), tokens.begin(), tokens.end());
    raw = m.tok.decode(all.data(), int(all.size()));
}

// Fields are given in the order encdec::Decoder declares them. The session's K/V option picks F32
// or F16 through kv_cache_type.
encdec::Decoder decoder_of(const CanaryModel& m, int32_t kv_option) {
    return encdec::Decoder{m.weights.dec, decoder_shape(m.hparams), m.plan.primary, m.plan.kind,
                           m.hparams.dec_n_layers, m.hparams.eos_token_id, kv_cache_type(kv_option)};
}

transcribe_status decode_and_finish(CanarySession& s, const CanaryModel& m, const transcribe_run_params* params,
                                    const std::vector<int32_t>& prompt, const std::vector<int32_t>& prefix, int32_t T,
                                    int32_t n_ctx, bool dumps) {
    // Built once on first use and shared by every later run. The strings are literals, so the
    // pointers stay valid.
    static const encdec::RunTexts texts = run_texts();
    const int32_t n_prompt = int32_t(prompt.size());
    encdec::RunHooks hooks;
    // Every hook captures locals by reference, so the hooks are valid only while decode_single
    // runs. The budget uses the cache context the shared run passes in, not n_ctx.
    hooks.budget = [&](int32_t cache_ctx) { return token_budget(m, T, cache_ctx, n_prompt); };
    hooks.dump_prompt = [&](const encdec::DecoderBuild& b) { dump_prompt(b, m.hparams.dec_n_layers); };
    // Overwrites the session's text and raw text, then appends one segment holding the text. No
    // timestamps are recorded, and the session is marked as having a result.
    hooks.write_result = [&](const std::vector<int32_t>& tokens) {
        // Special tokens are kept only when params is given and keep_special_tokens is set.
        transcript_texts(m, params && params->keep_special_tokens, prefix, tokens, s.text, s.raw_text);
        transcribe_session::SegmentEntry seg;
        seg.text = s.text;
        s.segments.push_back(seg);
        s.result_timestamps = 0;
        s.has_result = true;
    };
    return encdec::decode_single(s, decoder_of(m, s.kv_type), texts, hooks, prompt, T, n_ctx, dumps);
}

} // namespace transcribe::canary
