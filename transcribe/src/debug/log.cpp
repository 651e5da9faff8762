/*
 * Routes the library's own and ggml's log lines to the host callback set with transcribe_log_set,
 * or to standard error when none is set. Every entry point formats into a 1024-byte line and calls
 * deliver, which loads the atomic callback and user data. A null callback falls back as each call
 * site chooses, and the sentinel transcribe_log_cb_disabled silences every line.
 * transcribe_log_set also installs the ggml bridge, so ggml messages take the same path.
 */
#include "debug/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ggml.h"
#include "debug/log_sink.h"
#include "transcribe.h"

namespace {

// Marks a silenced sink; never called.
extern "C" void transcribe_log_cb_disabled(transcribe_log_level, const char*, void*) {}

// The host sets the sink once before other calls, but lines can arrive from the tensor
// library's worker threads, so both words are atomics: user data is published before the
// callback that reads it.
std::atomic<transcribe_log_callback> g_log_cb{nullptr};
std::atomic<void*> g_log_userdata{nullptr};

constexpr size_t k_line_size = 1024;

enum class Fallback { standard_error, drop };

void deliver(int level, const char* line, Fallback without_sink = Fallback::standard_error) {
    transcribe_log_callback cb = g_log_cb.load(std::memory_order_acquire);
    if (cb == nullptr) {
        if (without_sink == Fallback::standard_error) std::fprintf(stderr, "%s\n", line);
        return;
    }
    // Comparing with the sentinel's address tells an explicit silence apart from no callback at
    // all.
    if (cb == &transcribe_log_cb_disabled) return;
    // An exception from the host callback is caught here so that it does not propagate into ggml
    // or C callers.
    try {
        cb(static_cast<transcribe_log_level>(level), line, g_log_userdata.load(std::memory_order_acquire));
    } catch (...) {
        std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", line);
    }
}

int map_ggml_level(int level) {
    switch (level) {
    case GGML_LOG_LEVEL_NONE: return TRANSCRIBE_LOG_LEVEL_NONE;
    case GGML_LOG_LEVEL_DEBUG: return TRANSCRIBE_LOG_LEVEL_DEBUG;
    case GGML_LOG_LEVEL_INFO: return TRANSCRIBE_LOG_LEVEL_INFO;
    case GGML_LOG_LEVEL_WARN: return TRANSCRIBE_LOG_LEVEL_WARN;
    case GGML_LOG_LEVEL_ERROR: return TRANSCRIBE_LOG_LEVEL_ERROR;
    case GGML_LOG_LEVEL_CONT: return TRANSCRIBE_LOG_LEVEL_CONT;
    // Unknown ggml levels are reported as info.
    default: return TRANSCRIBE_LOG_LEVEL_INFO;
    }
}

} // namespace

extern "C" void transcribe_ggml_log_bridge(enum ggml_log_level level, const char* text, void* /*user_data*/) {
    if (text == nullptr) return;
    char line[k_line_size];
    std::snprintf(line, sizeof line, "%s", text);
    size_t n = std::strlen(line);
    // Only one trailing newline is stripped; text longer than 1023 characters is truncated.
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    deliver(map_ggml_level(static_cast<int>(level)), line);
}

namespace transcribe {
namespace {

#if defined(__GNUC__)
__attribute__((format(printf, 3, 0)))
#endif
void format_and_deliver(int level, Fallback without_sink, const char* fmt, va_list args) {
    char line[k_line_size];
    std::vsnprintf(line, sizeof line, fmt, args);
    deliver(level, line, without_sink);
}

} // namespace

void log_msg(int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format_and_deliver(level, Fallback::standard_error, fmt, args);
    va_end(args);
}

int log_refusal(int status, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format_and_deliver(3, Fallback::standard_error, fmt, args);
    va_end(args);
    return status;
}

void log_host_only(int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format_and_deliver(level, Fallback::drop, fmt, args);
    va_end(args);
}

} // namespace transcribe

extern "C" void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
    g_log_userdata.store(user_data, std::memory_order_release);
    // A null callback stores the sentinel, so passing null silences logging rather than restoring
    // standard error.
    g_log_cb.store(callback ? callback : &transcribe_log_cb_disabled, std::memory_order_release);
    ggml_log_set(transcribe_ggml_log_bridge, nullptr);
}
