#pragma once
// Where a GGUF tensor's bytes lie in its file, checked against the file's size.
#include <cstdint>
#include <cstdio>

#include "ggml.h"

struct gguf_context;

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
// Size of an open file, or -1.
int64_t file_size_of(std::FILE* f);

} // namespace transcribe::load_common
