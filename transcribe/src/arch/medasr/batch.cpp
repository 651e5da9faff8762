// Several utterances in one padded encoder pass; any front-end failure runs them one by one.
#include <algorithm>

#include "arch/medasr/encoder_run.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/batch.h"
#include "runtime/graph_session.h"
#include "runtime/threads.h"

namespace transcribe::medasr {
namespace {

// One utterance's front-end output; frames and enc_frames are its mel and encoder lengths before
// padding.
struct Utterance {
    std::vector<float> features; // frames x mels
    int frames = 0;
    int enc_frames = 0;
};

// Packs all utterances into one zero-padded buffer of [B, t_max, mels], runs a single encoder
// graph, and decodes each utterance from its own slice of the logits.
transcribe_status run_batch_encode(MedAsrSession& s, const MedAsrModel& m, std::vector<Utterance>& utts,
                                   int64_t frontend_us) {
    const MedAsrHParams& hp = m.hparams;
    const int B = static_cast<int>(utts.size());
    int t_max = 0;
    for (const Utterance& u : utts) t_max = std::max(t_max, u.frames);
    bool masks = false;
    // Masks are needed only when lengths differ: 100 and 80 frames give t_max 100, 20 zero frames
    // for the second utterance, and masks on.
    for (const Utterance& u : utts) masks = masks || u.frames < t_max;
    const size_t N = static_cast<size_t>(hp.num_mels);
    std::vector<float> packed(static_cast<size_t>(B) * static_cast<size_t>(t_max) * N, 0.0f);
    for (int b = 0; b < B; ++b)
        std::copy(utts[size_t(b)].features.begin(), utts[size_t(b)].features.end(),
                  packed.begin() + static_cast<std::ptrdiff_t>(size_t(b) * size_t(t_max) * N));

    EncoderBuild g;
    if (transcribe_status st = encode(s, m, packed.data(), t_max, B, masks, g); st != TRANSCRIBE_STATUS_OK) return st;
    std::vector<int> lengths(static_cast<size_t>(B));
    for (int b = 0; b < B; ++b) {
        lengths[size_t(b)] = utts[size_t(b)].enc_frames;
        // The rotary-range warning is skipped when hop or sample rate is not positive.
        if (hp.hop_length > 0 && hp.sample_rate > 0) warn_past_rope_range(hp, b, lengths[size_t(b)]);
    }
    // The masks are filled after encode has allocated the graph and before compute, measured
    // against the longest encoder length.
    if (masks) {
        const int e_max = *std::max_element(lengths.begin(), lengths.end());
        fill_keypad_mask(g.attn_mask, lengths, e_max, B);
        fill_valid_frame_mask(g.conv_mask, lengths, e_max, B);
    }
    const int64_t t1 = ggml_time_us();
    if (!compute_session_graph(s, g.graph))
        return fail_with(TRANSCRIBE_STATUS_BACKEND_ERROR, "medasr run_batch: graph_compute failed");
    const int64_t encoder_us = ggml_time_us() - t1;
    dump_encoder_output(s, g, B);

    // The logits must have one row per vocabulary entry and at least one encoder frame, or the
    // model is treated as bad.
    if (!g.logits_raw || g.logits_raw->ne[0] != hp.vocab_size || g.t_enc <= 0) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    s.logits.resize(static_cast<size_t>(ggml_nelements(g.logits_raw)));
    ggml_backend_tensor_get(g.logits_raw, s.logits.data(), 0, ggml_nbytes(g.logits_raw));
    // Each utterance owns t_enc × vocab floats: 25 frames and 512 ids give a stride of 12800.
    const uint64_t stride = uint64_t(g.t_enc) * uint64_t(hp.vocab_size);
    return decode_batch_slices(&s, B, s.logits.data(), stride, encoder_us, frontend_us,
                               [&](int b, const float* slice) {
                                   const int64_t t = ggml_time_us();
                                   // Decoding stops at the utterance's own encoder length, so
                                   // padded frames never produce tokens.
                                   decode_into(m.tok, hp, slice, std::min(lengths[size_t(b)], g.t_enc), s);
                                   s.t_decoder_us = ggml_time_us() - t;
                                   return TRANSCRIBE_STATUS_OK;
                               });
}

} // namespace

// Validates the batch and computes features for every utterance in parallel. It then runs them in
// one padded encoder pass or, if any utterance failed, falls back to the single run for each.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (n < 1 || samples == nullptr || counts == nullptr || !model_usable(session))
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<MedAsrSession&>(*session);
    const auto& m = static_cast<const MedAsrModel&>(*s.model);
    debug::init();

    std::vector<Utterance> utts(static_cast<size_t>(n));
    const int64_t t0 = ggml_time_us();
    // Any utterance whose features failed, even for memory, sends the batch one by one: each then
    // answers what its single run answers.
    const bool all_ok = parallel_for_all(n, s.n_threads, [&](int i) {
        if (samples[i] == nullptr || counts[i] <= 0) return false;
        Utterance& u = utts[size_t(i)];
        const transcribe_status st = member_stage("medasr run_batch", [&] {
            // Each job passes 1 as the front end's thread count; the parallelism comes from
            // parallel_for_all.
            return frame_major_features(m, samples[i], counts[i], 1, u.features, u.frames) == 0
                       ? TRANSCRIBE_STATUS_OK
                       : TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        });
        if (st != TRANSCRIBE_STATUS_OK || u.frames < 1) return false;
        // An utterance too short for one encoder frame is refused by the serial run.
        u.enc_frames = encoder_frames(m.hparams, u.frames);
        return u.enc_frames >= 1;
    });
    // Front-end time covers the whole parallel feature pass and is handed on to
    // decode_batch_slices.
    const int64_t frontend_us = ggml_time_us() - t0;
    if (!all_ok)
        return run_batch_serial(&s, samples, counts, n, [&](const float* x, int count) { return run(&s, x, count, params); });
    return run_batch_encode(s, m, utts, frontend_us);
}

} // namespace transcribe::medasr
