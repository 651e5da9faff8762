#pragma once
// Trailing-edge debounce of the store's change announcements.
#include <functional>
#include <memory>

namespace orvik::calendar {

class Cancellable {
public:
    virtual ~Cancellable() = default;
    virtual void cancel() = 0;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Runs `action` once, `delaySeconds` from now, unless the returned handle is cancelled first.
    virtual std::shared_ptr<Cancellable> schedule(double delaySeconds, std::function<void()> action) = 0;
};

// Calls `fire` once, `delay` seconds after the last of a run of signals. Not thread-safe:
// signals and the scheduled step share one serial queue.
class Debouncer {
public:
    static constexpr double changedDelay = 2.0;

    Debouncer(std::shared_ptr<Scheduler> scheduler, double delay, std::function<void()> fire);
    Debouncer(const Debouncer&) = delete;
    Debouncer& operator=(const Debouncer&) = delete;

    void signal();

private:
    std::shared_ptr<Scheduler> scheduler_;
    double delay_;
    std::function<void()> fire_;
    std::shared_ptr<Cancellable> pending_;
    // A step still scheduled when the debouncer goes away finds this expired and does nothing.
    std::shared_ptr<Debouncer*> self_;
};

} // namespace orvik::calendar
