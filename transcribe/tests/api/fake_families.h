#pragma once
// Stand-in families for the core tests: they do what the test's script says and record
// what the core hands them. They reach the dispatch only through its test seam.
#include <cstdint>
#include <string>
#include <vector>

#include "arch/arch.h"
#include "api/model.h"
#include "api/vad.h"

namespace transcribe::test {

struct FakeScript {
    // load
    transcribe_status load_status = TRANSCRIBE_STATUS_OK;
    bool load_makes_model_on_failure = false;
    bool load_returns_no_model = false;
    int load_throws = 0; // 1 bad_alloc, 2 runtime_error, 3 an int
    uint32_t roles = 0;  // used when the file has no "fake.roles"
    uint64_t features = 0x8;
    int32_t timestamps = 0;
    bool translate = false;
    // sessions and runs
    transcribe_status init_status = TRANSCRIBE_STATUS_OK;
    bool init_makes_session_on_failure = false;
    int init_throws = 0;
    transcribe_status validate_status = TRANSCRIBE_STATUS_OK;
    transcribe_status run_status = TRANSCRIBE_STATUS_OK;
    int run_throws = 0;
    std::string run_text = "hello";
    std::vector<uint32_t> accepted_run_kinds;
    // voice activity
    int frame_samples = 512;
    transcribe_status score_status = TRANSCRIBE_STATUS_OK;
    int score_throws = 0;
    bool reset_throws = false;
    // "fake_entries": what every slot answers or throws, and whether its run calls its batched run
    transcribe_status entry_status = TRANSCRIBE_STATUS_OK;
    int entry_throws = 0;
    bool run_nests_batch = false;
};

struct FakeRecord {
    int loads = 0;
    transcribe_model_load_params load_params{};
    std::string loaded_variant;
    int legacy_whisper = 0;
    int legacy_silero = 0;
    int models_destroyed = 0;
    int sessions_destroyed = 0;
    const transcribe_session_params* init_params = nullptr;
    int validates = 0;
    int runs = 0;
    transcribe_run_params run_params{};
    std::vector<std::string> run_vocabulary;
    int run_count = 0;
    int scratch_released = 0;
    std::vector<int64_t> scored_frames;
    std::vector<float> first_scored_samples;
    int vad_resets = 0;
    int entry_calls = 0;   // "fake_entries" slots called
    int entry_outside = 0; // of those, called outside their session's entry or off its threads
};

FakeScript& script();
FakeRecord& record();
// Default script, empty record, the fake tables and legacy loaders installed in the seam.
void reset_fakes();

class FakeModel : public transcribe_model {
public:
    ~FakeModel() override;
};

class FakeSession : public transcribe_session {
public:
    ~FakeSession() override;
    void on_scratch_released() override;
};

class FakeVadSession : public transcribe_vad_session {
public:
    ~FakeVadSession() override;
};

// "fake_asr": load, init_context, run, accepts_ext_kind, run_validate.
extern const Arch fake_asr_arch;
// "fake_vad": load and vad_ops.
extern const Arch fake_vad_arch;
// "fake_bare": load only. "fake_noload": a name and nothing else.
extern const Arch fake_bare_arch;
extern const Arch fake_noload_arch;
// "fake_langid" and "fake_diar": load and the role's ops table.
extern const Arch fake_langid_arch;
extern const Arch fake_diar_arch;
// "fake_entries": every computing slot of every role (run, run_batch, the stream slots, the
// voice-activity, language and speaker calls). Each counts its call and whether it was made
// inside its session's entry on the session's pool, leaves scratch memory for its entry to release,
// and answers or throws as the script says; its run calls the batched run through the table when
// the script says so.
extern const Arch fake_entries_arch;

// A model of the given table, built as a family's load would, without a file.
FakeModel* make_model(const Arch* arch, uint32_t roles);

} // namespace transcribe::test
