#pragma once
// Whether ggml's BLAS back-end is worth offering. It takes every contiguous matrix product with
// at least 32 rows; with OpenBLAS kernels as wide as the CPU back-end's it runs F32 products
// 1.4-2x faster, but OpenBLAS falls back to AVX2 kernels on AVX-512 cores it does not know, and
// those lose to the CPU back-end's own kernels everywhere. Its device is then not offered.
namespace transcribe {

// True for the registry name of ggml's BLAS back-end.
bool is_blas_registry(const char* reg_name);

// The name of the BLAS library's kernel set, or "" when the library does not say.
const char* blas_kernel_set();
// True when the BLAS library's kernels are at least as wide as the CPU back-end's.
bool blas_kernels_match_cpu();

} // namespace transcribe
