// A process that cannot start every thread it asks for: sessions keep answering, on the threads
// that started, and a session that has run once starts no more threads. This binary is linked with
// --wrap=pthread_create, so every thread start of the code linked into it statically (ggml's
// workers, the library's own starts) goes through __wrap_pthread_create below, which counts them
// and can refuse some with EAGAIN, as a process at its pids limit sees. Each case runs in a child
// process of its own: an abort costs that case, not the binary.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "child_run.h"
#include "ggml-cpu.h"
#include "role_run.h"
#include "runtime/cpu_load.h"
#include "runtime/session_pool.h"
#include "runtime/cpus/allowed_cpus.h"
#include "tiny_model.h"
#include "transcribe.h"

namespace {

std::atomic<int> g_calls{0};              // thread starts asked for since the last reset
std::atomic<int> g_refuse_first{INT_MAX}; // the first start refused here ...
std::atomic<int> g_refuse_every{1};       // ... and every this many after it
std::atomic<int> g_injected{0};           // starts refused here
std::atomic<int> g_refused{0};            // starts the system refused

void count_starts(int refuse_first = INT_MAX, int refuse_every = INT_MAX) {
    g_calls = 0;
    g_injected = 0;
    g_refused = 0;
    g_refuse_first = refuse_first;
    g_refuse_every = refuse_every;
}

} // namespace

extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    const int call = g_calls.fetch_add(1);
    const int first = g_refuse_first.load();
    if (call >= first && (call - first) % g_refuse_every.load() == 0) {
        ++g_injected;
        return EAGAIN;
    }
    const int rc = __real_pthread_create(thread, attr, start, arg);
    if (rc != 0) ++g_refused;
    return rc;
}

namespace {

using transcribe::testkit::ChildLimits;
using transcribe::testkit::ChildResult;

constexpr const char* k_sentence = "the pool keeps the threads it has";
constexpr int k_session_threads = 4;

// The test's own threads: started past the wrap (never refused, never counted), on a stack size
// of their own whatever default a case sets for the library's threads.
class Runner {
public:
    explicit Runner(std::function<void()> body) : body_(std::move(body)) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, size_t(16) << 20);
        started_ = __real_pthread_create(&thread_, &attr, &Runner::enter, this) == 0;
        pthread_attr_destroy(&attr);
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    ~Runner() { join(); }
    bool started() const { return started_; }
    void join() {
        if (started_) pthread_join(thread_, nullptr);
        started_ = false;
    }

private:
    static void* enter(void* self) {
        static_cast<Runner*>(self)->body_();
        return nullptr;
    }
    std::function<void()> body_;
    pthread_t thread_{};
    bool started_ = false;
};

ChildResult in_child(const std::function<int()>& body) {
    ChildLimits limits;
    limits.address_space_bytes = size_t(16) << 30; // the address-space case sets a tight one itself
    limits.wall_seconds = 120.0;
    return transcribe::testkit::run_forked(body, limits);
}

// ggml's own pool of four, its second worker refused: the caller and the worker that started
// compute a graph right, and freeing the pool joins just that one.
TEST(ThreadStartFailure, AGgmlPoolKeepsTheWorkersThatStarted) {
    const ChildResult r = in_child([] {
        ggml_init_params ip{size_t(4) << 20, nullptr, false};
        ggml_context* ctx = ggml_init(ip);
        ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 64);
        ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 64);
        for (int i = 0; i < 64 * 64; ++i) {
            ggml_set_f32_1d(a, i, float(i % 7));
            ggml_set_f32_1d(b, i, 1.0f);
        }
        ggml_tensor* sums = ggml_mul_mat(ctx, a, b); // every column holds the row sums of a
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, sums);
        count_starts(1);
        ggml_threadpool_params tpp = ggml_threadpool_params_default(4);
        ggml_threadpool* pool = ggml_threadpool_new(&tpp);
        if (g_calls != 2 || ggml_threadpool_get_n_threads(pool) != 2) return 1;
        ggml_cplan plan = ggml_graph_plan(graph, 4, pool);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        if (ggml_graph_compute(graph, &plan) != GGML_STATUS_SUCCESS) return 2;
        for (int col = 0; col < 64; ++col)
            for (int row = 0; row < 64; ++row) {
                float sum = 0;
                for (int k = 0; k < 64; ++k) sum += float((row * 64 + k) % 7);
                if (ggml_get_f32_1d(sums, col * 64 + row) != sum) return 3;
            }
        ggml_threadpool_free(pool);
        ggml_free(ctx);
        return g_calls == 2 ? 0 : 4;
    });
    EXPECT_EQ(r.end, ChildResult::Exited) << r.describe();
    EXPECT_EQ(r.code, 0) << "1: not two threads in the pool, 2: the compute failed, 3: a wrong sum, 4: a start after "
                            "the pool's";
}

// A whisper model of the smallest dimensions that says k_sentence whatever it hears.
const std::string& sentence_model() { return transcribe::testkit::sentence_whisper(WHISPER_TOOL, k_sentence); }

using transcribe::testkit::Transcript;

// A session of its own on `n_threads`, one run without timestamps (whose text the model plants).
Transcript transcribe_on(transcribe_model* model, int n_threads) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    return transcribe::testkit::transcribe_one_second(model, n_threads, &rp);
}

// What a child of the cases below tells on its exit code.
enum Outcome {
    AllAnswered = 0,
    NotLoaded = 90,
    NoRunner = 91,
    RunFailed = 92,     // a run's status was not OK
    TextDiffered = 93,  // a run's text was not the one-thread text
    NoContention = 94   // no thread start failed, or none started: the case tested nothing
};

const char* describe(int code) {
    switch (code) {
    case AllAnswered: return "every run answered";
    case NotLoaded: return "the model did not load";
    case NoRunner: return "the test could not start its own threads";
    case RunFailed: return "a run's status was not OK";
    case TextDiffered: return "a run's text was not the one-thread text";
    case NoContention: return "no thread start failed, or none started, so the case tested nothing";
    default: return "?";
    }
}

// `sessions` sessions of `model` on four threads each, made first, then run at once; `limit` runs
// in between, with the sessions made and the test's threads waiting. Each session lives until all
// have run, so that every pool that started is there while the others start theirs. Each run must
// answer `expected`.
int run_sessions_at_once(transcribe_model* model, const Transcript& expected, int sessions,
                         const std::function<void()>& limit) {
    // Four threads must be what a session asks ggml for, whatever the machine's load.
    transcribe::seam::set_busy_cpus(0);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    std::latch made(sessions), go(1), ran(sessions);
    std::vector<Transcript> got(static_cast<size_t>(sessions));
    std::vector<std::unique_ptr<Runner>> runners;
    for (int i = 0; i < sessions; ++i) {
        runners.push_back(std::make_unique<Runner>([&, i] {
            transcribe::testkit::RoleSession session(model, k_session_threads, &rp);
            made.count_down();
            go.wait();
            got[size_t(i)] = session.transcript(transcribe::testkit::one_second_signal());
            ran.arrive_and_wait();
        }));
        if (!runners.back()->started()) {
            // The runners that started wait for the others: let them through.
            made.count_down(sessions - i);
            ran.count_down(sessions - i);
            go.count_down();
            return NoRunner;
        }
    }
    made.wait();
    limit();
    go.count_down();
    for (auto& r : runners) r->join();
    for (const Transcript& t : got) {
        if (t.status != TRANSCRIBE_STATUS_OK) return RunFailed;
        if (!(t == expected)) return TextDiffered;
    }
    return AllAnswered;
}

int load_and_run_sessions_at_once(const Transcript& expected, int sessions, const std::function<void()>& limit) {
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(sentence_model().c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) return NotLoaded;
    const int rc = run_sessions_at_once(model, expected, sessions, limit);
    transcribe_model_free(model);
    return rc;
}

void set_default_stack(size_t bytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

// The address space this process maps now and the most it has mapped (VmSize, VmPeak), in bytes.
struct AddressSpace {
    size_t now = 0, peak = 0;
};
AddressSpace address_space() {
    AddressSpace a;
    std::ifstream status("/proc/self/status");
    std::string key;
    size_t kb = 0;
    while (status >> key) {
        if (key == "VmSize:" && status >> kb) a.now = kb << 10;
        if (key == "VmPeak:" && status >> kb) a.peak = kb << 10;
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return a;
}

class SessionsWhoseThreadsFail : public testing::Test {
protected:
    void SetUp() override {
        if (transcribe::allowed_cpus() < 2) GTEST_SKIP() << "one CPU: no session starts a thread";
        ASSERT_FALSE(sentence_model().empty()) << "the whisper writer failed";
        transcribe_model* model = nullptr;
        ASSERT_EQ(transcribe_model_load_file(sentence_model().c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
        one_thread_ = transcribe_on(model, 1);
        transcribe_model_free(model);
        ASSERT_EQ(one_thread_.status, TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(one_thread_.text, k_sentence);
    }
    Transcript one_thread_;
};

// Two sessions at once while every k-th thread start fails (the first one included).
TEST_F(SessionsWhoseThreadsFail, EveryRunAnswersWhenSomeStartsAreRefused) {
    for (const int every : {5, 3}) {
        const ChildResult r = in_child([&] {
            const int rc = load_and_run_sessions_at_once(one_thread_, 2, [&] { count_starts(0, every); });
            return rc != AllAnswered || g_injected > 0 ? rc : NoContention;
        });
        EXPECT_EQ(r.end, ChildResult::Exited) << "1 start in " << every << " refused: " << r.describe();
        EXPECT_EQ(r.code, AllAnswered) << "1 start in " << every << " refused: " << describe(r.code);
    }
}

// Four sessions at once in an address space with room for what they need and two of their
// threads' stacks, so that some of their threads start and the others cannot, whether a session
// starts its threads before its run's buffers or after them. The sessions' room is measured first,
// in a round without a limit, and the stacks are made larger than it: however the sessions'
// allocations and thread starts interleave, a third stack never fits, even where the sessions
// give back what they held when the limit was set, and two never leave less than the sessions'
// room. Every session asks for a worker at least (two CPUs or more), so on any machine starts
// fail, and the first pool to start gets a worker.
TEST_F(SessionsWhoseThreadsFail, EveryRunAnswersWhenSessionsContendForRoomForThreads) {
    using transcribe::seam::PoolStart;
    for (const PoolStart order : {PoolStart::BeforeBuffers, PoolStart::AfterBuffers}) {
        const ChildResult r = in_child([&] {
            // A thread's first allocation would otherwise map a malloc arena of 64 MB: room that
            // follows the threads that started, more of them in the measuring round than after.
            mallopt(M_ARENA_MAX, 1);
            transcribe::seam::set_pool_start(order);
            transcribe_model* model = nullptr;
            if (transcribe_model_load_file(sentence_model().c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK)
                return int(NotLoaded);
            // What is mapped, less the free top of the heap, which the sessions would use up
            // unseen here and give back unseen in the limited round.
            const auto mapped = [] {
                malloc_trim(0);
                return address_space().now;
            };
            // The measuring round's stacks: small, and not left to RLIMIT_STACK.
            set_default_stack(size_t(8) << 20);
            const size_t before = mapped();
            if (const int rc = run_sessions_at_once(model, one_thread_, 4, [] {}); rc != AllAnswered) return rc;
            // Twice the peak, small stacks included: allocations that met at one moment there
            // may meet differently in the limited round.
            const size_t room = 2 * (address_space().peak - before);
            // A third stack would need more than the room, even with all of it unused.
            const size_t stack = 2 * room;
            const int rc = run_sessions_at_once(model, one_thread_, 4, [&] {
                set_default_stack(stack);
                const rlim_t cap = mapped() + room + 2 * stack;
                const rlimit as{cap, cap};
                setrlimit(RLIMIT_AS, &as);
                count_starts();
            });
            if (rc != AllAnswered) return rc;
            return g_refused > 0 && g_calls > g_refused ? int(AllAnswered) : int(NoContention);
        });
        const char* name = order == PoolStart::BeforeBuffers ? "threads before buffers" : "threads after buffers";
        EXPECT_EQ(r.end, ChildResult::Exited) << name << ": " << r.describe();
        EXPECT_EQ(r.code, AllAnswered) << name << ": " << describe(r.code);
    }
}

// A session started its threads by the end of its first run; its later runs start none. Every
// family's seed model, each role, on four threads and on one; and a voice-activity stream fed in
// half seconds.
TEST(ThreadStartsAfterTheFirstRun, ASessionStartsNoThreadAfterItsFirstRun) {
    if (transcribe::allowed_cpus() < 2) GTEST_SKIP() << "one CPU: no session starts a thread";
    struct Case {
        std::string model;
        int n_threads;
        double feed_seconds;
        int runs;
    };
    std::vector<Case> cases;
    for (const auto& entry : std::filesystem::directory_iterator(START_SEED_DIR)) {
        if (entry.path().extension() != ".gguf") continue;
        for (const int n : {k_session_threads, 1}) cases.push_back({entry.path().string(), n, 1.0, 3});
    }
    cases.push_back({std::string(START_SEED_DIR) + "/silero.gguf", k_session_threads, 0.5, 6});
    ASSERT_GE(cases.size(), 41u) << "seeds in " << START_SEED_DIR;
    for (const Case& c : cases) {
        const ChildResult r = in_child([&] {
            transcribe::seam::set_busy_cpus(0);
            transcribe_model* model = nullptr;
            if (transcribe_model_load_file(c.model.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) return 200;
            const std::vector<float>& second = transcribe::testkit::one_second_signal();
            const std::vector<float> feed(second.begin(), second.begin() + ptrdiff_t(c.feed_seconds * 16000));
            transcribe::testkit::RoleSession session(model, c.n_threads);
            if (session.status() != TRANSCRIBE_STATUS_OK) return 201;
            // Any status is an answer: a tiny model's text often ends in a truncation status.
            (void)session.run(feed);
            count_starts();
            for (int i = 1; i < c.runs; ++i) (void)session.run(feed);
            return std::min(int(g_calls), 199);
        });
        const std::string name = std::filesystem::path(c.model).filename().string() + " on " +
                                 std::to_string(c.n_threads) + " threads, " + std::to_string(c.runs) + " runs of " +
                                 std::to_string(int(c.feed_seconds * 1000)) + " ms";
        EXPECT_EQ(r.end, ChildResult::Exited) << name << ": " << r.describe();
        EXPECT_LT(r.code, 200) << name << (r.code == 200 ? ": did not load" : ": no session");
        EXPECT_EQ(r.code, 0) << name << ": threads started after the first run";
    }
}

} // namespace
#endif
