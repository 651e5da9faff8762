/*
 * Opens a GGUF file for its keys only. It checks that the path exists, reads the required
 * architecture name and the optional variant, and copies every string key into string_kvs. The
 * destructor frees the context even after a failed open.
 */
#include "api/loader.h"

#include <cerrno>
#include <sys/stat.h>

#include "gguf.h"
#include "weights/gguf_kv.h"
#include "weights/model_file.h"

namespace transcribe {

bool path_is_present(const char* path) {
    if (path == nullptr) return false;
    struct stat st {};
    if (::stat(path, &st) == 0) return true;
    // Any stat failure other than ENOENT, such as missing permission, counts as present, and the
    // GGUF open then decides.
    return errno != ENOENT;
}

Loader::~Loader() {
    if (ctx != nullptr) gguf_free(ctx);
}

transcribe_status Loader::open(const char* file) {
    if (file == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    path = file;
    if (!path_is_present(file)) return TRANSCRIBE_STATUS_FILE_NOT_FOUND;
    ctx = open_gguf_file(file, true, nullptr);
    if (ctx == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (read_string_kv(ctx, "general.architecture", arch) != kv_found) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // A missing stt.variant is allowed and leaves variant empty; only a value that is not a string
    // fails.
    if (read_string_kv(ctx, "stt.variant", variant) == kv_wrong_type) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const int64_t n = gguf_get_n_kv(ctx);
    for (int64_t i = 0; i < n; ++i) {
        if (gguf_get_kv_type(ctx, i) != GGUF_TYPE_STRING) continue;
        const char* key = gguf_get_key(ctx, i);
        const char* value = gguf_get_val_str(ctx, i);
        if (key == nullptr || value == nullptr) continue;
        // emplace keeps the first value when a key repeats.
        string_kvs.emplace(key, value);
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe
