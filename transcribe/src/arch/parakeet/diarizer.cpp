// The sortformer diarizer a parakeet file may embed for multitalker decoding: bound from the
// host file's keys and tensors, folded and given its own front end at load.
#include "arch/parakeet/parakeet_model.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::parakeet {

// Reads the diarizer's two keys into `out`. A missing "embedded" key leaves it false because of
// the default passed in. Any other failure to read that key is a load error.
transcribe_status read_diarizer_keys(const gguf_context* ctx, DiarizerKeys& out) {
    if (read_optional_bool_kv(ctx, "stt.parakeet.diarizer.embedded", k_family, false, out.embedded) !=
        TRANSCRIBE_STATUS_OK)
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Only a prefix of the wrong type fails the load. A missing prefix passes, and `out.prefix`
    // keeps whatever it held before.
    if (read_string_kv(ctx, "stt.parakeet.diarizer.tensor_prefix", out.prefix) == kv_wrong_type) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet: stt.parakeet.diarizer.tensor_prefix has wrong type");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Does nothing unless the host file marks the diarizer as embedded. Otherwise it allocates the
// diarizer and binds its tensors from the host file's context under `keys.prefix` into the model's
// weight context, returning that binding's status.
transcribe_status bind_diarizer(ParakeetModel& m, const gguf_context* ctx, const DiarizerKeys& keys) {
    if (!keys.embedded) return TRANSCRIBE_STATUS_OK;
    m.diarizer = std::make_unique<sortformer::SortformerEmbedded>();
    return sortformer::init_embedded_diarizer(ctx, m.weight_ctx, keys.prefix.c_str(), *m.diarizer);
}

// Runs only when `bind_diarizer` created a diarizer. In order, it checks that the frame hops
// agree, folds the batch norms, builds the diarizer's own mel front end and finally sets the
// diarization feature bit. Any earlier failure returns before the bit is set.
transcribe_status finish_diarizer(ParakeetModel& m) {
    if (!m.diarizer) return TRANSCRIBE_STATUS_OK;
    // Multitalker decoding reads the diarizer's frames as encoder frames.
    const int64_t encoder_hop = int64_t(m.hparams.fe.hop_length) * m.hparams.encoder.subsampling_factor;
    if (m.diarizer->hparams.frame_hop != encoder_hop) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "parakeet: embedded diarizer frame hop %d differs from the encoder's frame of %lld samples",
                m.diarizer->hparams.frame_hop, static_cast<long long>(encoder_hop));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The folded weights go into the model's own `diar_bn_ctx` and `diar_bn_buffer`, allocated on
    // the last backend of the plan.
    transcribe_status st =
        sortformer::fuse_embedded_diar_bn(*m.diarizer, m.plan.backends.back(), m.diar_bn_ctx, m.diar_bn_buffer);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const MelConfig c = sortformer::diarizer_mel_config(m.diarizer->hparams);
    // The diarizer gets a separate front end because its mel settings come from its own hparams,
    // not the encoder's. They are validated before the front end is built.
    st = validate_mel_config(c, "parakeet diarizer");
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m.diar_frontend.emplace(c);
    // The diarization bit is set only after every check above has passed.
    m.features |= uint64_t(1) << TRANSCRIBE_FEATURE_DIARIZATION;
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::parakeet
