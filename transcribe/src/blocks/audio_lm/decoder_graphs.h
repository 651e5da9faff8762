#pragma once
// Decoder graph pieces the audio-language families share: the prompt's embedding stream with the
// audio rows spliced in, the prompt's blocks with the taps a debug run dumps, and the checked
// one-token step.
#include <cstdint>

#include "blocks/causal_lm_decoder.h"

namespace transcribe::audio_lm {

// Outputs of blocks 0, n/2 and n-1 and of the final norm (the same tensor where the blocks
// coincide, e.g. with one or two blocks).
struct PrefillTaps {
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* block_mid_out = nullptr;
    ggml_tensor* block_last_out = nullptr;
    ggml_tensor* out_before_head = nullptr;
};

// The first `prefix` columns of emb [n_embd, T], the audio columns, then the `suffix` columns
// after them; contiguous. emb may be null when there are no prefix or suffix columns.
ggml_tensor* splice_audio(ggml_context* ctx, ggml_tensor* emb, ggml_tensor* audio, int64_t prefix, int64_t n_audio,
                          int64_t suffix);

// x [n_embd, n_prompt] through every block (cache positions 0..n_prompt-1) and the final RMS
// norm; the taps are dumped as "dec.block.<l>.out" and "dec.out_before_head". With
// last_row_only the last block keeps only its last row. Null when a block refuses.
ggml_tensor* prefill_blocks(ggml_context* ctx, ggml_cgraph* gf, const causal_lm::DecoderView& dec,
                            const causal_lm::KvCache& cache, ggml_tensor* x, int n_prompt, ggml_tensor* mask,
                            ggml_tensor* positions, bool flash, bool last_row_only, PrefillTaps& taps);

// causal_lm::build_decoder_step after the checks of its arguments, each refusal logged as
// "<family> step: ..."; the logits stay readable after the compute.
causal_lm::StepGraph build_step_graph(ggml_context* ctx, const causal_lm::DecoderView& dec,
                                      const causal_lm::KvCache& cache, int max_n_kv, bool flash, const char* family);

} // namespace transcribe::audio_lm
