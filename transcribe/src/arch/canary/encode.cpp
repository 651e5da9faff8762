// Running the encoder graph of one utterance: scratch context, graph, scheduler, inputs,
// compute, debug dumps and the host copy of the output.
#include "arch/canary/encode.h"

#include <cstdio>
#include <tuple>

#include "arch/canary/graphs.h"
#include "backend/scheduler.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/threads.h"
#include "runtime/graph_session.h"

namespace transcribe::canary {
namespace {

// 8 MiB (8 << 20 bytes) for the encoder's scratch compute context.
constexpr size_t k_encoder_scratch = size_t(8) << 20;
// The scheduler's node capacity, equal to the node limit the encoder graph is built with in
// graph_encoder.cpp.
constexpr int k_sched_graph_size = 16384;

// Dumps the pre-encode output, block 0, the middle block n/2, the last block, and the native and
// final outputs. With 24 layers these are blocks 12 and 23.
void dump_encoder(const CanaryEncoderBuild& b, const CanaryHParams& hp) {
    const int n = hp.encoder.n_layers;
    char mid[64], mid_stage[64], last[64], last_stage[64];
    std::snprintf(mid, sizeof mid, "enc.block.%d.out", n / 2);
    std::snprintf(mid_stage, sizeof mid_stage, "encoder.block%d.out", n / 2);
    std::snprintf(last, sizeof last, "enc.block.%d.out", n - 1);
    std::snprintf(last_stage, sizeof last_stage, "encoder.block%d.out", n - 1);
    const std::tuple<const char*, ggml_tensor*, const char*> points[] = {
        {"enc.pre_encode.out", b.pre_encode_out, "encoder.pre_encode"},
        {"enc.block.0.out", b.block0_out, "encoder.block0.out"},
        {mid, b.mid_block_out, mid_stage},
        {last, b.last_block_out, last_stage},
        {"enc.native", b.enc_final, "encoder.native_out"},
        {"enc.final", b.out, "encoder.final"}};
    // Points the graph did not build are null and are skipped.
    for (const auto& [name, t, stage] : points)
        if (t) debug::dump_tensor(name, t, stage);
}

} // namespace

transcribe_status encode_to_host(CanarySession& s, const CanaryModel& m, const float* features, int n_frames,
                                 std::vector<float>& out, int32_t& T, int64_t& encoder_us, const char* label,
                                 bool dumps) {
    if (!encdec::new_scratch(s, k_encoder_scratch)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: compute context allocation failed \xE2\x80\x94 out of memory.", label);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    const CanaryEncoderBuild b =
        build_encoder_graph(s.compute_ctx, m.weights, m.hparams, n_frames, encoder_attention_type(s.kv_type),
                            s.flash_encoder, m.backend_name.c_str());
    // A graph that could not be built is reported as a load error, because build_encoder_graph
    // also refuses unsupported file geometry.
    if (b.graph == nullptr || b.mel_in == nullptr || b.out == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (transcribe_status st = ensure_session_sched(s, m.plan.backends, k_sched_graph_size, nullptr);
        st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: ggml_backend_sched_new failed", label);
        return st;
    }
    // Reset before each allocation so that the previous graph's placement does not carry over.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, k_family, 1, n_frames)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: encoder graph allocation failed \xE2\x80\x94 out of memory.", label);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    std::vector<float> unused_mask;
    // Inputs are uploaded only after allocation, because the input tensors have backend memory
    // only once the scheduler has placed the graph. The mask output is not used here.
    fastconformer::upload_encoder_inputs(b.enc, m.hparams.encoder, features, s.pos_table, s.pos_freq, unused_mask);
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status cs = compute_sched_graph(s.sched, b.graph);
    // Added rather than assigned, so a batch that encodes several utterances accumulates their
    // total compute time.
    encoder_us += ggml_time_us() - t0;
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: encoder compute failed (%d)", label, int(cs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.encoder_out = b.out;
    // A zero width or zero frame count would leave an empty host buffer and nothing for the
    // decoder to attend to.
    if (b.out->ne[0] < 1 || b.out->ne[1] < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: encoder output has degenerate shape [%d, %d]", label,
                int(b.out->ne[0]), int(b.out->ne[1]));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Dumps run after compute, when the marked tensors hold values.
    if (dumps) dump_encoder(b, m.hparams);
    // ne[0] is the hidden width and ne[1] the frame count, so out is frame-major. With Hd 1024 and
    // T 100 it holds 102400 floats, frame t starting at t*1024.
    T = int32_t(b.out->ne[1]);
    out.resize(size_t(b.out->ne[0]) * size_t(T));
    // Copies the whole output tensor to host memory.
    ggml_backend_tensor_get(b.out, out.data(), 0, out.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::canary
