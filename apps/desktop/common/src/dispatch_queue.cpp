#include "orvik/dispatch_queue.h"

#include <cstdlib>
#include <future>

namespace orvik {

DispatchQueue::DispatchQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] { serve(); });
}

DispatchQueue::DispatchQueue(std::string label, NoThread) : label_(std::move(label)) {}

DispatchQueue::~DispatchQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
        else worker_.join();
    }
}

DispatchQueue& DispatchQueue::main() {
    // Never destroyed: work may still be posted to it while the process exits.
    static auto* q = new DispatchQueue("main", NoThread{});
    return *q;
}

void DispatchQueue::post(std::shared_ptr<WorkItem> item, Clock::time_point when) {
    {
        std::lock_guard lock(mutex_);
        if (when <= Clock::now()) ready_.push_back(std::move(item));
        else timed_.emplace(when, std::move(item));
    }
    wake_.notify_one();
}

void DispatchQueue::async(std::function<void()> fn) {
    post(std::make_shared<WorkItem>(std::move(fn)), Clock::time_point::min());
}

std::shared_ptr<WorkItem> DispatchQueue::asyncAfter(double seconds, std::function<void()> fn) {
    auto item = std::make_shared<WorkItem>(std::move(fn));
    auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    post(item, Clock::now() + delay);
    return item;
}

void DispatchQueue::sync(const std::function<void()>& fn) {
    if (isCurrent()) {
        fn();
        return;
    }
    std::promise<void> done;
    async([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

bool DispatchQueue::isCurrent() const { return serving_ == std::this_thread::get_id(); }

void DispatchQueue::serve() {
    serving_ = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Timed items whose time has come join the ready list in time order.
        auto now = Clock::now();
        while (!timed_.empty() && timed_.begin()->first <= now) {
            ready_.push_back(std::move(timed_.begin()->second));
            timed_.erase(timed_.begin());
        }
        if (!ready_.empty()) {
            auto item = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            item->perform();
            item.reset();
            lock.lock();
            continue;
        }
        if (timed_.empty()) wake_.wait(lock);
        else wake_.wait_until(lock, timed_.begin()->first);
    }
}

void DispatchQueue::runForever() {
    serve();
    std::exit(0);
}

} // namespace orvik
