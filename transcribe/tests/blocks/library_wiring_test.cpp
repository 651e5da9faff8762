// The blocks as the library runs them: the batched step loop over a real session with the
// library's repetition guard, and the conformer observer feeding the debug dumps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "blocks/causal_lm_session_host.h"
#include "blocks/conformer.h"
#include "conformer_fixture.h"
#include "debug/debug_dump.h"
#include "gguf_fixture.h"
#include "graph_harness.h"
#include "api/model.h"
#include "random_weights.h"
#include "reference.h"
#include "successor_step_graph.h"

namespace transcribe {
namespace {

using blocks_test::Harness;
using blocks_test::SuccessorStepGraph;

// Token 0 ends a sequence; 80 is the cache length given to the step graph and the loop.
constexpr int kEos = 0, kMaxKv = 80;

struct AbortAfter {
    int calls = 0, limit = 0;
    // Counts every poll and aborts once the count passes the limit. With limit 2, polls 1 and 2
    // continue and poll 3 aborts.
    static bool callback(void* user) {
        auto* a = static_cast<AbortAfter*>(user);
        return ++a->calls > a->limit;
    }
};

TEST(SessionStepLoop, AbortCallbackStopsTheRunAndMarksTheSession) {
    Harness h;
    // The vector gives each token's successor, as the trailing note shows, for one slot.
    SuccessorStepGraph graph(h, {kEos, 2, 3, 1}, 1, kMaxKv); // 1 -> 2 -> 3 -> 1 ...
    transcribe_session session;
    AbortAfter abort{0, 2};
    session.abort_callback = AbortAfter::callback;
    session.abort_user_data = &abort;
    causal_lm::StepBatchedState state{{1}, {1}, {0}};
    std::vector<std::vector<int>> tokens(1);
    EXPECT_EQ(causal_lm::run_batched_step_loop(&session, graph.sched, graph.io, 1, kMaxKv, kEos, 50, state, tokens,
                                               nullptr, nullptr),
              TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(session.aborted);
    // Two steps ran before the third poll aborted, so slot 0 holds 2 then 3.
    EXPECT_EQ(tokens[0], (std::vector<int>{2, 3}));
}

TEST(SessionStepLoop, LibraryRepetitionGuardStopsALoopingSlot) {
    Harness h;
    SuccessorStepGraph graph(h, {kEos, 1, 1}, 2, kMaxKv); // 1 -> 1 forever; 2 -> 1
    transcribe_session session;
    causal_lm::StepBatchedState state{{1, 1}, {1, 2}, {0, 0}};
    std::vector<std::vector<int>> tokens(2);
    std::vector<uint8_t> reasons;
    // Neither slot ever yields kEos, so the guard alone ends both. reasons gets one code per slot,
    // 2 for each here.
    ASSERT_EQ(causal_lm::run_batched_step_loop(&session, graph.sched, graph.io, 2, kMaxKv, kEos, 70, state, tokens,
                                               nullptr, &reasons),
              TRANSCRIBE_STATUS_OK);
    EXPECT_FALSE(session.aborted);
    // The guard cuts the repeats down to one copy of the repeating block.
    EXPECT_EQ(tokens[0], std::vector<int>{1});
    EXPECT_EQ(tokens[1], std::vector<int>{1});
    EXPECT_EQ(reasons, (std::vector<uint8_t>{2, 2}));
}

struct Observed {
    std::vector<std::pair<std::string, ggml_tensor*>> stages;
    // This runs while the block is built. It marks the stage's tensor for dumping and records it
    // under its stage name so after_compute can dump it.
    static void callback(void* user, const char* stage, ggml_tensor* t) {
        debug::mark_tensor_for_dump(t);
        static_cast<Observed*>(user)->stages.emplace_back(stage, t);
    }
};

// Reads a whole file into a string, used to search the JSON files written beside the dumps.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A family dumps every stage the observer shows it; the dumps must hold the stage's own
// values, not memory the graph reused after the stage's last consumer.
TEST(ConformerDumpObserver, MarkedStagesAreDumpedWithTheirComputedValues) {
    const std::string dir = testkit::temp_path("blocks_dumps");
    std::filesystem::create_directories(dir);
    ::setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
    ASSERT_TRUE(debug::init());

    constexpr int d = 16, heads = 2, kernel = 5, d_ff = 32, t = 3, batch = 2;
    Harness h;
    const conformer::BlockView view = blocks_test::random_conformer_view(h, GGML_TYPE_F32, 1, d, heads, kernel, d_ff);
    // Empty names keep these inputs out of the reference folder. pos holds 2t − 1 = 5 relative
    // positions.
    ggml_tensor* x = h.random("", {d, t, batch}, 7, 1.0f);
    ggml_tensor* pos = h.random("", {d, 2 * t - 1}, 8, 1.0f);
    conformer::BlockParams p;
    p.d_model = d;
    p.n_head = heads;
    p.conv_kernel = kernel;

    Observed observed;
    const conformer::BlockObserver obs{Observed::callback, &observed};
    const std::vector<float> out = h.run(
        [&](ggml_context* ctx, ggml_cgraph*) { return conformer::build_conformer_block(ctx, x, pos, view, p, &obs); },
        {},
        [&] {
            for (const auto& [stage, tensor] : observed.stages)
                debug::dump_tensor(stage.c_str(), tensor, stage.c_str());
        });
    // This second run computes only the first macaron half-step on the same x, to check the
    // after_ff1 dump.
    const std::vector<float> after_ff1 = h.run([&](ggml_context* ctx, ggml_cgraph*) {
        return conformer::macaron_ff_residual(ctx, x, view.norm_ff1_w, view.norm_ff1_b, view.ff1_linear1_w,
                                              view.ff1_linear1_b, view.ff1_linear2_w, view.ff1_linear2_b);
    });

    // The five stages are after_ff1, after_attn, after_conv, after_ff2 and out. The out dump must
    // equal the returned output exactly.
    ASSERT_EQ(observed.stages.size(), 5u);
    EXPECT_EQ(testkit::read_f32_file(dir + "/out.f32"), out);
    EXPECT_LT(testkit::max_abs_diff(testkit::read_f32_file(dir + "/after_ff1.f32"), after_ff1), 1e-5f);
    for (const char* stage : {"after_attn", "after_conv", "after_ff2"}) {
        const std::string json = slurp(dir + "/" + stage + ".json");
        EXPECT_NE(json.find("  \"stage\": \"" + std::string(stage) + "\",\n"), std::string::npos) << stage;
        // The shape is listed outermost first, the reverse of ggml's ne {16, 3, 2}.
        EXPECT_NE(json.find("  \"shape\": [2, 3, 16],\n"), std::string::npos) << json;
    }
    ::unsetenv("TRANSCRIBE_DUMP_DIR");
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace transcribe
