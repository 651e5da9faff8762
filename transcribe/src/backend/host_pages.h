#pragma once
// Huge pages for the scratch buffers a graph runs in.
struct ggml_cgraph;

namespace transcribe {

// A session frees its scheduler after every run, so each run's graphs land in freshly mapped
// memory, and the system maps fresh memory one small page at a time on first write. Under a
// hypervisor each such fault costs several microseconds: the 30-40 MB an encoder works in took
// 120-160 ms of faults per run, and more threads do not make faults cheaper. This asks the
// system to back the 2 MiB-aligned interior of every host buffer holding the graph's tensors with
// huge pages, which cuts the faults by the page-size ratio. Advice only: a system without
// transparent huge pages, or one that declines, keeps small pages; contents never change.
// alloc_sched_graph calls it after every allocation, before the graph is first written.
void prefer_huge_pages(const ggml_cgraph* graph);

} // namespace transcribe
