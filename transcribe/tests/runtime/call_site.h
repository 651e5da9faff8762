#pragma once
// Where an allocation is made, named the same way in every process of the same binaries, whatever
// the machine: its call path (the return addresses of the frames between the frame that called an
// entry and the allocation), each address as an offset into its object file, so that neither the
// address-space layout nor the CPU count changes the name of a place in the code. Frames are the
// physical ones: code the compiler inlined counts as the call sites of the function it went into.
#include <cstdint>

namespace transcribe::test {

// The site of the calling thread's current call path from `from`, the return address of the
// allocation function (where the code that allocates called it), up to `outer`, the address of a
// local of the frame that called the entry: that frame and those below it are not part of it, nor
// are the frames of the allocation function and of this one. Takes no memory through operator
// new; the first call may take some through malloc (the unwinder's tables), so make one before
// that matters.
uint64_t call_site(const void* from, const void* outer) noexcept;

} // namespace transcribe::test
