// Several utterances at once. On GPU-class back-ends (with the flash decoder and no tensor
// dumps) the shared joint decode runs them in lockstep. Elsewhere each utterance runs alone.
#include <vector>

#include "arch/cohere/run.h"
#include "blocks/encdec_run.h"
#include "debug/debug_dump.h"
#include "runtime/batch.h"

namespace transcribe::cohere {
namespace {

// Log texts for decode_joint. too_long takes an utterance index, its encoder frames, the model's
// maximum frames and the maximum in seconds.
encdec::BatchTexts batch_texts() {
    encdec::BatchTexts t;
    t.label = "cohere run_batch";
    t.too_long = "cohere run_batch: utterance %d too long \xE2\x80\x94 %d encoder frames exceed the %d the model "
                 "supports (~%.0f s max). See transcribe_capabilities.max_audio_ms.";
    t.cache_failed = "cohere run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.";
    t.cross_no_context = "cohere run_batch: ggml_init for cross_kv failed \xE2\x80\x94 out of memory.";
    t.cross_alloc_failed = "cohere run_batch: cross_kv graph allocation failed \xE2\x80\x94 out of memory.";
    return t;
}

transcribe_status run_joint(CohereSession& s, const CohereModel& m, const float* const* samples, const int* counts,
                            int n, const std::vector<int32_t>& prompt) {
    // Built once on the first joint run and reused by later calls.
    static const encdec::BatchTexts texts = batch_texts();
    const EncodeMessages msg{"cohere encode_one_to_host: ggml_init failed \xE2\x80\x94 out of memory.",
                             "cohere encode_one_to_host: encoder graph allocation failed \xE2\x80\x94 out of memory.",
                             nullptr};
    encdec::BatchHooks hooks;
    // Encodes without dumps. On success it copies the session's host encoder output into `out`,
    // while T and us are written by encode_to_host.
    hooks.encode = [&](const float* features, int frames, std::vector<float>& out, int32_t& T, int64_t& us) {
        const transcribe_status st = encode_to_host(s, m, features, frames, false, msg, T, us);
        if (st == TRANSCRIBE_STATUS_OK) out = s.enc_host;
        return st;
    };
    hooks.budget = [&](int32_t T_max, int32_t n_ctx) { return token_budget(m, T_max, n_ctx); };
    hooks.transcript = [&](const std::vector<int>& tokens, std::string& text, std::string& raw) {
        transcript_texts(m, tokens, raw, text);
    };
    // The joint decode uses the subsampling factor, the positional table length and max_audio_ms
    // to reject over-long utterances.
    const encdec::EncoderLimit limit{m.hparams.encoder.subsampling_factor, m.hparams.encoder.pos_emb_max_len,
                                     m.caps.max_audio_ms};
    return encdec::decode_joint(s, decoder_of(m, s.kv_type), texts, hooks, *m.mel, limit, samples, counts, n, prompt,
                                decoder_context(m, s.n_ctx));
}

} // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    // Checking the arch pointer is what makes the casts to the cohere session and model below
    // valid.
    if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0 || session->model == nullptr ||
        session->model->arch != &cohere::arch)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<CohereSession&>(*session);
    const auto& m = static_cast<const CohereModel&>(*session->model);
    if (m.plan.backends.empty() || !m.mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Joint decoding needs at least two utterances, a step-graph back-end, the flash decoder and
    // tensor dumps turned off.
    const bool joint = n >= 2 && encdec::uses_step_graph(m.plan.kind) && s.flash_decoder && !debug::enabled();
    // A session context shorter than the prompt cannot hold it in the shared cache either;
    // each utterance then fails on its own.
    const bool fits = decoder_context(m, s.n_ctx) >= k_prompt_tokens;
    // The serial path hands each utterance to run with the same params.
    if (!joint || !fits)
        return run_batch_serial(session, samples, counts, n,
                                [&](const float* x, int c) { return run(session, x, c, params); });
    debug::init();
    std::vector<int32_t> prompt;
    // Null params mean a null language; the prompt is built once and shared by every utterance in
    // the joint decode.
    const transcribe_status st = prompt_ids(m, params ? params->language : nullptr, "cohere run_batch", prompt);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    return run_joint(s, m, samples, counts, n, prompt);
}

} // namespace transcribe::cohere
