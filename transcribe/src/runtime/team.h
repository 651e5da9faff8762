#pragma once
// Threads of a session's pool working in step on one computation (runtime/threads.h run_team):
// each member runs the same loop over the same data, computes its own share of every product, and
// meets the others before it reads what they wrote. A decode loop whose steps are too short for a
// graph each (a recurrent decoder's step reads a few megabytes of weights) shares its products
// this way without paying a graph's start for every step.
#include <atomic>
#include <cstdint>
#include <exception>

namespace transcribe {

// Where the members meet. A member that waits spins for a short while (a step's work is a few
// microseconds), then sleeps until the last one arrives: a member that lost its CPU to another
// program costs the others a wait, not a spinning core. When a member leaves by an exception, the
// team is broken: every meeting from then on throws TeamBroken, so the others leave as well.
class TeamBarrier {
public:
    TeamBarrier() = default;
    TeamBarrier(const TeamBarrier&) = delete;
    TeamBarrier& operator=(const TeamBarrier&) = delete;

    // Returns once all `members` have arrived (every member names the same count); throws
    // TeamBroken on a broken team.
    void arrive_and_wait(int members);
    // Breaks the team and wakes every member that waits.
    void break_team();

private:
    std::atomic<int> arrived_{0};
    // The meeting's number times two, plus one once the team is broken: sleepers wait on it.
    std::atomic<uint32_t> word_{0};
    std::atomic<int> sleepers_{0};
};

struct TeamBroken : std::exception {
    const char* what() const noexcept override { return "a member of the team failed"; }
};

// One member's view of its team.
class Team {
public:
    Team(int member, int members, TeamBarrier* barrier) : member_(member), members_(members), barrier_(barrier) {}
    int member() const { return member_; }
    int members() const { return members_; }
    // The member that runs on the computation's caller.
    bool leader() const { return member_ == 0; }
    // Waits for every member: what any wrote before it, all may read after it.
    void sync() const {
        if (members_ > 1) barrier_->arrive_and_wait(members_);
    }
    // This member's even share [begin, end) of `n` items.
    int64_t begin_of(int64_t n) const { return n * member_ / members_; }
    int64_t end_of(int64_t n) const { return n * (member_ + 1) / members_; }

private:
    int member_;
    int members_;
    TeamBarrier* barrier_;
};

} // namespace transcribe
