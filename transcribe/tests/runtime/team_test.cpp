// Teams of a session's pool: members run at once and see what the others wrote before each
// meeting; a member that fails breaks the team without leaving the others waiting, and its
// exception reaches the caller; without a pool the caller is a team of one.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/cpu_load.h"
#include "runtime/session_pool.h"
#include "runtime/threads.h"

namespace {

using namespace transcribe;

// Declares the pool before its Use, so the pool is built first and destroyed last, and the Use
// holds `n` threads of it for the test's scope.
struct ScopedPool {
    explicit ScopedPool(int n) : use(pool, n) {}
    SessionPool pool;
    SessionPool::Use use;
};

struct IdleCpus {
    // Zero busy CPUs for the test's scope, so the team's size does not shrink with the machine's
    // load; the destructor puts back -2.
    IdleCpus() { seam::set_busy_cpus(0); }
    ~IdleCpus() { seam::set_busy_cpus(-2); }
};

TEST(Team, MembersSeeEachOthersWritesAfterEveryMeeting) {
    const IdleCpus idle;
    const ScopedPool pool(4);
    constexpr int k_rounds = 2000;
    std::vector<int> slots(4, 0);
    std::atomic<int> wrong{0}, teams{0};
    run_team(4, [&](const Team& team) {
        // The team may have fewer members than the four asked for, so the leader records the size
        // that sums are checked against.
        if (team.leader()) teams = team.members();
        for (int round = 1; round <= k_rounds; ++round) {
            slots[size_t(team.member())] = round * (team.member() + 1);
            team.sync();
            int sum = 0;
            for (int m = 0; m < team.members(); ++m) sum += slots[size_t(m)];
            // Member m writes round*(m+1), so after the meeting the slots sum to round*n(n+1)/2:
            // round 3 with four members gives 3+6+9+12 = 30 = 3*4*5/2.
            if (sum != round * team.members() * (team.members() + 1) / 2) ++wrong;
            // The second meeting keeps a fast member from writing the next round while others
            // still sum this one.
            team.sync();
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    if (allowed_cpus() >= 2) {
        EXPECT_GT(teams.load(), 1) << "no team of several threads";
    }
}

TEST(Team, AMemberThatFailsBreaksTheTeamAndItsExceptionReachesTheCaller) {
    const IdleCpus idle;
    const ScopedPool pool(4);
    for (const int failing : {0, 1, 3}) {
        SCOPED_TRACE(failing);
        std::atomic<int> left{0};
        int members = 0;
        EXPECT_THROW(run_team(4,
                              [&](const Team& team) {
                                  if (team.leader()) members = team.members();
                                  try {
                                      for (int round = 0; round < 100; ++round) {
                                          // The modulo keeps the failing member inside a smaller
                                          // team: with two members, `failing` 3 picks member 1.
                                          if (round == 10 && team.member() == failing % team.members())
                                              throw std::runtime_error("member failed");
                                          team.sync();
                                      }
                                  } catch (const std::runtime_error&) {
                                      ++left;
                                      throw;
                                  } catch (...) {
                                      // The other members leave through sync, which throws once
                                      // the team is broken; each exit is counted before
                                      // rethrowing.
                                      ++left;
                                      throw;
                                  }
                              }),
                     std::runtime_error);
        // Every member must leave, or the broken team would have left some waiting in sync.
        EXPECT_EQ(left.load(), members) << "every member left at the failure";
    }
    // The pool serves the next team as before.
    std::atomic<int> ran{0};
    run_team(4, [&](const Team& team) {
        team.sync();
        ++ran;
    });
    EXPECT_GE(ran.load(), 1);
}

TEST(Team, WithoutAPoolTheCallerIsATeamOfOne) {
    const std::thread::id caller = std::this_thread::get_id();
    int members = 0;
    bool on_caller = false;
    // With no ScopedPool here, the body runs once, as a team of one on the calling thread.
    run_team(4, [&](const Team& team) {
        team.sync();
        members = team.members();
        on_caller = std::this_thread::get_id() == caller;
    });
    EXPECT_EQ(members, 1);
    EXPECT_TRUE(on_caller);
}

} // namespace
