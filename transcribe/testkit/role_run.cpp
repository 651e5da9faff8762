#include "role_run.h"

#include <chrono>
#include <cmath>
#include <memory>

#include "api/errors.h"
#include "api/model.h"
#include "api/vad.h"
#include "arch/arch.h"

namespace transcribe::testkit {

namespace {

using Clock = std::chrono::steady_clock;

bool past_deadline(void* deadline) { return Clock::now() > *static_cast<Clock::time_point*>(deadline); }

// Every session kind derives from SessionCore; the deadline lives as long as the run.
struct Budget {
    Clock::time_point deadline;
    explicit Budget(double seconds)
        : deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) {}
    bool unlimited = false;
    void watch(SessionCore* s) {
        if (unlimited) return;
        s->abort_callback = &past_deadline;
        s->abort_user_data = &deadline;
    }
};

transcribe_status run_recognition(transcribe_model* model, const std::vector<float>& audio, Budget& budget) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session* session = nullptr;
    transcribe_status st = transcribe_session_init(model, &sp, &session);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    budget.watch(session);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    st = transcribe_run(session, audio.data(), int(audio.size()), &rp);
    if (st == TRANSCRIBE_STATUS_OK) (void)transcribe_full_text(session);
    transcribe_session_free(session);
    return st;
}

transcribe_status run_voice_activity(transcribe_model* model, const std::vector<float>& audio, Budget& budget) {
    transcribe_vad_session_params vp;
    transcribe_vad_session_params_init(&vp);
    vp.n_threads = 1;
    transcribe_vad_session* session = nullptr;
    transcribe_status st = transcribe_vad_session_init(model, &vp, &session);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    budget.watch(session);
    st = transcribe_vad_stream_feed(session, audio.data(), int(audio.size()));
    if (st == TRANSCRIBE_STATUS_OK) (void)transcribe_vad_probs(session);
    transcribe_vad_session_free(session);
    return st;
}

transcribe_status run_language_id(transcribe_model* model, const std::vector<float>& audio, Budget& budget) {
    const LangidOps& ops = *model->arch->langid_ops;
    std::unique_ptr<transcribe_langid_session> session(ops.langid_new_session());
    session->model = model;
    session->n_threads = 1;
    budget.watch(session.get());
    std::vector<float> scores;
    return ops.langid_run(session.get(), audio.data(), int(audio.size()), scores);
}

transcribe_status run_diarization(transcribe_model* model, const std::vector<float>& audio, Budget& budget) {
    const DiarizeOps& ops = *model->arch->diarize_ops;
    std::unique_ptr<transcribe_diarize_session> session(ops.diarize_new_session());
    session->model = model;
    session->n_threads = 1;
    budget.watch(session.get());
    transcribe_diarize_params params{sizeof(transcribe_diarize_params), nullptr};
    DiarizeProbs out;
    return ops.diarize_run(session.get(), audio.data(), int(audio.size()), &params, out);
}

} // namespace

const std::vector<float>& one_second_signal() {
    static const std::vector<float> audio = [] {
        std::vector<float> a(16000);
        uint32_t x = 12345;
        for (size_t i = 0; i < a.size(); ++i) {
            x = x * 1664525u + 1013904223u;
            a[i] = 0.3f * std::sin(float(i) * 0.07f) + 0.05f * (float(x >> 8) / 16777216.0f - 0.5f);
        }
        return a;
    }();
    return audio;
}

transcribe_status run_one_second(transcribe_model* model, double budget_seconds) {
    return run_signal(model, 1.0, budget_seconds);
}

transcribe_status run_signal(transcribe_model* model, double audio_seconds, double budget_seconds) {
    const std::vector<float>& second = one_second_signal();
    std::vector<float> audio(size_t(audio_seconds * double(second.size())));
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = second[i % second.size()];
    Budget budget(budget_seconds);
    budget.unlimited = budget_seconds <= 0.0;
    // Loading checked that every declared role has its operations; a model serving
    // recognition is run as a recogniser whatever else it serves.
    if (model->roles & TRANSCRIBE_ROLE_ASR) return run_recognition(model, audio, budget);
    if (model->roles & TRANSCRIBE_ROLE_VAD) return run_voice_activity(model, audio, budget);
    // These roles have no C entry point to turn an exception into a status; do what one would.
    try {
        if (model->roles & TRANSCRIBE_ROLE_LANGID) return run_language_id(model, audio, budget);
        if (model->roles & TRANSCRIBE_ROLE_DIARIZE) return run_diarization(model, audio, budget);
    } catch (...) {
        return translate_current_exception("role run");
    }
    return TRANSCRIBE_STATUS_ROLE_NOT_SERVED;
}

} // namespace transcribe::testkit
