#pragma once
// A session's CPU threads. Every session that computes owns one ggml thread pool: it is started
// the first time the session computes on more than one thread and ends with the session, so the
// workers a run needs are there before it starts and no computation starts a thread. A run uses
// as many of the pool's threads as its share of the CPUs allows at each computation (ggml lets a
// graph use fewer threads than its pool holds).
//
// Every entry into the session (the C interface's calls and every computing slot of a family's
// table: runs, batches, streams, voice-activity, language and speaker calls; api/entries.h) makes
// the session's pool the calling thread's own for its duration (SessionPool::Use); the library's
// computations (runtime/threads.h) find it there. A thread with no pool of its own, such as a
// pool worker running a share of a host task, computes on itself alone.

struct ggml_threadpool;
typedef struct ggml_backend* ggml_backend_t;

namespace transcribe {

class SessionPool {
public:
    SessionPool() = default;
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;
    ~SessionPool();

    // The pool, started on first use under the process's thread lock so that sessions starting
    // at the same moment do not race for the room the process has for threads, with up to
    // bounded_threads of the session's request. It holds the workers that could start (down to
    // none, when the caller alone computes); null when it could not be allocated, or when the
    // session wants one thread.
    ggml_threadpool* get();
    // Threads the pool holds, the caller included; 1 without a pool.
    int size() const { return size_ > 0 ? size_ : 1; }

    // Puts the workers to sleep until the next computation: between a session's calls its
    // process uses no CPU for it.
    void rest();

    // Whether a computation runs on the pool now: one that starts inside it (a host task that
    // computes) must not use it again.
    bool busy() const { return busy_; }

    // Whether host work (not a graph) may start the pool now; seam::set_pool_start may say no.
    bool host_work_may_start() const;

    // Marks the pool busy for a computation's lifetime.
    class Busy {
    public:
        explicit Busy(SessionPool& pool) : pool_(pool) { pool_.busy_ = true; }
        ~Busy() { pool_.busy_ = false; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        SessionPool& pool_;
    };

    // The calling thread's pool until the scope ends (scopes nest); at its end the pool rests.
    // `n_threads` is the session's request (0 for the default), which sizes the pool when it
    // starts within this scope. Never throws: the entry points make it before they catch.
    class Use {
    public:
        Use(SessionPool& pool, int n_threads) noexcept;
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        SessionPool& pool_;
        SessionPool* previous_;
    };

    // The calling thread's pool, or null.
    static SessionPool* current();

private:
    ggml_threadpool* pool_ = nullptr;
    int requested_ = 1;
    int size_ = 0;
    bool tried_ = false;
    bool busy_ = false;
};

namespace seam {
// When a session's pool starts, for tests of the order in which a first run takes room for its
// threads and for its buffers: where the run first computes on several threads (Natural), as the
// session's call begins, before the run allocates anything (BeforeBuffers), or at its first graph,
// whose buffers are allocated by then, host work before it running on the caller alone
// (AfterBuffers). Process-wide; Natural until set.
enum class PoolStart { Natural, BeforeBuffers, AfterBuffers };
void set_pool_start(PoolStart when);
} // namespace seam

// Gives `backend` (a CPU back-end; others are left alone) `pool`, or none: a CPU back-end without
// a pool computes on the caller alone when it is asked for one thread. The pool it had runs on
// (our ggml leaves it be), so a graph inside a host task may take its back-end off the busy pool;
// only Use's end puts a pool to rest.
void set_backend_pool(ggml_backend_t backend, ggml_threadpool* pool);

} // namespace transcribe
