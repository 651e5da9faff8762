/*
 * Runs a batch's members one after another through a family callback and turns each member's
 * outcome into one result set appended to the session's result_sets, in member order.
 * decode_batch_slices hands each call a fixed-stride slice of one shared buffer and splits the
 * batch's frontend and encoder time evenly. run_batch_serial runs whole utterances, resetting
 * per-member session state before each and wrapping each run in run_batch_member. An abort ends
 * either loop, keeping the sets already gathered.
 */
#include <algorithm>

#include "runtime/batch.h"

namespace transcribe {

transcribe_status decode_batch_slices(transcribe_session* session, int n, const float* data, uint64_t stride,
                                      int64_t total_encoder_us, int64_t total_frontend_us, const SliceDecodeFn& decode) {
    // Divides by at least 1 so an empty batch cannot divide by zero; e.g. 900 us over 4 slices
    // gives each 225 us, and integer division drops any remainder.
    const int64_t shares = std::max(n, 1);
    const int64_t encoder_us = total_encoder_us / shares;
    const int64_t frontend_us = total_frontend_us / shares;
    if (n <= 0) return TRANSCRIBE_STATUS_OK;
    for (int i = 0; i < n; ++i) {
        if (session->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        // Runs before each decode so the captured result is this slice's own.
        session->clear_result();
        // Slice i starts i * stride floats into data, computed in uint64_t so the offset cannot
        // overflow int.
        const transcribe_status st = decode(i, data + uint64_t(i) * stride);
        // A failing decode still yields a set carrying its status, so each slice keeps its place
        // in result_sets.
        transcribe_session::ResultSet r = session->capture_result(st);
        r.t_frontend_us = frontend_us;
        r.t_encoder_us = encoder_us;
        session->result_sets.push_back(std::move(r));
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_batch_member(transcribe_session* session, const float* samples, int count,
                                   const UtteranceRunFn& run) {
    try {
        return run(samples, count);
    } catch (...) {
        // What the run left half made is not this member's result.
        session->has_result = false;
        return translate_session_exception(*session, "run_batch");
    }
}

transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                   const UtteranceRunFn& run) {
    // An empty batch clears a truncated flag left from before and succeeds with no result sets.
    if (n < 1) {
        session->truncated = false;
        return TRANSCRIBE_STATUS_OK;
    }
    bool any_cut = false;
    transcribe_status result = TRANSCRIBE_STATUS_OK;
    for (int i = 0; i < n; ++i) {
        if (session->abort_requested()) {
            result = TRANSCRIBE_STATUS_ABORTED;
            break;
        }
        // Per-member flags and timings restart at zero so the captured set holds only this
        // member's run.
        session->clear_result();
        session->truncated = false;
        session->repetition_stopped = false;
        session->t_frontend_us = 0;
        session->t_encoder_us = 0;
        session->t_decoder_us = 0;
        // Null arrays, null samples or a non-positive count are refused without running, yet still
        // get a result set.
        transcribe_status st = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        if (samples != nullptr && counts != nullptr && samples[i] != nullptr && counts[i] > 0) {
            st = run_batch_member(session, samples[i], counts[i], run);
            if (st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED || st == TRANSCRIBE_STATUS_OUTPUT_REPETITION) any_cut = true;
        }
        // A failed run that left a result keeps it under its failure status; otherwise the set
        // holds the status alone.
        if (st == TRANSCRIBE_STATUS_OK || session->has_result) {
            session->result_sets.push_back(session->capture_result(st));
        } else {
            transcribe_session::ResultSet empty;
            empty.status = st;
            session->result_sets.push_back(std::move(empty));
        }
        // An aborted member's set is recorded first; later members get none.
        if (st == TRANSCRIBE_STATUS_ABORTED) {
            result = TRANSCRIBE_STATUS_ABORTED;
            break;
        }
    }
    // Each member starts with truncated cleared, so the batch-wide flag is restored here when any
    // member was cut.
    if (any_cut) session->truncated = true;
    return result;
}

} // namespace transcribe
