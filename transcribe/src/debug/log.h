#pragma once
// The library's one logging function. Levels: 1 info, 2 warning, 3 error, 4 debug,
// 5 continuation of the previous line.
namespace transcribe {

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void log_msg(int level, const char* fmt, ...);

// Like log_msg, for lines only a host that installed a callback asked for: without a
// callback, or after logging was silenced, the line is dropped instead of reaching
// standard error.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void log_host_only(int level, const char* fmt, ...);

} // namespace transcribe
