#include "thread_starts.h"

#include <pthread.h>

#include <atomic>

namespace {
std::atomic<long> g_started{0};
} // namespace

long session_threads_bench::threads_started() { return g_started.load(std::memory_order_relaxed); }

extern "C" {

int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    const int rc = __real_pthread_create(thread, attr, start, arg);
    if (rc == 0) g_started.fetch_add(1, std::memory_order_relaxed);
    return rc;
}

// std::thread::_M_start_thread(std::unique_ptr<std::thread::_State>, void (*)()), as the ABI passes
// it: the thread object, the state by invisible reference (its caller destroys it) and the hook
// that pulls in libpthread. It throws when the thread cannot start.
void __real__ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE(void* self,
                                                                                              void* state,
                                                                                              void (*depend)());

void __wrap__ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE(void* self,
                                                                                              void* state,
                                                                                              void (*depend)()) {
    __real__ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE(self, state, depend);
    g_started.fetch_add(1, std::memory_order_relaxed);
}

} // extern "C"
