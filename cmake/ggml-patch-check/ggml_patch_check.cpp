#include "ggml-cpu.h"

#if !defined(GGML_RESOURCE_FAILURES_PATCH)
#error "ggml-cpu.h has no GGML_RESOURCE_FAILURES_PATCH: ggml lacks cmake/patches/ggml-resource-failures.patch (or has version 1 or 2 of it)"
#elif GGML_RESOURCE_FAILURES_PATCH != ORVIK_GGML_PATCH_VERSION
#error "ggml-cpu.h has another version of cmake/patches/ggml-resource-failures.patch"
#endif

int main() {
    // Links only against a library built with this version of the patch.
    return ggml_resource_failures_patch() == GGML_RESOURCE_FAILURES_PATCH ? 0 : 1;
}
