// Filling the inputs of the three graphs and reading back their I32 outputs; the run and the
// benchmark share them.
#include "arch/granite_nar/granite_nar_model.h"
#include "blocks/granite_conformer.h"
#include "ggml-backend.h"

namespace transcribe::granite_nar {
namespace {

// Host helpers for the encoder, projector and forward graphs. upload copies a whole vector into a
// backend tensor, sized from the vector rather than the tensor. The projector's padding input,
// when present, is zeroed, and forward positions run 0, 1, 2 across audio and then slots. read_ids
// joins chunked I32 outputs into one list.
template <typename T> void upload(ggml_tensor* t, const std::vector<T>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

void zero(ggml_tensor* t) {
    // A projector with no padding has a null pad tensor, which is skipped.
    if (t) upload(t, std::vector<float>(size_t(ggml_nelements(t)), 0.0f));
}

} // namespace

void set_encoder_inputs(const EncoderGraph& g, const GraniteNarHParams& hp, const std::vector<float>& mel) {
    granite_conformer::set_encoder_inputs(g, hp.enc_context_size, hp.enc_max_pos_emb, mel);
}

void set_projector_inputs(const ProjectorGraph& g, const std::vector<float>& enc_layers) {
    upload(g.enc_in, enc_layers);
    zero(g.pad);
}

void set_forward_inputs(const ForwardGraph& g, const std::vector<float>& audio, const std::vector<int32_t>& slots) {
    upload(g.audio_in, audio);
    upload(g.text_ids, slots);
    // One position per audio row plus one per slot, counting up from 0.
    std::vector<int32_t> positions(size_t(g.n_audio) + slots.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = int32_t(i);
    upload(g.positions, positions);
}

std::vector<int32_t> read_ids(const std::vector<ggml_tensor*>& parts) {
    std::vector<int32_t> ids;
    for (ggml_tensor* t : parts) {
        const size_t n = size_t(ggml_nelements(t));
        ids.resize(ids.size() + n);
        // Each part is appended after the previous ones, so chunked argmax outputs join into one
        // id per window or slot, in order.
        ggml_backend_tensor_get(t, ids.data() + ids.size() - n, 0, n * sizeof(int32_t));
    }
    return ids;
}

} // namespace transcribe::granite_nar
