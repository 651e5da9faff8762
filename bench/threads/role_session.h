#pragma once
// A session of whichever role a model serves, reached as testkit/role_run.h reaches it
// (recognition through transcribe_run, voice activity through a stream, language identification
// and diarization through their operation tables), but kept from run to run: what a session pays
// after its first run is what the bench counts.
#include <memory>
#include <vector>

#include "api/model.h"
#include "transcribe.h"

namespace session_threads_bench {

class RoleSession {
public:
    // `run_params` (recognition only; NULL for the defaults) must outlive the session.
    RoleSession(transcribe_model* model, int n_threads, const transcribe_run_params* run_params = nullptr);
    ~RoleSession();
    RoleSession(const RoleSession&) = delete;
    RoleSession& operator=(const RoleSession&) = delete;

    // Whether the session was made; then its status.
    bool made() const { return status_ == TRANSCRIBE_STATUS_OK; }
    transcribe_status status() const { return status_; }
    // The whole of `audio` once; a voice-activity stream starts again first.
    transcribe_status run(const std::vector<float>& audio);
    // The next piece of a voice-activity stream; INVALID_ARGUMENT for other roles.
    transcribe_status feed(const float* samples, int count);
    // The last recognition's text, or "".
    const char* text() const;

private:
    transcribe_model* model_;
    const transcribe_run_params* run_params_;
    transcribe_status status_ = TRANSCRIBE_STATUS_OK;
    transcribe_session* recognition_ = nullptr;
    transcribe_vad_session* voice_activity_ = nullptr;
    std::unique_ptr<transcribe_langid_session> language_id_;
    std::unique_ptr<transcribe_diarize_session> diarization_;
};

} // namespace session_threads_bench
