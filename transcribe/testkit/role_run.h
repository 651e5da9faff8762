#pragma once
// A fixed test signal (one second, or that second repeated) through whichever role a loaded model
// serves (recognition, voice activity, language identification or diarization), on one thread,
// stopped through the abort callback once a time budget is spent. What the loader fuzzing and the
// hostile-file table share; it reaches the roles without a C entry point through their operation
// tables.
#include <memory>
#include <string>
#include <vector>

#include "transcribe.h"

namespace transcribe::testkit {

// A tone with a little seeded noise, one second at 16 kHz.
const std::vector<float>& one_second_signal();
// That second, repeated for `seconds` (cut short after the last whole one).
std::vector<float> signal_of(double seconds);

// What one recognition run answers: its status (of making the session, when that failed; any
// status is an answer) and its text.
struct Transcript {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    std::string text;
    bool operator==(const Transcript&) const = default;
};

// One run of one_second_signal on a fresh recognition session of `n_threads`; `params` null for
// the defaults. A model that does not recognise answers ROLE_NOT_SERVED.
Transcript transcribe_one_second(transcribe_model* model, int n_threads, const transcribe_run_params* params = nullptr);

// `path` loaded on the CPU back-end with the default parameters; null when it does not load.
transcribe_model* load_on_cpu(const std::string& path);
// The same on the back-ends `backend` (a transcribe_backend_request value) asks for.
transcribe_model* load_on(const std::string& path, int32_t backend);

// The status of the run (any status is an answer); the model stays owned by the caller. A
// budget of 0 leaves the abort callback unset.
transcribe_status run_one_second(transcribe_model* model, double budget_seconds);
// The same with `audio_seconds` of the signal (the second repeated).
transcribe_status run_signal(transcribe_model* model, double audio_seconds, double budget_seconds);

// A session of the role run_signal picks for a model, kept for as many runs as a test wants (what
// one run leaves behind, the next one meets). The model stays owned by the caller.
class RoleSession {
public:
    // `run_params` (recognition only; null for the defaults) must outlive the session.
    RoleSession(transcribe_model* model, int n_threads, const transcribe_run_params* run_params = nullptr);
    ~RoleSession();
    RoleSession(const RoleSession&) = delete;
    RoleSession& operator=(const RoleSession&) = delete;
    // How making the session went: ROLE_NOT_SERVED for a model of no role run_signal knows.
    transcribe_status status() const { return status_; }
    // The session's abort callback, asked between the steps of a run.
    void set_abort(bool (*callback)(void* user_data), void* user_data);
    // One run over `audio` (a feed, for voice activity); status() when the session was not made.
    transcribe_status run(const std::vector<float>& audio);
    transcribe_status run(const float* samples, int count);
    // What a new run starts from: voice activity begins its stream again (its runs are feeds of
    // one stream, which carries its state from feed to feed); every other role's run begins by itself.
    void restart();
    // The last recognition's text, or "".
    const char* text() const;
    // The recognition session, for what a run left beyond its text; null for the other roles.
    transcribe_session* recognition() const;
    // One run over `audio` and the text it left.
    Transcript transcript(const std::vector<float>& audio);
    // The numbers of the last run of another role: voice-activity probabilities, language scores
    // or speaker probabilities; empty for recognition and after a failed run.
    std::vector<float> numbers() const;

private:
    struct Sessions;
    std::unique_ptr<Sessions> sessions_;
    const transcribe_run_params* run_params_ = nullptr;
    transcribe_status status_ = TRANSCRIBE_STATUS_ROLE_NOT_SERVED;
};

} // namespace transcribe::testkit
