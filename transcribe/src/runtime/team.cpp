#include "runtime/team.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace transcribe {

namespace {

// Long enough for the slowest member of a busy step to arrive, short enough that a member whose
// partner lost its CPU gives its own back soon.
constexpr auto k_spin = std::chrono::microseconds(50);

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");

} // namespace

void TeamBarrier::arrive_and_wait(int members) {
    const uint32_t seen = word_.load(std::memory_order_acquire);
    if (seen & 1u) throw TeamBroken();
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) == members - 1) {
        arrived_.store(0, std::memory_order_relaxed);
        // Sequentially consistent with the sleepers' count below: a member that counted itself
        // before this either sees the new word or is woken.
        word_.fetch_add(2, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake_all(&word_);
        return;
    }
    const auto until = std::chrono::steady_clock::now() + k_spin;
    for (int i = 1;; ++i) {
        const uint32_t now = word_.load(std::memory_order_acquire);
        if ((now & ~1u) != (seen & ~1u)) return;
        if (now & 1u) throw TeamBroken();
        pause();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        const uint32_t now = word_.load(std::memory_order_seq_cst);
        if ((now & ~1u) != (seen & ~1u)) break;
        if (now & 1u) {
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
            throw TeamBroken();
        }
        futex_wait(&word_, now);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void TeamBarrier::break_team() {
    word_.fetch_or(1u, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake_all(&word_);
}

} // namespace transcribe
