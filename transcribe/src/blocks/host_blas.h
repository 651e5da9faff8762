#pragma once
// The BLAS of the host-side products (gigaam's heads, parakeet's CTC head) is OpenBLAS's serial
// build, which starts no thread: a product runs on the thread that asks for it, its session's
// caller. Its calls are not safe from several threads at once (two calls at a time may be handed
// the same scratch buffer and return wrong products), so each call holds one lock of the
// process's: sessions computing beside each other take turns, one product at a time.
#include <mutex>

namespace transcribe {

inline std::mutex& host_blas_mutex() {
    // Never destroyed: a session freed from a static destructor may still compute.
    static std::mutex& m = *new std::mutex;
    return m;
}

// Held around each BLAS call.
class HostBlasCall {
public:
    HostBlasCall() : lock_(host_blas_mutex()) {}

private:
    std::lock_guard<std::mutex> lock_;
};

} // namespace transcribe
