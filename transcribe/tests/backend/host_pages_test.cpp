/*
 * Checks that a graph allocated through alloc_sched_graph on a scheduler over the CPU back-end has
 * its buffer advised for huge pages exactly when the buffer holds an aligned 2 MiB page, and that
 * computing it still gives 2x² per element. The advice is read back from the kernel as the "hg"
 * word on the VmFlags line of the mapping that holds the buffer in /proc/self/smaps.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/backend_teardown.h"
#include "backend/host_pages.h"
#include "backend/scheduler.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace transcribe {
namespace {

// The "VmFlags" line of the mapping of /proc/self/smaps that holds `addr`; empty if none.
std::string vm_flags_at(uintptr_t addr) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        // A mapping's header reads "lo-hi perms offset dev ...", with its first colon (in the
        // device) after its first space; a field line such as "VmFlags: rd wr" has its colon
        // before any space, so only headers move `inside`.
        if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
            inside = addr >= lo && addr < hi;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return {};
}

bool has_flag(const std::string& flags, const char* flag) {
    std::istringstream words(flags);
    std::string w;
    while (words >> w)
        if (w == flag) return true;
    return false;
}

TEST(HostPages, AllocatedGraphsLargeBuffersAreAdvisedAndResultsUnchanged) {
#if !defined(__linux__)
    GTEST_SKIP() << "huge-page advice is Linux only";
#else
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no transparent huge pages";
    struct Case {
        int64_t n;
        bool advised;
    };
    // Below 2 MiB a buffer has no aligned huge page inside it and is left alone.
    const Case cases[] = {{1000, false}, {int64_t(6) << 20, true}};
    ggml_backend_t cpu = ggml_backend_cpu_init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true});
        ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.n);
        ggml_set_input(a);
        ggml_tensor* b = ggml_scale(ctx, ggml_sqr(ctx, a), 2.0f);
        ggml_set_output(b);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, b);
        ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
        // Every family allocates its graphs through alloc_sched_graph, which gives the advice.
        ASSERT_TRUE(alloc_sched_graph(sched, graph, "pages", 1, -1));
        prefer_huge_pages(nullptr);

        const uintptr_t lo = reinterpret_cast<uintptr_t>(ggml_backend_buffer_get_base(b->buffer));
        const uintptr_t hi = lo + ggml_backend_buffer_get_size(b->buffer);
        // `first` is `lo` rounded up to a 2 MiB boundary, e.g. 0x7f0000100000 becomes
        // 0x7f0000200000; when no whole huge page fits before `hi`, the buffer's base is probed
        // instead.
        const uintptr_t huge = uintptr_t(2) << 20, first = (lo + huge - 1) & ~(huge - 1);
        const uintptr_t probe = first + huge <= hi ? first : lo;
        EXPECT_EQ(has_flag(vm_flags_at(probe), "hg"), c.advised) << vm_flags_at(probe);

        std::vector<float> in(size_t(c.n)), out(size_t(c.n));
        for (size_t i = 0; i < in.size(); ++i) in[i] = float(int(i % 97) - 48) * 0.125f;
        ggml_backend_tensor_set(a, in.data(), 0, ggml_nbytes(a));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
        ggml_backend_tensor_get(b, out.data(), 0, ggml_nbytes(b));
        // Every input is a multiple of 0.125 within ±6, so 2x² is exact in float and can be
        // compared with ==; i = 0 gives x = -6 and 72.
        for (size_t i = 0; i < in.size(); i += 4099) ASSERT_EQ(out[i], 2.0f * in[i] * in[i]) << i;
        safe_sched_free(sched);
        ggml_free(ctx);
    }
    safe_backend_free(cpu);
#endif
}

} // namespace
} // namespace transcribe
