/*
 * Copies GGUF tensor bytes from the model file into the tensors of a ggml context. Before reading,
 * it checks that each record the read will use has the same type and byte size as its tensor and
 * lies inside the file. stream_tensor_data reopens the file and runs check_records over every
 * tensor not reported as mapped. It then seeks to each tensor's offset and reads it, either
 * straight into host memory or through a staging buffer of at most 16 MiB. check_tensor_records
 * and check_declared_ranges run the checks alone, and read_f32_tensor_checked reads one F32 tensor
 * into a vector and returns a numbered failure code.
 */
#include <algorithm>
#include <cstdio>
#include <vector>

#include "gguf.h"
#include "debug/log.h"
#include "weights/weights.h"
#include "weights/weights_file_range.h"
#include "weights/model_file.h"

namespace transcribe::load_common {

namespace {

// Upper bound on the staging buffer. For example, a 40 MiB device tensor is copied in chunks of
// 16, 16 and 8 MiB.
constexpr size_t k_staging_cap = size_t(16) << 20;

bool seek_to(std::FILE* f, uint64_t offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }

// The file's record must describe exactly this tensor before any of its bytes are read.
bool matches_file(const ggml_tensor* t, const FileTensor& ft, int64_t file_size, const char* label) {
    // Type and byte size are compared before the range, so a record of the wrong shape is reported
    // as such even when it also lies outside the file.
    const size_t nbytes = ggml_nbytes(t);
    if (ft.type != t->type || ft.size != nbytes) {
        log_msg(3, "%s: tensor \"%s\" is stored as %s with %llu bytes, expected %s with %zu bytes", label,
                ggml_get_name(t), ggml_type_name(ft.type), static_cast<unsigned long long>(ft.size),
                ggml_type_name(t->type), nbytes);
        return false;
    }
    // A negative file_size means the size could not be read, and it fails the check as if the
    // bytes lay outside the file.
    if (file_size < 0 || !range_inside(ft.offset, ft.size, static_cast<uint64_t>(file_size))) {
        log_msg(3, "%s: tensor \"%s\" data lies outside the file", label, ggml_get_name(t));
        return false;
    }
    return true;
}

transcribe_status read_one(std::FILE* f, ggml_tensor* t, std::vector<char>& staging, const char* label) {
    const size_t nbytes = ggml_nbytes(t);
    // A zero-byte tensor reads nothing and leaves the file position where it was.
    if (nbytes == 0) return TRANSCRIBE_STATUS_OK;
    auto short_read = [&] {
        log_msg(3, "%s: short read for tensor \"%s\" (%zu bytes)", label, ggml_get_name(t), nbytes);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    };
    // A host buffer is filled by one fread into the tensor's own data. Any other buffer receives
    // its bytes through ggml_backend_tensor_set.
    if (t->buffer && ggml_backend_buffer_is_host(t->buffer)) {
        return std::fread(t->data, 1, nbytes, f) == nbytes ? TRANSCRIBE_STATUS_OK : short_read();
    }
    // staging grows only to min(nbytes, 16 MiB) and is kept across calls, so a small tensor never
    // allocates the full cap and later tensors reuse what is there.
    const size_t want = std::min(nbytes, k_staging_cap);
    if (staging.size() < want) staging.resize(want);
    for (size_t done = 0; done < nbytes;) {
        // Every chunk is staging.size() bytes except the last. done is the offset inside the
        // tensor that ggml_backend_tensor_set writes at.
        const size_t n = std::min(staging.size(), nbytes - done);
        if (std::fread(staging.data(), 1, n, f) != n) return short_read();
        ggml_backend_tensor_set(t, staging.data(), done, n);
        done += n;
    }
    return TRANSCRIBE_STATUS_OK;
}

File open_tensor_file(const char* path, const char* label) {
    File f = open_model_file(path);
    // This only logs. Callers turn a null File into GGUF_LOAD_ERROR.
    if (!f) log_msg(3, "%s: failed to reopen %s for tensor data", label, path ? path : "(null)");
    return f;
}

// Every tensor that is to be read has a record in the file that describes exactly it and
// whose bytes lie inside the file.
transcribe_status check_records(std::FILE* f, const gguf_context* gguf, ggml_context* ctx, const char* label,
                                const WeightStorage* storage) {
    const int64_t size = file_size_of(f);
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        // Tensors that storage reports as mapped are not checked here.
        if (storage && storage->is_mapped(t)) continue;
        const FileTensor ft = file_tensor(gguf, ggml_get_name(t));
        // The first tensor with no record fails the whole check.
        if (ft.id < 0) {
            log_msg(3, "%s: tensor \"%s\" not in gguf data", label, ggml_get_name(t));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        if (!matches_file(t, ft, size, label)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

transcribe_status check_tensor_records(const char* path, const gguf_context* gguf, ggml_context* ctx,
                                       const char* label) {
    File f = open_tensor_file(path, label);
    if (!f) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // With null storage, every tensor in ctx must have a matching record.
    return check_records(f.get(), gguf, ctx, label, nullptr);
}

transcribe_status check_declared_ranges(const char* path, const gguf_context* gguf, ggml_context* ctx,
                                        const char* label) {
    File f = open_model_file(path);
    if (!f) return TRANSCRIBE_STATUS_OK; // nothing can be read from it either; the read reports that
    const int64_t size = file_size_of(f.get());
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        // Only tensors with no data, buffer or view source are checked; tensors that are already
        // placed are left alone.
        if (t->data || t->buffer || t->view_src) continue;
        const FileTensor ft = file_tensor(gguf, ggml_get_name(t));
        // Unlike check_records, this skips a missing record or a type or size mismatch. Only a
        // matching record whose bytes run past the end of the file fails.
        if (ft.id < 0 || ft.type != t->type || ft.size != ggml_nbytes(t)) continue;
        if (!matches_file(t, ft, size, label)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status stream_tensor_data(const char* path, const gguf_context* gguf, ggml_context* ctx, const char* label,
                       const WeightStorage* storage) {
    File f = open_tensor_file(path, label);
    if (!f) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Every record is validated before any byte is read, so a bad record fails the load before any
    // tensor is partly filled.
    if (const auto st = check_records(f.get(), gguf, ctx, label, storage); st != TRANSCRIBE_STATUS_OK) return st;
    std::vector<char> staging;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        if (storage && storage->is_mapped(t)) continue;
        // The record exists and matches, because check_records just ran over the same tensors with
        // the same storage.
        const FileTensor ft = file_tensor(gguf, ggml_get_name(t));
        if (!seek_to(f.get(), ft.offset)) {
            log_msg(3, "%s: seek failed for tensor \"%s\"", label, ggml_get_name(t));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        if (const auto st = read_one(f.get(), t, staging, label); st != TRANSCRIBE_STATUS_OK) return st;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Returns 0 on success and 1 when the tensor is absent (not logged). It returns 2 for a non-F32
// type, 3 for a bad or unexpected size, and 4 for open, range, seek or read failures. out is empty
// on every failure, and an expected_count of 0 accepts any element count.
int read_f32_tensor_checked(const gguf_context* gguf, const char* path, const char* name, size_t expected_count,
                            const char* label, std::vector<float>& out) {
    out.clear();
    const FileTensor ft = file_tensor(gguf, name);
    if (ft.id < 0) return 1;
    if (ft.type != GGML_TYPE_F32) {
        log_msg(3, "%s: tensor \"%s\" has type %d, expected F32 (%d)", label, name, static_cast<int>(ft.type),
                static_cast<int>(GGML_TYPE_F32));
        return 2;
    }
    if (ft.size == 0 || ft.size % sizeof(float) != 0) {
        log_msg(3, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", label, name,
                static_cast<size_t>(ft.size), sizeof(float));
        return 3;
    }
    // For example, a 1536-byte record gives 384 floats.
    const size_t count = ft.size / sizeof(float);
    if (expected_count != 0 && count != expected_count) {
        log_msg(3, "%s: tensor \"%s\" has %zu elements, expected %zu", label, name, count, expected_count);
        return 3;
    }
    File f = open_model_file(path);
    if (!f) {
        log_msg(3, "%s: failed to open %s for tensor \"%s\"", label, path ? path : "(null)", name);
        return 4;
    }
    // The header's size is trusted only once the bytes are known to be in the file.
    const int64_t size = file_size_of(f.get());
    if (size < 0 || !range_inside(ft.offset, ft.size, static_cast<uint64_t>(size))) {
        // A range failure is logged as a short read of 0 bytes.
        log_msg(3, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", label, name, size_t(0),
                static_cast<size_t>(ft.size));
        return 4;
    }
    if (!seek_to(f.get(), ft.offset)) {
        log_msg(3, "%s: seek failed for tensor \"%s\"", label, name);
        return 4;
    }
    out.resize(count);
    // The file's bytes go straight into the float vector with no conversion.
    const size_t got = std::fread(out.data(), 1, ft.size, f.get());
    if (got != ft.size) {
        log_msg(3, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", label, name, got,
                static_cast<size_t>(ft.size));
        out.clear();
        return 4;
    }
    return 0;
}

} // namespace transcribe::load_common
