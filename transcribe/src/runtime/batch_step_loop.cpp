/*
 * Greedy decoding of a batch of sequences that share one prompt and one position counter. Each
 * step writes the same position and KV slot for every row, runs one graph from the family's
 * builder and reads back each row's argmax token. StepLoop owns the graph tensors and an f16
 * self-attention mask of kv_len columns per row, rebuilding the graph through the builder when the
 * mask must widen. The scheduler handle is held by reference so a rebuild that replaces it is
 * seen. The driver feeds the prompt, then each open row's last token, and records why each active
 * row stopped.
 */
#include <algorithm>
#include <cmath>

#include "runtime/batch.h"
#include "debug/log.h"
#include "runtime/repetition_guard.h"
#include "runtime/graph_session.h"
#include "runtime/threads.h"

namespace transcribe {
namespace {

const char* const k_label = "batched decode";

class StepLoop {
public:
    StepLoop(transcribe_session* session, ggml_backend_sched_t& sched, const StepBuildFn& build, int max_positions,
             int n_batch)
        : session_(session), sched_(sched), build_(build), max_positions_(max_positions), n_(size_t(n_batch)),
          tokens_(n_), positions_(n_), slots_(n_), chosen_(n_) {}

    // kv_len_ and the mask are set only after the first build succeeds; every entry starts at
    // negative infinity, so no position is visible until a step opens it.
    transcribe_status start(int initial_kv) {
        const transcribe_status st = build_(initial_kv, io_);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        kv_len_ = initial_kv;
        mask_.assign(n_ * size_t(kv_len_), neg_inf());
        return TRANSCRIBE_STATUS_OK;
    }

    // Widens the mask (doubling, capped at max_positions) once position p reaches it. A caller
    // may start wider than the cap; the cap must then never narrow the mask, or the positions
    // already opened would be written past the end of the narrower one.
    transcribe_status grow(int p) {
        // Positions already covered by the mask need no rebuild.
        if (p < kv_len_) return TRANSCRIBE_STATUS_OK;
        int64_t grown = kv_len_;
        while (grown < max_positions_ && p >= grown) grown = grown > 0 ? grown * 2 : 1;
        const int wide = int(std::min<int64_t>(grown, max_positions_));
        if (wide <= kv_len_) return TRANSCRIBE_STATUS_OK;
        // The new mask reopens columns 0 to p-1 for every row, as the earlier steps did; the step
        // opens column p itself.
        std::vector<ggml_fp16_t> mask(n_ * size_t(wide), neg_inf());
        for (size_t i = 0; i < n_; ++i)
            for (int j = 0; j < p; ++j) mask[i * size_t(wide) + size_t(j)] = ggml_fp32_to_fp16(0.0f);
        mask_.swap(mask);
        kv_len_ = wide;
        const transcribe_status st = build_(wide, io_);
        if (st == TRANSCRIBE_STATUS_OUT_OF_MEMORY)
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                    "batched decode: step graph allocation failed \xE2\x80\x94 out of memory. Lower "
                    "transcribe_session_params.n_ctx or the batch size.");
        return st;
    }

    transcribe_status step(int p) {
        for (size_t i = 0; i < n_; ++i) {
            // Every row shares position p and writes to KV slot p; opening column p lets each row
            // attend to it and all earlier positions.
            positions_[i] = p;
            slots_[i] = p;
            if (p < kv_len_) mask_[i * size_t(kv_len_) + size_t(p)] = ggml_fp32_to_fp16(0.0f);
        }
        // All inputs, the whole mask included, are uploaded each step because the mask changes
        // every step and a rebuild makes new tensors.
        ggml_backend_tensor_set(io_.token_ids, tokens_.data(), 0, n_ * sizeof(int32_t));
        ggml_backend_tensor_set(io_.pos_ids, positions_.data(), 0, n_ * sizeof(int32_t));
        ggml_backend_tensor_set(io_.kv_idx, slots_.data(), 0, n_ * sizeof(int64_t));
        ggml_backend_tensor_set(io_.self_mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
        // Each step on the session's count or on one thread, whichever has been the faster lately.
        const ggml_status st =
            session_ != nullptr ? compute_step(sched_, io_.graph, session_step_threads(*session_))
                                : compute_sched_graph(sched_, io_.graph);
        if (st != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "batched decode: step compute failed (%d)", int(st));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        // One argmax per row, closed rows included; the caller ignores the choices of closed rows.
        ggml_backend_tensor_get(io_.argmax, chosen_.data(), 0, n_ * sizeof(int32_t));
        ++steps_;
        return TRANSCRIBE_STATUS_OK;
    }

    bool aborted() { return session_ != nullptr && session_->abort_requested(); }

    std::vector<int32_t>& tokens() { return tokens_; }
    const std::vector<int32_t>& chosen() const { return chosen_; }
    int steps() const { return steps_; }

private:
    static ggml_fp16_t neg_inf() { return ggml_fp32_to_fp16(-INFINITY); }

    transcribe_session* session_;
    // The caller's handle, which each build may replace by a larger scheduler.
    ggml_backend_sched_t& sched_;
    const StepBuildFn& build_;
    int max_positions_;
    size_t n_;
    EncDecStepIO io_;
    int kv_len_ = 0;
    std::vector<ggml_fp16_t> mask_;
    std::vector<int32_t> tokens_, positions_;
    std::vector<int64_t> slots_;
    std::vector<int32_t> chosen_;
    int steps_ = 0;
};

} // namespace

transcribe_status run_batched_encdec_step_loop(transcribe_session* session, ggml_backend_sched_t& sched,
                                               const StepBuildFn& build, const std::vector<int>& prompt, int n_prompt,
                                               int initial_kv, int max_new_tokens, int max_positions, int end_token,
                                               int n_batch, const std::vector<uint8_t>& active,
                                               std::vector<std::vector<int>>& out_tokens, int* n_steps_out,
                                               std::vector<uint8_t>* stop_reasons) {
    // Refuses an empty batch or prompt, a prompt count beyond the vector, or active and out_tokens
    // shorter than the batch; out_tokens is appended to, never cleared.
    if (n_batch < 1 || n_prompt < 1 || size_t(n_prompt) > prompt.size() || active.size() < size_t(n_batch) ||
        out_tokens.size() < size_t(n_batch))
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const size_t n = size_t(n_batch);
    StepLoop loop(session, sched, build, max_positions, n_batch);
    transcribe_status st = loop.start(initial_kv);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    std::vector<int32_t> last(n, 0);
    std::vector<bool> done(n), repeated(n, false);
    // Inactive rows start done: they are computed with the others but never take a token and keep
    // stop_end_token.
    for (size_t i = 0; i < n; ++i) done[i] = active[i] == 0;

    // Every row gets the same prompt token at position j; only the last prompt step's argmax is
    // used, by take(false).
    for (int j = 0; j < n_prompt; ++j) {
        if (loop.aborted()) return TRANSCRIBE_STATUS_ABORTED;
        if ((st = loop.grow(j)) != TRANSCRIBE_STATUS_OK) return st;
        std::fill(loop.tokens().begin(), loop.tokens().end(), prompt[size_t(j)]);
        if ((st = loop.step(j)) != TRANSCRIBE_STATUS_OK) return st;
    }

    // Takes each open row's chosen token; the end token closes the row and is not kept.
    auto take = [&](bool guard) {
        for (size_t i = 0; i < n; ++i) {
            if (done[i]) continue;
            const int32_t t = loop.chosen()[i];
            last[i] = t;
            if (t == end_token) {
                done[i] = true;
                continue;
            }
            out_tokens[i].push_back(t);
            // When stop_on_repetition reports a repetition in the row's tokens so far, the row
            // closes and is marked for stop_repetition.
            if (guard && stop_on_repetition(out_tokens[i], k_label, TRANSCRIBE_LOG_LEVEL_WARN)) {
                done[i] = true;
                repeated[i] = true;
            }
        }
    };
    take(false);

    // The first new token came from the last prompt step, so at most max_new_tokens - 1 more steps
    // run: n_prompt 3 and max_new_tokens 4 give g = 3, 4, 5, four tokens at most per row.
    if (max_new_tokens >= 2) {
        for (int g = n_prompt; g <= n_prompt + max_new_tokens - 2; ++g) {
            if (loop.aborted()) return TRANSCRIBE_STATUS_ABORTED;
            // Stops once every row is closed or the next position reaches max_positions.
            if (std::all_of(done.begin(), done.end(), [](bool d) { return d; }) || g >= max_positions) break;
            if ((st = loop.grow(g)) != TRANSCRIBE_STATUS_OK) return st;
            // Closed rows get the end token to keep the batch shape; open rows get the token they
            // just chose.
            for (size_t i = 0; i < n; ++i) loop.tokens()[i] = done[i] ? end_token : last[i];
            if ((st = loop.step(g)) != TRANSCRIBE_STATUS_OK) return st;
            take(true);
        }
    }

    // Early returns on abort or failure leave n_steps_out and stop_reasons untouched.
    if (n_steps_out != nullptr) *n_steps_out = loop.steps();
    std::vector<uint8_t> reasons(n, stop_end_token);
    for (size_t i = 0; i < n; ++i) {
        if (active[i] == 0) continue;
        if (repeated[i]) {
            reasons[i] = stop_repetition;
        } else if (!done[i]) {
            reasons[i] = stop_budget;
            trim_repetition_at_budget_stop(out_tokens[i], k_label, TRANSCRIBE_LOG_LEVEL_WARN);
        }
    }
    if (stop_reasons != nullptr) *stop_reasons = std::move(reasons);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe
