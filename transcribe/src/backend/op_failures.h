#pragma once
// Failures of the library's own graph operations.
//
// A custom operation runs on every thread of its computation: on the caller, and on the session
// pool's workers, where an exception has no handler and ends the process. Nor may one leave the
// operation on the caller: the workers would be left waiting for it in ggml's barrier, and the
// pool could be neither freed nor used again. So an operation catches whatever its body throws
// (a refused allocation, in practice) and notes it in the record of the computation its node
// belongs to; the other threads finish the graph, whose results are then worthless, and the
// computation's caller raises the noted exception once every thread has left the graph
// (guarded_compute does, for every computation of the library). The error then takes the same
// path as one thrown on a single thread.
//
// What fails here is usually a lack of memory, and it may last: noting a failure allocates
// nothing. The record lives on the computing caller's stack for the length of the computation,
// and a failure is noted only in the record whose graph holds the failed node, so that it can
// never surface in another computation, however many fail at once.
#include <exception>

#include "ggml.h"

namespace transcribe {

// The failed operations of one computation of `graph`: listed, while it lives, among the
// computations in flight, where the operations of its graph that fail find it.
class OpFailures {
public:
    explicit OpFailures(const ggml_cgraph* graph) noexcept;
    ~OpFailures();
    OpFailures(const OpFailures&) = delete;
    OpFailures& operator=(const OpFailures&) = delete;

    // Rethrows the first exception an operation of the graph noted, if any. Called once the graph
    // has finished on every thread.
    void raise() const;

private:
    friend void note_op_failure(const ggml_tensor* node) noexcept;
    bool holds(const ggml_tensor* node) const noexcept;

    const ggml_cgraph* graph_;
    std::exception_ptr first_;
    OpFailures* prev_ = nullptr;
    OpFailures* next_ = nullptr;
};

// Notes the exception being handled in the record of the computation whose graph holds `node`.
// An operation of a graph computed without a record is logged, since nothing could raise it.
void note_op_failure(const ggml_tensor* node) noexcept;

// The forms of ggml's custom operations, made safe to run on any thread: `caught_op<f>` runs f
// and notes what it throws. Pass it wherever f would be passed.
using custom_op_fn = void (*)(ggml_tensor* dst, int ith, int nth, void* userdata);
using custom1_op_fn = void (*)(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* userdata);

template <custom_op_fn F> void caught_op(ggml_tensor* dst, int ith, int nth, void* userdata) noexcept {
    try {
        F(dst, ith, nth, userdata);
    } catch (...) {
        note_op_failure(dst);
    }
}

template <custom1_op_fn F>
void caught_op1(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* userdata) noexcept {
    try {
        F(dst, a, ith, nth, userdata);
    } catch (...) {
        note_op_failure(dst);
    }
}

} // namespace transcribe
