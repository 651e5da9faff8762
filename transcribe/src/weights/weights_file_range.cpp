/*
 * Turns a tensor's GGUF record into its absolute offset, type and size in the file, and checks
 * byte ranges against a file's size without overflow.
 */
#include "weights/weights_file_range.h"

#include <sys/stat.h>

#include "gguf.h"

namespace transcribe::load_common {

FileTensor file_tensor(const gguf_context* gguf, const char* name) {
    FileTensor ft;
    ft.id = gguf_find_tensor(gguf, name);
    if (ft.id < 0) return ft;
    ft.type = gguf_get_tensor_type(gguf, ft.id);
    // The record's offset is relative to the data section, so the section's start is added.
    ft.offset = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, ft.id);
    ft.size = gguf_get_tensor_size(gguf, ft.id);
    return ft;
}

bool range_inside(uint64_t offset, uint64_t size, uint64_t file_size) {
    // Subtracting rather than adding avoids overflow. Offset 90, size 20, file 100: 20 <= 10
    // fails, so the range is outside.
    return offset <= file_size && size <= file_size - offset;
}

int64_t file_size_of(std::FILE* f) {
    struct stat st {};
    // An fstat failure gives -1, not a size.
    if (fstat(fileno(f), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

} // namespace transcribe::load_common
