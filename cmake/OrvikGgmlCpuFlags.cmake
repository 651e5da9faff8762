# ggml's CPU back-end on x86 is built without AVX512-FP16, whatever else the target processor has.
# With that extension in the instruction set (a native build on Sapphire Rapids or later),
# ggml's simd-mappings.h computes F16 dot products and multiply-adds in FP16 arithmetic: the
# sums keep an 11-bit mantissa, and at 128 halves to a vector step every row shorter than that
# (an attention head of 64, so each key of flash attention in decoding) runs in the scalar tail;
# F16 decoding was 2.5-3 times slower there. Without it the same mappings convert halves to F32
# and accumulate in F32, 16 lanes at a time, as on any AVX-512 processor. Nothing else in the
# back-end uses the extension, so the rest of the native instruction set is kept. A compiler that
# does not know the flag cannot emit FP16 arithmetic either. The test
# f16_kernels_have_no_fp16_arithmetic (transcribe/tests/backend/) checks it.
if(NOT TARGET ggml-cpu OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64|i[3-6]86")
  return()
endif()
include(CheckCCompilerFlag)
check_c_compiler_flag(-mno-avx512fp16 ORVIK_CC_HAS_MNO_AVX512FP16)
if(NOT ORVIK_CC_HAS_MNO_AVX512FP16)
  return()
endif()
# After ggml's own -march, so that it wins.
target_compile_options(ggml-cpu PRIVATE -mno-avx512fp16)

