// A single-utterance run: log-mel features, the encoder, the request resolved into a prompt,
// then the decoder (prefill and greedy steps) and the result.
#include <vector>

#include "arch/canary/encode.h"
#include "arch/canary/prompt.h"
#include "arch/canary/run_decode.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::canary {
namespace {

// Label handed to encode_to_host for this single run.
constexpr const char* k_label = "canary run";

// The encoder output of T frames must fit the model's positional range.
bool past_limit(const CanaryModel& m, int32_t t_enc) {
    // A max_len of zero or less turns the check off. The unsigned comparison also counts a
    // negative t_enc as past the limit, since uint32_t(-1) is far above any max_len; with max_len
    // 5000, a t_enc of 5001 is refused and 5000 passes.
    const int32_t max_len = m.hparams.encoder.pos_emb_max_len;
    return max_len > 0 && uint32_t(t_enc) > uint32_t(max_len);
}

// Fills the message with the predicted frame count, the model's pos_emb_max_len and
// caps.max_audio_ms, and returns whatever status encdec::refuse_too_long gives.
transcribe_status refuse_too_long(const CanaryModel& m, int32_t predicted) {
    return encdec::refuse_too_long("canary run: input too long \xE2\x80\x94 %d encoder frames exceed the %d the model "
                                   "supports (~%.0f s max). See transcribe_capabilities.max_audio_ms.",
                                   predicted, m.hparams.encoder.pos_emb_max_len, m.caps.max_audio_ms);
}

} // namespace

// Steps run in a fixed order: argument and abort checks, the length limit from the sample count,
// features, the limit again from the real frame count, encoder, request, optional canary2 prefix,
// prompt, context check, then decoding. Any failing step returns its status at once.
transcribe_status run(transcribe_session* session, const float* samples, int count,
                      const transcribe_run_params* params) {
    // These checks come before any cast, so null pointers and zero or negative counts are refused
    // up front.
    if (session == nullptr || samples == nullptr || count <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // A session or model of another family makes dynamic_cast yield nullptr, so the run refuses it
    // as an invalid argument.
    auto* s = dynamic_cast<CanarySession*>(session);
    const auto* m = s ? dynamic_cast<const CanaryModel*>(s->model) : nullptr;
    if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Abort is checked only here, before any work starts.
    if (s->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    // The result of debug::init decides whether the encoder and decoder write dumps.
    const bool dumps = debug::init();
    if (!m->mel) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary run: model has no MelFrontend");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const CanaryHParams& hp = m->hparams;
    // Audio the limit rules out is refused from its frame count before any feature is made.
    const int32_t framed = canary_predict_t_enc(int32_t(m->mel->frames(size_t(count))), hp.encoder.subsampling_factor);
    if (past_limit(*m, framed)) return refuse_too_long(*m, framed);

    const int64_t t0 = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    // Features go into the session's reused mel buffer, and n_mels and n_frames are filled in.
    const int fst = m->mel->compute(samples, size_t(count), s->mel, n_mels, n_frames, 0, 0);
    // Front-end time is added even when compute fails.
    s->t_frontend_us += ggml_time_us() - t0;
    // A non-zero result from compute is itself a transcribe_status and is returned unchanged.
    if (fst != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary run: MelFrontend::compute failed (%s)",
                transcribe_status_string(transcribe_status(fst)));
        return transcribe_status(fst);
    }
    // This second check uses the frame count compute actually produced, so the limit holds even if
    // it differs from the frames() estimate.
    const int32_t predicted = canary_predict_t_enc(n_frames, hp.encoder.subsampling_factor);
    if (past_limit(*m, predicted)) return refuse_too_long(*m, predicted);
    int32_t T = 0;
    // Writes the encoder output to s->enc_host and its frame count to T, and adds the elapsed time
    // to s->t_encoder_us.
    transcribe_status st = encode_to_host(*s, *m, s->mel.data(), n_frames, s->enc_host, T, s->t_encoder_us, k_label,
                                          dumps);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    Request r;
    st = resolve_request(hp, params, true, r);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    std::vector<int32_t> prefix;
    // Only the "canary2" prompt format takes a transcript prefix. For any other format the prefix
    // stays empty, both in the prompt and in the raw text.
    if (hp.prompt_format == "canary2") {
        // With no params, a null prefix is passed.
        st = encode_canary2_prefix(*m, params ? params->prefix : nullptr, r.target.c_str(), prefix);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    const std::vector<int32_t> prompt = build_prompt(*m, r, prefix);
    // An empty prompt is how build_prompt reports failure.
    if (prompt.empty()) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary run: failed to build prompt for format='%s'",
                hp.prompt_format.c_str());
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const int32_t n_ctx = decoder_context(hp, s->n_ctx);
    // The size is compared as int64_t so a large prompt cannot wrap. A prompt exactly n_ctx long
    // is let through.
    if (int64_t(prompt.size()) > n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
                "transcript prefix or raise transcribe_session_params.n_ctx",
                int(prompt.size()), n_ctx);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    return decode_and_finish(*s, *m, params, prompt, prefix, T, n_ctx, dumps);
}

} // namespace transcribe::canary
