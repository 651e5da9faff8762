#pragma once
// Every model file the library reads is opened here. The open never blocks (a FIFO or a
// device named as a model would otherwise wait for a writer for ever), and only a regular
// file, as fstat reports it on the descriptor that was opened, is handed on: what is checked
// is what is read.
#include <cstdio>
#include <string>

#include "weights/weights_file_range.h"

struct gguf_context;
struct ggml_context;

namespace transcribe {

// The regular file at `path`, open for reading at offset 0; null otherwise, with `reason`
// (when given) saying why.
load_common::File open_model_file(const char* path, std::string* reason = nullptr);

// The GGUF reader over open_model_file(path), or null (nothing logged beyond ggml's own
// lines). `no_alloc` and `ctx` as in ggml's gguf_init_params. Files whose tensor records
// ggml's reader cannot take safely (an unknown tensor type, a shape whose element count
// overflows) are refused before that reader sees them.
gguf_context* open_gguf_file(const char* path, bool no_alloc, ggml_context** ctx);

} // namespace transcribe
