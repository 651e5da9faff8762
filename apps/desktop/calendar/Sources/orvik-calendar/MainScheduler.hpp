#pragma once
// Timed work on the helper's main queue, for the change debouncer.
#include "CalendarCore/Debouncer.hpp"

#include "orvik/dispatch_queue.h"

namespace orvik::calendar {

class MainScheduler : public Scheduler {
public:
    std::shared_ptr<Cancellable> schedule(double delaySeconds, std::function<void()> action) override {
        struct Item : Cancellable {
            std::shared_ptr<orvik::WorkItem> work;
            void cancel() override { work->cancel(); }
        };
        auto item = std::make_shared<Item>();
        item->work = orvik::DispatchQueue::main().asyncAfter(delaySeconds, std::move(action));
        return item;
    }
};

} // namespace orvik::calendar
