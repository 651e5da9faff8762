#pragma once
// A serial queue: work posted to it runs one item at a time, in order, on one thread.
// A queue either owns a worker thread, or (the main queue) is served by the thread that
// calls runForever().
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvik {

// A delayed piece of work; cancelling it before it starts keeps it from running.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> fn) : fn_(std::move(fn)) {}
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }
    void perform() {
        if (!cancelled_) fn_();
    }

private:
    std::function<void()> fn_;
    std::atomic<bool> cancelled_{false};
};

class DispatchQueue {
public:
    // A queue with its own worker thread.
    explicit DispatchQueue(std::string label);
    // Stops the worker after the item it is running; items not yet started are dropped.
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    // The process's main queue, served by runForever() on the main thread.
    static DispatchQueue& main();

    void async(std::function<void()> fn);
    // Runs fn on the queue and waits for it; on the queue's own thread it runs at once.
    void sync(const std::function<void()>& fn);
    std::shared_ptr<WorkItem> asyncAfter(double seconds, std::function<void()> fn);

    bool isCurrent() const;
    const std::string& label() const { return label_; }

    // Serves a queue without a worker on the calling thread, for ever.
    [[noreturn]] void runForever();

private:
    struct NoThread {};
    DispatchQueue(std::string label, NoThread);
    void serve();
    void post(std::shared_ptr<WorkItem> item, std::chrono::steady_clock::time_point when);

    using Clock = std::chrono::steady_clock;
    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<WorkItem>> ready_;
    std::multimap<Clock::time_point, std::shared_ptr<WorkItem>> timed_;
    bool stopping_ = false;
    std::thread::id serving_;
    std::thread worker_;
};

} // namespace orvik
