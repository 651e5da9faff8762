#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "backend/host_memory.h"
#include "ggml.h"

// The guards against memory ggml would take unchecked. The clang stage builds these cases too
// (fuzz/CMakeLists.txt), with the guards compiled as a clang Release build compiles them: a
// probe the optimiser drops there makes the refusals below abort in ggml or pass when they must
// not. Sizes past any address space fail on every host without a limit being set.
namespace transcribe {
namespace {

constexpr size_t k_no_address_space = size_t(1) << 50;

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

} // namespace
} // namespace transcribe
