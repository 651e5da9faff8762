// A model from bytes, then one second of audio through it: a recognition run on one thread,
// or a voice-activity stream. A run that takes longer than a few seconds is stopped through
// the abort callback, which every stage must poll.
#include <chrono>
#include <cmath>
#include <vector>

#include "api/model.h"
#include "api/vad.h"
#include "support.h"
#include "transcribe.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<float>& one_second() {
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

bool past_deadline(void* deadline) { return Clock::now() > *static_cast<Clock::time_point*>(deadline); }

void run_recognition(transcribe_model* model) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_STATUS_OK) return;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    session->abort_callback = &past_deadline;
    session->abort_user_data = &deadline;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    if (transcribe_run(session, one_second().data(), int(one_second().size()), &rp) == TRANSCRIBE_STATUS_OK)
        (void)transcribe_full_text(session);
    transcribe_session_free(session);
}

void run_voice_activity(transcribe_model* model) {
    transcribe_vad_session_params vp;
    transcribe_vad_session_params_init(&vp);
    vp.n_threads = 1;
    transcribe_vad_session* session = nullptr;
    if (transcribe_vad_session_init(model, &vp, &session) != TRANSCRIBE_STATUS_OK) return;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    session->abort_callback = &past_deadline;
    session->abort_user_data = &deadline;
    if (transcribe_vad_stream_feed(session, one_second().data(), int(one_second().size())) == TRANSCRIBE_STATUS_OK)
        (void)transcribe_vad_probs(session);
    transcribe_vad_session_free(session);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    transcribe_model* model = orvik::fuzz::load_model(data, size);
    if (model == nullptr) return 0;
    if (model->roles & TRANSCRIBE_ROLE_VAD)
        run_voice_activity(model);
    else
        run_recognition(model);
    transcribe_model_free(model);
    return 0;
}
