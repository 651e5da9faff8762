// The tiny diarizer in the seeded-mutation run of the loader: hostile versions of a valid file
// are refused or loaded, never crash; those that load also run.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "byte_mutation.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "sortformer_fixture.h"

namespace {

// Every mutant starts from a small valid diarizer with one layer in each stack, and each one is
// loaded and, if it loads, run on the same 12000 samples of noise.
TEST(SortformerFuzz, MutatedModelsAreRefusedOrLoadedButNeverCrash) {
    const std::string seed_path = sortformer_test::make_model("fuzz_seed", {"--layers", "1", "--tf-layers", "1"});
    ASSERT_FALSE(seed_path.empty());
    std::ifstream in(seed_path, std::ios::binary);
    const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<float> audio = sortformer_test::noise(12000, 12);
    // A fixed seed gives the same 300 mutations on every run, so the case index printed with a
    // failure reproduces it.
    std::mt19937 rng(20261213);
    int loaded = 0;
    const std::string path = transcribe::testkit::temp_path("sortformer_fuzz_case.gguf");
    for (int i = 0; i < 300; ++i) {
        transcribe::testkit::LogCapture quiet;
        std::string bytes = seed;
        transcribe::testkit::mutate_bytes(bytes, rng);
        // Truncating rewrites the single case file in full, so a shorter mutant keeps no bytes
        // from an earlier case.
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
        sortformer_test::Loaded l(path);
        // A refusal counts as a pass; only a model that loads goes on to run.
        if (l.m == nullptr) continue;
        ++loaded;
        transcribe::DiarizeProbs out;
        const transcribe_status st = l.run(audio, out);
        // A run may still fail with a status, but a successful one must hold one probability per
        // frame and speaker.
        if (st == TRANSCRIBE_STATUS_OK) {
            EXPECT_EQ(out.probs.size(), size_t(out.n_frames) * size_t(out.n_speakers)) << "case " << i;
        }
    }
    std::remove(path.c_str());
    std::printf("%d of 300 mutated files loaded and ran\n", loaded);
    // At least one mutant must load, or the running half of the test would never be exercised.
    EXPECT_GT(loaded, 0);
}

} // namespace
