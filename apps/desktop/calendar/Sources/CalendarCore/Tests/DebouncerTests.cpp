/*
 * Drives Debouncer on a virtual clock. ScriptedScheduler keeps actions in a deadline-ordered queue
 * and runs them only when a test calls advanceTo, and the fixture's callback records the virtual
 * time of each firing. The timings show a run of signals collapsing into one call, made
 * changedDelay after the last signal, which is two units here.
 */
#include "CalendarCore/Debouncer.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace orvik::calendar;

namespace {

// A virtual clock: actions run when the test advances time past their deadline.
class ScriptedScheduler : public Scheduler {
public:
    struct Item : Cancellable {
        std::function<void()> action;
        bool cancelled = false;
        void cancel() override { cancelled = true; }
    };
    double now = 0;
    int cancels = 0;
    // A multimap keeps items with equal deadlines in insertion order.
    std::multimap<double, std::shared_ptr<Item>> queue;

    std::shared_ptr<Cancellable> schedule(double delay, std::function<void()> action) override {
        auto item = std::make_shared<Item>();
        item->action = std::move(action);
        queue.emplace(now + delay, item);
        return item;
    }
    // now is set to each item's deadline before its action runs, so actions see and schedule from
    // that time; cancelled items are popped without running.
    void advanceTo(double time) {
        while (!queue.empty() && queue.begin()->first <= time) {
            auto [when, item] = *queue.begin();
            queue.erase(queue.begin());
            now = when;
            if (!item->cancelled) item->action();
        }
        now = time;
    }
};

struct Fixture {
    std::shared_ptr<ScriptedScheduler> scheduler = std::make_shared<ScriptedScheduler>();
    std::vector<double> fired;
    std::unique_ptr<Debouncer> debouncer =
        std::make_unique<Debouncer>(scheduler, Debouncer::changedDelay, [this] { fired.push_back(scheduler->now); });
};

} // namespace

TEST(Debouncer, FiresOnceAfterTheLastOfARun) {
    Fixture f;
    // Signals at 0, 1.5 and 3 each come within the delay of the one before, so the only firing is
    // at 3 + 2 = 5.
    for (double t : {0.0, 1.5, 3.0}) {
        f.scheduler->advanceTo(t);
        f.debouncer->signal();
    }
    f.scheduler->advanceTo(100);
    EXPECT_EQ(f.fired, std::vector<double>{5.0});
}

TEST(Debouncer, ASignalAfterFiringStartsANewRunWithoutCancelling) {
    Fixture f;
    f.debouncer->signal();
    f.scheduler->advanceTo(2);
    ASSERT_EQ(f.fired, std::vector<double>{2.0});
    auto stale = f.scheduler->queue.size();
    f.debouncer->signal();
    // The fired item was already popped, so the queue is empty when the new run starts at time 2
    // and fires at 4.
    EXPECT_EQ(stale, 0u);
    f.scheduler->advanceTo(10);
    EXPECT_EQ(f.fired, (std::vector<double>{2.0, 4.0}));
}

TEST(Debouncer, ReleasedWhileWaitingNeverFires) {
    Fixture f;
    f.debouncer->signal();
    f.debouncer.reset();
    f.scheduler->advanceTo(10);
    EXPECT_TRUE(f.fired.empty());
}
