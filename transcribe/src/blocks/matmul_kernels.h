#pragma once
// The per-instruction-set loops behind blocks/matmul.h; each is compiled for its own instruction
// set and chosen at run time.
#include <cstddef>
#include <cstdint>

namespace transcribe::blocks::matmul_kernels {

// y = w · x in ggml's layout: x holds m rows of k floats (row stride ldx), w holds n rows of k
// values, F32 or F16 (row stride ldw, in elements), y gets m rows of n floats (row stride ldy).
struct Product {
    const float* x = nullptr;
    size_t ldx = 0;
    const void* w = nullptr;
    bool w_f16 = false;
    size_t ldw = 0;
    float* y = nullptr;
    size_t ldy = 0;
    int64_t m = 0, n = 0, k = 0;
};

// Computes y's rows [row_begin, row_end) and columns [col_begin, col_end). Every value is the
// same chain of single-precision fused multiply-adds over k = 0, 1, …, k-1 starting from zero,
// whatever the rows, columns and blocks a call covers, so any split of a product over threads,
// and any number of rows, gives the same bits. Weight panels are packed (F16 widened exactly)
// into a buffer of the calling thread.
void rows_avx512(const Product& p, int64_t row_begin, int64_t row_end, int64_t col_begin, int64_t col_end);

} // namespace transcribe::blocks::matmul_kernels
