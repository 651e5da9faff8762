/*
 * Loads a model file behind the C entry point. It normalises the caller's load parameters, then
 * sniffs the first bytes to choose one of the two legacy binary loaders or the GGUF path. On the
 * GGUF path it dispatches to the architecture the file names. A loaded model then has its roles
 * resolved, and on any failure or exception a half-built model is freed, leaving the caller with
 * null.
 */
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "arch/arch.h"
#include "api/c_records.h"
#include "api/errors.h"
#include "ggml.h"
#include "api/loader.h"
#include "debug/log.h"
#include "api/model.h"
#include "weights/model_file.h"

namespace transcribe {
namespace {

constexpr uint32_t k_legacy_magic = 0x67676d6c; // the bytes "lmgg"
constexpr char k_silero_tag[] = "silero-16k";

// call_once makes ggml_time_init run once per process, even when several first loads start at the
// same time.
void ensure_ggml_time_init() {
    static std::once_flag once;
    std::call_once(once, [] { ggml_time_init(); });
}

// Assembles the value little-endian from single bytes, independent of the host's byte order.
uint32_t le_u32(const unsigned char* b) {
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

enum class FileKind { unreadable, legacy_whisper, legacy_silero, other };

// Looks at the first bytes only; the handle is closed before any loader runs.
FileKind sniff(const char* path) {
    std::string reason;
    load_common::File file = open_model_file(path, &reason);
    if (!file) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "transcribe_model_load_file: cannot read \"%s\": %s", path, reason.c_str());
        return FileKind::unreadable;
    }
    std::FILE* f = file.get();
    unsigned char head[4];
    FileKind kind = FileKind::unreadable;
    // A file shorter than four bytes stays unreadable.
    if (std::fread(head, 1, 4, f) == 4) {
        kind = FileKind::other;
        if (le_u32(head) == k_legacy_magic) {
            kind = FileKind::legacy_whisper;
            unsigned char len[4];
            char tag[10];
            // A legacy file counts as the silero kind only when the length field after the magic
            // is 10 and the next 10 bytes equal the tag, with no terminator compared; any short
            // read leaves it as legacy whisper.
            if (std::fread(len, 1, 4, f) == 4 && le_u32(len) == 10 && std::fread(tag, 1, 10, f) == 10 &&
                std::memcmp(tag, k_silero_tag, 10) == 0)
                kind = FileKind::legacy_silero;
        }
    }
    return kind;
}

transcribe_status load_gguf(const char* path, const transcribe_model_load_params* params, transcribe_model** out) {
    Loader loader;
    transcribe_status st = loader.open(path);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const Arch* arch = find_arch(loader.arch.c_str());
    if (arch == nullptr) return TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE;
    if (arch->load == nullptr) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    st = arch->load(loader, params, out);
    // Family failures and a null model pass straight through; the file's string keys are copied
    // onto the model only on success.
    if (st != TRANSCRIBE_STATUS_OK || *out == nullptr) return st;
    (*out)->string_kvs = loader.string_kvs;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status load_any(const char* path, const transcribe_model_load_params* params, transcribe_model** out) {
    transcribe_status st;
    switch (sniff(path)) {
    case FileKind::unreadable: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    case FileKind::legacy_silero: st = silero_bin_loader()(path, params, out); break;
    case FileKind::legacy_whisper: st = whisper_bin_loader()(path, params, out); break;
    default: st = load_gguf(path, params, out); break;
    }
    // The role resolution's status becomes the status of the whole load.
    if (st != TRANSCRIBE_STATUS_OK || *out == nullptr) return st;
    return resolve_roles(*out);
}

} // namespace
} // namespace transcribe

extern "C" transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                                                        transcribe_model** out) {
    using namespace transcribe;
    ensure_ggml_time_init();
    if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (path == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

    // Defaults come first, then only the first struct_size bytes of the caller's record, so a
    // smaller, older record keeps the defaults for its later fields.
    transcribe_model_load_params copy;
    transcribe_model_load_params_init(&copy);
    if (params != nullptr) {
        if (params->struct_size < TRANSCRIBE_MODEL_LOAD_PARAMS_MIN_SIZE) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
        copy_record_prefix(copy, params, params->struct_size);
        copy.no_mmap = normalised_bool(&copy, offsetof(transcribe_model_load_params, no_mmap));
    }
    // Casting to unsigned makes a negative backend value fail the same check as 7 and above.
    if (static_cast<uint32_t>(copy.backend) >= 7) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "transcribe_model_load_file: invalid backend request %d", copy.backend);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // Checked before sniffing, so a missing path reports FILE_NOT_FOUND instead of a load error.
    if (!path_is_present(path)) return TRANSCRIBE_STATUS_FILE_NOT_FOUND;

    transcribe_status st;
    try {
        st = load_any(path, &copy, out);
    } catch (...) {
        st = translate_current_exception("transcribe_model_load_file");
    }
    // A loader may leave a partly built model in *out when it fails; it is freed here so the
    // caller never sees it.
    if (st != TRANSCRIBE_STATUS_OK && *out != nullptr) {
        transcribe_model_free(*out);
        *out = nullptr;
    }
    return st;
}

extern "C" void transcribe_model_free(transcribe_model* model) {
    delete model;
}

extern "C" bool transcribe_model_accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot,
                                                  uint32_t kind) {
    // A missing model, architecture or hook means no extension kind is accepted.
    if (model == nullptr || model->arch == nullptr || model->arch->accepts_ext_kind == nullptr) return false;
    return model->arch->accepts_ext_kind(model, slot, kind);
}
