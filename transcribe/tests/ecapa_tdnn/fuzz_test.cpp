// The tiny model in the seeded-mutation run of the loader: hostile versions of a valid file
// are refused or loaded, never crash; those that load also run.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "ecapa_fixture.h"
#include "gguf_fixture.h"
#include "byte_mutation.h"
#include "log_capture.h"

namespace {

// Each of 400 cases mutates the seed file's bytes, writes them to one temporary path, and tries to
// load and run the result. A crash ends the whole test, so surviving every case is the main check.
TEST(EcapaFuzz, MutatedModelsAreRefusedOrLoadedButNeverCrash) {
    const std::string seed_path = ecapa_test::make_model("fuzz_seed", {"--seed", "12"});
    ASSERT_FALSE(seed_path.empty());
    std::ifstream in(seed_path, std::ios::binary);
    const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(seed.empty());
    const std::vector<float> audio = ecapa_test::test_audio(8000, 12);
    // A fixed generator seed makes every case reproducible by its index.
    std::mt19937 rng(20261213);
    int loaded = 0;
    const std::string path = transcribe::testkit::temp_path("ecapa_fuzz_case.gguf");
    for (int i = 0; i < 400; ++i) {
        // Recording the log per case keeps the many refusal messages out of the output.
        transcribe::testkit::LogCapture quiet;
        std::string bytes = seed;
        transcribe::testkit::mutate_bytes(bytes, rng);
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
        ecapa_test::Loaded l(path);
        if (l.m == nullptr) continue;
        ++loaded;
        std::vector<float> scores;
        const transcribe_status st = l.run(audio, scores);
        // Besides success, a file that loaded may only report audio too short or an invalid
        // argument.
        EXPECT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_AUDIO_TOO_SHORT ||
                    st == TRANSCRIBE_STATUS_INVALID_ARGUMENT)
            << "case " << i << ": " << st;
        if (st == TRANSCRIBE_STATUS_OK) {
            EXPECT_EQ(scores.size(), size_t(l.model().hparams.n_labels)) << "case " << i;
        }
    }
    std::remove(path.c_str());
    std::printf("%d of 400 mutated files loaded and ran\n", loaded);
    EXPECT_GT(loaded, 0) << "some mutations leave a loadable file";
}

} // namespace
