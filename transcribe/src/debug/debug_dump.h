#pragma once
// Named tensor dumps for comparing intermediate values with a reference: with
// TRANSCRIBE_DUMP_DIR set, each dump writes <name>.f32 (raw floats) and <name>.json.
#include <cstdint>
#include <string>

struct ggml_tensor;

namespace transcribe::debug {

// Reads TRANSCRIBE_DUMP_DIR on the first call; returns whether dumping is on.
bool init();
bool enabled();
bool dump_all_blocks_requested();
const char* dump_sub_blocks_spec();

void push_name_prefix(const char* prefix);
void pop_name_prefix();

// Keeps a graph tensor's data alive through the computation while dumping is on.
void mark_tensor_for_dump(ggml_tensor* tensor);
// Names a graph tensor (when there is one) and marks it for the dumps; returns it.
ggml_tensor* dump_point(ggml_tensor* tensor, const char* name);
inline ggml_tensor* dump_point(ggml_tensor* tensor, const std::string& name) { return dump_point(tensor, name.c_str()); }

void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage);
// shape is outermost first.
void dump_host_f32(const char* name, const float* data, int64_t n_elem, const int64_t* shape, int n_dims,
                   const char* stage);

} // namespace transcribe::debug
