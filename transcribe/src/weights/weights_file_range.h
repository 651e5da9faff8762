#pragma once
// Where a tensor's bytes lie in its file, checked against the file's size.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "ggml.h"
#include "transcribe.h"

struct gguf_context;
struct ggml_context;

namespace transcribe::load_common {

struct FileTensor {
    int64_t id = -1;
    ggml_type type = GGML_TYPE_F32;
    uint64_t offset = 0; // absolute file offset of the first byte
    uint64_t size = 0;
};

// The tensor's record in the file, or id -1 when the file has no tensor of that name.
FileTensor file_tensor(const gguf_context* gguf, const char* name);
// True when [offset, offset + size) lies within a file of `file_size` bytes.
bool range_inside(uint64_t offset, uint64_t size, uint64_t file_size);
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Size of an open file, or -1.
int64_t file_size_of(std::FILE* f);

// GGUF_LOAD_ERROR, logged, unless every tensor of `ctx` has a record in the file at `path`
// with its own type and byte size and with its bytes inside the file. Run before weight
// memory is allocated, so no buffer is sized by a header the file does not back.
transcribe_status check_tensor_records(const char* path, const gguf_context* gguf, ggml_context* ctx,
                                       const char* label);
// The same for the tensors still without memory whose file record has their own type and
// byte size: their bytes must lie inside the file. Tensors the caller converts or fills
// itself pass. An unreadable file passes too (reading from it reports that).
transcribe_status check_declared_ranges(const char* path, const gguf_context* gguf, ggml_context* ctx,
                                        const char* label);

} // namespace transcribe::load_common
