// A session's thread count covers every stage of a run, the log-mel front end included: a
// one-thread session starts no thread at all. Thread starts are counted by standing in for
// pthread_create in this binary and passing each call on.
#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <pthread.h>

#include "whisper_fixture.h"

namespace {
std::atomic<int> g_threads_started{0};
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    g_threads_started.fetch_add(1);
    return real(thread, attr, start, arg);
}

namespace {

using namespace whisper_test;

TEST(WhisperThreads, AOneThreadSessionStartsNoThreadDuringARun) {
    ModelRecipe recipe;
    recipe.text_ctx = 64;
    const ModelFiles f = make_model("one_thread", recipe);
    ASSERT_FALSE(f.gguf.empty());
    Loaded m;
    ASSERT_EQ(load(f.gguf, m, 0, 1), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16000, 3);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "en";
    g_threads_started = 0;
    ASSERT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), &p), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(g_threads_started.load(), 0);
}

} // namespace
