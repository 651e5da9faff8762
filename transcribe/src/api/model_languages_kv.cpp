// The language lists of a model file go straight into the model's capabilities.
#include "weights/gguf_kv.h"
#include "api/model.h"

namespace transcribe {

// Each of the three keys is optional: an absent key, or any result other than found or wrong type,
// leaves that list as it was. A wrong-typed key fails the load at once, possibly after earlier
// lists have already been set on the model.
transcribe_status read_languages_kv(const gguf_context* ctx, transcribe_model& model) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::vector<std::string> list;
    switch (read_string_array_kv(ctx, "general.languages", list)) {
    case kv_found: model.set_languages(std::move(list)); break;
    case kv_wrong_type: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    default: break;
    }
    // Cleared because the moved-from vector's contents are unspecified.
    list.clear();
    switch (read_string_array_kv(ctx, "stt.translation.target_languages", list)) {
    case kv_found: model.set_translate_target_languages(std::move(list)); break;
    case kv_wrong_type: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    default: break;
    }
    list.clear();
    switch (read_string_array_kv(ctx, "stt.translation.pairs", list)) {
    case kv_found: model.set_translation_pairs(std::move(list)); break;
    case kv_wrong_type: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    default: break;
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe
