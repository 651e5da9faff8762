#pragma once
// Threads started by the code a test binary links statically (ggml's pool workers; the library
// starts none of its own), told apart from the test's own. A binary linked with
// -Wl,--wrap=pthread_create and orvik_testkit_started_threads starts each of them through a start
// routine of ours, which marks it as started and hands it the mark of the thread that started it.
#include <pthread.h>

namespace transcribe::testkit {

// Whether this thread was started through the wrapped pthread_create.
bool started_thread() noexcept;

// A mark of the test's own on this thread, which the threads it starts inherit.
bool& inherited_mark() noexcept;

} // namespace transcribe::testkit

// pthread_create itself, past the wrap: for a thread of the test's own, which is not marked.
extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
