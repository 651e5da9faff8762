/*
 * Holds a session of one role, chosen from the model's roles in the order recognition, voice
 * activity, language identification, diarization. If none of them match, the status becomes
 * ROLE_NOT_SERVED. run sends the whole audio to whichever session was made, and feed passes pieces
 * only to a voice-activity stream. Recognition and voice-activity sessions are freed through their
 * C calls in the destructor, and the other two are owned by unique_ptr.
 */
#include "role_session.h"

#include "api/errors.h"
#include "arch/arch.h"

namespace session_threads_bench {

RoleSession::RoleSession(transcribe_model* model, int n_threads, const transcribe_run_params* run_params)
    : model_(model), run_params_(run_params) {
    // A model serving recognition is run as a recogniser whatever else it serves, as role_run does.
    if (model->roles & TRANSCRIBE_ROLE_ASR) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = n_threads;
        status_ = transcribe_session_init(model, &sp, &recognition_);
    } else if (model->roles & TRANSCRIBE_ROLE_VAD) {
        transcribe_vad_session_params vp;
        transcribe_vad_session_params_init(&vp);
        vp.n_threads = n_threads;
        status_ = transcribe_vad_session_init(model, &vp, &voice_activity_);
    } else if (model->roles & TRANSCRIBE_ROLE_LANGID) {
        // These two roles are made through the arch's operation tables with no status to check, so
        // status_ stays OK and made() holds.
        language_id_.reset(model->arch->langid_ops->langid_new_session());
        language_id_->model = model;
        language_id_->n_threads = n_threads;
    } else if (model->roles & TRANSCRIBE_ROLE_DIARIZE) {
        diarization_.reset(model->arch->diarize_ops->diarize_new_session());
        diarization_->model = model;
        diarization_->n_threads = n_threads;
    } else {
        status_ = TRANSCRIBE_STATUS_ROLE_NOT_SERVED;
    }
}

RoleSession::~RoleSession() {
    transcribe_session_free(recognition_);
    transcribe_vad_session_free(voice_activity_);
}

transcribe_status RoleSession::run(const std::vector<float>& audio) {
    // A session that failed to be made returns that failure on every call, for example
    // ROLE_NOT_SERVED.
    if (!made()) return status_;
    const int count = int(audio.size());
    if (recognition_) return transcribe_run(recognition_, audio.data(), count, run_params_);
    if (voice_activity_) {
        // Resetting first makes every run a fresh stream, so the state left by earlier runs or
        // feeds is not carried over.
        transcribe_vad_stream_reset(voice_activity_);
        return transcribe_vad_stream_feed(voice_activity_, audio.data(), count);
    }
    // These roles have no C entry point to turn an exception into a status; do what one would.
    try {
        if (language_id_) {
            // The scores are thrown away, since only the run's status and cost matter here.
            std::vector<float> scores;
            return model_->arch->langid_ops->langid_run(language_id_.get(), audio.data(), count, scores);
        }
        // Reaching this line means the made session is a diarization one, because every other role
        // returned above.
        transcribe_diarize_params params{sizeof(transcribe_diarize_params), nullptr};
        transcribe::DiarizeProbs out;
        return model_->arch->diarize_ops->diarize_run(diarization_.get(), audio.data(), count, &params, out);
    } catch (...) {
        return transcribe::translate_current_exception("bench run");
    }
}

transcribe_status RoleSession::feed(const float* samples, int count) {
    if (!made()) return status_;
    if (!voice_activity_) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    return transcribe_vad_stream_feed(voice_activity_, samples, count);
}

const char* RoleSession::text() const { return recognition_ ? transcribe_full_text(recognition_) : ""; }

} // namespace session_threads_bench
