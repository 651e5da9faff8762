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

// Logs `fmt` at error level and returns `status`: the many places that refuse a file or a
// call with a message of their own.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
int log_refusal(int status, const char* fmt, ...);

} // namespace transcribe
