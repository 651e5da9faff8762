#include "weights/model_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ggml.h"
#include "gguf.h"
#include "debug/log.h"

namespace transcribe {

namespace {

std::string with_errno(const char* what, int err) {
    const char* text = std::strerror(err);
    return text && *text ? std::string(what) + ": " + text : std::string(what);
}

// A forward-only look at a GGUF header, enough to find the tensor records. Whatever it cannot
// follow it leaves to ggml's reader, which refuses malformed files on its own terms; it only
// objects to what that reader would take with undefined behaviour (type codes outside its
// enums, tensor shapes whose element count overflows: fuzz/ubsan.supp) or at a quadratic cost
// (more keys or tensors than a model has).
class HeaderWalk {
public:
    static constexpr uint64_t k_max_keys = 8192;
    static constexpr uint64_t k_max_tensors = 16384;

    explicit HeaderWalk(std::FILE* f) : f_(f) {}

    // Empty when ggml's reader may have the file, else why not.
    std::string objection() {
        char magic[4];
        uint32_t version = 0;
        uint64_t n_tensors = 0, n_kv = 0;
        if (!read(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return {};
        // Version 1 counted in 32 bits; ggml's reader refuses it.
        if (!get(version) || version < 2 || !get(n_tensors) || !get(n_kv)) return {};
        // ggml's reader compares each key with every key before it, and each tensor name
        // likewise: n records cost n^2 / 2 comparisons (100,000 keys in 7 MB, 45 s). Model files
        // hold some hundred keys and some thousand tensors.
        if (n_kv > k_max_keys)
            return std::to_string(n_kv) + " keys are more than " + std::to_string(k_max_keys) + " a model may have";
        if (n_tensors > k_max_tensors)
            return std::to_string(n_tensors) + " tensors are more than " + std::to_string(k_max_tensors) +
                   " a model may have";
        for (uint64_t i = 0; i < n_kv; ++i) {
            uint32_t type = 0, elem = 0;
            if (!skip_string() || !get(type)) return {};
            if (type == GGUF_TYPE_ARRAY && !peek(elem)) return {};
            // ggml's reader stores the type codes in its enum before checking them.
            if (type >= GGUF_TYPE_COUNT || (type == GGUF_TYPE_ARRAY && elem >= GGUF_TYPE_COUNT))
                return "key " + std::to_string(i) + " has an unknown value type";
            if (!skip_value(type, true)) return {};
        }
        for (uint64_t i = 0; i < n_tensors; ++i) {
            uint32_t n_dims = 0;
            if (!skip_string() || !get(n_dims) || n_dims > GGML_MAX_DIMS) return {};
            int64_t count = 1;
            bool overflow = false;
            for (uint32_t d = 0; d < n_dims; ++d) {
                int64_t ne = 0;
                if (!get(ne) || ne < 0) return {};
                overflow = overflow || __builtin_mul_overflow(count, ne, &count);
            }
            int32_t type = 0;
            uint64_t offset = 0;
            if (!get(type) || !get(offset)) return {};
            if (overflow) return "tensor " + std::to_string(i) + " has more elements than an int64 holds";
            if (type < 0 || type >= GGML_TYPE_COUNT)
                return "tensor " + std::to_string(i) + " has the unknown type " + std::to_string(type);
        }
        return {};
    }

private:
    bool read(void* out, size_t n) { return std::fread(out, 1, n, f_) == n; }
    template <typename T> bool get(T& v) { return read(&v, sizeof v); }
    template <typename T> bool peek(T& v) { return get(v) && fseeko(f_, -off_t(sizeof v), SEEK_CUR) == 0; }
    bool skip(uint64_t n) {
        return n <= static_cast<uint64_t>(INT64_MAX) && fseeko(f_, static_cast<off_t>(n), SEEK_CUR) == 0;
    }
    bool skip_string() {
        uint64_t n = 0;
        return get(n) && skip(n);
    }
    static size_t scalar_size(uint32_t type) {
        switch (type) {
        case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
        case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
        default: return 0;
        }
    }
    bool skip_value(uint32_t type, bool array_allowed) {
        if (type == GGUF_TYPE_STRING) return skip_string();
        if (type == GGUF_TYPE_ARRAY) {
            uint32_t elem = 0;
            uint64_t n = 0;
            if (!array_allowed || !get(elem) || !get(n)) return false;
            if (elem == GGUF_TYPE_STRING) {
                // Each string needs its 8-byte length at least, so a false count ends at the file's end.
                for (uint64_t i = 0; i < n; ++i)
                    if (!skip_string()) return false;
                return true;
            }
            const size_t size = scalar_size(elem);
            return size != 0 && n <= static_cast<uint64_t>(INT64_MAX) / size && skip(n * size);
        }
        const size_t size = scalar_size(type);
        return size != 0 && skip(size);
    }

    std::FILE* f_;
};

} // namespace

load_common::File open_model_file(const char* path, std::string* reason) {
    auto fail = [&](std::string why) {
        if (reason) *reason = std::move(why);
        return load_common::File();
    };
    if (path == nullptr) return fail("no path");
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(with_errno("cannot open", errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(with_errno("cannot stat", err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    // Reads of a regular file never wait; blocking mode is restored all the same, so what the
    // descriptor is handed to behaves as with any other open.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        const int err = errno;
        ::close(fd);
        return fail(with_errno("cannot open", err));
    }
    return load_common::File(f);
}

gguf_context* open_gguf_file(const char* path, bool no_alloc, ggml_context** ctx) {
    std::string reason;
    load_common::File f = open_model_file(path, &reason);
    if (!f) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "gguf: cannot read \"%s\": %s", path ? path : "(null)", reason.c_str());
        return nullptr;
    }
    const std::string objection = HeaderWalk(f.get()).objection();
    if (!objection.empty()) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "gguf: refusing \"%s\": %s", path, objection.c_str());
        return nullptr;
    }
    if (fseeko(f.get(), 0, SEEK_SET) != 0) return nullptr;
    gguf_init_params params{no_alloc, ctx};
    return gguf_init_from_file_ptr(f.get(), params);
}

} // namespace transcribe
