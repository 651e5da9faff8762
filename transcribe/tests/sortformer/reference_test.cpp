// The network against a PyTorch reference written from the model description, in one
// reference process: every stage of the whole-utterance pass through the debug dumps, a
// single-chunk stream against that pass, and multi-chunk streams whose speaker cache is large
// enough that nothing is compressed against a replay of the chunks over all earlier frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "debug/debug_dump.h"
#include "reference.h"
#include "scoped_env.h"
#include "sortformer_fixture.h"

namespace {

using namespace sortformer_test;
using transcribe::testkit::ScopedEnv;

struct Case {
    const char* name;
    Args args;
    double seconds;
    int chunk, lc, rc, fifo;
    bool flash = true;
    double tolerance = 2e-3; // relative to the stage's scale
};

TEST(SortformerReference, NetworkAndStreamsMatch) {
    ASSERT_TRUE(transcribe::debug::init());
    // chunk 1000: one chunk covers the recording. The cache never fills: nothing is compressed.
    const std::vector<Case> cases = {
        {"whole", {"--seed", "11"}, 2.0, 1000, 1, 1, 6},
        {"deep_transformer", {"--seed", "12", "--layers", "1", "--tf-layers", "3"}, 1.5, 1000, 1, 1, 6},
        {"stream", {"--seed", "13"}, 3.0, 6, 1, 1, 6},
        {"stream_wide_context", {"--seed", "14", "--speakers", "3"}, 2.5, 5, 2, 3, 1000},
        {"no_flash", {"--seed", "15"}, 2.0, 7, 1, 2, 6, false},
        {"f16", {"--seed", "16", "--f16"}, 2.0, 6, 1, 1, 6, true, 3e-2},
        // No FIFO: every chunk's frames go straight to the cache.
        {"stream_no_fifo", {"--seed", "17"}, 3.0, 6, 1, 1, 0},
    };
    std::vector<Args> args;
    for (const Case& c : cases) args.push_back(c.args);
    const std::vector<std::string> models = make_models("ref", {}, args);
    ASSERT_EQ(models.size(), cases.size());
    std::filesystem::create_directories(SORTFORMER_DUMP_DIR);
    const std::string manifest = work_dir() + "/reference_cases.json";
    std::ofstream list(manifest);
    list << "[";
    ScopedEnv offline("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP", "1");
    ScopedEnv cache("TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", "100000");
    ScopedEnv period("TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", "4");
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Loaded l(models[i]);
        ASSERT_NE(l.m, nullptr);
        ScopedEnv chunk("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", std::to_string(c.chunk).c_str());
        ScopedEnv lc("TRANSCRIBE_SORTFORMER_STREAM_LC", std::to_string(c.lc).c_str());
        ScopedEnv rc("TRANSCRIBE_SORTFORMER_STREAM_RC", std::to_string(c.rc).c_str());
        ScopedEnv fifo("TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", std::to_string(c.fifo).c_str());
        ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", c.flash ? nullptr : "1");
        const std::string prefix = std::string(c.name) + ".";
        transcribe::debug::push_name_prefix(prefix.c_str());
        transcribe::DiarizeProbs out;
        const transcribe_status st = l.run(noise(size_t(c.seconds * 16000), 40 + i), out);
        transcribe::debug::pop_name_prefix();
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(l.session().stream.state.compress_count, 0);
        if (c.fifo < 1000 && c.chunk < 1000) EXPECT_GT(l.session().stream.state.spkcache_frames, 0) << "frames moved to the cache";
        list << (i ? ",\n" : "") << "{\"name\": \"" << c.name << "\", \"model\": \"" << models[i]
             << "\", \"chunk\": " << c.chunk << ", \"lc\": " << c.lc << ", \"rc\": " << c.rc << ", \"tolerance\": " << c.tolerance << "}";
    }
    list << "]";
    list.close();
    EXPECT_EQ(transcribe::testkit::run_reference(std::string(SORTFORMER_TEST_DIR) + "/reference_sortformer.py",
                                                 {manifest, SORTFORMER_DUMP_DIR}),
              0);
}

// The cache update follows the chunk, whose prefix is gone by then: a run without a prefix of
// its own writes the compression dumps under their bare names.
TEST(SortformerReference, CompressionDumpsCarryTheRunsPrefix) {
    ASSERT_TRUE(transcribe::debug::init());
    namespace fs = std::filesystem;
    fs::create_directories(SORTFORMER_DUMP_DIR);
    const char* kinds[] = {"input_preds", "frame_idx", "is_disabled", "spkcache_preds"};
    const fs::path dir(SORTFORMER_DUMP_DIR);
    auto dump = [&](const std::string& prefix, const char* kind) {
        return dir / (prefix + "compress.000." + kind + ".json");
    };
    for (const char* kind : kinds) {
        fs::remove(dump("", kind));
        fs::remove(dump("stream.chunk", kind));
    }
    Loaded l(make_model("compress_dumps", {"--seed", "3"}));
    ASSERT_NE(l.m, nullptr);
    ScopedEnv compress("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP", "1");
    transcribe::DiarizeProbs out;
    ASSERT_EQ(l.run(noise(48000, 7), out), TRANSCRIBE_STATUS_OK);
    ASSERT_GT(l.session().stream.state.compress_count, 0);
    for (const char* kind : kinds) {
        EXPECT_TRUE(fs::exists(dump("", kind))) << kind;
        EXPECT_FALSE(fs::exists(dump("stream.chunk", kind))) << kind;
    }
}

} // namespace
