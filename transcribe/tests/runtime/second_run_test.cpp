// A call on a session reads nothing an earlier call left: every seed model's run (and, where its
// family has them, its batched run and a stream), made on a session after the same kind of call on
// other, longer audio, must answer what it answers on a new session and compute every node of
// every graph with the same bits. Each node is hashed as soon as it is computed (this binary
// computes every graph node by node through its wrap of ggml_graph_compute), so an intermediate
// node whose memory a later one reuses is compared too: a masked or ignored value read from what an
// earlier call left still changes such a node's bits. What a family keeps between runs on purpose
// is named below (kept_state) and left out, exactly that.
// Sessions of four threads compute on as many as the machine's load leaves them: the bits do not
// follow the thread count (runtime_same_results_tests), and a stale read needs no threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "api/model.h"
#include "arch/arch.h"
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

namespace tk = transcribe::testkit;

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

// What a call answered and computed.
struct Outcome {
    std::string answer;
    CallBits bits;
};

Outcome recorded(tk::RoleSession& session, transcribe_model* model, Call what, const std::vector<float>& audio) {
    Outcome o;
    transcribe_status st;
    {
        const Recorded recording(o.bits);
        st = call(session, model, what, audio);
    }
    o.answer = answer(session, what, st);
    return o;
}

// Every seed model on an input long enough to decode well past its prompt, after a first call on
// other audio half as long again: what it leaves then differs from what the measured call would
// leave itself (moonshine_streaming's one-shot run takes a second at most).
struct Case {
    const char* seed;
    double seconds;
    double first_seconds;
};
constexpr Case k_cases[] = {
    {"canary", 4, 6},                {"canary_qwen", 4, 6},           {"cohere_asr", 4, 6},
    {"ecapa_tdnn", 4, 6},            {"funasr_nano", 4, 6},           {"gigaam", 4, 6},
    {"granite_speech", 4, 6},        {"granite_speech5_ctc", 4, 6},   {"granite_speech_nar", 4, 6},
    {"medasr", 4, 6},                {"moonshine", 2, 3},             {"moonshine_streaming", 0.5, 1},
    {"moss", 4, 6},                  {"parakeet", 4, 6},              {"qwen3_asr", 4, 6},
    {"sensevoice", 4, 6},            {"silero", 4, 6},                {"sortformer", 4, 6},
    {"voxtral", 4, 6},               {"voxtral_realtime", 4, 6},      {"whisper", 4, 6},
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

TEST(SecondRun, ComputesWhatANewSessionComputes) {
    for (const Case& c : k_cases) {
        transcribe_model* model = tk::load_on_cpu(std::string(SECOND_RUN_SEED_DIR) + "/" + c.seed + ".gguf");
        ASSERT_NE(model, nullptr) << c.seed;
        const std::vector<float> audio = tk::signal_of(c.seconds);
        const std::vector<float> other = tk::random_uniform(size_t(c.first_seconds * 16000), 7, -0.3f, 0.3f);
        for (Call what : calls_of(model)) {
            const std::string label = std::string(c.seed) + " " + name(what);
            tk::RoleSession reused(model, 4);
            const Outcome first = recorded(reused, model, what, other);
            const Outcome second = recorded(reused, model, what, audio);
            tk::RoleSession fresh(model, 4);
            const Outcome expected = recorded(fresh, model, what, audio);
            if (expected.answer.starts_with(std::to_string(TRANSCRIBE_STATUS_NOT_IMPLEMENTED) + '\n'))
                continue; // parakeet's seed does not stream
            EXPECT_FALSE(expected.bits.empty()) << label << ": nothing computed was seen";
            EXPECT_FALSE(first.bits.empty()) << label << ": the first call computed nothing";
            EXPECT_EQ(second.answer, expected.answer) << label;
            EXPECT_EQ(difference(without_kept_state(second.bits), without_kept_state(expected.bits)), "")
                << label;
        }
        transcribe_model_free(model);
    }
}

} // namespace
