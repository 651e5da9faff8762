#pragma once
// Loading steps most families share; each family adds its own keys, catalogue and limits in
// between.
#include <functional>

#include "backend/backend.h"
#include "blocks/flash_attention_env.h"
#include "api/model.h"
#include "text/tokenizer.h"
#include "transcribe.h"
#include "weights/weights.h"

namespace transcribe {
class Loader;
}

namespace transcribe::load_common {

// Variant (the file's or `default_variant`), fixed capabilities, capability and language keys,
// tokenizer. The first failing step's status is returned.
transcribe_status read_common_keys(const Loader& loader, transcribe_model& model, Tokenizer& tok,
                                   const char* default_variant, void (*invariants)(transcribe_model&));
// Reopens the file for its tensor headers, binds them with `bind`, creates the back-ends and
// loads the weights; `family` starts the log lines.
transcribe_status load_tensors(const Loader& loader, const transcribe_model_load_params* params, const char* family,
                               transcribe_model& model, ggml_context*& weight_ctx, BackendPlan& plan,
                               load_common::WeightStorage& storage,
                               const std::function<transcribe_status(ggml_context*)>& bind);
// Tear-down of what `load_tensors` created: weight headers, weight memory, then the back-ends.
void release_model_parts(ggml_context*& weight_ctx, load_common::WeightStorage& storage, BackendPlan& plan);

// A new session of the family's type for `model`, which must belong to `family_arch`.
template <class Session>
transcribe_status new_session(transcribe_model* model, const void* family_arch, const transcribe_session_params* params,
                              transcribe_session** out) {
    if (model == nullptr || static_cast<const void*>(model->arch) != family_arch || out == nullptr)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* s = new Session();
    s->model = model;
    s->n_threads = params ? params->n_threads : 0;
    s->kv_type = params ? params->kv_type : 0;
    *out = s;
    return TRANSCRIBE_STATUS_OK;
}

// new_session for families with an encoder and a language model (fields flash_enc and
// flash_dec): the caller's context limit when the record carries it, encoder flash attention off
// and decoder flash attention on, then the environment's switches.
template <class Session>
transcribe_status new_flash_session(transcribe_model* model, const void* family_arch,
                                    const transcribe_session_params* params, transcribe_session** out) {
    const transcribe_status st = new_session<Session>(model, family_arch, params, out);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    auto* s = static_cast<Session*>(*out);
    s->n_ctx = params && params->struct_size >= 20 ? params->n_ctx : 0;
    s->flash_enc = false;
    s->flash_dec = true;
    flash::apply_env_overrides(s->flash_enc, s->flash_dec);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::load_common
