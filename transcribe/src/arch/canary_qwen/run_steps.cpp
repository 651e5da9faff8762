/*
 * Runs the steps a canary_qwen transcription takes around its language model. encode builds the
 * encoder graph on the session's fresh scratch context, gets a scheduler, allocates the graph,
 * uploads the mel input, computes, and copies the projected frames to host memory; these steps
 * must run in that order. chat_prompt then places one audio placeholder id per projected frame
 * between the model's prefix and suffix. context_limit, generation_budget and window bound the
 * token counts that follow. decode_text and utterance_segment turn the generated ids into the
 * run's text and its single segment.
 */
#include "arch/canary_qwen/run_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "arch/canary_qwen/graphs.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::canary_qwen {
namespace {

// Site tag handed to alloc_graph, together with the family name, for the encoder graph's
// allocation.
enum Site : int { site_encoder = 1 };

// Dumps the pre-encode output, block 0, the middle and last blocks, the final encoder output and
// the projection output; a null tensor in the build is skipped. The middle and last names carry
// their block index, e.g. index 17 gives "enc.block.17.out".
void dump_encoder(const CanaryQwenEncoderGraph& g) {
    const fastconformer::EncoderBuild& e = g.enc;
    // 32 bytes fit "enc.block." plus ".out" around any int index, the longest being 11 characters.
    char mid[32], last[32];
    std::snprintf(mid, sizeof mid, "enc.block.%d.out", e.mid_block_index);
    std::snprintf(last, sizeof last, "enc.block.%d.out", e.last_block_index);
    const std::tuple<const char*, ggml_tensor*, const char*> points[] = {
        {"enc.pre_encode.out", e.pre_encode_out, "encoder.pre_encode"},
        {"enc.block.0.out", e.block0_out, "encoder.block0"},
        {mid, e.mid_block_out, "encoder.block_mid"},
        {last, e.last_block_out, "encoder.block_last"},
        {"enc.final", e.enc_final, "encoder.final"},
        {"perception.proj.out", g.output, "perception.proj.out"}};
    for (const auto& [name, t, stage] : points)
        if (t) debug::dump_tensor(name, t, stage);
}

} // namespace

transcribe_status fail(transcribe_status st, const char* message) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", message);
    return st;
}

transcribe_status encode(CanaryQwenSession& s, const CanaryQwenModel& m, const float* mel, int n_frames, bool dumps,
                         std::vector<float>& audio, int32_t& n_audio) {
    const CanaryQwenHParams& hp = m.hparams;
    if (audio_lm::reset_compute_ctx(s, 32) != TRANSCRIBE_STATUS_OK)
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "canary_qwen run: ggml_init failed (encoder)");
    const CanaryQwenEncoderGraph g =
        build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames, s.flash_enc, m.backend_name.c_str());
    // A build without a graph or output returns a load error without logging a message.
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (transcribe_status sched_st = audio_lm::ensure_sched(s, m.plan); sched_st != TRANSCRIBE_STATUS_OK)
        return fail(sched_st, "canary_qwen run: ggml_backend_sched_new failed");
    if (!audio_lm::alloc_graph(s, g.graph, k_family, site_encoder))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "canary_qwen run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    // The encoder upload takes a mask buffer; this run does not use it afterwards.
    std::vector<float> mask_unused;
    fastconformer::upload_encoder_inputs(g.enc, hp.encoder, mel, s.relpos, s.inv_freq, mask_unused, "frontend.mel.norm");
    if (audio_lm::compute(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen run: encoder compute failed (%d)",
                int(TRANSCRIBE_STATUS_BACKEND_ERROR));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Dumping happens after compute, so the dumped tensors hold computed values.
    if (dumps) dump_encoder(g);
    // ne[1] of the projection output is its frame count, and each frame is one row.
    n_audio = int32_t(g.output->ne[1]);
    // The host copy is n_audio rows of dec_hidden floats, and the read fills the whole vector from
    // offset 0.
    audio.resize(size_t(n_audio) * size_t(hp.dec_hidden));
    ggml_backend_tensor_get(g.output, audio.data(), 0, audio.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

// e.g. a 5-id prefix, n_audio 3 and a 4-id suffix give 12 ids, with the middle 3 all
// audio_locator_id.
std::vector<int32_t> chat_prompt(const CanaryQwenModel& m, int32_t n_audio) {
    std::vector<int32_t> ids = m.prompt_prefix;
    ids.insert(ids.end(), size_t(n_audio), m.hparams.audio_locator_id);
    ids.insert(ids.end(), m.prompt_suffix.begin(), m.prompt_suffix.end());
    return ids;
}

int32_t context_limit(const CanaryQwenSession& s, const CanaryQwenHParams& hp) {
    // A zero or negative n_ctx falls back to the model's positions. For example, with 32768
    // positions, n_ctx 4096 gives 4096 and n_ctx 40000 gives 32768.
    return s.n_ctx > 0 && s.n_ctx < hp.dec_max_positions ? s.n_ctx : hp.dec_max_positions;
}

// Worked case: ms_per_frame 80 and n_audio 100 give 80*100/1000*12 = 96 tokens before the reserve
// floor and the room left by limit - n_prompt apply. Without a profile, the base is one token per
// frame. The result is never negative.
int32_t generation_budget(const CanaryQwenModel& m, int32_t n_audio, int32_t n_prompt, int32_t limit) {
    int64_t base = 0;
    if (n_audio >= 1) {
        const double ms = m.decoder_profile.ms_per_frame;
        if (ms > 0) {
            // The clamp keeps the later int64 conversion within int32 range for huge frame counts.
            const double b = std::min(ms * n_audio / 1000.0 * 12.0, 2147483647.0);
            base = b > 0 ? int64_t(std::floor(b)) : 0;
        } else {
            base = n_audio;
        }
    }
    int64_t budget = std::max<int64_t>(base, k_generation_reserve);
    budget = std::min<int64_t>(budget, int64_t(limit) - n_prompt);
    return int32_t(std::max<int64_t>(budget, 0));
}

// need 3000, cap 8192 doubles 1024→2048→4096 and returns 4096. need 5000, cap 4000 stops at 4096
// and returns 4000. A cap below 1024 returns the cap.
int32_t window(int64_t need, int32_t cap) {
    int64_t w = 1024;
    while (w < need && w < cap) w *= 2;
    return int32_t(std::min<int64_t>(w, cap));
}

std::string decode_text(const CanaryQwenModel& m, std::vector<int32_t> tokens) {
    // The tokens arrive by value, so dropping the end id leaves the caller's vector untouched;
    // only one trailing end id is removed.
    if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
    return m.tok.decode(tokens.data(), int(tokens.size()));
}

transcribe_session::SegmentEntry utterance_segment(const std::string& text, int64_t count, int32_t sample_rate) {
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    // e.g. 48000 samples at 16000 Hz end the segment at 3000 ms. A non-positive rate gives 0, and
    // t0 keeps its default.
    seg.t1_ms = sample_rate > 0 ? count * 1000 / sample_rate : 0;
    return seg;
}

} // namespace transcribe::canary_qwen
