/*
 * Wraps pthread_create so that every thread started through it runs start_marked first.
 * start_marked flags the thread as started and copies the creating thread's mark before calling
 * the real start routine. A heap block carries the routine, its argument and the mark across to
 * the new thread.
 */
#include "started_threads.h"

#include <cerrno>
#include <cstdlib>

namespace {

thread_local bool t_started = false;
thread_local bool t_mark = false;

struct Start {
    void* (*routine)(void*);
    void* arg;
    bool mark;
};

void* start_marked(void* p) {
    // The block is copied out and freed before the routine runs, so it is released even if the
    // routine never returns.
    const Start s = *static_cast<Start*>(p);
    std::free(p);
    t_started = true;
    t_mark = s.mark;
    return s.routine(s.arg);
}

} // namespace

namespace transcribe::testkit {

bool started_thread() noexcept { return t_started; }

bool& inherited_mark() noexcept { return t_mark; }

} // namespace transcribe::testkit

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    // malloc, not new: a test that counts or refuses allocations must not meet this one.
    auto* s = static_cast<Start*>(std::malloc(sizeof(Start)));
    if (s == nullptr) return EAGAIN;
    *s = Start{start, arg, t_mark};
    const int rc = __real_pthread_create(thread, attr, &start_marked, s);
    // When creation fails, start_marked never runs, so the block is freed here instead.
    if (rc != 0) std::free(s);
    return rc;
}
