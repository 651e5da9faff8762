// Model loading from bytes: GGUF files of every family and the two legacy .bin forms, as
// transcribe_model_load_file sees them. Any status is fine; a crash, a leak, undefined
// behaviour or a hang is not.
#include "support.h"
#include "transcribe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    transcribe_model_free(orvik::fuzz::load_model(data, size));
    return 0;
}
