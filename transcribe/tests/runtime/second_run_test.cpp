// A call on a session reads nothing an earlier call left: every seed model's run (and, where its
// family has them, its batched run and a stream), made on a session after the same kind of call on
// other audio of the same length (a cache of that shape is kept for it, not made anew), and again
// after one on other, longer audio, must answer what it answers on a new session and compute every
// node of every graph with the same bits. Each node is hashed as soon as it is computed (this
// binary computes every graph node by node through its wrap of ggml_graph_compute), so an
// intermediate node whose memory a later one reuses is compared too: a masked or ignored value read
// from what an earlier call left still changes such a node's bits. What a family keeps between runs
// on purpose is named below (kept_state) and left out, exactly that.
// A cache that a long call grows stays grown on its session, and a call that attends over more of
// it than a new session's computes other bits; so the session first makes a run and a batch long
// enough to grow every such cache, and the test checks that they did (through its wrap of
// ggml_backend_alloc_ctx_tensors, which makes every cache). A batch that some families decode
// together only on a GPU kind is taken there by a stand-in GPU (the CPU listed as one).
// Sessions of four threads compute on as many as the machine's load leaves them: the bits do not
// follow the thread count (runtime_same_results_tests), and a stale read needs no threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/model.h"
#include "arch/arch.h"
#include "backend/device_registry.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "random_weights.h"
#include "role_run.h"
#include "result_bits.h"
#include "tensor_bits.h"
#include "transcribe.h"

namespace {

struct NodeBits {
    int index = 0;
    ggml_op op = GGML_OP_NONE;
    uint64_t bits = 0;
    auto operator<=>(const NodeBits&) const = default;
};

struct GraphBits {
    std::vector<NodeBits> nodes;
    // Computes state the family keeps between runs on purpose (kept_state).
    bool kept = false;
    auto operator<=>(const GraphBits&) const = default;
};

using CallBits = std::vector<GraphBits>;

using transcribe::testkit::hash_elements;

// Nodes that compute nothing: a view of other memory, compared where it is computed or read.
bool computes_nothing(const ggml_tensor* t) {
    return t->op == GGML_OP_NONE || t->op == GGML_OP_VIEW || t->op == GGML_OP_RESHAPE || t->op == GGML_OP_PERMUTE ||
           t->op == GGML_OP_TRANSPOSE;
}

// What a node computed. A row write into a cache is the cache itself, whose other rows are not
// this write's: its rows and their values stand for it.
uint64_t node_bits(const ggml_tensor* t) {
    const uint64_t h = transcribe::testkit::k_fnv1a_start;
    if (t->op == GGML_OP_SET_ROWS) return hash_elements(hash_elements(h, t->src[0]), t->src[1]);
    return hash_elements(h, t);
}

// State a family keeps on a session between runs on purpose, computed by the first run only:
// voxtral_realtime's feed-forward norm scales for its delay, computed from the decoder's
// time-conditioning weights once per delay.
bool kept_state(const ggml_tensor* t) {
    for (const ggml_tensor* src : t->src)
        if (src != nullptr && std::strstr(ggml_get_name(src), ".ada.linear_") != nullptr) return true;
    return false;
}

std::mutex g_recording;                  // guards the call's graphs
std::atomic<CallBits*> g_call = nullptr; // the call being recorded, or none

} // namespace

// Every graph the library computes on the CPU, node by node while a call is recorded. A graph
// computed inside a host task may come here from several threads at once.
extern "C" ggml_status __real_ggml_graph_compute(ggml_cgraph* graph, ggml_cplan* plan);
extern "C" ggml_status __wrap_ggml_graph_compute(ggml_cgraph* graph, ggml_cplan* plan) {
    CallBits* call = g_call.load();
    if (call == nullptr) return __real_ggml_graph_compute(graph, plan);
    thread_local std::vector<char> one_node(ggml_graph_overhead_custom(1, false) + 1024);
    GraphBits bits;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor* t = ggml_graph_node(graph, i);
        ggml_context* ctx = ggml_init({one_node.size(), one_node.data(), true});
        ggml_cgraph* single = ggml_new_graph_custom(ctx, 1, false);
        ggml_graph_add_node(single, t);
        const ggml_status st = __real_ggml_graph_compute(single, plan);
        ggml_free(ctx);
        if (st != GGML_STATUS_SUCCESS) return st;
        bits.kept = bits.kept || kept_state(t);
        if (!computes_nothing(t) && t->data != nullptr) bits.nodes.push_back({i, t->op, node_bits(t)});
    }
    // Host work run on a session's threads (run_on_threads) is a graph of one operation without
    // data, there only when the load leaves several threads: nothing of its own to compare.
    if (bits.nodes.empty() && !bits.kept) return GGML_STATUS_SUCCESS;
    const std::lock_guard<std::mutex> lock(g_recording);
    call->push_back(std::move(bits));
    return GGML_STATUS_SUCCESS;
}

namespace {

// The most elements each tensor name was given by buffers made while recorded: a cache is made
// by ggml_backend_alloc_ctx_tensors, and made again, larger, when a call needs more rows.
using Allocated = std::map<std::string, int64_t>;

std::mutex g_allocating;              // guards the recorders
std::vector<Allocated*> g_allocators; // every recorder open now (they nest)

} // namespace

extern "C" ggml_backend_buffer_t __real_ggml_backend_alloc_ctx_tensors(ggml_context* ctx, ggml_backend_t backend);
extern "C" ggml_backend_buffer_t __wrap_ggml_backend_alloc_ctx_tensors(ggml_context* ctx, ggml_backend_t backend) {
    {
        const std::lock_guard<std::mutex> lock(g_allocating);
        for (Allocated* a : g_allocators)
            for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
                int64_t& most = (*a)[ggml_get_name(t)];
                most = std::max(most, ggml_nelements(t));
            }
    }
    return __real_ggml_backend_alloc_ctx_tensors(ctx, backend);
}

namespace {

namespace tk = transcribe::testkit;

// What the buffers made while it lives held.
class Allocations {
public:
    Allocations() {
        const std::lock_guard<std::mutex> lock(g_allocating);
        g_allocators.push_back(&largest_);
    }
    ~Allocations() {
        const std::lock_guard<std::mutex> lock(g_allocating);
        std::erase(g_allocators, &largest_);
    }
    Allocations(const Allocations&) = delete;
    Allocations& operator=(const Allocations&) = delete;
    const Allocated& largest() const { return largest_; }

private:
    Allocated largest_;
};

// A tensor `grown` holds with more elements than any of its name in `fresh`, or "".
std::string larger_than(const Allocated& grown, const Allocated& fresh) {
    for (const auto& [name, n] : grown) {
        const auto f = fresh.find(name);
        if (f == fresh.end() || f->second < n) return name;
    }
    return "";
}

struct Recorded {
    explicit Recorded(CallBits& call) { g_call = &call; }
    ~Recorded() { g_call = nullptr; }
};

CallBits without_kept_state(CallBits call) {
    std::erase_if(call, [](const GraphBits& g) { return g.kept; });
    return call;
}

// Where two calls first differ, or "". Graphs computed inside host tasks finish in an order that
// follows the threads, so the calls match when they computed the same graphs in any order.
std::string difference(const CallBits& a, const CallBits& b) {
    CallBits sorted_a = a, sorted_b = b;
    std::sort(sorted_a.begin(), sorted_a.end());
    std::sort(sorted_b.begin(), sorted_b.end());
    if (sorted_a == sorted_b) return "";
    if (a.size() != b.size()) return std::to_string(a.size()) + " graphs against " + std::to_string(b.size());
    for (size_t g = 0; g < a.size(); ++g) {
        if (a[g] == b[g]) continue;
        const std::string where = "graph " + std::to_string(g) + " of " + std::to_string(a.size());
        if (a[g].nodes.size() != b[g].nodes.size()) return where + ": other nodes";
        for (size_t i = 0; i < a[g].nodes.size(); ++i)
            if (a[g].nodes[i] != b[g].nodes[i])
                return where + ", node " + std::to_string(a[g].nodes[i].index) + " (" + ggml_op_name(a[g].nodes[i].op) +
                       ")";
    }
    return "the same graphs in another order, differently";
}

enum class Call { Run, Batch, Stream };

const char* name(Call c) {
    switch (c) {
    case Call::Run: return "run";
    case Call::Batch: return "batch";
    case Call::Stream: return "stream";
    }
    return "?";
}

// One call on `session`: a run of `audio` (restarted first: a voice-activity stream begins
// again), a batch of it and its first half, or a stream of it fed a quarter of a second at a time.
transcribe_status call(tk::RoleSession& session, transcribe_model* model, Call what, const std::vector<float>& audio) {
    transcribe_session* s = session.recognition();
    const transcribe::Arch& ops = *model->arch;
    if (what == Call::Run) {
        session.restart();
        return session.run(audio);
    }
    if (what == Call::Batch) {
        s->result_sets.clear();
        const float* samples[] = {audio.data(), audio.data()};
        const int counts[] = {int(audio.size()), int(audio.size() / 2)};
        return ops.run_batch(s, samples, counts, 2, nullptr);
    }
    const transcribe_stream_params params{sizeof(transcribe_stream_params), nullptr};
    transcribe_status st = ops.stream_begin(s, nullptr, &params);
    for (size_t at = 0; st == TRANSCRIBE_STATUS_OK && at < audio.size(); at += 4000)
        st = ops.stream_feed(s, audio.data() + at, int(std::min<size_t>(4000, audio.size() - at)), nullptr);
    return st == TRANSCRIBE_STATUS_OK ? ops.stream_finalize(s, nullptr) : st;
}

// A result with every number's bits.
std::string described(const transcribe_session::ResultSet& r) {
    return std::to_string(r.status) + ' ' + r.text + '|' + r.raw_text + '|' + r.detected_language + '|' +
           tk::result_bits(r);
}

// What a call answered: its status and results (a recognition's text, tokens and times, every
// member's of a batch, another role's numbers).
std::string answer(tk::RoleSession& session, Call what, transcribe_status status) {
    std::string s = std::to_string(status) + '\n';
    transcribe_session* recognition = session.recognition();
    if (recognition == nullptr) {
        for (float v : session.numbers()) s += std::to_string(std::bit_cast<uint32_t>(v)) + ' ';
    } else if (what == Call::Batch) {
        for (const auto& r : recognition->result_sets) s += described(r) + '\n';
    } else {
        s += described(recognition->capture_result(status));
    }
    return s;
}

// What a call answered, computed and allocated.
struct Outcome {
    std::string answer;
    CallBits bits;
    Allocated allocated;
};

Outcome recorded(tk::RoleSession& session, transcribe_model* model, Call what, const std::vector<float>& audio) {
    Outcome o;
    transcribe_status st;
    {
        const Recorded recording(o.bits);
        const Allocations allocations;
        st = call(session, model, what, audio);
        o.allocated = allocations.largest();
    }
    o.answer = answer(session, what, st);
    return o;
}

// Every seed model on an input long enough to decode well past its prompt, and other audio half
// as long again, which leaves what the measured call would not leave itself (moonshine_streaming's
// one-shot run takes a second at most; moonshine's seed reaches its 12-position cap within a
// second, and each second more only costs this test's node-by-node recording time). A family whose
// caches grow with a call's length, and stay grown, has a run and a batch long enough to grow each
// of them past what a new session holds (0 where none grows): voxtral_realtime's decoder past
// 2,048 positions, the other audio-language models' past their first size, granite's to its
// context. The other families make a cache to each call's measure or hold one of a fixed size.
struct Case {
    const char* seed;
    double seconds;
    double longer_seconds;
    double growing_run = 0;
    double growing_batch = 0;
};
constexpr Case k_cases[] = {
    {"canary", 4, 6},
    {"canary_qwen", 4, 6},
    {"cohere_asr", 4, 6},
    {"ecapa_tdnn", 4, 6},
    {"funasr_nano", 4, 6, 0, 65},
    {"gigaam", 4, 6},
    {"granite_speech", 4, 6, 18},
    {"granite_speech5_ctc", 4, 6},
    {"granite_speech_nar", 4, 6},
    {"medasr", 4, 6},
    {"moonshine", 1, 1.5},
    {"moonshine_streaming", 0.5, 1},
    {"moss", 4, 6, 30, 15},
    {"parakeet", 4, 6},
    {"qwen3_asr", 4, 6, 75, 40},
    {"sensevoice", 4, 6},
    {"silero", 4, 6},
    {"sortformer", 4, 6},
    {"voxtral", 4, 6},
    {"voxtral_realtime", 4, 6, 90, 45},
    {"whisper", 4, 6},
};

TEST(SecondRun, EverySeedHasACase) {
    for (const auto& entry : std::filesystem::directory_iterator(SECOND_RUN_SEED_DIR)) {
        if (entry.path().extension() != ".gguf") continue;
        const std::string seed = entry.path().stem().string();
        EXPECT_TRUE(std::any_of(std::begin(k_cases), std::end(k_cases), [&](const Case& c) { return seed == c.seed; }))
            << seed;
    }
}

// The calls a family's table offers beside its run: a recogniser's batched run and a stream.
std::vector<Call> calls_of(const transcribe_model* model) {
    std::vector<Call> calls = {Call::Run};
    if (!(model->roles & TRANSCRIBE_ROLE_ASR)) return calls;
    if (model->arch->run_batch != nullptr) calls.push_back(Call::Batch);
    if (model->arch->stream_begin != nullptr) calls.push_back(Call::Stream);
    return calls;
}

// What a call of `seconds` of other audio allocated on `session` (nothing for 0 seconds).
Allocated growing(tk::RoleSession& session, transcribe_model* model, Call what, double seconds) {
    if (seconds <= 0) return {};
    const Allocations allocations;
    call(session, model, what, tk::random_uniform(size_t(seconds * 16000), 9, -0.3f, 0.3f));
    return allocations.largest();
}

// The call `what` of case `c` on `reused`, against the same call on a new session.
struct Compared {
    Outcome repeated; // on `reused`, after a call on other audio of the same length
    Outcome fresh;    // on the new session
};

// `what` on `reused` after the same kind of call on other audio of the same length, and again
// after one on longer other audio, each against the call on a new session. The call of the same
// length comes first: a cache it made is the one the next call reuses, holding its rows. What the
// new session allocated, from its making on, is added to `fresh_allocated`.
Compared compare_after_others(transcribe_model* model, const Case& c, Call what, tk::RoleSession& reused,
                              Allocated& fresh_allocated) {
    const std::vector<float> audio = tk::signal_of(c.seconds);
    const std::vector<float> longer = tk::random_uniform(size_t(c.longer_seconds * 16000), 7, -0.3f, 0.3f);
    const std::vector<float> as_long = tk::random_uniform(audio.size(), 8, -0.3f, 0.3f);
    const std::string label = std::string(c.seed) + " " + name(what);
    const Outcome first = recorded(reused, model, what, as_long);
    Compared out;
    out.repeated = recorded(reused, model, what, audio);
    call(reused, model, what, longer);
    const Outcome after_longer = recorded(reused, model, what, audio);
    {
        const Allocations allocations;
        tk::RoleSession fresh(model, 4);
        out.fresh = recorded(fresh, model, what, audio);
        for (const auto& [tensor, n] : allocations.largest())
            fresh_allocated[tensor] = std::max(fresh_allocated[tensor], n);
    }
    if (out.fresh.answer.starts_with(std::to_string(TRANSCRIBE_STATUS_NOT_IMPLEMENTED) + '\n'))
        return out; // parakeet's seed does not stream
    EXPECT_FALSE(out.fresh.bits.empty()) << label << ": nothing computed was seen";
    EXPECT_FALSE(first.bits.empty()) << label << ": the first call computed nothing";
    const std::pair<const char*, const Outcome*> seconds[] = {{"after a longer call", &after_longer},
                                                              {"after one as long", &out.repeated}};
    for (const auto& [after, second] : seconds) {
        EXPECT_EQ(second->answer, out.fresh.answer) << label << ' ' << after;
        EXPECT_EQ(difference(without_kept_state(second->bits), without_kept_state(out.fresh.bits)), "")
            << label << ' ' << after;
    }
    return out;
}

TEST(SecondRun, ComputesWhatANewSessionComputes) {
    for (const Case& c : k_cases) {
        transcribe_model* model = tk::load_on_cpu(std::string(SECOND_RUN_SEED_DIR) + "/" + c.seed + ".gguf");
        ASSERT_NE(model, nullptr) << c.seed;
        // One session for every call: whatever kind of call ran on it before, none may show.
        tk::RoleSession reused(model, 4);
        const Allocated by_run = growing(reused, model, Call::Run, c.growing_run);
        const Allocated by_batch = growing(reused, model, Call::Batch, c.growing_batch);
        Allocated fresh;
        for (Call what : calls_of(model)) compare_after_others(model, c, what, reused, fresh);
        if (c.growing_run > 0) {
            EXPECT_NE(larger_than(by_run, fresh), "")
                << c.seed << ": a run of " << c.growing_run << " s grew no cache past a new session's";
        }
        if (c.growing_batch > 0) {
            EXPECT_NE(larger_than(by_batch, fresh), "")
                << c.seed << ": a batch of " << c.growing_batch << " s grew no cache past a new session's";
        }
        transcribe_model_free(model);
    }
}

// The device registry lists the CPU once more, as a CUDA GPU, while it lives (cpu_as_gpu.h).
struct GpuStandIn {
    GpuStandIn() {
        ::setenv("TRANSCRIBE_TEST_CPU_AS_GPU", "cuda", 1);
        transcribe::set_device_registry(nullptr);
    }
    ~GpuStandIn() {
        ::unsetenv("TRANSCRIBE_TEST_CPU_AS_GPU");
        transcribe::set_device_registry(nullptr);
    }
    GpuStandIn(const GpuStandIn&) = delete;
    GpuStandIn& operator=(const GpuStandIn&) = delete;
};

// Families whose batch runs its members one by one on a CPU and decodes them together only on a GPU
// kind, with members short enough for that (whisper's seed decodes a member longer than its
// window alone).
constexpr Case k_gpu_batch_cases[] = {
    {"moonshine", 1, 1.5},
    {"moonshine_streaming", 0.5, 1},
    {"whisper", 1, 1.5},
};

// A batch decoded together keeps its cache for the next batch of the same shape, cleared: that
// batch, on other audio, must leave the next one as a new session's would.
TEST(SecondRun, ABatchOnAGpuKindAfterOneOfTheSameShape) {
    const GpuStandIn stand_in;
    for (const Case& c : k_gpu_batch_cases) {
        transcribe_model* model =
            tk::load_on(std::string(SECOND_RUN_SEED_DIR) + "/" + c.seed + ".gguf", TRANSCRIBE_BACKEND_CUDA);
        ASSERT_NE(model, nullptr) << c.seed;
        tk::RoleSession reused(model, 4);
        Allocated fresh;
        const Compared batch = compare_after_others(model, c, Call::Batch, reused, fresh);
        // The new session's batch made a cache, the repeated one kept its own.
        EXPECT_NE(batch.fresh.allocated, Allocated{}) << c.seed;
        EXPECT_EQ(batch.repeated.allocated, Allocated{})
            << c.seed << ": the batch after one of the same shape made a cache";
        transcribe_model_free(model);
    }
}

} // namespace
