#pragma once
// Failures of the library's own graph operations.
//
// A custom operation runs on every thread of its computation: on the caller, and on the session
// pool's workers, where an exception has no handler and ends the process. Nor may one leave the
// operation on the caller: the workers would be left waiting for it in ggml's barrier, and the
// pool could be neither freed nor used again. So an operation catches whatever its body throws
// (a refused allocation, in practice) and notes it against its node; the other threads finish the
// graph, whose results are then worthless, and the computation's caller raises the noted
// exception once every thread has left the graph (guarded_compute does, for every computation of
// the library). The error then takes the same path as one thrown on a single thread.
#include <exception>

#include "ggml.h"

namespace transcribe {

// Notes the exception being handled against `node`; the first one per node is kept.
void note_op_failure(const ggml_tensor* node) noexcept;

// Rethrows the exception first noted against a node of `graph`, if any, and forgets the graph's
// notes. Called once the graph has finished on every thread.
void raise_op_failure(const ggml_cgraph* graph);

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
