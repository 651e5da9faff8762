#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>

#include "backend/host_memory.h"
#include "ggml.h"

#if defined(__SANITIZE_ADDRESS__)
#define HOST_MEMORY_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_MEMORY_TEST_ASAN 1
#endif
#endif
#if defined(HOST_MEMORY_TEST_ASAN)
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#endif

// The guards against memory ggml would take unchecked. The clang stage builds these cases too
// (fuzz/CMakeLists.txt), with the guards compiled as a clang Release build compiles them: a
// probe the optimiser drops there makes the refusals below abort in ggml or pass when they must
// not. Sizes past any address space fail on every host without a limit being set.
namespace transcribe {
namespace {

constexpr size_t k_no_address_space = size_t(1) << 50;
// The size of a family's compute context.
constexpr size_t k_compute_bytes = size_t(16) << 20;

// The bytes of the process's allocations now.
size_t allocated_bytes() {
#if defined(HOST_MEMORY_TEST_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

TEST(HostMemory, AContextThatCannotBeHadIsRefused) {
    for (bool no_alloc : {true, false}) {
        ggml_context* ctx = checked_ggml_init({k_no_address_space, nullptr, no_alloc});
        EXPECT_EQ(ctx, nullptr) << "no_alloc " << no_alloc;
        free_ggml_context(ctx);
    }
}

TEST(HostMemory, ASchedulerThatCannotBeHadIsRefused) {
    EXPECT_FALSE(sched_memory_available(size_t(1) << 36, 2));
    EXPECT_TRUE(sched_memory_available(64, 2));
}

// The buffer made for a context is the one ggml would have made itself: as large (ggml pads only
// its own buffers, and fits its padded objects against that size), aligned as ggml aligns, and
// every byte of it writable (ASan checks that in the clang stage). Freeing it with the context
// leaves no leak there either.
TEST(HostMemory, AContextHasTheBufferGgmlWouldMake) {
    for (size_t size : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(1000), size_t(4099)}) {
        for (bool no_alloc : {true, false}) {
            ggml_context* own = ggml_init({size, nullptr, no_alloc});
            ggml_context* ctx = checked_ggml_init({size, nullptr, no_alloc});
            ASSERT_NE(ctx, nullptr) << size;
            EXPECT_EQ(ggml_get_mem_size(ctx), ggml_get_mem_size(own)) << size;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(ggml_get_mem_buffer(ctx)) % 64, 0u) << size;
            std::memset(ggml_get_mem_buffer(ctx), 0xa5, ggml_get_mem_size(ctx));
            ggml_free(own);
            free_ggml_context(ctx);
        }
    }
}

// Contexts of other makers pass through the same free: ggml's own buffer is freed once, and a
// caller's buffer stays the caller's.
TEST(HostMemory, OtherContextsAreFreedAsGgmlFreesThem) {
    free_ggml_context(nullptr);
    free_ggml_context(ggml_init({4096, nullptr, false}));
    alignas(64) static unsigned char callers[4096];
    ggml_context* ctx = checked_ggml_init({sizeof callers, callers, false});
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ggml_get_mem_buffer(ctx), callers);
    free_ggml_context(ctx);
    callers[0] = 1;
}

// Inside a call, the compute contexts made one after another share a buffer: the next one that
// fits takes the buffer of the one freed before it, as a new context (the size it asked for,
// nothing in it). A larger one, or a small one (a cache's context, which may outlive the call),
// gets a buffer of its own.
TEST(HostMemory, ACallsComputeContextsShareABuffer) {
    const ContextBufferReuse call;
    ggml_context* first = checked_ggml_init({k_compute_bytes, nullptr, true});
    ASSERT_NE(first, nullptr);
    void* buffer = ggml_get_mem_buffer(first);
    ggml_new_tensor_1d(first, GGML_TYPE_F32, 16);
    free_ggml_context(first);

    ggml_context* small = checked_ggml_init({4096, nullptr, true});
    ggml_context* next = checked_ggml_init({k_compute_bytes / 2, nullptr, true});
    ASSERT_NE(small, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(ggml_get_mem_buffer(small), buffer);
    EXPECT_EQ(ggml_get_mem_buffer(next), buffer);
    EXPECT_EQ(ggml_get_mem_size(next), k_compute_bytes / 2);
    EXPECT_EQ(ggml_used_mem(next), 0u);
    ggml_context* larger = checked_ggml_init({2 * k_compute_bytes, nullptr, true});
    ASSERT_NE(larger, nullptr);
    EXPECT_NE(ggml_get_mem_buffer(larger), buffer);
    std::memset(ggml_get_mem_buffer(larger), 0xa5, ggml_get_mem_size(larger));
    for (ggml_context* ctx : {small, next, larger}) free_ggml_context(ctx);
}

// The buffer a call keeps is freed as the call (its outermost scope) ends: a call leaves no more
// memory than it found.
TEST(HostMemory, ACallLeavesNoBufferBehind) {
    const size_t before = allocated_bytes();
    {
        const ContextBufferReuse call;
        {
            const ContextBufferReuse inner;
            for (size_t mib : {4, 16, 8}) free_ggml_context(checked_ggml_init({mib << 20, nullptr, true}));
        }
        EXPECT_GE(allocated_bytes(), before + k_compute_bytes) << "the call's buffer went with an inner scope";
    }
    EXPECT_LT(allocated_bytes(), before + (size_t(1) << 20));
}

#if defined(HOST_MEMORY_TEST_ASAN)
// While its buffer waits for the next context, what a freed context held stays poisoned: a read
// of its tensor is still caught. The next context's objects can be read.
TEST(HostMemory, AFreedContextStaysUnreadableInsideACall) {
    const ContextBufferReuse call;
    ggml_context* ctx = checked_ggml_init({k_compute_bytes, nullptr, true});
    ASSERT_NE(ctx, nullptr);
    const ggml_tensor* freed = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    free_ggml_context(ctx);
    EXPECT_NE(__asan_region_is_poisoned(const_cast<ggml_tensor*>(freed), sizeof *freed), nullptr);
    ggml_context* next = checked_ggml_init({k_compute_bytes, nullptr, true});
    ASSERT_NE(next, nullptr);
    const ggml_tensor* made = ggml_new_tensor_1d(next, GGML_TYPE_F32, 16);
    EXPECT_EQ(__asan_region_is_poisoned(const_cast<ggml_tensor*>(made), sizeof *made), nullptr);
    free_ggml_context(next);
}
#endif

} // namespace
} // namespace transcribe
