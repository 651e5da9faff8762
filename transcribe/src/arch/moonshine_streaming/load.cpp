// Loading a moonshine_streaming model file.
#include <algorithm>
#include <memory>

#include "arch/arch.h"
#include "arch/moonshine/family_load.h"
#include "arch/moonshine_streaming/streaming_model.h"
#include "api/loader.h"

namespace transcribe::moonshine_streaming {
namespace {

constexpr const char* k_default_variant = "moonshine-streaming";

} // namespace

// Weight context, storage and plan are released through the shared moonshine helper.
MoonshineStreamingModel::~MoonshineStreamingModel() { moonshine::release_model_parts(weight_ctx, storage, plan); }

MoonshineStreamingSession::~MoonshineStreamingSession() { kv.free(); }

// Applies the shared moonshine invariants first, then forces streaming on whatever the capability
// key said.
void apply_family_invariants(transcribe_model& model) {
    moonshine::apply_family_invariants(model);
    model.caps.streaming = true;
}

// Reads the common keys, then the family hparams, then the tensors. Any failure returns early, and
// the unique_ptr deletes the partial model. Only on success does ownership pass to *out.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<MoonshineStreamingModel>();
    model->arch = &arch;
    transcribe_status st =
        moonshine::read_common_keys(loader, *model, model->tok, k_default_variant, apply_family_invariants);
    if (st == TRANSCRIBE_STATUS_OK) st = read_moonshine_streaming_hparams(loader.ctx, model->hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const auto& hp = model->hparams;
    if (hp.max_position_embeddings < 1 || hp.frame_len < 1) {
        model->caps.max_audio_ms = 0;
    } else {
        const int64_t positions = hp.max_position_embeddings;
        // The smaller of the two bounds wins. For example, 4096 positions with frame_len 80 gives
        // 81920 against 1024000, so max_audio_ms is 81920.
        model->caps.max_audio_ms = std::min(positions * hp.frame_len / 4, positions * 250);
    }

    st = moonshine::load_tensors(
        loader, params, k_family, *model, model->weight_ctx, model->plan, model->storage,
        [&](ggml_context* ctx) { return build_moonshine_streaming_weights(ctx, hp, model->weights); });
    if (st != TRANSCRIBE_STATUS_OK) return st;
    model->t_load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::moonshine_streaming
