#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvik/dispatch_queue.h"

using namespace std::chrono_literals;
using orvik::DispatchQueue;

TEST(DispatchQueue, RunsWorkInOrderOnItsOwnThread) {
    DispatchQueue q("test");
    std::vector<int> seen;
    std::thread::id worker;
    for (int i = 0; i < 100; ++i) q.async([&, i] { seen.push_back(i); worker = std::this_thread::get_id(); });
    bool current = false;
    q.sync([&] { current = q.isCurrent(); });
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_TRUE(current);
    EXPECT_FALSE(q.isCurrent());
}

TEST(DispatchQueue, DelayedWorkRunsInTimeOrderAndCanBeCancelled) {
    DispatchQueue q("timers");
    std::mutex m;
    std::vector<int> seen;
    auto record = [&](int v) { std::lock_guard l(m); seen.push_back(v); };
    q.asyncAfter(0.06, [&] { record(3); });
    auto cancelled = q.asyncAfter(0.03, [&] { record(99); });
    q.asyncAfter(0.02, [&] { record(2); });
    q.async([&] { record(1); });
    cancelled->cancel();
    std::promise<void> done;
    q.asyncAfter(0.09, [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    std::lock_guard l(m);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(DispatchQueue, SyncFromTheQueueItselfRunsInline) {
    DispatchQueue q("reentrant");
    int value = 0;
    q.sync([&] { q.sync([&] { value = 7; }); });
    EXPECT_EQ(value, 7);
}
