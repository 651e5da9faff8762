/*
 * Asks Linux to back the host buffers of a graph's node tensors with transparent huge pages.
 * prefer_huge_pages walks the nodes and resolves each to its buffer. It skips buffers that are
 * null, not host, or already advised, and advises the rest once each; on other systems advising
 * does nothing.
 */
#include "backend/host_pages.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace transcribe {

namespace {

ggml_backend_buffer_t buffer_of(const ggml_tensor* t) {
    // A view has its storage in the tensor it views, so that tensor's buffer is the one to advise.
    const ggml_tensor* base = t->view_src ? t->view_src : t;
    return base->buffer;
}

void advise_buffer(ggml_backend_buffer_t buffer) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t huge = uintptr_t(2) << 20;
    const uintptr_t lo = reinterpret_cast<uintptr_t>(ggml_backend_buffer_get_base(buffer));
    const uintptr_t hi = lo + ggml_backend_buffer_get_size(buffer);
    // Rounds the start up and the end down to 2 MiB: base 3 MiB, size 6 MiB gives 4 to 8 MiB; a
    // buffer without a whole aligned page gives begin >= end and no call.
    const uintptr_t begin = (lo + huge - 1) & ~(huge - 1), end = hi & ~(huge - 1);
    if (lo != 0 && begin < end) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)buffer;
#endif
}

} // namespace

void prefer_huge_pages(const ggml_cgraph* graph) {
    if (graph == nullptr) return;
    auto* g = const_cast<ggml_cgraph*>(graph);
    std::vector<ggml_backend_buffer_t> done;
    const int n = ggml_graph_n_nodes(g);
    for (int i = 0; i < n; ++i) {
        ggml_backend_buffer_t b = buffer_of(ggml_graph_node(g, i));
        if (b == nullptr || !ggml_backend_buffer_is_host(b)) continue;
        // A buffer shared by many nodes is advised only once.
        if (std::find(done.begin(), done.end(), b) != done.end()) continue;
        done.push_back(b);
        advise_buffer(b);
    }
}

} // namespace transcribe
