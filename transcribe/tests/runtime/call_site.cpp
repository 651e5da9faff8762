#include "call_site.h"

#include <dlfcn.h>
#include <unwind.h>

#include <cstring>

namespace transcribe::test {
namespace {

// FNV-1a over 64-bit words.
uint64_t mix(uint64_t h, uint64_t word) { return (h ^ word) * 1099511628211ull; }

// An address as its offset into its object, tagged with the object's file name: the same in every
// process, wherever the loader put the object.
uint64_t position_independent(uintptr_t address) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fbase == nullptr) return address;
    uint64_t tag = 0;
    if (info.dli_fname != nullptr) {
        const char* slash = std::strrchr(info.dli_fname, '/');
        for (const char* c = slash ? slash + 1 : info.dli_fname; *c; ++c) tag = tag * 131 + uint8_t(*c);
    }
    return mix(tag, address - reinterpret_cast<uintptr_t>(info.dli_fbase));
}

struct Walk {
    uintptr_t from, outer;
    bool started;
    uint64_t site;
};

// The unwinder goes from the innermost frame out: the frames before the one `from` returns into
// are the allocation function's and ours (which the compiler may shape differently from call to
// call); the first frame whose canonical frame address is above `outer` holds it (the stack grows
// down), and so does every frame after it. The order of the frames is part of the name.
_Unwind_Reason_Code collect(_Unwind_Context* context, void* arg) {
    Walk& w = *static_cast<Walk*>(arg);
    if (_Unwind_GetCFA(context) > w.outer) return _URC_END_OF_STACK;
    const uintptr_t ip = _Unwind_GetIP(context);
    w.started = w.started || ip == w.from;
    if (w.started) w.site = mix(w.site, position_independent(ip));
    return _URC_NO_REASON;
}

} // namespace

uint64_t call_site(const void* from, const void* outer) noexcept {
    Walk w{reinterpret_cast<uintptr_t>(from), reinterpret_cast<uintptr_t>(outer), false, 1469598103934665603ull};
    _Unwind_Backtrace(&collect, &w);
    return w.site;
}

} // namespace transcribe::test
