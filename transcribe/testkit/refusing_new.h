#pragma once
// The global operator new (every form) of a test binary that links orvik_testkit_refusing_new,
// made to refuse the allocations the binary chooses: where refuse_allocation answers true, the
// throwing forms throw std::bad_alloc and the nothrow forms return null, as a process out of memory
// sees them. The C++ runtime's operator delete (every form) frees with free(), which is what these
// need.
#include <cstddef>

namespace transcribe::testkit {

// Defined by the test binary: whether to refuse this allocation of `bytes`. Asked for every
// allocation, on every thread, so it must not allocate.
bool refuse_allocation(std::size_t bytes);

} // namespace transcribe::testkit
