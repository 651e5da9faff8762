#pragma once
// Thread-count rules and the small thread helpers the families share.
#include <functional>

#include "ggml-backend.h"
#include "runtime/cpus/allowed_cpus.h"
#include "runtime/cpu_load.h"
#include "runtime/team.h"

namespace transcribe {

// "Hardware threads" below are the CPUs this process may use (allowed_cpus): a thread beyond them
// only waits, at every node of a graph, for one that has a CPU.

// The request when 0 < request < hardware threads, else the hardware count.
int default_n_threads(int requested);
int default_n_threads_for(int requested, int hw);

// The count every thread pool of a run starts from a session's request: the request, or `cap` for
// one below 1, never more than the hardware threads.
int bounded_threads(int requested, int cap = 8);
int bounded_threads_for(int requested, int cap, int hw);

// Sets bounded_threads(n), fewer when other programs or this process's other computations keep
// its CPUs busy (see threads_for_load), on every back-end of the scheduler that offers
// "ggml_backend_set_n_threads"; returns the count set. A null scheduler only computes it. The
// calling thread's computes (compute_sched_graph) start from bounded_threads(n) until it
// configures again.
int configure_sched_n_threads(ggml_backend_sched_t sched, int n);

// Every graph of the library is computed through these two. They run on the calling thread's
// session pool (runtime/session_pool.h), on as many of its threads as the session asks for and
// its share of the CPUs allows now (threads_for_load), or on the caller alone when it has no
// pool; they never start a thread. While a graph runs, its threads count as busy CPUs for the
// thread counts of this process's other computations.
// An exception inside one of the library's operations, on any of the threads, is raised here on
// the caller once every thread has left the graph (backend/op_failures.h): the pool is then at
// rest and serves the session's next computation as before.
// On the threads the caller last configured (configure_sched_n_threads), fewer under load.
ggml_status compute_sched_graph(ggml_backend_sched_t sched, ggml_cgraph* graph);
// On one back-end, on up to `n_threads` (bounded_threads) threads.
ggml_status compute_backend_graph(ggml_backend_t backend, ggml_cgraph* graph, int n_threads);

// Threads of this process inside computations now, other than the calling thread's own.
int sibling_threads_in_compute();

// ggml's workers meet at every operation of a graph in a spinning barrier: when one of them has
// lost its CPU to another program, the others spin until it returns, and a graph on more threads
// than there are idle CPUs takes seconds where one thread takes milliseconds. So a graph runs on
// at most the CPUs of this process's set that are idle now (never fewer than one): the set's
// CPUs less those other work keeps busy. `busy` is that count, or -1 when the platform does not
// tell (busy_cpus_now).
int threads_for_load(int n, int cpus, int busy);

// The thread count of each step of a decode loop: the session's count, or one thread when that
// has been the faster lately (short steps often are, even on idle cores: the workers' meeting at
// every operation costs more than the work it shares). The losing count is tried again now and
// then (less often each time it loses again) so that the choice follows the machine's load.
class StepThreads {
public:
    // The session's count; measurements are forgotten when it changes.
    void reset(int wanted);
    // The count for the next step; set it on the scheduler, run the step, then record its time.
    int next();
    void record(double seconds);
    // The count the latest next() gave.
    int last() const { return arm_ == 0 ? wanted_ : 1; }

private:
    int wanted_ = 1;
    double seconds_[2] = {0, 0}; // a recent step time: [0] on wanted_ threads, [1] on one; 0 = none yet
    int arm_ = 0;                // of the step in flight
    bool probing_ = false;
    int since_probe_ = 0;
    int probe_every_ = 8;
};

// Runs `graph` on `sched` with the count `threads` chooses, and records the step's time.
ggml_status compute_step(ggml_backend_sched_t sched, ggml_cgraph* graph, StepThreads& threads);
// The same on one back-end.
ggml_status compute_step(ggml_backend_t backend, ggml_cgraph* graph, StepThreads& threads);

namespace seam {
// For tests that compare a run's numbers across thread counts: every StepThreads choice is the
// session's whole count (All) or one thread (One) until it is set back to Timed.
enum class StepChoice { Timed, All, One };
void force_step_threads(StepChoice choice);
// Called on the computing thread after each graph computed through compute_sched_graph,
// compute_backend_graph or compute_step (`step`), with the threads that computed it (the caller
// and the pool's workers it ran on), before its caller reads the results; graphs computed inside
// a host task may call it from several threads at once. Null stops it. It may be set and cleared
// while other threads compute: once it returns, the observer it replaced is not running and is
// not called again (so an observer must not set one itself).
using GraphObserver = void (*)(ggml_cgraph* graph, bool step, int n_threads, void* user);
void observe_graphs(GraphObserver observer, void* user);
// Called on each member of every team (run_team) as it starts, with its index and the team's size;
// null stops it, as observe_graphs.
using TeamObserver = void (*)(int member, int members, void* user);
void observe_teams(TeamObserver observer, void* user);
} // namespace seam

// task(0..n-1) on the calling thread's session pool, the caller taking a share, on as many
// threads as a computation would get; on the caller alone without a pool (or inside another
// task on it). Returns, when all have run, the number of threads they ran on; first rethrows the
// exception of the lowest index that threw.
int run_on_threads(int n, const std::function<void(int)>& task);

// body(team) once on each member of a team (runtime/team.h) of up to `wanted` threads of the
// calling thread's session pool, all at the same time, as many as a computation would get; the
// caller is member 0. On the caller alone (a team of one) without a pool, inside another task on
// it, or when the CPUs are busy. Returns when every member has returned; an exception of a member
// breaks the team (the others' next meeting throws) and is rethrown here.
void run_team(int wanted, const std::function<void(const Team&)>& body);

// Calls task once for every index in [0, n_items) on up to bounded_threads(n_threads, hardware)
// threads (the caller included); false when any call returned false. Exceptions are rethrown
// after the join.
bool parallel_for_all(int n_items, int n_threads, const std::function<bool(int)>& task);

} // namespace transcribe
