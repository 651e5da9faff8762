/*
 * Holds the load and session steps shared by the audio-language families. Front-end keys are read,
 * checked against the encoder and turned into a MelFrontend, with optional filterbank and window
 * tensors. Session parameters choose the thread count, the K/V cache type and a context limit. The
 * decoder cache is either allocated fresh or reused and cleared between runs. The tensor pass
 * loads the weights and then packs the gate/up pairs, and release_parts undoes the whole pass.
 */
#include "blocks/audio_lm/load_steps.h"

#include <stdexcept>

#include "api/loader.h"
#include "api/mel_install.h"
#include "audio/mel_config.h"
#include "debug/log.h"
#include "weights/gguf_kv.h"

namespace transcribe::audio_lm {
namespace {

constexpr int32_t k_sample_rate = 16000;
// A caller's parameter record shorter than 20 bytes does not reach n_ctx. In that case n_ctx is
// left at 0, which context_limit treats as "use the model's limit".
constexpr uint64_t k_session_params_n_ctx_end = 20; // n_ctx is read from records at least this long

} // namespace

transcribe_status read_frontend_keys(const gguf_context* ctx, const char* family, FrontendKeys& fe) {
    // The qualified call reaches the general reader in the outer namespace, not this function.
    // Each later read runs only while every earlier one has succeeded.
    transcribe_status st = transcribe::read_frontend_keys(ctx, family, fe);
    if (st == TRANSCRIBE_STATUS_OK)
        st = read_optional_string_kv(ctx, "stt.frontend.pad_mode", family, "reflect", fe.pad_mode);
    if (st == TRANSCRIBE_STATUS_OK) st = read_optional_bool_kv(ctx, "stt.frontend.center", family, true, fe.center);
    if (st == TRANSCRIBE_STATUS_OK)
        st = read_optional_string_kv(ctx, "stt.frontend.mel_norm", family, "slaney", fe.mel_norm);
    // The three chunk sizes are read in turn into the matching fields of fe, and the loop stops
    // reading after a failure.
    for (auto [key, field] : {std::pair{"stt.frontend.chunk_length", &fe.chunk_length},
                              std::pair{"stt.frontend.n_samples", &fe.n_samples},
                              std::pair{"stt.frontend.nb_max_frames", &fe.nb_max_frames}})
        if (st == TRANSCRIBE_STATUS_OK) st = read_optional_u32_field(ctx, key, family, *field);
    return st;
}

transcribe_status check_frontend(const FrontendKeys& fe, int32_t encoder_mels, const char* family) {
    // Each refusal logs the family and two numbers, then fails the load with a GGUF load error.
    auto refuse = [&](const char* fmt, long long a, long long b) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, fmt, family, a, b);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    };
    if (fe.sample_rate != k_sample_rate)
        return refuse("%s: front-end sample_rate %lld is not %lld", fe.sample_rate, k_sample_rate);
    if (fe.hop_length < 1) return refuse("%s: front-end hop_length %lld must be at least %lld", fe.hop_length, 1);
    // n_fft must be even and at least 2, so 400 passes and 401 fails.
    if (fe.n_fft < 2 || fe.n_fft % 2 != 0)
        return refuse("%s: front-end n_fft %lld must be even and at least %lld", fe.n_fft, 2);
    // The window may not be longer than the FFT: win_length 400 with n_fft 400 passes, and 512
    // with n_fft 400 fails.
    if (fe.win_length < 1 || fe.win_length > fe.n_fft)
        return refuse("%s: front-end win_length %lld must lie in 1 .. n_fft (%lld)", fe.win_length, fe.n_fft);
    if (fe.num_mels != encoder_mels)
        return refuse("%s: front-end num_mels (%lld) != encoder num_mel_bins (%lld)", fe.num_mels, encoder_mels);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status build_frontend(const Loader& loader, const FrontendKeys& fe, const char* family,
                                 std::optional<MelFrontend>& out) {
    MelConfig c = frontend_mel_config(fe);
    c.window = fe.window;
    c.normalize = fe.normalize;
    // The number of one-sided spectrum bins. For n_fft=400 this is 201, so a 128-mel filterbank
    // must hold 128*201 = 25728 floats.
    const size_t bins = static_cast<size_t>(fe.n_fft / 2 + 1);
    int r = load_common::read_f32_tensor_checked(loader.ctx, loader.path.c_str(), "frontend.mel_filterbank",
                                                 static_cast<size_t>(fe.num_mels) * bins, family, c.filterbank);
    // Results of 0 and 1 let loading continue; any larger result fails it.
    if (r > 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    r = load_common::read_f32_tensor_checked(loader.ctx, loader.path.c_str(), "frontend.window",
                                             static_cast<size_t>(fe.win_length), family, c.window_values);
    if (r > 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (transcribe_status st = validate_mel_config(c, family); st != TRANSCRIBE_STATUS_OK) return st;
    try {
        // Building MelFrontend can throw, and that exception is turned into a logged load error.
        out.emplace(c);
    } catch (const std::exception& e) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: %s", family, e.what());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

bool id_in_vocab(int32_t id, int32_t vocab) { return id >= 0 && id < vocab; }

void apply_session_params(transcribe_session& s, const transcribe_session_params* params) {
    if (params == nullptr) return;
    s.n_threads = params->n_threads;
    s.kv_type = params->kv_type;
    // Thread count and K/V option are taken from every record. n_ctx is taken only from records of
    // at least 20 bytes.
    s.n_ctx = params->struct_size >= k_session_params_n_ctx_end ? params->n_ctx : 0;
}

int kv_cache_type(int32_t kv_option) { return kv_option == TRANSCRIBE_KV_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

int context_limit(int32_t session_n_ctx, int32_t model_positions) {
    // With a model limit of 32768, a session n_ctx of 4096 gives 4096. A session n_ctx of 0, a
    // negative value or 40000 gives 32768.
    return (session_n_ctx > 0 && session_n_ctx < model_positions) ? session_n_ctx : model_positions;
}

bool reuse_or_grow_cache(causal_lm::KvCache& cache, ggml_backend_t backend, int positions, int head_dim,
                         int n_kv_heads, int n_layers, int type) {
    // A large-enough cache is reused and never shrunk. Its buffer is zeroed and its counters
    // reset, so no rows from the previous run stay visible.
    if (cache.ctx && cache.n_ctx >= positions) {
        ggml_backend_buffer_clear(cache.buf, 0);
        cache.n_used = cache.n_prefill = 0;
        return true;
    }
    // The old cache is freed before the new allocation. After a failed allocation the cache is
    // empty, not the old one.
    cache.free();
    return causal_lm::kv_init(cache, backend, positions, head_dim, n_kv_heads, n_layers, type);
}

bool first_session_cache(causal_lm::KvCache& cache, ggml_backend_t backend, int positions, int head_dim,
                         int n_kv_heads, int n_layers, int32_t kv_option, const char* family) {
    if (causal_lm::kv_init(cache, backend, positions, head_dim, n_kv_heads, n_layers, kv_cache_type(kv_option)))
        return true;
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
            "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
            "\xE2\x80\x94 out of memory.",
            family, positions, n_kv_heads, head_dim, n_layers);
    return false;
}

transcribe_status run_cache(causal_lm::KvCache& cache, ggml_backend_t backend, int positions, int head_dim,
                            int n_kv_heads, int n_layers, int32_t kv_option, const char* family) {
    if (reuse_or_grow_cache(cache, backend, positions, head_dim, n_kv_heads, n_layers, kv_cache_type(kv_option)))
        return TRANSCRIBE_STATUS_OK;
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
            "%s run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
            "\xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
            family, positions, n_kv_heads, head_dim, n_layers);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

transcribe_status load_tensors(const Loader& loader, const transcribe_model_load_params* params, const char* family,
                               transcribe_model& model, WeightParts parts, int n_embd, int n_ff,
                               const std::function<transcribe_status(ggml_context*)>& bind,
                               const std::function<std::vector<causal_lm::GateUpEntry>()>& gate_up) {
    transcribe_status st =
        load_common::load_tensors(loader, params, family, model, parts.ctx, parts.plan, parts.storage, bind);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Packing runs only after the weights are loaded, because it reads the bound gate and up
    // tensors. On failure only the packed copies are freed here, and the rest is left for
    // release_parts.
    st = causal_lm::pack_gate_up(parts.plan.primary, n_embd, n_ff, gate_up(), parts.packed, family);
    if (st != TRANSCRIBE_STATUS_OK) parts.packed.free();
    return st;
}

// WeightParts holds references, so this copy still releases the caller's objects. model.backend is
// cleared once the plan holding the back-ends is released.
void release_parts(WeightParts parts, transcribe_model& model) {
    parts.packed.free();
    load_common::release_model_parts(parts.ctx, parts.storage, parts.plan);
    model.backend = nullptr;
}

} // namespace transcribe::audio_lm
