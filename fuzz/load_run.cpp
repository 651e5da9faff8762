// A model from bytes, then a quarter of a second of audio through the role it serves:
// recognition, voice activity, language identification or diarization, on one thread. A run that
// takes longer than a few seconds is stopped through the abort callback, which every stage must
// poll.
#include "role_run.h"
#include "support.h"
#include "transcribe.h"

namespace {

// Every family's seed still runs its encoder and decoder graphs on this much, and the fuzzer's time
// goes to more inputs than the tests' one-second runs would leave it.
constexpr double k_audio_seconds = 0.25;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    transcribe_model* model = orvik::fuzz::load_model(data, size);
    if (model == nullptr) return 0;
    (void)transcribe::testkit::run_signal(model, k_audio_seconds, 5.0);
    transcribe_model_free(model);
    return 0;
}
