/*
 * Loading steps shared by families. read_common_keys fills the variant, capabilities, languages
 * and tokenizer from the loader's keys-only context. load_tensors reopens the file for its tensor
 * headers, lets the family bind them, then creates the back-ends and loads the weight data.
 * release_model_parts undoes load_tensors. The weight context, plan and storage are the caller's
 * out-parameters, so when load_tensors fails partway, whatever it already created stays with them
 * for release_model_parts.
 */
#include "api/family_load.h"

#include "backend/host_memory.h"
#include "gguf.h"
#include "weights/gguf_kv.h"
#include "api/loader.h"
#include "debug/log.h"
#include "weights/model_file.h"

namespace transcribe::load_common {
namespace {

// The loader's GGUF context has keys only; this one also describes the tensors.
struct GgufHandle {
    // Frees the reopened file's context on every return from load_tensors, early ones included.
    gguf_context* ctx = nullptr;
    ~GgufHandle() {
        if (ctx) gguf_free(ctx);
    }
};

} // namespace

transcribe_status read_common_keys(const Loader& loader, transcribe_model& model, Tokenizer& tok,
                                   const char* default_variant, void (*invariants)(transcribe_model&)) {
    // The loader's variant is empty when the file has no stt.variant key, and then the family's
    // default is used.
    model.variant = loader.variant.empty() ? default_variant : loader.variant;
    model.backend_name.clear();
    // The family's fixed capabilities are set before the capability keys are read. The language
    // list is cleared so read_languages_kv starts from none.
    invariants(model);
    model.caps.n_languages = 0;
    model.caps.languages = nullptr;
    // Each step runs only after all earlier ones succeeded; the first failing status is returned
    // as is.
    transcribe_status st = read_capability_kv(loader.ctx, model.caps);
    if (st == TRANSCRIBE_STATUS_OK) st = read_languages_kv(loader.ctx, model);
    if (st == TRANSCRIBE_STATUS_OK) st = tok.load(loader.ctx);
    return st;
}

transcribe_status load_tensors(const Loader& loader, const transcribe_model_load_params* params, const char* family,
                               transcribe_model& model, ggml_context*& weight_ctx, BackendPlan& plan,
                               load_common::WeightStorage& storage,
                               const std::function<transcribe_status(ggml_context*)>& bind) {
    GgufHandle file;
    // Unlike Loader::open, this passes &weight_ctx, so the tensor headers land in a context the
    // caller keeps.
    file.ctx = open_gguf_file(loader.path.c_str(), true, &weight_ctx);
    if (file.ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: failed to reopen \"%s\" for its tensors", family,
                loader.path.c_str());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    transcribe_status st = bind(weight_ctx);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // With null params, back-end 0 and no device are requested.
    st = load_common::init_backends(params ? params->backend : 0, params ? params->device : nullptr, family, plan);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    model.backend = plan.primary;
    // With no primary back-end, backend_name stays empty, as read_common_keys cleared it.
    if (plan.primary) model.backend_name = ggml_backend_name(plan.primary);
    return load_common::load_weights(loader.path.c_str(), file.ctx, weight_ctx, plan, params, family, storage);
}

void release_model_parts(ggml_context*& weight_ctx, load_common::WeightStorage& storage, BackendPlan& plan) {
    // Freed in order: headers, then weight memory, then back-ends. weight_ctx is nulled, so a
    // second call leaves it alone.
    if (weight_ctx) free_ggml_context(weight_ctx);
    weight_ctx = nullptr;
    storage.reset();
    release_backend_plan(plan);
}

} // namespace transcribe::load_common
