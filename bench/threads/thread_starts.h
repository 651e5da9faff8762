#pragma once
// Threads this process has started: every pthread_create of what is linked statically (ggml, the
// library, the bench) and every std::thread, whose pthread_create happens inside libstdc++ where
// the first wrap cannot see it. The program is linked with -Wl,--wrap for both (CMakeLists.txt).

namespace session_threads_bench {

long threads_started();

} // namespace session_threads_bench
