#pragma once
// The tensor library's log callback that the library installs with transcribe_log_set.
#include "ggml.h"

extern "C" void transcribe_ggml_log_bridge(enum ggml_log_level level, const char* text, void* user_data);
