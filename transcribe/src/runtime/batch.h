#pragma once
// The batch runtime the families share: padded packing and masks, per-utterance loops that
// fill a session's result sets, and the batched greedy step loop of encoder-decoders.
#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "api/errors.h"
#include "api/model.h"

namespace transcribe {

// The tensors of one batched decoder step graph, filled by the family's step builder.
struct EncDecStepIO {
    ggml_tensor* token_ids = nullptr; // i32 x n_batch
    ggml_tensor* pos_ids = nullptr;   // i32 x n_batch
    ggml_tensor* kv_idx = nullptr;    // i64 x n_batch
    ggml_tensor* self_mask = nullptr; // f16 x kv_len x n_batch
    ggml_tensor* argmax = nullptr;    // i32 x n_batch (output)
    ggml_cgraph* graph = nullptr;
};

// Step stop reasons, one byte per sequence.
enum StepStopReason : uint8_t { stop_end_token = 0, stop_budget = 1, stop_repetition = 2 };

// out = n x channels x max_len zeros; utterance i's channel-major features (channels x L)
// go to the start of its rows.
void pack_pad_channel_major(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                            const std::vector<int>& lengths, int channels, int max_len);

// n rows of T values: 0 / -1e30 (key padding) or 1 / 0 (valid frames) by each row's length.
void fill_keypad_mask(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int n);
void fill_valid_frame_mask(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int n);

using SliceDecodeFn = std::function<transcribe_status(int index, const float* slice)>;
using UtteranceRunFn = std::function<transcribe_status(const float* samples, int count)>;
using StepBuildFn = std::function<transcribe_status(int kv_len, EncDecStepIO& io)>;

// Decodes n encoder slices one after another into the session's result sets.
transcribe_status decode_batch_slices(transcribe_session* session, int n, const float* data, uint64_t stride,
                                      int64_t total_encoder_us, int64_t total_frontend_us, const SliceDecodeFn& decode);

// One member's own stage in a batch whose members go through it one after another (its features,
// its encoder, its prompt): a failure the stage throws is that member's alone, answered as the entry
// answers a call that throws (7 for exhausted memory, 8 for anything else), and the batch goes on
// with the others, as after a stage that returned its failure: the next member's stage makes anew
// what this one left in the session's scratch.
template <typename Stage> transcribe_status member_stage(const char* where, Stage&& stage) noexcept {
    try {
        return stage();
    } catch (...) {
        return translate_current_exception(where);
    }
}

// One member of a batch through the family's single run: what the run throws is that member's
// failure alone, answered as the entry answers a run's (7 for exhausted memory, 8 for anything
// else), with the scratch released, so that the next member runs as a new call would.
transcribe_status run_batch_member(transcribe_session* session, const float* samples, int count,
                                   const UtteranceRunFn& run);

// Runs n utterances one after another (run_batch_member); each one's failure goes to its result
// set, and the others go on.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                   const UtteranceRunFn& run);

// Greedy decoding of n_batch sequences sharing one prompt and one position counter. `sched` is the
// one `build` allocates on, which allocation may replace (alloc_sched_graph).
transcribe_status run_batched_encdec_step_loop(transcribe_session* session, ggml_backend_sched_t& sched,
                                               const StepBuildFn& build, const std::vector<int>& prompt, int n_prompt,
                                               int initial_kv, int max_new_tokens, int max_positions, int end_token,
                                               int n_batch, const std::vector<uint8_t>& active,
                                               std::vector<std::vector<int>>& out_tokens, int* n_steps_out,
                                               std::vector<uint8_t>* stop_reasons);

} // namespace transcribe
