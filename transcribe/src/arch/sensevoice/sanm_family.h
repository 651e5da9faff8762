#pragma once
// The keys the SANM families (sensevoice, funasr_nano) read alike: the encoder's sizes and the
// Kaldi filter-bank front-end with low-frame-rate stacking, and the tensors of the SANM stack.
#include <cstdint>
#include <string>

#include "audio/kaldi_fbank.h"
#include "blocks/sanm_encoder.h"
#include "transcribe.h"
#include "weights/frontend_keys.h"

struct gguf_context;

namespace transcribe::sanm_family {

struct SanmEncoderKeys {
    sanm::SanmEncoderDims dims;
    int32_t sanm_shift = 0;
    std::string attention_type;
    bool normalize_before = true;
};

// The shared front-end keys (the shape ones and dither are read) and those of the Kaldi filter
// bank with its low-frame-rate stacking.
struct KaldiLfrKeys : FrontendKeys {
    std::string fbank_style;
    bool upscale_samples = true;
    bool snip_edges = true;
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
};

// "<prefix>n_blocks" ... "<prefix>normalize_before", in that order; 4 after the reader's line.
transcribe_status read_sanm_encoder_keys(const gguf_context* ctx, const char* prefix, const char* family,
                                         SanmEncoderKeys& out);
// "stt.frontend.type" ... "stt.frontend.lfr_n", in that order.
transcribe_status read_kaldi_lfr_keys(const gguf_context* ctx, const char* family, KaldiLfrKeys& out);

// The numeric checks both families make, in order: block counts, widths and an odd kernel;
// heads dividing the width; positive front-end sizes at 16 kHz; the stacked row width.
transcribe_status check_sanm_geometry(const SanmEncoderKeys& enc, const KaldiLfrKeys& fe, const char* family);

// The 13 tensors of one block under `prefix`, for input width `in`; 0, or 4 after the lookup's
// own log line. The matrices take the usual quantised types, the memory kernel F32 or F16.
transcribe_status load_sanm_block(ggml_context* ctx, const char* prefix, int64_t in, int64_t d, int64_t f, int64_t k,
                                  sanm::SanmBlockView& block, const char* label);
// Every block and norm of the stack, in file order.
transcribe_status load_sanm_encoder(ggml_context* ctx, const sanm::SanmEncoderDims& dims, sanm::SanmEncoderWeights& w,
                                    const char* label);

// The shared SANM stack, its taps kept readable after the computation while dumps are on.
ggml_tensor* build_encoder_with_taps(ggml_context* ctx, ggml_tensor* x, const sanm::SanmEncoderWeights& w,
                                     const sanm::SanmBlockParams& params, sanm::SanmEncoderTaps& taps);
// Writes every tap that exists with the stage names the families share.
void dump_sanm_encoder_taps(const sanm::SanmEncoderTaps& taps);

// The filter bank of a file's front-end keys for rows of `out_dim` values.
KaldiFbankParams kaldi_params(const KaldiLfrKeys& fe, int32_t out_dim);

} // namespace transcribe::sanm_family
