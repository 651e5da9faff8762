// A process that may start fewer threads than a session asks for: every run still answers, on
// the threads that can start. Each case runs in a child process, whose limits are its own: new
// threads get 1 GB stacks (what `ulimit -s 1048576` gives them) and the address space is capped
// at its size after loading plus some headroom: with 700 MB no thread beyond the caller can start,
// with 1.5 GB one can.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "role_run.h"
#include "runtime/cpu_load.h"
#include "runtime/session_pool.h"
#include "runtime/threads.h"
#include "transcribe.h"

namespace {

using transcribe::testkit::ChildLimits;
using transcribe::testkit::ChildResult;

constexpr size_t k_no_thread = size_t(700) << 20, k_one_thread = size_t(1536) << 20;

void limit_threads(size_t headroom) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t(1) << 30);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + headroom;
    const rlimit as{cap, cap};
    setrlimit(RLIMIT_AS, &as);
}

ChildResult in_child(const std::function<int()>& body) {
    ChildLimits limits;
    limits.address_space_bytes = size_t(8) << 30; // the body sets the tight one itself
    limits.wall_seconds = 60.0;
    return transcribe::testkit::run_forked(body, limits);
}

using transcribe::testkit::Transcript;

// A tiny model's text often ends in a truncation or repetition status: any answer will do, as
// long as several threads give the one that one thread gives.
Transcript transcribe_on(transcribe_model* model, int n_threads) {
    return transcribe::testkit::transcribe_one_second(model, n_threads);
}

TEST(ThreadLimit, ASessionPoolHoldsTheThreadsThatCanStart) {
    const struct {
        size_t headroom;
        int expected;
    } cases[] = {{0, 4}, {k_no_thread, 1}, {k_one_thread, 2}};
    for (const auto& c : cases) {
        const ChildResult r = in_child([&] {
            if (c.headroom > 0) limit_threads(c.headroom);
            transcribe::SessionPool pool;
            const transcribe::SessionPool::Use use(pool, 4);
            pool.get();
            return pool.size();
        });
        EXPECT_EQ(r.end, ChildResult::Exited) << r.describe();
        // Never more threads than the CPUs the process may use.
        EXPECT_EQ(r.code, std::min(c.expected, transcribe::allowed_cpus())) << (c.headroom >> 20) << " MB";
    }
}

TEST(ThreadLimit, APoolThatCannotStartItsThreadsRunsEveryTaskOnTheCaller) {
    const ChildResult r = in_child([] {
        limit_threads(k_no_thread);
        transcribe::SessionPool pool;
        const transcribe::SessionPool::Use use(pool, 4);
        std::vector<int> ran(4, 0);
        transcribe::run_on_threads(4, [&](int i) { ++ran[size_t(i)]; });
        std::atomic<int> items{0};
        const bool all = transcribe::parallel_for_all(100, 4, [&](int) { return ++items > 0; });
        return ran == std::vector<int>{1, 1, 1, 1} && all && items == 100 ? 0 : 1;
    });
    EXPECT_EQ(r.end, ChildResult::Exited) << r.describe();
    EXPECT_EQ(r.code, 0);
}

// Under the limit, a session of four threads (as many as there are CPUs, on fewer) of each
// recogniser's seed model answers what a one-thread session answers there: the same status (a tiny
// model's text often ends in a truncation or repetition status, and some need more memory than the
// limit leaves) and the same text.
TEST(ThreadLimit, ASessionOfSeveralThreadsRunsOnTheThreadsThatCanStart) {
    const int several = std::min(4, transcribe::allowed_cpus());
    if (several < 2) GTEST_SKIP() << "one CPU: every session asks ggml for one thread";
    // `several` threads must be what a session asks ggml for, whatever the machine's load.
    transcribe::seam::set_busy_cpus(0);
    transcribe_log_set(nullptr, nullptr);
    int recognisers = 0;
    const std::string text_file = testing::TempDir() + "thread_limit_text";
    auto run_limited = [&](const std::string& path, int n_threads, std::string& text) {
        const ChildResult r = in_child([&] {
            transcribe_model* m = nullptr;
            if (transcribe_model_load_file(path.c_str(), nullptr, &m) != TRANSCRIBE_STATUS_OK) return 90;
            limit_threads(k_no_thread);
            const Transcript t = transcribe_on(m, n_threads);
            std::ofstream(text_file) << t.text;
            return int(t.status);
        });
        text.clear();
        std::getline(std::ifstream(text_file), text, '\0');
        std::remove(text_file.c_str());
        return r;
    };
    for (const auto& entry : std::filesystem::directory_iterator(THREAD_LIMIT_SEED_DIR)) {
        const std::string path = entry.path().string();
        transcribe_model* model = nullptr;
        if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) continue;
        const bool recogniser = transcribe_on(model, 1).status != TRANSCRIBE_STATUS_ROLE_NOT_SERVED;
        transcribe_model_free(model);
        if (!recogniser) continue;
        ++recognisers;
        std::string one_text, several_text;
        const ChildResult one = run_limited(path, 1, one_text);
        const ChildResult many = run_limited(path, several, several_text);
        ASSERT_EQ(one.end, ChildResult::Exited) << path << " on one thread: " << one.describe();
        EXPECT_EQ(many.end, ChildResult::Exited) << path << ": " << many.describe();
        EXPECT_EQ(many.code, one.code) << path << ": " << many.describe();
        EXPECT_EQ(several_text, one_text) << path;
    }
    transcribe::seam::set_busy_cpus(-2);
    EXPECT_GE(recognisers, 18) << "seeds in " << THREAD_LIMIT_SEED_DIR;
}

} // namespace
#endif
