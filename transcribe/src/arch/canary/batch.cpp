// Several utterances in one call. On GPU kinds with flash attention the shared joint decode
// runs them in lockstep; elsewhere (and when dumping): the single run, one after another.
#include <vector>

#include "arch/canary/encode.h"
#include "arch/canary/prompt.h"
#include "arch/canary/run_decode.h"
#include "blocks/encdec_run.h"
#include "debug/debug_dump.h"
#include "runtime/batch.h"

namespace transcribe::canary {
namespace {

// Wraps the single-utterance run in the shared serial helper, passing the same params to every
// utterance.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                   const transcribe_run_params* params) {
    return transcribe::run_batch_serial(session, samples, counts, n,
                                        [&](const float* x, int count) { return run(session, x, count, params); });
}

// Log formats used by encdec::decode_joint. The order of their placeholders (utterance index,
// frame counts, context and cache sizes) must match the arguments it supplies.
encdec::BatchTexts batch_texts() {
    encdec::BatchTexts t;
    t.label = "canary run_batch";
    t.too_long = "canary run_batch: utterance %d too long \xE2\x80\x94 %d encoder frames exceed the %d the model "
                 "supports (~%.0f s max). See transcribe_capabilities.max_audio_ms.";
    t.cache_failed = "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d "
                     "layers x %d batch) \xE2\x80\x94 out of memory.";
    t.cross_no_context = "canary run_batch: cross-KV compute context allocation failed \xE2\x80\x94 out of memory.";
    t.cross_alloc_failed = "canary run_batch: cross-KV graph allocation failed \xE2\x80\x94 out of memory.";
    return t;
}

transcribe_status run_joint(CanarySession& s, const CanaryModel& m, const float* const* samples, const int* counts,
                            int n, const transcribe_run_params* params) {
    debug::init();
    const CanaryHParams& hp = m.hparams;
    Request r;
    // Any failure to resolve the task and languages is reported as an unsupported language,
    // whatever its cause.
    if (resolve_request(hp, params, false, r) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    // One prompt serves every utterance of the batch, so it is built without a prefix.
    const std::vector<int32_t> prompt = build_prompt(m, r, {}); // joint decoding carries no prefix
    if (prompt.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int32_t n_prompt = int32_t(prompt.size());
    const int32_t n_ctx = decoder_context(hp, s.n_ctx);
    // A prompt longer than the decoder context leaves no positions to decode jointly, so the batch
    // falls back to the serial path.
    if (n_prompt > n_ctx) return run_batch_serial(&s, samples, counts, n, params);

    // Built on the first joint run and then kept for the life of the process.
    static const encdec::BatchTexts texts = batch_texts();
    const bool keep = params && params->keep_special_tokens;
    encdec::BatchHooks hooks;
    hooks.encode = [&](const float* features, int frames, std::vector<float>& out, int32_t& T, int64_t& us) {
        return encode_to_host(s, m, features, frames, out, T, us, "canary encode_one_to_host", false);
    };
    // The budget of generated tokens per utterance, computed from the longest encoder output, the
    // context and the prompt length.
    hooks.budget = [&](int32_t T_max, int32_t ctx) { return token_budget(m, T_max, ctx, n_prompt); };
    hooks.transcript = [&](const std::vector<int>& tokens, std::string& text, std::string& raw) {
        transcript_texts(m, keep, {}, tokens, text, raw);
    };
    // Lets the joint decoder reject an utterance whose encoder frames exceed the positional table,
    // reporting it with the too_long text.
    const encdec::EncoderLimit limit{hp.encoder.subsampling_factor, hp.encoder.pos_emb_max_len, m.caps.max_audio_ms};
    return encdec::decode_joint(s, decoder_of(m, s.kv_type), texts, hooks, *m.mel, limit, samples, counts, n, prompt,
                                n_ctx);
}

} // namespace

// Rejects null arrays, an empty batch, a session of another family, and a model without backends
// or a mel frontend before choosing a path.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* s = dynamic_cast<CanarySession*>(session);
    const auto* m = s ? dynamic_cast<const CanaryModel*>(s->model) : nullptr;
    if (m == nullptr || m->plan.backends.empty() || !m->mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Joint decoding needs at least two utterances, a backend kind that uses step graphs, and the
    // flash decoder. Debug dumps force the serial path.
    const bool joint = n >= 2 && encdec::uses_step_graph(m->plan.kind) && s->flash_decoder && !debug::enabled();
    if (!joint) return run_batch_serial(session, samples, counts, n, params);
    return run_joint(*s, *m, samples, counts, n, params);
}

} // namespace transcribe::canary
