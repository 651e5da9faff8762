/*
 * Builds a GGUF file in memory through gguf's own setters and writes it with gguf_write_to_file.
 * Each setter returns the fixture, so calls chain. Each tensor gets its own small ggml context
 * holding a copy of its data, kept alive until the fixture is destroyed. temp_path and split_edits
 * are helpers for the test tables.
 */
#include "gguf_fixture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include "gguf.h"

namespace transcribe::testkit {

GgufFixture::GgufFixture() : ctx_(gguf_init_empty()) {}

GgufFixture::~GgufFixture() {
    for (auto* c : tensor_ctxs_) ggml_free(c);
    gguf_free(ctx_);
}

GgufFixture& GgufFixture::set_u8(const std::string& k, uint8_t v) { gguf_set_val_u8(ctx_, k.c_str(), v); return *this; }
GgufFixture& GgufFixture::set_u32(const std::string& k, uint32_t v) { gguf_set_val_u32(ctx_, k.c_str(), v); return *this; }
GgufFixture& GgufFixture::set_i32(const std::string& k, int32_t v) { gguf_set_val_i32(ctx_, k.c_str(), v); return *this; }
GgufFixture& GgufFixture::set_u64(const std::string& k, uint64_t v) { gguf_set_val_u64(ctx_, k.c_str(), v); return *this; }
GgufFixture& GgufFixture::set_f32(const std::string& k, float v) { gguf_set_val_f32(ctx_, k.c_str(), v); return *this; }
GgufFixture& GgufFixture::set_bool(const std::string& k, bool v) { gguf_set_val_bool(ctx_, k.c_str(), v); return *this; }
GgufFixture& GgufFixture::set_str(const std::string& k, const std::string& v) { gguf_set_val_str(ctx_, k.c_str(), v.c_str()); return *this; }

GgufFixture& GgufFixture::set_arr_str(const std::string& k, const std::vector<std::string>& v) {
    // The pointer array borrows v's strings, which outlive the gguf_set_arr_str call.
    std::vector<const char*> ptrs;
    ptrs.reserve(v.size());
    for (const auto& s : v) ptrs.push_back(s.c_str());
    gguf_set_arr_str(ctx_, k.c_str(), ptrs.data(), ptrs.size());
    return *this;
}
GgufFixture& GgufFixture::set_arr_f32(const std::string& k, const std::vector<float>& v) {
    gguf_set_arr_data(ctx_, k.c_str(), GGUF_TYPE_FLOAT32, v.data(), v.size());
    return *this;
}
GgufFixture& GgufFixture::set_arr_i32(const std::string& k, const std::vector<int32_t>& v) {
    gguf_set_arr_data(ctx_, k.c_str(), GGUF_TYPE_INT32, v.data(), v.size());
    return *this;
}
GgufFixture& GgufFixture::set_arr_u32(const std::string& k, const std::vector<uint32_t>& v) {
    gguf_set_arr_data(ctx_, k.c_str(), GGUF_TYPE_UINT32, v.data(), v.size());
    return *this;
}
GgufFixture& GgufFixture::remove(const std::string& k) { gguf_remove_key(ctx_, k.c_str()); return *this; }

GgufFixture& GgufFixture::add_tensor_raw(const std::string& name, const std::vector<int64_t>& ne, ggml_type type,
                                         const void* bytes, size_t n_bytes) {
    // Rank must be from 1 to GGML_MAX_DIMS.
    if (ne.empty() || ne.size() > GGML_MAX_DIMS) throw std::invalid_argument("tensor rank");
    // Room for one tensor header, its data and 64 bytes of slack; no_alloc is false, so the data
    // lives in this context.
    ggml_init_params p{ggml_tensor_overhead() + n_bytes + 64, nullptr, false};
    ggml_context* c = ggml_init(p);
    // The context is recorded before the size check, so the destructor frees it even when that
    // check throws.
    tensor_ctxs_.push_back(c);
    ggml_tensor* t = ggml_new_tensor(c, type, static_cast<int>(ne.size()), ne.data());
    // Rejects bytes that do not fit the shape. For example, ne {4, 2} as F32 needs exactly 32
    // bytes.
    if (ggml_nbytes(t) != n_bytes) throw std::invalid_argument("tensor byte size does not match its shape: " + name);
    ggml_set_name(t, name.c_str());
    std::memcpy(t->data, bytes, n_bytes);
    gguf_add_tensor(ctx_, t);
    return *this;
}

GgufFixture& GgufFixture::add_tensor(const std::string& name, const std::vector<int64_t>& ne,
                                     const std::vector<float>& data, ggml_type type) {
    // The element count is the product of ne, and data must match it before any conversion.
    int64_t n = 1;
    for (auto d : ne) n *= d;
    if (static_cast<int64_t>(data.size()) != n) throw std::invalid_argument("tensor data size: " + name);
    switch (type) {
    case GGML_TYPE_F32:
        return add_tensor_raw(name, ne, type, data.data(), data.size() * sizeof(float));
    case GGML_TYPE_F16: {
        std::vector<ggml_fp16_t> h(data.size());
        // F16 and BF16 are converted row-wise into temporary buffers, which add_tensor_raw copies
        // into the tensor.
        ggml_fp32_to_fp16_row(data.data(), h.data(), n);
        return add_tensor_raw(name, ne, type, h.data(), h.size() * sizeof(ggml_fp16_t));
    }
    case GGML_TYPE_BF16: {
        std::vector<ggml_bf16_t> h(data.size());
        ggml_fp32_to_bf16_row(data.data(), h.data(), n);
        return add_tensor_raw(name, ne, type, h.data(), h.size() * sizeof(ggml_bf16_t));
    }
    default:
        throw std::invalid_argument("add_tensor converts only to F32, F16 or BF16");
    }
}

bool GgufFixture::write(const std::string& path) const {
    return gguf_write_to_file(ctx_, path.c_str(), /*only_meta=*/false);
}

std::vector<std::string> split_edits(const std::string& joined) {
    std::vector<std::string> edits;
    std::string rest = joined;
    // Splits on each " && ", e.g. "a && b && c" gives {a, b, c}. A string without the separator
    // comes back as the only edit, and an empty string gives one empty edit.
    for (size_t at; (at = rest.find(" && ")) != std::string::npos; rest = rest.substr(at + 4))
        edits.push_back(rest.substr(0, at));
    edits.push_back(rest);
    return edits;
}

std::string temp_path(const std::string& stem) {
    // The process id and counter keep names distinct across calls and processes, e.g.
    // /tmp/orvik-1234-0-model.gguf. An unset or empty TMPDIR falls back to /tmp.
    static std::atomic<int> counter{0};
    const char* dir = std::getenv("TMPDIR");
    std::filesystem::path base = dir && *dir ? dir : "/tmp";
    return (base / ("orvik-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + stem)).string();
}

} // namespace transcribe::testkit
