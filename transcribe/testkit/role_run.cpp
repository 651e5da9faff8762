/*
 * Builds one session for whichever role a loaded model serves and runs audio through it, so
 * callers see one object instead of four session kinds. The constructor picks the role in a fixed
 * order (recognition, then voice activity, language identification and diarization) and records
 * how making the session went. run then dispatches on which session pointer is set, and text or
 * numbers read back what the last run left. past_deadline and run_signal tie a wall-clock budget
 * to the session's abort callback, and a seeded, repeating test tone supplies the audio.
 */
#include "role_run.h"

#include <chrono>
#include <cmath>

#include "api/errors.h"
#include "api/model.h"
#include "api/vad.h"
#include "arch/arch.h"

namespace transcribe::testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Abort callback for run_signal: user_data must point to a steady_clock time point, and the run is
// asked to stop once the clock has passed it.
bool past_deadline(void* deadline) { return Clock::now() > *static_cast<Clock::time_point*>(deadline); }

} // namespace

// Exactly one of them is made, after the role run_signal picks.
struct RoleSession::Sessions {
    transcribe_model* model = nullptr;
    transcribe_session* recognition = nullptr;
    transcribe_vad_session* voice_activity = nullptr;
    std::unique_ptr<transcribe_langid_session> language_id;
    std::unique_ptr<transcribe_diarize_session> diarization;
    // Lets the constructor and set_abort reach the shared fields without knowing the session kind;
    // it stays null when no session was made.
    SessionCore* core = nullptr; // the one made; every session kind derives from SessionCore
    // The last run's results of the roles without a C entry point, filled inside the run.
    std::vector<float> scores;
    DiarizeProbs diarized;

    // Only the two C-made sessions are freed explicitly here; the two unique_ptr members release
    // themselves after this body runs.
    ~Sessions() {
        transcribe_session_free(recognition);
        transcribe_vad_session_free(voice_activity);
    }
};

RoleSession::RoleSession(transcribe_model* model, int n_threads, const transcribe_run_params* run_params)
    : sessions_(std::make_unique<Sessions>()), run_params_(run_params) {
    Sessions& s = *sessions_;
    s.model = model;
    // Loading checked that every declared role has its operations; a model serving
    // recognition is run as a recogniser whatever else it serves.
    if (model->roles & TRANSCRIBE_ROLE_ASR) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = n_threads;
        status_ = transcribe_session_init(model, &sp, &s.recognition);
        s.core = s.recognition;
        return;
    }
    if (model->roles & TRANSCRIBE_ROLE_VAD) {
        transcribe_vad_session_params vp;
        transcribe_vad_session_params_init(&vp);
        vp.n_threads = n_threads;
        status_ = transcribe_vad_session_init(model, &vp, &s.voice_activity);
        s.core = s.voice_activity;
        return;
    }
    // These roles have no C entry point to turn an exception into a status; do what one would.
    try {
        if (model->roles & TRANSCRIBE_ROLE_LANGID) {
            s.language_id.reset(model->arch->langid_ops->langid_new_session());
            s.core = s.language_id.get();
        } else if (model->roles & TRANSCRIBE_ROLE_DIARIZE) {
            s.diarization.reset(model->arch->diarize_ops->diarize_new_session());
            s.core = s.diarization.get();
        }
    } catch (...) {
        // A throwing factory leaves core null, so set_abort does nothing and every run returns
        // this status.
        status_ = translate_current_exception("role run");
        return;
    }
    // Reached when the model declares none of the four roles, or when the factory returned null;
    // status_ then keeps its ROLE_NOT_SERVED default.
    if (s.core == nullptr) return;
    // The C init fills these fields for the two C sessions; sessions made through the operation
    // tables get them here.
    s.core->model = model;
    s.core->n_threads = n_threads;
    status_ = TRANSCRIBE_STATUS_OK;
}

RoleSession::~RoleSession() = default;

void RoleSession::set_abort(bool (*callback)(void* user_data), void* user_data) {
    // With no session there is nothing to attach the callback to, so the call is ignored.
    if (sessions_->core == nullptr) return;
    sessions_->core->abort_callback = callback;
    sessions_->core->abort_user_data = user_data;
}

transcribe_status RoleSession::run(const std::vector<float>& audio) { return run(audio.data(), int(audio.size())); }

transcribe_status RoleSession::run(const float* samples, int count) {
    // A session that was never made answers every run with the status from making it, without
    // touching any session pointer.
    if (status_ != TRANSCRIBE_STATUS_OK) return status_;
    Sessions& s = *sessions_;
    if (s.recognition) {
        transcribe_run_params rp;
        transcribe_run_params_init(&rp);
        // Parameters given to the constructor take over; otherwise the freshly initialised
        // defaults in rp are used.
        const transcribe_status st = transcribe_run(s.recognition, samples, count, run_params_ ? run_params_ : &rp);
        // The full text is produced after every successful run and the result is discarded; text()
        // fetches it again when asked.
        if (st == TRANSCRIBE_STATUS_OK) (void)transcribe_full_text(s.recognition);
        return st;
    }
    if (s.voice_activity) {
        // Each run feeds more samples into the same stream, whose state carries over until
        // restart() resets it.
        const transcribe_status st = transcribe_vad_stream_feed(s.voice_activity, samples, count);
        if (st == TRANSCRIBE_STATUS_OK) (void)transcribe_vad_probs(s.voice_activity);
        return st;
    }
    // Both buffers are emptied first, so numbers() never shows a previous run's values even if the
    // operation writes nothing.
    s.scores.clear();
    s.diarized.probs.clear();
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    try {
        // With status_ OK and neither C session set, exactly one of language_id or diarization
        // exists, so the else branch is diarization.
        if (s.language_id) {
            st = s.model->arch->langid_ops->langid_run(s.language_id.get(), samples, count, s.scores);
        } else {
            // Diarization parameters are rebuilt on each run, holding their own size and a null
            // second field.
            transcribe_diarize_params params{sizeof(transcribe_diarize_params), nullptr};
            st = s.model->arch->diarize_ops->diarize_run(s.diarization.get(), samples, count, &params, s.diarized);
        }
    } catch (...) {
        st = translate_current_exception("role run");
    }
    // A failed run leaves no numbers.
    if (st != TRANSCRIBE_STATUS_OK) {
        s.scores.clear();
        s.diarized.probs.clear();
    }
    return st;
}

void RoleSession::restart() { transcribe_vad_stream_reset(sessions_->voice_activity); }

const char* RoleSession::text() const {
    return sessions_->recognition ? transcribe_full_text(sessions_->recognition) : "";
}

transcribe_session* RoleSession::recognition() const { return sessions_->recognition; }

std::vector<float> RoleSession::numbers() const {
    const Sessions& s = *sessions_;
    if (s.voice_activity) {
        transcribe_vad_result result;
        transcribe_vad_result_init(&result);
        const float* probs = transcribe_vad_probs(s.voice_activity);
        // A missing probability array or a failed result fetch gives an empty vector; otherwise
        // n_probs values are copied out of the session's buffer.
        if (probs == nullptr || transcribe_vad_get_result(s.voice_activity, &result) != TRANSCRIBE_STATUS_OK) return {};
        return std::vector<float>(probs, probs + result.n_probs);
    }
    // Recognition never fills either buffer, so for it this returns the empty diarized.probs.
    return s.language_id ? s.scores : s.diarized.probs;
}

const std::vector<float>& one_second_signal() {
    // The signal is built once, on the first call (static initialisation is thread-safe), and
    // shared by every caller.
    static const std::vector<float> audio = [] {
        std::vector<float> a(16000);
        uint32_t x = 12345;
        for (size_t i = 0; i < a.size(); ++i) {
            // A 32-bit linear congruential step from a fixed seed, so the noise is identical in
            // every process; unsigned overflow wraps by definition.
            x = x * 1664525u + 1013904223u;
            // x >> 8 keeps 24 bits, and dividing by 2^24 gives [0, 1), so the noise lies in
            // [-0.025, 0.025). Added to a 0.3 tone, every sample stays within about ±0.325.
            a[i] = 0.3f * std::sin(float(i) * 0.07f) + 0.05f * (float(x >> 8) / 16777216.0f - 0.5f);
        }
        return a;
    }();
    return audio;
}

std::vector<float> signal_of(double seconds) {
    const std::vector<float>& second = one_second_signal();
    // The length is seconds times 16000, truncated: 2.5 gives 40000 samples, and the last 8000
    // repeat the first half of the second.
    std::vector<float> audio(size_t(seconds * double(second.size())));
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = second[i % second.size()];
    return audio;
}

transcribe_model* load_on_cpu(const std::string& path) { return load_on(path, TRANSCRIBE_BACKEND_CPU); }

transcribe_model* load_on(const std::string& path, int32_t backend) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = backend;
    transcribe_model* model = nullptr;
    return transcribe_model_load_file(path.c_str(), &lp, &model) == TRANSCRIBE_STATUS_OK ? model : nullptr;
}

Transcript RoleSession::transcript(const std::vector<float>& audio) {
    // text() reads the session's text even after a failed run, so a Transcript can pair a failure
    // status with text left over from before.
    const transcribe_status st = run(audio);
    return {st, text()};
}

Transcript transcribe_one_second(transcribe_model* model, int n_threads, const transcribe_run_params* params) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n_threads;
    transcribe_session* session = nullptr;
    Transcript t;
    // A model that does not recognise fails here, and the Transcript then carries that status with
    // empty text.
    t.status = transcribe_session_init(model, &sp, &session);
    if (t.status != TRANSCRIBE_STATUS_OK) return t;
    const std::vector<float>& audio = one_second_signal();
    t.status = transcribe_run(session, audio.data(), int(audio.size()), params);
    // The text is copied before the session is freed, and a null pointer leaves t.text empty. The
    // run's status is kept whether it succeeded or not.
    if (const char* text = transcribe_full_text(session)) t.text = text;
    transcribe_session_free(session);
    return t;
}

transcribe_status run_one_second(transcribe_model* model, double budget_seconds) {
    return run_signal(model, 1.0, budget_seconds);
}

transcribe_status run_signal(transcribe_model* model, double audio_seconds, double budget_seconds) {
    const std::vector<float> audio = signal_of(audio_seconds);
    // The deadline is taken after the signal is built, so only making the session and running it
    // count against the budget.
    Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget_seconds));
    RoleSession session(model, 1);
    // deadline is a local that outlives session.run, so the pointer passed as user_data stays
    // valid for the whole run.
    if (budget_seconds > 0.0) session.set_abort(&past_deadline, &deadline);
    return session.run(audio);
}

} // namespace transcribe::testkit
