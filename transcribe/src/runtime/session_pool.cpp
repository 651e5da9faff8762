#include "runtime/session_pool.h"

#include <atomic>
#include <mutex>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "runtime/threads.h"

namespace transcribe {

namespace {

// Pools start one at a time: each takes what room for threads the process has at that moment.
std::mutex g_starting;

thread_local SessionPool* t_current = nullptr;

std::atomic<seam::PoolStart> g_pool_start{seam::PoolStart::Natural};

// How long a worker polls for the next graph before it sleeps, in ggml's units (128K pauses
// each): enough to catch the next graph of a run whose host work between graphs is short, not so
// much that the workers take CPUs from a sibling session while their own does host work.
constexpr int k_poll = 1;

} // namespace

SessionPool::~SessionPool() {
    if (pool_) ggml_threadpool_free(pool_);
}

ggml_threadpool* SessionPool::get() {
    if (tried_) return pool_;
    const int wanted = bounded_threads(requested_);
    tried_ = true;
    if (wanted <= 1) return pool_;
    std::lock_guard<std::mutex> lock(g_starting);
    ggml_threadpool_params params = ggml_threadpool_params_default(wanted);
    params.poll = k_poll;
    // The workers sleep until the first graph.
    params.paused = true;
    // ggml keeps the workers that could start (a pool of one thread has none).
    pool_ = ggml_threadpool_new(&params);
    size_ = pool_ ? ggml_threadpool_get_n_threads(pool_) : 0;
    return pool_;
}

void SessionPool::rest() {
    if (pool_) ggml_threadpool_pause(pool_);
}

void set_backend_pool(ggml_backend_t backend, ggml_threadpool* pool) {
    if (backend != nullptr && ggml_backend_is_cpu(backend)) ggml_backend_cpu_set_threadpool(backend, pool);
}

bool SessionPool::host_work_may_start() const {
    return tried_ || g_pool_start.load(std::memory_order_relaxed) != seam::PoolStart::AfterBuffers;
}

namespace seam {
void set_pool_start(PoolStart when) { g_pool_start.store(when); }
} // namespace seam

SessionPool::Use::Use(SessionPool& pool, int n_threads) noexcept : pool_(pool), previous_(t_current) {
    if (!pool.tried_) {
        pool.requested_ = n_threads;
        if (g_pool_start.load(std::memory_order_relaxed) == seam::PoolStart::BeforeBuffers) {
            try {
                pool.get();
            } catch (...) {
                // Not started: the run's first computation on several threads tries again.
            }
        }
    }
    t_current = &pool;
}

SessionPool::Use::~Use() {
    t_current = previous_;
    if (previous_ != &pool_) pool_.rest();
}

SessionPool* SessionPool::current() { return t_current; }

} // namespace transcribe
