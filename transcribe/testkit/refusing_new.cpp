/*
 * Replaces every form of global operator new with malloc or posix_memalign, asking
 * refuse_allocation first. A refusal becomes std::bad_alloc in the throwing forms and null in the
 * nothrow forms.
 */
#include "refusing_new.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

using transcribe::testkit::refuse_allocation;

// A zero-byte request takes one byte, so each new returns a distinct non-null pointer.
void* allocate(std::size_t n) { return refuse_allocation(n) ? nullptr : std::malloc(n ? n : 1); }

void* allocate_aligned(std::size_t n, std::align_val_t al) {
    if (refuse_allocation(n)) return nullptr;
    void* p = nullptr;
    // posix_memalign needs an alignment of at least sizeof(void*), so smaller requested alignments
    // are raised to it.
    return ::posix_memalign(&p, std::max(std::size_t(al), sizeof(void*)), n ? n : 1) == 0 ? p : nullptr;
}

// Also reached when malloc itself fails, so a real shortage throws the same way as a refusal.
void* or_throw(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

} // namespace

void* operator new(std::size_t n) { return or_throw(allocate(n)); }
void* operator new[](std::size_t n) { return or_throw(allocate(n)); }
void* operator new(std::size_t n, std::align_val_t al) { return or_throw(allocate_aligned(n, al)); }
void* operator new[](std::size_t n, std::align_val_t al) { return or_throw(allocate_aligned(n, al)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept { return allocate_aligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return allocate_aligned(n, al);
}
