// One input gives one result whatever the thread count: every family's seed model, on one
// utterance and on a batch of two, run on four threads and on one, and with every decode step
// forced onto all of a session's threads and onto one, must give the same status, text, times and
// numbers, and the same bits in every graph's results (the outputs of each graph, hashed as it
// finishes, before anything reuses their memory): every decode step's logits, every encoder's.
// A batch runs with the default run parameters and is compared with itself, not with its members
// run alone: a batch may round otherwise than its members (its matrix products over several
// columns, its cache as long as its longest member's).
// A process allowed fewer than four CPUs (its affinity mask, its control group's quota) computes
// "four threads" on as many as it may use: with one CPU both sides run on one thread and the
// comparisons hold trivially; the cases still run, and the thread count is not checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/model.h"
#include "arch/arch.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "idle_cpus.h"
#include "role_run.h"
#include "runtime/cpu_load.h"
#include "runtime/cpus/allowed_cpus.h"
#include "runtime/threads.h"
#include "result_bits.h"
#include "tensor_bits.h"
#include "transcribe.h"

namespace {

using transcribe::seam::StepChoice;

// The bytes of a tensor's elements (not of the gaps a strided view steps over).
uint64_t hash_tensor(const ggml_tensor* t) {
    return transcribe::testkit::hash_elements(transcribe::testkit::k_fnv1a_start, t);
}

// What a run computed and answered.
struct RunRecord {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    std::string text;
    // A recognition's tokens, words and segments with their times, or another role's numbers.
    std::string results;
    // One line per decode step, in order: its outputs' names and hashes.
    std::vector<std::string> steps;
    // One line per other graph, sorted: graphs computed inside host tasks finish in an order that
    // depends on the threads.
    std::vector<std::string> graphs;
    // The most rows a decode step's attention for one query row saw live (unmasked), and the rows
    // of its view then.
    int64_t most_live = 0, view_rows = 0;
    // The most threads any graph was computed on.
    int most_threads = 0;
};

// Guards the record being filled.
std::mutex g_recording;

std::string describe_outputs(ggml_cgraph* graph) {
    std::string line;
    const int n = ggml_graph_n_nodes(graph);
    for (int i = 0; i < n; ++i) {
        const ggml_tensor* t = ggml_graph_node(graph, i);
        // The last node's memory outlives the computation whether or not it is flagged.
        if (!(t->flags & GGML_TENSOR_FLAG_OUTPUT) && i != n - 1) continue;
        if (t->buffer == nullptr || t->data == nullptr) continue;
        char hash[40];
        std::snprintf(hash, sizeof hash, "=%016llx ", static_cast<unsigned long long>(hash_tensor(t)));
        line += std::string(ggml_get_name(t)) + hash;
    }
    return line;
}

// The most rows a graph's flash attention for one query row left live (its mask row's finite
// entries), and the rows of that attention's K/V view.
std::pair<int64_t, int64_t> live_rows(ggml_cgraph* graph) {
    std::pair<int64_t, int64_t> most{0, 0};
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* t = ggml_graph_node(graph, i);
        const ggml_tensor* mask = t->src[3];
        if (t->op != GGML_OP_FLASH_ATTN_EXT || t->src[0]->ne[1] != 1 || mask == nullptr || mask->data == nullptr)
            continue;
        std::vector<float> row(size_t(mask->ne[0]));
        for (int64_t j = 0; j < mask->ne[0]; ++j) {
            if (mask->type == GGML_TYPE_F16) {
                ggml_fp16_t h;
                ggml_backend_tensor_get(mask, &h, size_t(j) * mask->nb[0], sizeof h);
                row[size_t(j)] = ggml_fp16_to_fp32(h);
            } else {
                ggml_backend_tensor_get(mask, &row[size_t(j)], size_t(j) * mask->nb[0], sizeof(float));
            }
        }
        const int64_t live = std::count_if(row.begin(), row.end(), [](float x) { return x != -INFINITY; });
        most = std::max(most, std::pair<int64_t, int64_t>{live, t->src[1]->ne[1]});
    }
    return most;
}

void record_graph(ggml_cgraph* graph, bool step, int n_threads, void* user) {
    RunRecord& r = *static_cast<RunRecord*>(user);
    std::string line = describe_outputs(graph);
    const auto [live, rows] = step ? live_rows(graph) : std::pair<int64_t, int64_t>{0, 0};
    std::lock_guard<std::mutex> lock(g_recording);
    (step ? r.steps : r.graphs).push_back(std::move(line));
    r.most_threads = std::max(r.most_threads, n_threads);
    if (live > r.most_live) {
        r.most_live = live;
        r.view_rows = rows;
    }
}

struct Observed {
    explicit Observed(RunRecord& r) { transcribe::seam::observe_graphs(&record_graph, &r); }
    ~Observed() { transcribe::seam::observe_graphs(nullptr, nullptr); }
};

struct Forced {
    explicit Forced(StepChoice c) { transcribe::seam::force_step_threads(c); }
    ~Forced() { transcribe::seam::force_step_threads(StepChoice::Timed); }
};

using transcribe::testkit::IdleCpus;

std::string times_of(const transcribe_session::ResultSet& r) {
    return transcribe::testkit::result_bits(r) + r.detected_language;
}

// One run of `audio`, or a batch of every utterance in `batch` through the family's batched run.
RunRecord run(transcribe_model* model, const std::vector<std::vector<float>>& batch, int n_threads, StepChoice steps) {
    const Forced forced(steps);
    transcribe::testkit::RoleSession session(model, n_threads);
    transcribe_session* recognition = session.recognition();
    transcribe_run_params defaults;
    transcribe_run_params_init(&defaults);
    RunRecord r;
    {
        const Observed observed(r);
        if (batch.size() == 1) {
            r.status = session.run(batch[0]);
        } else {
            std::vector<const float*> samples;
            std::vector<int> counts;
            for (const std::vector<float>& a : batch) {
                samples.push_back(a.data());
                counts.push_back(int(a.size()));
            }
            r.status = model->arch->run_batch(recognition, samples.data(), counts.data(), int(batch.size()), &defaults);
        }
    }
    if (batch.size() > 1) {
        for (const auto& result : recognition->result_sets)
            r.results += std::to_string(result.status) + ' ' + result.text + ' ' + times_of(result) + '\n';
    } else if (recognition != nullptr) {
        r.text = session.text();
        r.results = times_of(recognition->capture_result(r.status));
    } else {
        for (float v : session.numbers()) r.results += std::to_string(std::bit_cast<uint32_t>(v)) + ' ';
    }
    std::sort(r.graphs.begin(), r.graphs.end());
    return r;
}

// The first difference between two runs, or "".
std::string difference(const RunRecord& a, const RunRecord& b) {
    if (a.status != b.status) return "status " + std::to_string(a.status) + " vs " + std::to_string(b.status);
    for (size_t i = 0; i < std::min(a.steps.size(), b.steps.size()); ++i)
        if (a.steps[i] != b.steps[i])
            return "step " + std::to_string(i) + " of " + std::to_string(a.steps.size()) + ": " + a.steps[i] + "vs " +
                   b.steps[i];
    if (a.steps.size() != b.steps.size())
        return std::to_string(a.steps.size()) + " steps vs " + std::to_string(b.steps.size());
    if (a.graphs != b.graphs) {
        std::vector<std::string> only_a, only_b;
        std::set_difference(a.graphs.begin(), a.graphs.end(), b.graphs.begin(), b.graphs.end(), std::back_inserter(only_a));
        std::set_difference(b.graphs.begin(), b.graphs.end(), a.graphs.begin(), a.graphs.end(), std::back_inserter(only_b));
        return std::to_string(only_a.size()) + " of " + std::to_string(a.graphs.size()) + " graphs differ: " +
               (only_a.empty() ? "" : only_a.front()) + "vs " + (only_b.empty() ? "" : only_b.front());
    }
    if (a.results != b.results) return "times, numbers or a batch's texts";
    if (a.text != b.text)
        return "text of " + std::to_string(a.text.size()) + " and " + std::to_string(b.text.size()) + " bytes";
    return "";
}

transcribe_model* load_seed(const std::string& seed) {
    return transcribe::testkit::load_on_cpu(std::string(SAME_RESULTS_SEED_DIR) + "/" + seed + ".gguf");
}

// Every seed model on an input long enough for its longer paths and short enough to take well
// under a second (moonshine's encoder keeps some 1,300 frames a second; moonshine_streaming's
// one-shot run takes a second at most). Whether its single run and a batch of two decode through
// StepThreads, and whether its single run's steps attend, one query row at a time, over a K/V view
// of 512 rows or more with over a quarter of it live. The audio-language models' caches are
// 1,024 rows from the shortest input on; their steps must reach past the first quarter, where a
// split of the view by thread count (256 rows a thread on four) would put live rows in a second
// partial sum, which rounds otherwise than one thread's single pass. At 16 s (moss's 8 s,
// voxtral's 5 s) they do.
struct Case {
    const char* seed;
    double seconds;
    bool steps, batch_steps;
    bool long_view = false;
};
constexpr Case k_cases[] = {
    {"canary", 8, true, true},
    {"canary_qwen", 16, true, true, true},
    {"cohere_asr", 8, true, true},
    {"ecapa_tdnn", 8, false, false},
    {"funasr_nano", 16, true, true, true},
    {"gigaam", 8, false, false},
    {"granite_speech", 8, false, true},
    {"granite_speech5_ctc", 8, false, false},
    {"granite_speech_nar", 8, false, false},
    {"medasr", 8, false, false},
    {"moonshine", 2, true, true},
    {"moonshine_streaming", 1, true, true},
    {"moss", 8, true, true, true},
    {"parakeet", 8, true, true},
    {"qwen3_asr", 16, true, true, true},
    {"sensevoice", 8, false, false},
    {"silero", 8, false, false},
    {"sortformer", 8, false, false},
    {"voxtral", 5, true, true, true},
    {"voxtral_realtime", 8, false, true},
    {"whisper", 8, true, true},
};

// Four threads when the process may use four CPUs, and at least two anywhere but on one. The
// machine's count is the wrong one: under a narrowed affinity mask or a CPU quota the library
// sizes its threads by what it may use, and a session on one CPU computes on its caller alone.
bool several_cpus() { return transcribe::allowed_cpus() >= 2; }

TEST(SameResults, EverySeedHasACase) {
    for (const auto& entry : std::filesystem::directory_iterator(SAME_RESULTS_SEED_DIR)) {
        if (entry.path().extension() != ".gguf") continue;
        const std::string seed = entry.path().stem().string();
        EXPECT_TRUE(std::any_of(std::begin(k_cases), std::end(k_cases), [&](const Case& c) { return seed == c.seed; }))
            << seed;
    }
}

// Each family's run on a session of four threads with every decode step on all four, the same
// with every step on one, and on a session of one thread: the same bits at every step and in
// every graph, the encoder's included.
TEST(SameResults, EveryFamilyOnFourThreadsOrOne) {
    const IdleCpus idle;
    for (const Case& c : k_cases) {
        transcribe_model* model = load_seed(c.seed);
        ASSERT_NE(model, nullptr) << c.seed;
        const std::vector<std::vector<float>> audio = {transcribe::testkit::signal_of(c.seconds)};
        const RunRecord four = run(model, audio, 4, StepChoice::All);
        EXPECT_FALSE(four.graphs.empty() && four.steps.empty()) << c.seed << ": nothing computed was seen";
        EXPECT_EQ(four.steps.empty(), !c.steps) << c.seed << ": " << four.steps.size() << " steps";
        if (several_cpus()) {
            EXPECT_GT(four.most_threads, 1) << c.seed;
        }
        if (c.long_view) {
            EXPECT_TRUE(four.view_rows >= 512 && four.most_live * 4 > four.view_rows)
                << c.seed << ": at most " << four.most_live << " of " << four.view_rows << " rows live";
        }
        if (c.steps) {
            EXPECT_EQ(difference(four, run(model, audio, 4, StepChoice::One)), "") << c.seed << ", steps on one thread";
        }
        EXPECT_EQ(difference(four, run(model, audio, 1, StepChoice::Timed)), "") << c.seed << ", on one thread";
        transcribe_model_free(model);
    }
}

// The same for a batch of two utterances through every recogniser's batched run.
TEST(SameResults, EveryBatchOnFourThreadsOrOne) {
    const IdleCpus idle;
    for (const Case& c : k_cases) {
        transcribe_model* model = load_seed(c.seed);
        ASSERT_NE(model, nullptr) << c.seed;
        if (model->arch->run_batch != nullptr && (model->roles & TRANSCRIBE_ROLE_ASR)) {
            const double longer = std::min(c.seconds, 2.0);
            const std::vector<std::vector<float>> batch = {transcribe::testkit::signal_of(longer),
                                                           transcribe::testkit::signal_of(longer / 2)};
            const RunRecord four = run(model, batch, 4, StepChoice::All);
            EXPECT_EQ(four.status, TRANSCRIBE_STATUS_OK) << c.seed;
            EXPECT_EQ(four.steps.empty(), !c.batch_steps) << c.seed << ": " << four.steps.size() << " steps";
            // The batch runs on the session's threads, not on its caller's alone.
            if (several_cpus()) {
                EXPECT_GT(four.most_threads, 1) << c.seed;
            }
            if (c.batch_steps) {
                EXPECT_EQ(difference(four, run(model, batch, 4, StepChoice::One)), "") << c.seed << ", steps on one thread";
            }
            EXPECT_EQ(difference(four, run(model, batch, 1, StepChoice::Timed)), "") << c.seed << ", on one thread";
        } else {
            EXPECT_FALSE(c.batch_steps) << c.seed << " has no batched run";
        }
        transcribe_model_free(model);
    }
}

} // namespace
