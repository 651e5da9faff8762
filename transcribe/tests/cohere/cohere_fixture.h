#pragma once
// Tiny cohere_asr models written by the tool, the ids of its vocabulary, and test audio.
#include <cstdint>
#include <string>
#include <vector>

#include "tiny_model.h"
#include "transcribe.h"

namespace cohere_test {

constexpr int32_t k_eos = 1, k_the = 12, k_a = 13, k_dog = 14, k_s = 15, k_run = 16, k_ing = 17, k_hel = 18,
                  k_lo = 19, k_world = 20, k_bang = 21;

// Writes <scratch>/cohere/<stem>.gguf with the tool's `args` and the variants; empty on failure.
std::string make_model(const std::string& stem, const std::vector<std::string>& args = {},
                       const std::vector<std::vector<std::string>>& variants = {});
// "--plant" with the ids the decoder writes after the prompt.
std::vector<std::string> plant(const std::vector<int32_t>& ids);

// The models most tests share, written by one tool call on first use: a random model and
// planted variants of its weights.
enum class Tiny {
    random,    // seed 1, 160 decoder positions
    sentence,  // "hello world!" then the end token
    eos_first, // the end token at once
    repeats,   // "the" for ever
    counting,  // the, a, dog, s, run, ing, hel, lo, world, !, then fillers: never the end token
    listed,    // sentence, with general.languages ["en"]
    short_enc, // sentence, with pos_emb_max_len 15 (about 1.2 s of audio)
};
const std::string& tiny(Tiny which);

std::vector<float> noise(int n, uint64_t seed);

// While it lives, the CPU is also listed as a GPU of `kind` (null: not), so that the paths of
// GPU kinds run here; models loaded meanwhile take it as their primary back-end.
class GpuStandIn {
public:
    explicit GpuStandIn(const char* kind);
    ~GpuStandIn();
    GpuStandIn(const GpuStandIn&) = delete;
    GpuStandIn& operator=(const GpuStandIn&) = delete;
};

// Runs through the family's own slot (no request checks of the core).
transcribe_status run_direct(transcribe::testkit::TinySession& t, const std::vector<float>& audio,
                             const char* language = nullptr);

} // namespace cohere_test
