#pragma once
// The blocked attention kernel behind blocks/attention_cpu.h, compiled for its own instruction
// set and chosen at run time.
#include <cstddef>
#include <cstdint>

namespace transcribe::blocks::attention_kernel {

// One call's operands; strides in bytes. Row elements are contiguous.
struct Operands {
    const char* q = nullptr; // F32
    size_t q_row = 0, q_head = 0, q_batch = 0;
    const char* k = nullptr;
    size_t k_row = 0, k_head = 0, k_batch = 0;
    bool k_f16 = false;
    const char* v = nullptr;
    size_t v_row = 0, v_head = 0, v_batch = 0;
    bool v_f16 = false;
    const char* mask = nullptr; // null: none
    size_t m_row = 0, m_head = 0, m_batch = 0;
    int64_t m_heads = 1, m_batches = 1;
    bool mask_f16 = false;
    float* out = nullptr; // [dv, heads, n_q, batch], contiguous
    int64_t dk = 0, dv = 0, n_q = 0, n_kv = 0, heads = 0, kv_heads = 0, batch = 0;
    float scale = 1.0f;
};

// Query rows per block: the unit of work a thread takes.
constexpr int64_t k_query_block = 32;

// Each calling thread takes the next (batch, head, query block) item from `next` (zero before
// the first thread starts) until none is left, so a worker the system holds back delays no
// share of the others.
void run_avx512(const Operands& op, int64_t* next);

} // namespace transcribe::blocks::attention_kernel
