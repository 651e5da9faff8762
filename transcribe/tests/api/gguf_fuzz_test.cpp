/*
 * Builds one valid model file, checks that it loads, then writes six hundred byte-mutated copies
 * to one temporary path and loads each with default params. Every load must return, with its
 * status agreeing with whether a model came back, and at least one mutated copy must still load.
 * The generator's fixed seed makes each run try the same mutations.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "byte_mutation.h"
#include "core_test_support.h"
#include "fake_families.h"
#include "gguf_fixture.h"
#include "transcribe.h"

// Hostile model files must never crash the loading path: a few hundred seeded mutations of
// a small valid file go through transcribe_model_load_file, which may refuse them with any
// status but must return.
namespace {

using namespace transcribe;

// Writes the fixture through a temporary file and reads the bytes back; an empty string means the
// write failed. The keys cover every reader fake_load calls, plus capability and language keys, so
// mutations can land in each.
std::string valid_file() {
    testkit::GgufFixture f;
    f.set_str("general.architecture", "fake_asr")
        .set_str("stt.variant", "tiny")
        .set_u32("fake.roles", 1)
        .set_arr_i32("fake.ints", {1, 2, 3})
        .set_arr_str("fake.list", {"a", "bb", "ccc"})
        .set_f32("fake.f", 0.5f)
        .set_i32("fake.id", 4)
        .set_str("fake.text", "words")
        .set_bool("stt.capability.translate", true)
        .set_arr_str("general.languages", {"en", "de"})
        .set_arr_str("stt.translation.pairs", {"en>de"})
        .add_tensor("w", {4, 2}, std::vector<float>(8, 1.0f));
    const std::string path = testkit::temp_path("fuzz_seed.gguf");
    if (!f.write(path)) return {};
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return bytes;
}

TEST(GgufFuzz, MutatedFilesAreRefusedOrLoadedButNeverCrash) {
    testkit::capture_log();
    test::reset_fakes();
    const std::string seed = valid_file();
    ASSERT_FALSE(seed.empty());
    {
        const std::string path = test::write_bytes("fuzz_ok.gguf", seed);
        transcribe_model* m = nullptr;
        // The unmutated seed must load, so any later refusal comes from a mutation.
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &m), TRANSCRIBE_STATUS_OK);
        transcribe_model_free(m);
        std::remove(path.c_str());
    }
    std::mt19937 rng(20261212);
    int loaded = 0;
    const std::string path = testkit::temp_path("fuzz_case.gguf");
    for (int i = 0; i < 600; ++i) {
        std::string bytes = seed;
        testkit::mutate_bytes(bytes, rng);
        // trunc drops the previous case's bytes when this copy is shorter.
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
        transcribe_model* m = nullptr;
        const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &m);
        // Fails both when OK comes with no model and when a failing status hands back a model.
        EXPECT_EQ(st == TRANSCRIBE_STATUS_OK, m != nullptr) << "case " << i;
        if (m) ++loaded;
        transcribe_model_free(m);
        // Clearing the captured log after each case keeps it from growing over six hundred loads.
        testkit::clear_log();
    }
    std::remove(path.c_str());
    EXPECT_GT(loaded, 0) << "some mutations leave a loadable file";
}

} // namespace
