/*
 * Each signal cancels the scheduled step and schedules a new one, so only the last of a run fires;
 * steps hold the debouncer weakly through self_.
 */
#include "CalendarCore/Debouncer.hpp"

namespace orvik::calendar {

Debouncer::Debouncer(std::shared_ptr<Scheduler> scheduler, double delay, std::function<void()> fire)
    : scheduler_(std::move(scheduler)), delay_(delay), fire_(std::move(fire)),
      self_(std::make_shared<Debouncer*>(this)) {}

void Debouncer::signal() {
    if (pending_) pending_->cancel();
    std::weak_ptr<Debouncer*> weak = self_;
    pending_ = scheduler_->schedule(delay_, [weak] {
        // pending_ is cleared before firing, so a signal made from inside fire_ schedules a fresh
        // step that is kept.
        if (auto self = weak.lock()) (*self)->pending_.reset();
        if (auto self = weak.lock()) (*self)->fire_();
    });
}

} // namespace orvik::calendar
