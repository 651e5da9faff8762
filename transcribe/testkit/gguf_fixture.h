#pragma once
// Writes small GGUF model files for tests: any keys, any tensors, in ggml's own format.
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

struct gguf_context;

namespace transcribe::testkit {

class GgufFixture {
public:
    GgufFixture();
    ~GgufFixture();
    GgufFixture(const GgufFixture&) = delete;
    GgufFixture& operator=(const GgufFixture&) = delete;

    GgufFixture& set_u8(const std::string& key, uint8_t v);
    GgufFixture& set_u32(const std::string& key, uint32_t v);
    GgufFixture& set_i32(const std::string& key, int32_t v);
    GgufFixture& set_u64(const std::string& key, uint64_t v);
    GgufFixture& set_f32(const std::string& key, float v);
    GgufFixture& set_bool(const std::string& key, bool v);
    GgufFixture& set_str(const std::string& key, const std::string& v);
    GgufFixture& set_arr_str(const std::string& key, const std::vector<std::string>& v);
    GgufFixture& set_arr_f32(const std::string& key, const std::vector<float>& v);
    GgufFixture& set_arr_i32(const std::string& key, const std::vector<int32_t>& v);
    GgufFixture& set_arr_u32(const std::string& key, const std::vector<uint32_t>& v);
    GgufFixture& remove(const std::string& key);

    // `ne` is in ggml order (innermost first). Data is given as F32 and stored as `type`
    // (F32, F16 or BF16; other types take raw bytes through add_tensor_raw).
    GgufFixture& add_tensor(const std::string& name, const std::vector<int64_t>& ne,
                            const std::vector<float>& data, ggml_type type = GGML_TYPE_F32);
    GgufFixture& add_tensor_raw(const std::string& name, const std::vector<int64_t>& ne, ggml_type type,
                                const void* bytes, size_t n_bytes);

    bool write(const std::string& path) const;
    gguf_context* raw() { return ctx_; }

private:
    gguf_context* ctx_;
    std::vector<ggml_context*> tensor_ctxs_;
};

// A fresh path under the test's temporary directory; the file is removed by the caller or at exit.
std::string temp_path(const std::string& stem);

// The edits of one fixture file written on one line of a table, joined by " && ".
std::vector<std::string> split_edits(const std::string& joined);

} // namespace transcribe::testkit
