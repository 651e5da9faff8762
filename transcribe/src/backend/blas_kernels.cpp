/*
 * Reports on the BLAS back-end: whether a registry is BLAS, which OpenBLAS kernel set is loaded,
 * and whether that set suits an AVX-512 CPU.
 */
#include "backend/blas_kernels.h"

#include <strings.h>

#include <initializer_list>

#include "ggml-cpu.h"

#if defined(TRANSCRIBE_BLAS_OPENBLAS)
#include <cblas.h>
#endif

namespace transcribe {

namespace {

bool same_name(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

} // namespace

bool is_blas_registry(const char* reg_name) { return same_name(reg_name, "BLAS"); }

const char* blas_kernel_set() {
#if defined(TRANSCRIBE_BLAS_OPENBLAS)
    const char* name = openblas_get_corename();
    return name ? name : "";
#else
    return "";
#endif
}

bool blas_kernels_match_cpu() {
    // With AVX-512, an OpenBLAS build matches only for one of the three kernel sets listed; builds
    // without OpenBLAS always match.
    if (!ggml_cpu_has_avx512()) return true;
#if defined(TRANSCRIBE_BLAS_OPENBLAS)
    const char* name = blas_kernel_set();
    for (const char* wide : {"SkylakeX", "Cooperlake", "SapphireRapids"})
        if (same_name(name, wide)) return true;
    return false;
#else
    return true;
#endif
}

} // namespace transcribe
